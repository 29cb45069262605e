#include "halvora-types/ids.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>

#include "codec/refusal.h"
#include "halvora-types/crypto.h"

namespace halvora {
namespace {

constexpr std::size_t kTextLength = 36;
constexpr std::size_t kHyphens[] = {8, 13, 18, 23};
constexpr std::size_t kGroupStarts[] = {0, 9, 14, 19};
constexpr std::size_t kGroupLengths[] = {8, 4, 4, 4};

constexpr std::array<std::int8_t, 256> kHexDigits = [] {
  std::array<std::int8_t, 256> digits{};
  digits.fill(-1);
  for (int c = '0'; c <= '9'; ++c) digits[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) digits[c] = static_cast<std::int8_t>(c - 'a' + 10);
  return digits;
}();

// A lowercase hexadecimal digit's value, else -1.
int hex_digit(char c) { return kHexDigits[static_cast<unsigned char>(c)]; }

// The character that begins at byte `at`; a malformed sequence as U+FFFD.
std::string character_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
  if (length == 0 || at + length > text.size()) return "\uFFFD";
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return "\uFFFD";
  }
  return std::string(text.substr(at, length));
}

// Why a 36-byte text without capitals is no hyphenated UUID, or its bytes.
std::expected<Uuid, std::string> parse_hyphenated(std::string_view text) {
  std::size_t hyphens = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-') {
      ++hyphens;
    } else if (hex_digit(text[i]) < 0) {
      return std::unexpected(
          fmt::format("invalid character: found `{}` at {}", character_at(text, i), i));
    }
  }
  if (hyphens != 4) {
    return std::unexpected(fmt::format("invalid group count: expected 5, found {}", hyphens + 1));
  }
  std::size_t group = 0;
  for (std::size_t i = 0; i < text.size() && group < 4; ++i) {
    if (text[i] != '-') continue;
    if (i != kHyphens[group]) {
      return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}",
                                         group, kGroupLengths[group], i - kGroupStarts[group]));
    }
    ++group;
  }
  Uuid uuid{};
  std::size_t nibble = 0;
  for (char c : text) {
    if (c == '-') continue;
    const auto digit = static_cast<std::uint8_t>(hex_digit(c));
    uuid[nibble / 2] |= nibble % 2 == 0 ? static_cast<std::uint8_t>(digit << 4) : digit;
    ++nibble;
  }
  return uuid;
}

std::uint64_t system_milliseconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

void fill_random(std::span<std::uint8_t> bytes) {
  // Identifiers without their random bits could collide across processes,
  // so a failing source ends the process.
  crypto::random_bytes(bytes);
}

constexpr int kCounterBits = 42;
constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << kCounterBits) - 1;

// A fresh counter: random, with its top bit clear so it has room to count on.
std::uint64_t seed_counter(std::span<const std::uint8_t, 6> random) {
  std::uint64_t value = 0;
  for (auto byte : random) value = value << 8 | byte;
  return value & (kCounterMax >> 1);
}

Uuid lay_out(std::uint64_t ms, std::uint64_t counter, std::span<const std::uint8_t, 4> tail) {
  Uuid uuid{};
  for (int i = 0; i < 6; ++i) uuid[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  uuid[6] = static_cast<std::uint8_t>(0x70 | ((counter >> 38) & 0x0F));
  uuid[7] = static_cast<std::uint8_t>(counter >> 30);
  uuid[8] = static_cast<std::uint8_t>(0x80 | ((counter >> 24) & 0x3F));
  uuid[9] = static_cast<std::uint8_t>(counter >> 16);
  uuid[10] = static_cast<std::uint8_t>(counter >> 8);
  uuid[11] = static_cast<std::uint8_t>(counter);
  std::ranges::copy(tail, uuid.begin() + 12);
  return uuid;
}

// Eight lowercase hexadecimal digits as four bytes in `out`, all eight taken
// at once in one word; false when any of them is not such a digit.
bool hex_bytes(const char* digits, std::uint8_t* out) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  constexpr std::uint64_t kLowNibbles = 0x0F0F0F0F0F0F0F0F;
  constexpr std::uint64_t kLowBytes = 0x00FF00FF00FF00FF;
  std::uint64_t x = 0;
  std::memcpy(&x, digits, sizeof x);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  if ((x & kHigh) != 0) return false;
  // With every byte below 0x80, adding 0x80 - low sets a byte's high bit
  // exactly when it is at least `low`, and no byte carries into the next.
  const auto at_least = [x](std::uint64_t low) { return x + kOnes * (0x80 - low); };
  const std::uint64_t decimal = at_least('0') & ~at_least('9' + 1) & kHigh;
  const std::uint64_t letter = at_least('a') & ~at_least('f' + 1) & kHigh;
  if ((decimal | letter) != kHigh) return false;
  const std::uint64_t nibbles = (x & kLowNibbles) + (letter >> 7) * 9;
  // Each pair of digits into one byte, then the four bytes together.
  std::uint64_t packed = (nibbles & kLowBytes) << 4 | (nibbles >> 8 & kLowBytes);
  packed = (packed | packed >> 8) & 0x0000FFFF0000FFFF;
  packed = (packed | packed >> 16) & 0xFFFFFFFF;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(packed >> (8 * i));
  return true;
}

