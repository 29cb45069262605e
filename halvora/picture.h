// A picture an answer names, brought to where the command runs. The path the
// supervisor answers is a file on its own host, readable by its own user; a
// command elsewhere (another host, another user, a turn's sandbox, which shows
// no picture but the turn's own) fetches the picture's bytes through the API
// into a file of its own instead, checked against the record's SHA-256.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "halvora-types/ids.h"
#include "halvora/config.h"
#include "halvora/locations.h"

namespace halvora::client {

struct NamedPicture {
  ImageId id;
  std::optional<std::string> sha256;  // when the answer carries it

  friend bool operator==(const NamedPicture&, const NamedPicture&) = default;
};

// The picture whose path an answer of the operation `route` gives: the
// record of `image`, the frame of `look`, the newest picture of `context`.
std::optional<NamedPicture> named_picture(std::string_view route, const codec::Value& answer);

// $TMPDIR when it names a directory by an absolute path, else /tmp; inside a
// turn, the sandbox's private /tmp.
std::filesystem::path temporary_directory(const locations::Lookup& lookup);

// How long a fetched picture is kept after it was last written or reused.
inline constexpr std::chrono::hours kPictureKeptFor{24};

// The bytes in the file "{sha256}{extension}" of this user's own directory of
// fetched pictures, "halvora-pictures-{uid}" in `tmp` (made owner-only where
// missing; another user's refused), the extension that of the type where it
// names a common one, so that a tool that tells pictures by their name opens
// it as one. A file there that already holds the bytes is used again, so a
// picture fetched twice is kept once. What this program left in the
// directory, and its earlier "halvora-picture-{id}-XXXXXX" files in `tmp`,
// older than `kPictureKeptFor` go. The sentence of what failed otherwise.
std::expected<std::filesystem::path, std::string> keep_picture(const std::filesystem::path& tmp,
                                                               std::string_view sha256,
                                                               std::string_view content_type,
                                                               std::string_view bytes);

// Fetches the picture's bytes from the supervisor, checks them against its
// digest where one is known, and keeps them in `tmp`.
std::expected<std::filesystem::path, std::string> bring_picture(
    const config::ClientSettings& settings, const NamedPicture& picture,
    const std::filesystem::path& tmp);

}  // namespace halvora::client
