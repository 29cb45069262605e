// The audit timeline's event records. Payload types of every subsystem name
// their kind and become an event body through `EventBody::of`; code that reads
// the timeline back gets a typed payload through `EventRecord::payload_as`,
// which checks the kind before it reads.
#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-types/ids.h"
#include "halvora-types/raw.h"
#include "halvora-types/reported.h"
#include "halvora-types/timestamp.h"

namespace halvora {

inline constexpr std::string_view kKindNamePattern = "^[a-z][a-z0-9_]*$";

// Lowercase snake_case: a lowercase ASCII letter, then lowercase letters,
// digits and `_`.
constexpr bool is_kind_name(std::string_view text) {
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.empty() || !lower(text.front())) return false;
  for (char c : text.substr(1)) {
    if (!lower(c) && !digit(c) && c != '_') return false;
  }
  return true;
}

struct EventKindError {
  std::string name;

  // "{quoted name} is not a kind name: a kind is lowercase snake_case, matching {pattern}"
  std::string message() const;

  friend bool operator==(const EventKindError&, const EventKindError&) = default;
};

class EventKind {
 public:
  static std::expected<EventKind, EventKindError> from_str(std::string_view text);

  const std::string& name() const { return name_; }

  codec::Node to_json() const { return codec::Node(name_); }
  static codec::Read<EventKind> read(codec::Source& source);

  friend auto operator<=>(const EventKind&, const EventKind&) = default;

 private:
  explicit EventKind(std::string name) : name_(std::move(name)) {}

  std::string name_;
};

// A payload type declares its kind name (`static constexpr std::string_view
// kKind`) and writes itself with `to_json()`, giving a `codec::Node` or, when
// it can fail, a `std::expected<codec::Node, WriteError>`.
template <class P>
concept EventPayload = requires(const P& payload) {
  { P::kKind } -> std::convertible_to<std::string_view>;
  payload.to_json();
};

// A payload type that is also read back from the timeline.
template <class P>
concept ReadablePayload = EventPayload<P> && requires(codec::Source& source) {
  { P::read(source) } -> std::same_as<codec::Read<P>>;
};

template <EventPayload P>
EventKind payload_kind() {
  static_assert(is_kind_name(P::kKind), "a declared kind name is lowercase snake_case");
  return *EventKind::from_str(P::kKind);
}

namespace detail {
inline std::expected<codec::Node, WriteError> written(codec::Node node) { return node; }
inline std::expected<codec::Node, WriteError> written(std::expected<codec::Node, WriteError> node) {
  return node;
}
}  // namespace detail

// Where an event came from: "obico", an actor class, or "system".
using EventSource = std::string;

struct EventBody {
  EventKind kind;
  // As the payload type's writer produced it; object members in byte order.
  codec::Value payload;

  // Fails only when the payload's own writer does.
  template <EventPayload P>
  static std::expected<EventBody, WriteError> of(const P& payload) {
    auto node = detail::written(payload.to_json());
    if (!node) return std::unexpected(std::move(node.error()));
    return EventBody{payload_kind<P>(), codec::to_value(*node)};
  }

  // {"kind":…,"payload":…}, compact: the form the store keeps.
  std::string to_text() const;
  // Skips members it does not know, so stored bodies may gain members.
  static codec::Read<EventBody> read(codec::Source& source);
  static codec::Read<EventBody> from_text(std::string_view text);

  friend bool operator==(const EventBody&, const EventBody&) = default;
};

struct ImageRef {
  ImageId id;
  std::string sha256;  // lowercase hexadecimal digest of the stored bytes

  codec::Node to_json() const;

  friend bool operator==(const ImageRef&, const ImageRef&) = default;
};

struct EventRecord {
  EventId id;
  std::optional<PrintId> print_id;
  EventSource source;
  Timestamp received_at;
  std::optional<ImageRef> image;
  EventBody body;
  // The outside post the event was read from; one cut for a turn is written
  // with the whole post's size, as `raw_whole_bytes`.
  std::optional<RawBytes> raw;

  // Absent when the record is of another kind; otherwise the payload, or the
  // refusal of P's reader.
  template <ReadablePayload P>
  codec::Read<std::optional<P>> payload_as() const {
    if (body.kind.name() != P::kKind) return std::optional<P>();
    auto payload = codec::from_value(body.payload, &P::read);
    if (!payload) return std::unexpected(std::move(payload.error()));
    return std::optional<P>(std::move(*payload));
  }

  codec::Node to_json() const;
  // For the HTTP API's answers.
  std::string to_compact() const;
  // `to_compact`'s text appended to `out`, written without building a tree.
  void append_compact(std::string& out) const;
  // For the agent's prompt.
  std::string to_pretty() const;

  friend bool operator==(const EventRecord&, const EventRecord&) = default;
};

// An event read only to be written out. Its payload stays the compact text
// the store keeps, which `EventBody::to_text` wrote, so an answer of many
// events splices it instead of reading it into values and writing them again.
struct EventText {
  EventId id;
  std::optional<PrintId> print_id;
  EventSource source;
  Timestamp received_at;
  std::optional<ImageRef> image;
  EventKind kind;
  std::string payload;  // compact JSON, as `codec::compact` writes the payload
  std::optional<RawBytes> raw;

  struct Body {
    EventKind kind;
    std::string payload;
  };
  // A stored body of `EventBody::to_text`'s layout gives its payload's text as
  // it is; a body of another layout is read whole and its payload written.
  static codec::Read<Body> body_from_text(std::string_view stored);

  // Byte for byte `EventRecord::append_compact` of the same event.
  void append_compact(std::string& out) const;

  friend bool operator==(const EventText&, const EventText&) = default;
};

}  // namespace halvora
