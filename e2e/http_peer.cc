/*
 * Runs a small HTTP server on the loopback address that plays the remote side in end-to-end tests.
 * serve_peer accepts connections and gives each a detached thread, which reads one request,
 * answers it and closes the socket. Paths under /_fake/ steer the server itself. Other requests
 * first consult the ordered failures, then reach the caller's routes unless a failure replaces the
 * answer, and are logged before the answer is sent. The threads share one Served object, whose
 * failure rules and log each lock their own mutex.
 */
#include "e2e/http_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "codec/source.h"
#include "codec/utf8.h"

namespace halvora::e2e {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

// Changes ASCII letters only and leaves other bytes alone, so the result does not depend on the
// locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns a view into the caller's text, so that text must outlive the result. Blank or empty
// input gives an empty view.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// A status outside the list still yields a well-formed line, such as "HTTP/1.1 418 Status".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// send may take only part of the bytes, so the loop drops what went out and offers the rest: after
// 1000 of 1500 bytes, 500 remain. MSG_NOSIGNAL turns a closed connection into a false result here
// instead of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// The request on the connection, or none when it broke off or is no request.
std::optional<PeerRequest> read_request(int fd) {
  std::string received;
  char buffer[16384];
  std::size_t head_end;
  // The search covers everything received so far, so a blank line split between two reads is still
  // found. These reads may also bring in the start of the body, which is picked up from `received`
  // further down.
  while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
    if (received.size() > kMaxHead) return std::nullopt;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  PeerRequest request;
  const std::string_view head = std::string_view(received).substr(0, head_end);
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const std::size_t space = line.find(' ');
  // Without a first space, `space + 1` wraps round to 0 and this search is harmless. The check
  // below then refuses the line.
  const std::size_t second = line.find(' ', space + 1);
  if (space == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  request.method = std::string(line.substr(0, space));
  request.target = std::string(line.substr(space + 1, second - space - 1));
  const std::size_t question = request.target.find('?');
  // Without a question mark `question` is npos and the path is the whole target. "/a?b=1" gives
  // the path "/a" and the query "b=1".
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);

  std::size_t length = 0;
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    // The last field has no line break after it, because the head was cut before the blank line.
    // `end` is then npos, the field takes all that is left and `rest` becomes empty, which ends
    // the loop.
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(field.substr(0, colon));
    std::string value(trimmed(field.substr(colon + 1)));
    if (name == "content-length") length = std::strtoull(value.c_str(), nullptr, 10);
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  // Checked before the body is read, so an oversized announcement costs no further memory.
  if (length > kMaxBody) return std::nullopt;
  request.body = received.substr(head_end + 4);
  while (request.body.size() < length) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    request.body.append(buffer, static_cast<std::size_t>(got));
  }
  // Drops bytes past the announced length. Without a Content-Length the length stays 0 and the
  // body ends up empty.
  request.body.resize(length);
  return request;
}

