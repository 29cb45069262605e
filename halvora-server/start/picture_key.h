// The key that signs the pictures' addresses a notification carries: the
// server's own, made once in its state directory, owner-only.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "halvora-server/start/start_error.h"

namespace halvora_server {

// The key in the state directory, made when there is none (or none of the
// server's own that it can trust); why when it can be neither read nor made,
// or, refused, when the one there is open to other users or of another
// length, which is never replaced.
std::expected<std::string, StartError> picture_link_key(const std::filesystem::path& state_dir);

// Refuses a start whose key, made by an earlier start, is open to other
// users or of another length, whether or not this one signs addresses: a
// configuration that names `public_url` again would use it as it is. Makes
// nothing, so that it can be asked before anything else is made.
std::expected<void, StartError> refuse_unusable_picture_link_key(
    const std::filesystem::path& state_dir);

}  // namespace halvora_server
