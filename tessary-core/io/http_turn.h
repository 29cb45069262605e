// One agent turn driven over a tool server's HTTP interface: wait for the
// server, open the conversation, submit the prompt, follow the events while
// answering permission requests and delivering redirections, and end on
// idle, failure or the deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tessary-core/domain/report.h"
#include "tessary-core/domain/tool_requests.h"
#include "tessary-core/io/http.h"
#include "tessary-core/io/posix.h"

namespace tessary::http_turn {

// An open turn. Copied freely: the control handle keeps a copy to interrupt.
struct HttpTurn {
  http::Dialect dialect;
  http::Client client;  // 60-second time-outs
  http::TurnAddress address;
  // Interrupts the server accepted, shared by every copy: the turn learns
  // from it that a run it moves on from will still report its own idle.
  std::shared_ptr<std::atomic<std::uint64_t>> interrupts =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  // Asks the server to stop the turn's current run.
  std::expected<void, IoError> interrupt() const;
  // The conversation's id on the server.
  const std::string& session_id() const;
};

namespace end {
struct Completed {
  friend bool operator==(const Completed&, const Completed&) = default;
};
struct TimedOut {
  std::string message;
  friend bool operator==(const TimedOut&, const TimedOut&) = default;
};
// The server, conversation or event subscription never came up.
struct NotStarted {
  std::string message;
  friend bool operator==(const NotStarted&, const NotStarted&) = default;
};
struct Failed {
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
// The run was cancelled: the turn was interrupted on the server.
struct Cancelled {
  std::string message;
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
}  // namespace end
using TurnEnd =
    std::variant<end::Completed, end::TimedOut, end::NotStarted, end::Failed, end::Cancelled>;

struct TurnOutcome {
  TurnEnd end;
  std::uint64_t duration_ms = 0;
  std::string transcript;  // every event payload, joined with LF
  std::string started_at;  // RFC 3339 UTC with milliseconds
  std::string finished_at;
  std::optional<std::string> text;  // the answer, trimmed; none when empty

  // Stamps the end now.
  static TurnOutcome ended(TurnEnd end, std::string_view text, std::string transcript,
                           std::string started_at, std::chrono::steady_clock::duration elapsed);
  // A turn that never started, now.
  static TurnOutcome failed(std::string message);

  // The end's message; none for a completed turn.
  std::optional<std::string> message() const;

  // The capture a child process would have given: the transcript as its
  // output; the answer text is not part of it.
  Capture to_capture() const;
};

namespace readiness {
struct Ready {
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Exited {
  std::string message;
  friend bool operator==(const Exited&, const Exited&) = default;
};
struct NoAnswer {
  std::string message;
  friend bool operator==(const NoAnswer&, const NoAnswer&) = default;
};
}  // namespace readiness
using Readiness = std::variant<readiness::Ready, readiness::Exited, readiness::NoAnswer>;

// A UUID-shaped client id, stable for `text` within this process and
// different in another.
std::string client_id(std::string_view text);

// The response when its status is 2xx; else "could not {what} (...)".
std::expected<http::Response, IoError> expect_ok(const http::Client& client,
                                                 const http::Request& request, std::string_view what);

std::expected<HttpTurn, IoError> open(http::Dialect dialect, const http::Endpoint& endpoint,
                                      std::string_view working_dir, bool ask_permissions,
                                      std::string_view client_text,
                                      const std::optional<http::OpencodeModel>& model);

// Waits up to `wait` for the server's own answer, as long as `alive` holds.
Readiness await_ready(http::Dialect dialect, const http::Endpoint& endpoint,
                      std::chrono::seconds wait, const std::function<bool()>& alive);

// A pending redirection's text, given once. Asked on every pass of the turn;
// it may wait only while an interrupt is being delivered.
using RedirectSource = std::function<std::optional<std::string>()>;

// How the caller steers a running turn; any member may be empty.
struct TurnControls {
  RedirectSource redirects = {};
  // Asked before the prompt and on every pass, at least every two seconds:
  // true interrupts the turn on the server and ends it cancelled.
  std::function<bool()> cancelled = {};
  // Called once, when the server first admits a prompt: from then on there
  // is a run to interrupt.
  std::function<void()> admitted = {};
};

// Runs the turn to its end; never fails. A time-out of zero has no deadline.
TurnOutcome run(const HttpTurn& turn, std::string_view prompt, bool refuse_permissions,
                std::chrono::seconds timeout, const TurnControls& controls);

}  // namespace tessary::http_turn
