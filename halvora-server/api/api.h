// The HTTP API under "/v1": one route per catalogue row, every request
// admitted by its bearer credential (a live turn credential first, then the
// operator's) before any route or fallback answers, and the handlers that
// turn requests into the core's operations.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "halvora-core/store.h"
#include "halvora-core/supervisor.h"
#include "halvora-server/pictures/camera.h"
#include "halvora-server/credentials/credential.h"
#include "halvora-server/http/http_service.h"
#include "halvora-notify/notifier.h"
#include "halvora-server/credentials/turn_credentials.h"

namespace halvora_server {

// What every handler works with, shared for the server's lifetime.
struct ApiContext {
  std::shared_ptr<halvora::Supervisor> supervisor;
  // The handles the handlers read and write directly (manifests, reads).
  halvora::Stores stores;
  std::shared_ptr<TurnCredentials> turns;
  std::shared_ptr<const OperatorCredential> operator_credential;
  // Who is told of what; none when the server tells nobody.
  std::shared_ptr<halvora::notify::Notifier> notifier = nullptr;
  // The camera's picture for the operator's page; none when the server shows none.
  std::shared_ptr<LiveCamera> camera = nullptr;
  // Whether the state directory is known to have no room; none: never known.
  std::function<bool()> known_full = nullptr;
};

// Who a request acts as: the operator, or a supervision turn scoped to its print.
struct Caller {
  std::optional<AdmittedTurn> turn;

  bool is_operator() const { return !turn; }
  // "the operator", or "the agent in session `{}` on print {}".
  std::string description() const;
};

// Admits a presented credential: a live turn's first, then the operator's.
std::optional<Caller> admit(const ApiContext& context, std::string_view credential);

// The API as the HTTP transport serves it. Every path outside "/v1" is
// answered 404 without a body; the webhook route is the transport's to
// serve beside it.
std::shared_ptr<HttpService> make_api(ApiContext context);

}  // namespace halvora_server
