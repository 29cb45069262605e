/*
 * Makes and checks expiring links to stored pictures. A link carries the picture's id, an expiry
 * in Unix seconds and an HMAC over both; `picture_link` writes it and `check_picture_link`
 * computes the HMAC again from what the request brings. Both go through `picture_signature`, so
 * they must be given the same key and the same text form of the id. No record of issued links is
 * kept here: the link itself holds all that the check needs besides the key.
 */
#include "halvora-notify/picture_link.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "halvora-types/crypto.h"

namespace halvora::notify {
namespace {

constexpr std::size_t kBlock = 64;  // SHA-256's block, in bytes

// HMAC (RFC 2104) over SHA-256.
crypto::Sha256 hmac(std::string_view key, std::string_view message) {
  // Zero-filled, since a key shorter than the block is padded with zeros; a longer one is replaced
  // by its 32-byte digest.
  std::array<char, kBlock> block{};
  if (key.size() > kBlock) {
    const crypto::Sha256 digest = crypto::sha256(key);
    std::copy(digest.begin(), digest.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::string inner(kBlock, '\0');
  std::string outer(kBlock, '\0');
  for (std::size_t i = 0; i < kBlock; ++i) {
    inner[i] = static_cast<char>(block[i] ^ 0x36);
    outer[i] = static_cast<char>(block[i] ^ 0x5c);
  }
  inner.append(message);
  const crypto::Sha256 first = crypto::sha256(inner);
  outer.append(reinterpret_cast<const char*>(first.data()), first.size());
  return crypto::sha256(outer);
}

// Equal or not, in a time that does not tell where they differ.
bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return differ == 0;
}

// The value of `name` in a query of `name=value` pairs; none when it is not
// there exactly once.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  std::optional<std::string_view> found;
  while (!query.empty()) {
    const std::size_t end = std::min(query.find('&'), query.size());
    const std::string_view pair = query.substr(0, end);
    // The last pair has no '&' after it, so `end + 1` would pass the end; the clamp empties the
    // query and ends the loop.
    query.remove_prefix(std::min(end + 1, query.size()));
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos || pair.substr(0, equals) != name) continue;
    // A repeated name is refused rather than resolved: `expires=1&expires=2` gives none, and so a
    // malformed link.
    if (found) return std::nullopt;
    found = pair.substr(equals + 1);
  }
  return found;
}

}  // namespace

std::string picture_signature(std::string_view key, std::string_view image, std::int64_t expires) {
  // Changing this text in any way voids the links already sent.
  return crypto::hex(hmac(key, fmt::format("halvora picture {} {}", image, expires)));
}

std::string picture_link(const WebAddress& base, std::string_view key, const ImageId& image,
                         Timestamp now) {
  // The path begins with a slash, so those ending the base are dropped.
  std::string_view root = base.text();
  while (root.ends_with('/')) root.remove_suffix(1);
  const std::int64_t expires = now.unix_seconds() + kPictureLinkLifetimeS;
  const std::string id = image.to_string();
  return fmt::format("{}{}{}?expires={}&signature={}", root, kPictureLinkPath, id, expires,
                     picture_signature(key, id, expires));
}

std::string_view sentence(LinkRefusal refusal) {
  switch (refusal) {
    case LinkRefusal::kMalformed:
      return "this is not a picture's address as the server's messages give it";
    case LinkRefusal::kExpired:
      return "this picture's address has expired; a picture is shown for a day after its message "
             "was sent, and `halvora image` fetches it with your credential";
    case LinkRefusal::kForged:
      return "this picture's address does not carry the server's signature for this picture";
  }
  return "this picture's address is refused";
}

std::expected<ImageId, LinkRefusal> check_picture_link(std::string_view key, std::string_view id,
                                                       std::string_view query, Timestamp now) {
  auto image = ImageId::from_str(id);
  const auto expires_text = query_value(query, "expires");
  const auto signature = query_value(query, "signature");
  // 64 is the length of a SHA-256 digest in hexadecimal, two digits for each of 32 bytes.
  if (!image || !expires_text || !signature || signature->size() != 64) {
    return std::unexpected(LinkRefusal::kMalformed);
  }
  std::int64_t expires = 0;
  const auto [end, error] =
      std::from_chars(expires_text->data(), expires_text->data() + expires_text->size(), expires);
  // The whole value must be a number: `12x` stops before its end, and an empty or overflowing one
  // sets `error`.
  if (error != std::errc() || end != expires_text->data() + expires_text->size() || expires < 0) {
    return std::unexpected(LinkRefusal::kMalformed);
  }
  // Checked first: an expiry pushed later is a forgery, not an expired link.
  if (!same(picture_signature(key, image->to_string(), expires), *signature)) {
    return std::unexpected(LinkRefusal::kForged);
  }
  // The expiry second itself is already too late: a link made at 1000 expires at 87400, and is
  // last shown at 87399.
  if (now.unix_seconds() >= expires) return std::unexpected(LinkRefusal::kExpired);
  return *image;
}

}  // namespace halvora::notify
