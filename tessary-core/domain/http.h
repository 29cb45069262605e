// The small HTTP/1.1 dialect spoken to local tool servers: one fixed request
// form, response heads accepted only within strict limits, chunked bodies and
// event streams. Pure: bytes in, values or refusals out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"

namespace tessary::http {

// A response head may take this many bytes before its blank line.
inline constexpr std::size_t kHeadLimit = 65536;
// No body, pending chunk data or pending event text grows past this.
inline constexpr std::size_t kBodyLimit = 8388608;

enum class Method { kGet, kPost };
std::string_view name(Method method);

struct Request {
  Method method;
  std::string path;  // with any query string
  std::optional<std::string> body;

  // The body is `value` written compactly, keys in ascending order.
  static Request make(Method method, std::string path, std::optional<codec::Value> value = {});

  // Head and body as written to a server named `host`.
  std::string bytes(std::string_view host) const;

  friend bool operator==(const Request&, const Request&) = default;
};

struct Framing {
  enum class Kind { kChunked, kLength, kUntilClose };
  Kind kind;
  std::uint64_t length = 0;  // for kLength

  friend bool operator==(const Framing&, const Framing&) = default;
};

struct ResponseHead {
  std::uint16_t status;
  Framing framing;
  std::size_t length;  // bytes up to and including the blank line

  friend bool operator==(const ResponseHead&, const ResponseHead&) = default;
};

// Why a response head was refused, as the sentence callers complete.
struct HeadUnreadable {
  std::string text;

  friend bool operator==(const HeadUnreadable&, const HeadUnreadable&) = default;
};

// The head at the start of `received`, none while more bytes are needed, or
// the refusal.
std::expected<std::optional<ResponseHead>, HeadUnreadable> parse_head(std::string_view received);

// One chunked body. Malformed and overflowed are sticky: once set, nothing
// more is decoded.
class ChunkedDecoder {
 public:
  // The body bytes completed by `piece`.
  std::string feed(std::string_view piece);

  bool malformed() const { return malformed_; }
  bool finished() const { return finished_; }
  bool overflowed() const { return overflowed_; }

 private:
  std::string pending_;
  // Where the search for the next line end resumes, so a size line arriving
  // a byte at a time is not rescanned.
  std::size_t searched_ = 0;
  bool malformed_ = false;
  bool finished_ = false;
  bool overflowed_ = false;
};

// One event stream: every non-empty "data:" line is one payload by itself.
class SseAccumulator {
 public:
  std::vector<std::string> feed(std::string_view piece);

  bool overflowed() const { return overflowed_; }

 private:
  // Raw bytes: a character split between two pieces is decoded whole.
  std::string pending_;
  bool overflowed_ = false;
};

}  // namespace tessary::http
