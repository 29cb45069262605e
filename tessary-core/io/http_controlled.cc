/*
 * Runs one prompt on a pooled tool server, from checking the request to naming where the answer
 * text came from. `bring_up` refuses what cannot work, derives the pool key from the effective
 * settings, and acquires and awaits a server. `run_turn` then opens a session there, drives the
 * prompt with the caller's hooks, and gathers the result. The lease inside `Brought` has to live
 * through the whole turn, since it is what keeps the server in use. Failures travel as sentences
 * and end up as a failed outcome.
 */
#include "tessary-core/io/http_controlled.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <map>

#include "tessary-core/domain/server_address.h"
#include "tessary-core/io/server_pool.h"

namespace tessary::http_controlled {

namespace {

using namespace std::chrono_literals;

// The longest wait for a server to answer, even if the turn has no time limit or a longer one.
constexpr auto kReadinessCap = 90s;
// Handed to the pool with each lease: how long a server may sit idle and still be reused.
constexpr auto kIdleGrace = 60s;

std::string_view mechanism(http::Dialect dialect) {
  return dialect == http::Dialect::kCrush ? "crush-http" : "opencode-http";
}

// A free loopback port, learnt from a listener that is closed again before
// the server starts.
std::expected<Port, std::string> free_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // `sin_port` is still zero, which asks the system to pick a free port.
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(
        fmt::format("could not find a free port for the control server: {}", last_error().message()));
  }
  socklen_t len = sizeof addr;
  // The chosen port is known only after the bind, so it is read back from the socket. The
  // descriptor closes on return, which frees the port for the server.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(
        fmt::format("could not read the chosen control-server port: {}", last_error().message()));
  }
  auto port = Port::from(ntohs(addr.sin_port));
  if (!port) return std::unexpected(fmt::format("the OS offered no usable port: {}", port.error()));
  return *port;
}

// The socket path is fixed by the pool entry, so it is the same on each call, whereas a TCP
// address gets a newly picked port each time.
std::expected<ServerAddress, std::string> choose_address(ServerTransport transport,
                                                         const std::filesystem::path& entry) {
  if (transport == ServerTransport::kUnixSocket) {
    if (auto made = create_private_directories(entry); !made) {
      return std::unexpected(
          fmt::format("could not prepare the control-server socket: {}", made.error().message()));
    }
    const std::filesystem::path socket = entry / "server.sock";
    // Found now, not as a server that never answers: the tool could not bind it.
    if (socket.native().size() >= sizeof(sockaddr_un::sun_path)) {
      // The limit matches the one in `Client::dial`. The message gives one byte less than the
      // field holds, because the closing NUL takes that byte.
      return std::unexpected(fmt::format(
          "the control-server socket {} is longer than a Unix socket's address may be ({} bytes): "
          "keep the state directory on a shorter path",
          socket.string(), sizeof(sockaddr_un::sun_path) - 1));
    }
    auto path = AbsolutePath::from(socket);
    if (!path) {
      return std::unexpected(fmt::format("the control-server socket path is unusable: {}", path.error()));
    }
    return ServerAddress{ServerAddress::UnixSocket{std::move(*path)}};
  }
  auto port = free_port();
  if (!port) return std::unexpected(std::move(port.error()));
  return ServerAddress{ServerAddress::Tcp{*port}};
}

// Keeps the lease beside the endpoint so that the server stays leased for as long as anyone uses
// its address.
struct Brought {
  server_pool::ServerLease lease;
  http::Endpoint endpoint;
};

