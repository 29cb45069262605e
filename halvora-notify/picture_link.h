// An address that shows one stored picture to whoever holds it, without the
// operator's credential, until it expires: a phone opens it from a message.
// It carries the picture's id, the instant it expires and a signature over
// both, made with a key only the server holds, so that it can be neither
// prolonged nor turned to another picture. The server serves it; the
// notifier writes it into its documents.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "halvora-types/ids.h"
#include "halvora-types/timestamp.h"
#include "halvora-vision-api/address.h"

namespace halvora::notify {

// The path below `public_url` the pictures are served at, each at its id.
inline constexpr std::string_view kPictureLinkPath = "/pictures/";
// How long a link shows its picture.
inline constexpr std::int64_t kPictureLinkLifetimeS = 24 * 60 * 60;
// The signing key's length, in bytes.
inline constexpr std::size_t kLinkKeyBytes = 32;

// The signature of a link to `image` that expires at `expires` (seconds
// since the epoch): HMAC-SHA-256 under `key`, in lowercase hexadecimal.
std::string picture_signature(std::string_view key, std::string_view image, std::int64_t expires);

// "{base}/pictures/{id}?expires={s}&signature={hex}", expiring a day after `now`.
std::string picture_link(const WebAddress& base, std::string_view key, const ImageId& image,
                         Timestamp now);

enum class LinkRefusal {
  kMalformed,  // no id, expiry or signature that could have been signed
  kExpired,
  kForged,  // a signature the key did not make for this picture and expiry
};
std::string_view sentence(LinkRefusal refusal);

// The picture a link's path and query show, when the signature holds and it
// has not expired at `now`.
std::expected<ImageId, LinkRefusal> check_picture_link(std::string_view key, std::string_view id,
                                                       std::string_view query, Timestamp now);

}  // namespace halvora::notify
