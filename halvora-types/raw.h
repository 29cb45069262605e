// Bytes carried in JSON as padded standard Base64 (the body of an outside post
// kept with its event).
#pragma once

#include <cstddef>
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

  // The first `limit` bytes alone, remembering the whole post's size; the
  // same bytes when there are no more. The Base64 text of a cut is cut on a
  // whole group when `limit` is a multiple of 3.
  RawBytes cut_to(std::size_t limit) const;

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // The size of the whole post: larger than `bytes()` only for a cut one.
  std::size_t whole_size() const { return whole_size_; }
  bool is_cut() const { return whole_size_ > bytes_.size(); }

  // The Base64 text, RFC 4648 alphabet, padded with `=`, no line breaks.
  std::string to_string() const;
  codec::Node to_json() const { return codec::Node(to_string()); }

  friend bool operator==(const RawBytes&, const RawBytes&) = default;

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t whole_size_ = bytes_.size();
};

}  // namespace halvora