// The server's lease and where to reach it, or the sentence of the failed step.
std::expected<Brought, std::string> bring_up(const TurnRequest& request, const Environment& env) {
  const HarnessSpec& row = *request.row;
  // Checked before anything is started, so a model without a provider costs no server launch.
  if (request.dialect == http::Dialect::kOpencode && request.model &&
      !http::OpencodeModel::parse(*request.model)) {
    return std::unexpected(fmt::format(
        "a controlled `{}` turn names its model to the session it opens, and that route takes a "
        "provider and an id: `--model {}` names no provider. Use the fully-qualified "
        "`<provider>/<model>` form (e.g. `anthropic/claude-haiku-4-5`), the same id `opencode run "
        "--model` takes",
        row.id, *request.model));
  }
  if (!row.server) {
    return std::unexpected(fmt::format("`{}` declares HTTP control but no server to run it", row.id));
  }
  const std::optional<std::filesystem::path> root = server_pool::resolve_root(std::nullopt, env);
  if (!root) return std::unexpected(std::string("no state directory to keep the control-server pool in"));
  if (row.mode_support(request.mode) == nullptr) {
    return std::unexpected(fmt::format("`{}` cannot express `--mode {}`", row.id, name(request.mode)));
  }

  // What the server is started with, absent when unset: the distinguishing
  // variables as this process has them, then the job's own settings.
  std::map<std::string, std::optional<std::string>, std::less<>> assigned;
  // Three layers, and the last write wins: this process's variables, then the job's values, then
  // its removals. A variable that is both set to "blue" and removed therefore ends as absent.
  for (const std::string_view var : row.server->distinguishing_env) {
    assigned[std::string(var)] = env.text(var);
  }
  for (const auto& [var, value] : request.env) assigned[var] = value;
  for (const std::string& var : request.env_remove) assigned[var] = std::nullopt;
  // The map is sorted by name, so the same settings listed in another order produce the same pairs
  // and the same key.
  const std::vector<KeyAssignment> pairs(assigned.begin(), assigned.end());
  EnvPairs launch_env;
  std::vector<std::string> launch_remove;
  // Absent values cannot be expressed as assignments, so they become explicit removals for the
  // launch.
  for (const auto& [var, value] : assigned) {
    if (value) {
      launch_env.emplace_back(var, *value);
    } else {
      launch_remove.push_back(var);
    }
  }
  // The settings are part of the key, so a job with other settings gets another entry and does not
  // share a server started without them.
  const std::string key = pool_key(row.id, pairs, {});
  const std::filesystem::path entry = *root / key;
  if (row.server->transport == ServerTransport::kStdio) {
    return std::unexpected(std::string("a stdio server is not reached over HTTP"));
  }

  // Zero means no limit and gives the full 90 seconds; a limit of 30 seconds gives 30, and one of
  // 300 gives 90. Each launch gets this wait afresh.
  const std::chrono::seconds wait =
      request.time_limit.count() == 0 ? kReadinessCap : std::min<std::chrono::seconds>(request.time_limit, kReadinessCap);
  // At most two passes. The address is chosen inside the loop, so a relaunch over TCP gets a new
  // port, and the dead server's lease is dropped at the end of the first pass, before the pool is
  // asked again.
  for (int launch = 0;; ++launch) {
    auto address = choose_address(row.server->transport, entry);
    if (!address) return std::unexpected(std::move(address.error()));
    auto plan = server_pool::LaunchPlan::make(request.program, *row.server, {}, std::move(*address),
                                              launch_env);
    if (!plan) {
      return std::unexpected(fmt::format("could not plan the control server launch: {}", plan.error().text));
    }
    plan->env_remove = launch_remove;
    auto lease = server_pool::acquire(*root, key, *plan, kIdleGrace);
    if (!lease) {
      return std::unexpected(fmt::format("could not start the control server: {}", lease.error().text));
    }
    // Taken from the lease's record and not from the plan: a reused server listens where it was
    // first started, not at the address just chosen.
    auto endpoint = http::Endpoint::of(lease->record().address);
    if (!endpoint) {
      return std::unexpected(fmt::format("the control server for `{}` cannot be reached over HTTP: {}",
                                         row.id, endpoint.error()));
    }
    const server_pool::ServerLease& held = *lease;
    // The callback lets the wait end early when the process dies. It refers to `lease`, which is
    // moved only after this call has returned.
    const http_turn::Readiness ready = http_turn::await_ready(
        request.dialect, *endpoint, wait, [&held] { return held.record().is_running(); });
    if (std::holds_alternative<http_turn::readiness::Ready>(ready)) {
      return Brought{std::move(*lease), std::move(*endpoint)};
    }
    // A pooled server that died is relaunched once.
    if (const auto* exited = std::get_if<http_turn::readiness::Exited>(&ready); !exited || launch > 0) {
      // Reached when a live server gave no answer in time, or when the relaunched one exited too.
      // Only the first exit goes round again.
      return std::unexpected(exited ? exited->message
                                    : std::get<http_turn::readiness::NoAnswer>(ready).message);
    }
  }
}

}  // namespace

ServedTurn run_turn(const TurnRequest& request, const TurnHooks& hooks, const Environment& env) {
  auto brought = bring_up(request, env);
  if (!brought) {
    return ServedTurn{http_turn::TurnOutcome::failed(std::move(brought.error())),
                          {request.program}, std::nullopt, std::nullopt};
  }
  // Used both to open the session and to run the prompt, so the two agree on how approvals are
  // handled.
  const bool guarded = request.row->declines_approvals(request.mode);
  std::optional<http::OpencodeModel> model;
  // For OpenCode a name that does not parse was already refused in `bring_up`, so the model is
  // empty there only if none was asked for.
  if (request.model) model = http::OpencodeModel::parse(*request.model);
  auto turn = http_turn::open(request.dialect, brought->endpoint, request.working_dir, guarded,
                              http_turn::client_id(request.row->id), model);
  if (!turn) {
    return ServedTurn{http_turn::TurnOutcome::failed(std::move(turn.error().text)),
                          {request.program}, std::nullopt, std::nullopt};
  }

  // Attached only once a prompt runs: an interrupt before that would stop
  // nothing, and the prompt sent after it would run to its end.
  const http_turn::TurnControls controls{
      .redirects = hooks.take_redirect,
      .cancelled = hooks.cancelled,
      .admitted = [&] {
        // Passes the open turn by reference; it stays alive until `run_turn` returns, which is
        // after `end` has been called.
        if (hooks.begin) hooks.begin(*turn);
      },
  };
  http_turn::TurnOutcome outcome =
      http_turn::run(*turn, request.prompt, guarded, request.time_limit, controls);
  // Called after the run whatever its outcome, even if the prompt was refused and `begin` was not
  // called. A turn that failed to open calls neither hook.
  if (hooks.end) hooks.end();

  ServedTurn result{std::move(outcome), brought->lease.record().argv, turn->session_id(), std::nullopt};
  // The source is named only when there is text, so a turn without an answer leaves it empty.
  if (result.outcome.text) result.text_source = fmt::format("http:{}", mechanism(request.dialect));
  return result;
}

}  // namespace tessary::http_controlled
