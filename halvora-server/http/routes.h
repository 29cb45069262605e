// The one service the transport serves: the webhook route beside the API.
#pragma once

#include <memory>
#include <string_view>

#include "halvora-server/http/http_service.h"

namespace halvora_server {

// The path of the failure-detection webhook, outside "/v1".
inline constexpr std::string_view kWebhookPath = "/obico/webhook";

// The target's path, without its query.
std::string_view path_of(std::string_view target);

// Sends the webhook's path to `webhook` and everything else to `api`.
std::shared_ptr<HttpService> merged(std::shared_ptr<HttpService> api,
                                    std::shared_ptr<HttpService> webhook);

// What serves a path nothing else does: the JSON 404 under "/v1", an empty
// 404 elsewhere. Serves as the API until the router takes its place.
std::shared_ptr<HttpService> nothing_served();

}  // namespace halvora_server
