// The server program's own calls, apart from the client's so that the client
// links none of the server.
#include <variant>

#include "halvora/client.h"
#include "halvora/program.h"
#include "halvora/serve.h"
#include "halvora/sign_in.h"

namespace halvora::program {

int run_server_call(const Call& call) {
  if (const auto* server = std::get_if<call::Server>(&call)) return run_server(server->config);
  if (const auto* sign_in = std::get_if<call::SignIn>(&call)) {
    // A login that ran ends the command with its own status.
    auto status = halvora::sign_in(sign_in->config);
    if (!status) return finish(client::refusal(status.error()));
    return *status;
  }
  // Every other call is the client's.
  return *run_client_call(call);
}

}  // namespace halvora::program
