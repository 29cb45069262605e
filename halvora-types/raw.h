// Bytes carried in JSON as padded standard Base64 (the body of an outside post
// kept with its event).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codec/json.h"

namespace halvora {

class RawBytes {
 public:
  RawBytes() = default;
  explicit RawBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::span<const std::uint8_t> bytes() const { return bytes_; }

  // The Base64 text, RFC 4648 alphabet, padded with `=`, no line breaks.
  std::string to_string() const;
  codec::Node to_json() const { return codec::Node(to_string()); }

  friend bool operator==(const RawBytes&, const RawBytes&) = default;

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace halvora