// A 204 answer has no body, so its type, length and body are all left out. The client can tell the
// end of other answers by Content-Length, and "Connection: close" matches the caller, which closes
// the socket after one exchange.
void write_response(int fd, const PeerResponse& response) {
  std::string bytes = "HTTP/1.1 " + std::to_string(response.status) + " " +
                      std::string(reason_phrase(response.status)) + "\r\n";
  if (response.status != 204) {
    bytes += "Content-Type: " + response.content_type + "\r\n";
    bytes += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  }
  bytes += "Connection: close\r\n\r\n";
  if (response.status != 204) bytes += response.body;
  send_all(fd, bytes);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One instance serves all connection threads. `options.routes` and `options.control` are called
// without a lock, possibly by several threads at once, so state they share needs locking of its
// own.
struct Served {
  PeerOptions options;
  FailRules failures;
  RequestLog log;
};

// Handles the two built-in orders first, then hands whatever is left under /_fake/ to the caller's
// control function if there is one. These requests use up no failure rule and do not appear in the
// log.
PeerResponse control(Served& served, const PeerRequest& request) {
  if (request.path == "/_fake/fail" && request.method == "POST") {
    auto order = request.json();
    if (!order) return error_answer(400, "the body is no JSON document");
    if (auto refusal = served.failures.add(*order)) return error_answer(400, *refusal);
    return no_content();
  }
  if (request.path == "/_fake/clear" && request.method == "POST") {
    served.failures.clear();
    return no_content();
  }
  if (served.options.control) return served.options.control(request);
  return error_answer(404, "no such control route");
}

void serve_connection(Served& served, int fd) {
  // Bounds each single receive or send to 30 seconds, so a silent client cannot hold its thread
  // forever. A timeout looks like a broken connection to read_request, and the socket is closed
  // without an answer.
  timeval bound{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  auto request = read_request(fd);
  if (!request) {
    ::close(fd);
    return;
  }
  if (request->path.starts_with("/_fake/")) {
    write_response(fd, control(served, *request));
    ::close(fd);
    return;
  }
  PeerResponse response;
  // Taking a rule uses up one of its counts, even if the rule only delays. The delay comes first
  // in any case, then `hang_up` wins over `status`, and a rule with neither lets the routes answer
  // as usual.
  std::optional<FailRule> failure = served.failures.take(*request);
  if (failure) {
    std::this_thread::sleep_for(failure->delay);
    if (failure->hang_up) {
      response.hang_up = true;
    } else if (failure->status) {
      response = error_answer(*failure->status, "this failure was ordered by the test");
    } else {
      response = served.options.routes(*request);
    }
  } else {
    response = served.options.routes(*request);
  }
  // Logged before the answer goes out, so a test that has its answer can already find the entry in
  // the file. A hang-up is logged with status 0, since no status was sent.
  served.log.record(*request, response.hang_up ? 0 : response.status, response.hang_up);
  if (!response.hang_up) write_response(fd, response);
  ::close(fd);
}

// Cuts off the fraction: 1.9 becomes 1, and a `count` of 0.5 becomes 0 and is refused by
// FailRules::add.
std::int64_t integer_of(const codec::Value& value) {
  return static_cast<std::int64_t>(value.as_number());
}

}  // namespace

// `name` must be in lower case, as stored names are. With a repeated header the first one is
// returned, and the pointer is valid only while the request's headers stay unchanged.
const std::string* PeerRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::optional<codec::Value> PeerRequest::json() const {
  auto value = codec::parse(body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

PeerResponse json_answer(int status, const codec::Value& body) {
  return PeerResponse{.status = status, .body = codec::compact(body)};
}

// With a status other than 204 the answer still carries its type and "Content-Length: 0".
PeerResponse no_content(int status) {
  return PeerResponse{.status = status, .content_type = "text/plain", .body = {}};
}

PeerResponse error_answer(int status, std::string_view text) {
  return json_answer(status, codec::Value::object({{"error", text}}));
}

// Turns "a%20b" into "a b". A percent sign without two characters after it, or followed by
// something that is no number, is copied as it stands: "50%" stays "50%". A plus sign is not
// turned into a space.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      char hex[3] = {text[i + 1], text[i + 2], 0};
      char* end = nullptr;
      const long byte = std::strtol(hex, &end, 16);
      if (end == hex + 2) {
        out.push_back(static_cast<char>(byte));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Returns the reason for a refusal, or nothing once the rule is stored. Members of the wrong type
// are passed over, so {"status": "500"} alone sets no status and is refused for naming no failure.
std::optional<std::string> FailRules::add(const codec::Value& order) {
  if (!order.is_object()) return "a failure is ordered with a JSON object";
  FailRule rule;
  if (const codec::Value* v = order.find("method"); v && v->is_string()) {
    rule.method = std::string(v->as_string());
  }
  if (const codec::Value* v = order.find("path"); v && v->is_string()) {
    rule.path_prefix = std::string(v->as_string());
  }
  if (const codec::Value* v = order.find("status"); v && v->is_number()) {
    rule.status = static_cast<int>(integer_of(*v));
  }
  if (const codec::Value* v = order.find("hang_up"); v && v->is_bool()) rule.hang_up = v->as_bool();
  if (const codec::Value* v = order.find("delay_ms"); v && v->is_number()) {
    rule.delay = std::chrono::milliseconds(integer_of(*v));
  }
  if (const codec::Value* v = order.find("count"); v && v->is_number()) rule.count = integer_of(*v);
  if (!rule.status && !rule.hang_up && rule.delay.count() == 0) {
    return "a failure names a `status`, `hang_up` or `delay_ms`";
  }
  // take() removes a rule when its count reaches exactly 0. A rule starting at 0 would go to -1
  // and never be removed that way.
  if (rule.count < 1) return "a failure's `count` is at least 1";
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
  return std::nullopt;
}

// The oldest matching rule wins, and a rule without a method or path matches any. The prefix is
// compared with the whole target, so it may reach into the query: "/items?page=2" matches only
// that page's requests and longer forms of it.
std::optional<FailRule> FailRules::take(const PeerRequest& request) {
  std::lock_guard lock(mutex_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->method && *it->method != request.method) continue;
    if (it->path_prefix && !request.target.starts_with(*it->path_prefix)) continue;
    // Copied before the count drops, because erasing destroys the stored rule. With a count of 2,
    // two matching requests get the failure and the third does not.
    FailRule taken = *it;
    if (--it->count == 0) rules_.erase(it);
    return taken;
  }
  return std::nullopt;
}

void FailRules::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

void RequestLog::record(const PeerRequest& request, int status, bool hung_up) {
  codec::Value::Object headers;
  for (const auto& [name, value] : request.headers) {
    // Keys and tokens are the test's own, but a log keeps no secret anyway.
    const bool secret = name == "x-api-key" || name == "authorization" || name == "x-halvora-token";
    // A repeated header keeps its last value here, whereas PeerRequest::header returns the first.
    headers.insert_or_assign(name, secret ? std::string("(withheld)") : value);
  }
  codec::Value::Object entry{{"at_ms", now_ms()},
                             {"method", request.method},
                             {"path", request.target},
                             {"headers", std::move(headers)},
                             {"status", status}};
  // A JSON string must be valid Unicode text, so other bodies go under a different key.
  if (codec::valid_utf8(request.body)) {
    entry.insert_or_assign("body", request.body);
  } else {
    // A picture, say: its bytes in hexadecimal.
    std::string hex;
    hex.reserve(request.body.size() * 2);
    for (unsigned char c : request.body) hex += fmt::format("{:02x}", c);
    entry.insert_or_assign("body_hex", std::move(hex));
  }
  if (hung_up) entry.insert_or_assign("hung_up", true);
  const std::string line = codec::compact(codec::Value(std::move(entry))) + "\n";
  // The line is built before locking; the lock keeps entries of different threads apart. Opening
  // and closing the file each time puts the entry in the file before the method returns. An empty
  // file name turns logging off.
  std::lock_guard lock(mutex_);
  if (file_.empty()) return;
  std::FILE* out = std::fopen(file_.c_str(), "a");
  if (!out) return;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fclose(out);
}

// Returns 1 if it cannot listen; otherwise it serves until the process ends.
int serve_peer(PeerOptions options) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(options.port);
  socklen_t size = sizeof address;
  // A peer started again on its port finds it free at once.
  const int reuse = 1;
  if (listener >= 0) (void)::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("the peer cannot listen on 127.0.0.1");
    return 1;
  }
  // Lives as long as the process: connection threads are detached.
  const std::filesystem::path log = options.log;
  // The log path was copied beforehand because `options` is moved from first in this list, which
  // is evaluated from left to right.
  auto* served = new Served{std::move(options), {}, RequestLog(log)};
  // getsockname has filled in the real port, so with port 0 this prints the one the system chose.
  // The flush matters when stdout is a pipe, where the line would otherwise sit in the buffer
  // while the loop below runs.
  std::printf("127.0.0.1:%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
  std::fflush(stdout);
  for (;;) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::thread([served, connection] { serve_connection(*served, connection); }).detach();
  }
}

std::string stand_in_assessment() {
  return codec::compact(codec::Value::object({{"summary", "Looked; nothing to do."},
                                              {"confidence", "high"},
                                              {"should_continue", true},
                                              {"did", "ran the command asked for"},
                                              {"why", "a stand-in's answer"},
                                              {"escalating", false}}));
}

// Replaces the first "{context}" in `words` with the id that follows the lead text in the request
// body. With "--print-id 3f-a1 now" in the body, "show {context}" becomes "show 3f-a1". If the
// slot or the lead is missing, `words` comes back unchanged.
std::string with_context_command(std::string words, std::string_view request_body) {
  constexpr std::string_view kLead = "halvora context --print-id ";
  const std::size_t slot = words.find("{context}");
  const std::size_t at = request_body.find(kLead);
  if (slot == std::string::npos || at == std::string_view::npos) return words;
  std::size_t end = at + kLead.size();
  while (end < request_body.size() &&
         (std::isxdigit(static_cast<unsigned char>(request_body[end])) || request_body[end] == '-')) {
    ++end;
  }
  // The 9 is the length of "{context}" and must change with it.
  return words.replace(slot, 9, request_body.substr(at, end - at));
}

// Returns the argument after the first match of `name`. A name in last place has no value and
// counts as not given.
std::optional<std::string> option(int argc, char** argv, std::string_view name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return std::string(argv[i + 1]);
  }
  return std::nullopt;
}

}  // namespace halvora::e2e
