// A picture an answer names, brought to where the command runs. The path the
// supervisor answers is a file on its own host, readable by its own user; a
// command elsewhere (another host, another user, a turn's sandbox, which shows
// no picture but the turn's own) fetches the picture's bytes through the API
// into a file of its own instead, checked against the record's SHA-256.
#pragma once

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

// The bytes in a new file in `dir` that this user alone may read, named
// "halvora-picture-{id}-XXXXXX" and the extension of its type where it names
// a common one, so that a tool that tells pictures by their name opens it as
// one. The sentence of what failed otherwise.
std::expected<std::filesystem::path, std::string> keep_picture(const std::filesystem::path& dir,
                                                               const ImageId& id,
                                                               std::string_view content_type,
                                                               std::string_view bytes);

// Fetches the picture's bytes from the supervisor, checks them against its
// digest where one is known, and keeps them in `dir`.
std::expected<std::filesystem::path, std::string> bring_picture(
    const config::ClientSettings& settings, const NamedPicture& picture,
    const std::filesystem::path& dir);

}  // namespace halvora::client
