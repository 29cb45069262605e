// Identifiers: version 7 UUIDs with one lowercase hyphenated text form. Every
// identifier type reads through `parse_identifier`, so a malformed identifier
// is refused in the same words wherever it enters.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "codec/schema.h"
#include "codec/source.h"

namespace halvora {

// The 16 bytes in RFC 9562 order; compared as unsigned bytes, which is also the
// order of the texts and, for version 7, of the minting times.
using Uuid = std::array<std::uint8_t, 16>;

struct IdentifierError {
  std::string_view type_name;  // the label of the type being read: "PrintId"
  std::string detail;          // the reason, quoting the refused text

  // "{type_name} is not valid: {detail}"
  std::string message() const;

  friend bool operator==(const IdentifierError&, const IdentifierError&) = default;
};

// Checks length, case, form and version, in that order. `label` names the
// type in the refusal and must be a static text.
std::expected<Uuid, IdentifierError> parse_identifier(std::string_view label,
                                                      std::string_view text);

// 8-4-4-4-12 lowercase hexadecimal digits.
std::string format_uuid(const Uuid& uuid);

// Mints version 7 UUIDs: 48 bits of Unix milliseconds, a 42-bit counter and 32
// random bits. Within one millisecond, and while the clock reads earlier than
// the last timestamp used, the counter counts on under that timestamp, so
// identifiers from one minter sort in minting order.
class UuidMinter {
 public:
  using Clock = std::function<std::uint64_t()>;  // milliseconds since the Unix epoch

  UuidMinter();  // the system's real-time clock
  explicit UuidMinter(Clock clock);

  Uuid mint();

 private:
  Clock clock_;
  std::mutex mutex_;
  std::uint64_t last_ms_ = 0;
  std::uint64_t counter_ = 0;
};

// The process's one minter.
Uuid mint_uuid();

// The published schema of an identifier type: a string of the version 7 pattern.
codec::Value identifier_schema(std::string_view title, std::string_view description);

// One identifier type per `Tag`, which names its label (`kLabel`) and, for a
// type that publishes a schema, provides `schema(SchemaBuilder&)`.
template <class Tag>
class Identifier {
 public:
  static constexpr std::string_view kSchemaName = Tag::kLabel;

  // The nil UUID: a placeholder for readers to fill, never a valid identifier.
  Identifier() = default;
  explicit Identifier(const Uuid& uuid) : uuid_(uuid) {}

  static Identifier mint() { return Identifier(mint_uuid()); }

  static std::expected<Identifier, IdentifierError> from_str(std::string_view text) {
    auto uuid = parse_identifier(Tag::kLabel, text);
    if (!uuid) return std::unexpected(std::move(uuid.error()));
    return Identifier(*uuid);
  }

  const Uuid& uuid() const { return uuid_; }
  std::string to_string() const { return format_uuid(uuid_); }

  codec::Node to_json() const { return codec::Node(to_string()); }
  static codec::Read<Identifier> read(codec::Source& source) {
    return source.parsed([](const std::string& text) { return from_str(text); });
  }

  static codec::Value schema(codec::SchemaBuilder& builder)
    requires requires(codec::SchemaBuilder& b) { Tag::schema(b); }
  {
    return Tag::schema(builder);
  }

  friend auto operator<=>(const Identifier&, const Identifier&) = default;

 private:
  Uuid uuid_{};
};

struct PrintIdTag {
  static constexpr std::string_view kLabel = "PrintId";
};
struct EventIdTag {
  static constexpr std::string_view kLabel = "EventId";
  static codec::Value schema(codec::SchemaBuilder& builder);
};
struct ImageIdTag {
  static constexpr std::string_view kLabel = "ImageId";
};

using PrintId = Identifier<PrintIdTag>;
using EventId = Identifier<EventIdTag>;
using ImageId = Identifier<ImageIdTag>;

}  // namespace halvora
