#include "halvora-types/raw.h"

namespace halvora {

RawBytes RawBytes::cut_to(std::size_t limit) const {
  if (bytes_.size() <= limit) return *this;
  // A vector of its own: the cut keeps none of the whole post's storage.
  RawBytes cut(std::vector<std::uint8_t>(bytes_.begin(), bytes_.begin() + limit));
  cut.whole_size_ = whole_size_;
  return cut;
}

std::string RawBytes::to_string() const {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes_.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes_.size(); i += 3) {
    const std::uint32_t group = std::uint32_t{bytes_[i]} << 16 | std::uint32_t{bytes_[i + 1]} << 8 |
                                bytes_[i + 2];
    out.push_back(kAlphabet[group >> 18]);
    out.push_back(kAlphabet[group >> 12 & 0x3f]);
    out.push_back(kAlphabet[group >> 6 & 0x3f]);
    out.push_back(kAlphabet[group & 0x3f]);
  }
  const std::size_t left = bytes_.size() - i;
  if (left == 0) return out;
  std::uint32_t group = std::uint32_t{bytes_[i]} << 16;
  if (left == 2) group |= std::uint32_t{bytes_[i + 1]} << 8;
  out.push_back(kAlphabet[group >> 18]);
  out.push_back(kAlphabet[group >> 12 & 0x3f]);
  out.push_back(left == 2 ? kAlphabet[group >> 6 & 0x3f] : '=');
  out.push_back('=');
  return out;
}

}  // namespace halvora
