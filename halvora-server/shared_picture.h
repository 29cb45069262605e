// A picture shown without the operator's credential, at the signed address a
// notification carries below `public_url` ("/pictures/{id}?expires=…&
// signature=…"): that one picture, until the address expires, and nothing
// else. The signing key is the server's own, made once in its state
// directory, owner-only.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "halvora-core/store.h"
#include "halvora-server/http_service.h"

namespace halvora_server {

// The key in the state directory, made when there is none (or none of the
// server's own that it can trust); the sentence why when it can be neither
// read nor made, or when the one there is open to other users or of another
// length, which is never replaced.
std::expected<std::string, std::string> picture_link_key(const std::filesystem::path& state_dir);

// Serves the pictures' signed addresses, and hands every other request to `rest`.
std::shared_ptr<HttpService> with_shared_pictures(std::shared_ptr<HttpService> rest,
                                                  std::string key,
                                                  std::shared_ptr<halvora::ImageStore> images);

}  // namespace halvora_server