// The bytes of a well-formed version 7 identifier, or none; the checks below
// then say why a text is refused. Every stored row's identifiers are read here.
std::optional<Uuid> canonical_v7(std::string_view text) {
  if (text.size() != kTextLength) return std::nullopt;
  char digits[32];
  std::size_t taken = 0;
  std::size_t from = 0;
  for (std::size_t hyphen : kHyphens) {
    if (text[hyphen] != '-') return std::nullopt;
    text.copy(digits + taken, hyphen - from, from);
    taken += hyphen - from;
    from = hyphen + 1;
  }
  text.copy(digits + taken, kTextLength - from, from);
  Uuid uuid{};
  for (std::size_t i = 0; i < uuid.size(); i += 4) {
    if (!hex_bytes(digits + 2 * i, uuid.data() + i)) return std::nullopt;
  }
  if (uuid[6] >> 4 != 7) return std::nullopt;
  return uuid;
}

}  // namespace

std::string IdentifierError::message() const {
  return fmt::format("{} is not valid: {}", type_name, detail);
}

std::expected<Uuid, IdentifierError> parse_identifier(std::string_view label,
                                                      std::string_view text) {
  if (auto uuid = canonical_v7(text)) return *uuid;
  const auto refuse = [&](std::string detail) {
    return std::unexpected(IdentifierError{label, std::move(detail)});
  };
  // Quoted only for a refusal: every stored row's identifiers pass through here.
  const auto quoted = [&] { return codec::quote_literal(text); };
  if (text.size() != kTextLength) {
    return refuse(fmt::format(
        "expected the lowercase hyphenated spelling of {} characters, found {} characters in {}",
        kTextLength, text.size(), quoted()));
  }
  if (std::ranges::any_of(text, [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return refuse(
        fmt::format("expected the lowercase spelling, found an uppercase character in {}", quoted()));
  }
  auto uuid = parse_hyphenated(text);
  if (!uuid) return refuse(fmt::format("{} is not a UUID: {}", quoted(), uuid.error()));
  const int version = (*uuid)[6] >> 4;
  if (version != 7) {
    return refuse(
        fmt::format("expected a version 7 UUID, found version {} in {}", version, quoted()));
  }
  return *uuid;
}

std::string format_uuid(const Uuid& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(kTextLength, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;  // past a hyphen
    text[at++] = kHex[u[i] >> 4];
    text[at++] = kHex[u[i] & 0x0F];
  }
  return text;
}

UuidMinter::UuidMinter() : UuidMinter(system_milliseconds) {}

UuidMinter::UuidMinter(Clock clock) : clock_(std::move(clock)) {}

Uuid UuidMinter::mint() {
  std::array<std::uint8_t, 10> random;
  fill_random(random);
  const auto seed = std::span(random).first<6>();
  const auto tail = std::span(random).last<4>();

  std::lock_guard lock(mutex_);
  const std::uint64_t now = clock_();
  if (now > last_ms_) {
    last_ms_ = now;
    counter_ = seed_counter(seed);
  } else if (counter_ < kCounterMax) {
    ++counter_;
  } else {
    ++last_ms_;
    counter_ = seed_counter(seed);
  }
  return lay_out(last_ms_, counter_, tail);
}

Uuid mint_uuid() {
  static UuidMinter minter;
  return minter.mint();
}

codec::Value identifier_schema(std::string_view title, std::string_view description) {
  return codec::Value::object({
      {"description", description},
      {"format", "uuid"},
      {"pattern", "^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$"},
      {"title", title},
      {"type", "string"},
  });
}

codec::Value EventIdTag::schema(codec::SchemaBuilder&) {
  return identifier_schema(kLabel, "A lowercase hyphenated version 7 UUID identifying one event.");
}

}  // namespace halvora
