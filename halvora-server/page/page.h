// The operator's page: one HTML page with its style sheet, script and icon, built
// into the program, served at "/" and at "/prints/{print id}". It carries no
// data of its own and needs no credential: everything it shows it reads from
// the API with the credential the operator gives it, so it adds no way in.
#pragma once

#include <memory>
#include <optional>

#include "halvora-server/http/http_service.h"

namespace halvora_server {

// The answer to a request for one of the page's paths; none for any other path.
std::optional<HttpResponse> page_answer(const HttpHead& head);

// Serves the page's paths, and hands every other request to `rest`.
std::shared_ptr<HttpService> with_page(std::shared_ptr<HttpService> rest);

}  // namespace halvora_server
