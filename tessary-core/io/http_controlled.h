// A controlled turn of a tool that runs as a server (OpenCode, Crush): the
// server is brought up through the pool or reused, the turn is driven over
// HTTP, and the caller's control handle can interrupt and redirect it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tessary-core/domain/harness.h"
#include "tessary-core/domain/mode.h"
#include "tessary-core/domain/tool_requests.h"
#include "tessary-core/io/environment.h"
#include "tessary-core/io/http_turn.h"

namespace tessary::http_controlled {

// One harness of the run, as the turn needs it.
struct TurnRequest {
  http::Dialect dialect;
  const HarnessSpec* row;
  std::string program;
  std::optional<std::string> model;
  std::chrono::seconds time_limit{0};  // zero: none
  PermissionMode mode;
  std::string prompt;
  std::string working_dir;
  // The job's own settings, given to the server it runs on; servers started
  // with other settings are other servers.
  EnvPairs env = {};                         // set in order
  std::vector<std::string> env_remove = {};  // unset, over `env`
};

// How the run's control handle follows the turn: it learns the open turn
// (to interrupt it) once the server has admitted its prompt, is asked for
// redirections, and hears the end. The run's cancel flag is asked on every
// pass of the turn.
struct TurnHooks {
  std::function<void(const http_turn::HttpTurn&)> begin = {};
  http_turn::RedirectSource take_redirect = {};
  std::function<void()> end = {};
  std::function<bool()> cancelled = {};
};

// A turn the tool's own server ran, and what it left.
struct ServedTurn {
  http_turn::TurnOutcome outcome;
  // The server's launch command as the pool recorded it; the program alone
  // when no server was brought up.
  std::vector<std::string> argv;
  std::optional<std::string> session_id;   // the conversation opened on the server
  std::optional<std::string> text_source;  // "http:{mechanism}", with answer text
};

// Never fails: every failure of the bring-up or the opening becomes the
// outcome's message. `env` gives the pool root and the variables that tell
// servers apart.
ServedTurn run_turn(const TurnRequest& request, const TurnHooks& hooks, const Environment& env);

}  // namespace tessary::http_controlled
