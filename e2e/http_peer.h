// What the fake peers share: a small threaded HTTP/1.1 server on a loopback
// port of the system's choosing, a log of every request as JSON lines, and the
// failures a test can order through the control routes under "/_fake/".
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/json.h"

namespace halvora::e2e {

struct PeerRequest {
  std::string method;
  std::string target;                                        // as sent: the path and any query
  std::string path;                                          // percent-encoding kept
  std::string query;                                         // after "?", empty without one
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first header of that lower-case name.
  const std::string* header(std::string_view name) const;
  // The body read as JSON; none when it is no JSON document.
  std::optional<codec::Value> json() const;
};

struct PeerResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Close the connection without writing anything.
  bool hang_up = false;
};

PeerResponse json_answer(int status, const codec::Value& body);
// An empty answer, as OctoPrint gives to commands: 204 by default.
PeerResponse no_content(int status = 204);
// {"error": text}, the way OctoPrint and Obico word refusals.
PeerResponse error_answer(int status, std::string_view text);

// "%XX" sequences decoded; malformed ones kept as they are.
std::string percent_decoded(std::string_view text);

// A failure ordered by a test: the next `count` requests that match answer
// `status`, or are hung up on, after `delay`.
struct FailRule {
  std::optional<std::string> method;       // any method when absent
  std::optional<std::string> path_prefix;  // any path when absent
  std::optional<int> status;
  bool hang_up = false;
  std::chrono::milliseconds delay{0};
  std::int64_t count = 1;
};

class FailRules {
 public:
  // From a control body {"status", "hang_up", "delay_ms", "count", "method",
  // "path"}; the reason when the body orders nothing sensible.
  std::optional<std::string> add(const codec::Value& order);
  // The first rule the request matches, used up once.
  std::optional<FailRule> take(const PeerRequest& request);
  void clear();

 private:
  std::mutex mutex_;
  std::deque<FailRule> rules_;
};

// One JSON object per request: "at_ms", "method", "path" (the target as
// sent), "headers" (credentials withheld), "body" and "status" (0 and
// "hung_up" for a connection closed unanswered); written whole with each line.
class RequestLog {
 public:
  explicit RequestLog(std::filesystem::path file) : file_(std::move(file)) {}
  void record(const PeerRequest& request, int status, bool hung_up);

 private:
  std::mutex mutex_;
  std::filesystem::path file_;
};

using Handler = std::function<PeerResponse(const PeerRequest&)>;

struct PeerOptions {
  std::filesystem::path log;
  // Serves the peer's own routes; called under no lock of the server's.
  Handler routes;
  // Serves "/_fake/..." routes beyond "/_fake/fail" and "/_fake/clear";
  // these are neither logged nor subject to failures.
  Handler control;
  // The port to listen on; 0 lets the system choose.
  std::uint16_t port = 0;
};

// Listens on 127.0.0.1 at the port asked for or one of the system's choosing, writes
// "127.0.0.1:{port}" and a line feed to standard output, then serves until
// the process is ended. Returns only when it cannot listen (exit status 1).
int serve_peer(PeerOptions options);

// The assessment the stand-ins for the models' APIs end a turn with, as
// the server reads it from a tool's last words.
std::string stand_in_assessment();

// `words` with "{context}" replaced by the context command the turn's
// prompt, somewhere in `request_body`, names with its print's id; kept as
// they are where the body names none.
std::string with_context_command(std::string words, std::string_view request_body);

// "--name value" among the arguments.
std::optional<std::string> option(int argc, char** argv, std::string_view name);

}  // namespace halvora::e2e
