// A picture shown without the operator's credential, at the signed address a
// notification carries below `public_url` ("/pictures/{id}?expires=…&
// signature=…"): that one picture, until the address expires, and nothing
// else. The signing key is the server's own, made once in its state
// directory, owner-only (start/picture_key.h).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "halvora-core/store.h"
#include "halvora-server/http/http_service.h"

namespace halvora_server {

// Serves the pictures' signed addresses, and hands every other request to `rest`.
std::shared_ptr<HttpService> with_shared_pictures(std::shared_ptr<HttpService> rest,
                                                  std::string key,
                                                  std::shared_ptr<halvora::ImageStore> images);

}  // namespace halvora_server
