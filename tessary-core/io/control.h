// The live turn of a controlled run: the handle through which control
// requests reach the agent tool, and the Unix-domain socket listener that
// serves them, one request line and one answer line per connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "tessary-core/domain/control.h"
#include "tessary-core/domain/dialogue.h"
#include "tessary-core/io/http_turn.h"
#include "tessary-core/io/posix.h"

namespace tessary {

class ControlHandle {
 public:
  // Stream-json frames on the tool's standard input (claude-code).
  struct Frames {};
  // The tool's own HTTP server (opencode, crush), and the turn running on
  // it, between begin_http_turn and end_http_turn.
  struct Http {
    ControlMechanism kind;
    std::optional<http_turn::HttpTurn> turn = std::nullopt;
  };
  using Binding = std::variant<Frames, Dialogue, Http>;
  enum class Bound { kNone, kFrames, kDialogue, kHttp };

  explicit ControlHandle(ControlMechanism mechanism) : mechanism_(mechanism) {}

  // Replaces the backend; the mechanism follows it.
  void bind(Binding binding);
  // Attaches the standard input of the child that now runs the turn.
  void begin_turn(UniqueFd stdin_fd);
  // The lines that open the turn with `prompt`.
  std::vector<std::string> open_frames(std::string_view prompt);
  // Writes a whole line to the attached standard input.
  std::expected<void, std::error_code> write_line(std::string_view line);
  // Follows one line of the tool's output; true when its standard input
  // should now be closed.
  bool advance(std::string_view line);
  void close_stdin();
  // Answers one control request and records it.
  ControlResponse serve(const ControlRequest& request);
  // The armed redirection, once. A redirection whose interrupt is still being
  // delivered is waited for: the tool may end the interrupted turn before the
  // delivery is known to have succeeded.
  std::optional<std::string> take_redirect();
  // Attaches the turn now running on the tool's server, so that interrupts
  // reach it; dropped unless the backend is Http.
  void begin_http_turn(const http_turn::HttpTurn& turn);
  void end_http_turn();
  // Ends the binding; a redirection not yet sent is dropped with a warning.
  void release();

  Bound bound() const;
  // The dialogue's trimmed answer and its label, its session id and its
  // refusal, with a dialogue bound.
  std::optional<std::pair<std::string, std::string>> text() const;
  std::optional<std::string> session_id() const;
  std::optional<std::string> refusal() const;
  ControlMechanism shape() const;
  std::vector<ControlEvent> events() const;

 private:
  enum class Redirect { kEmpty, kRequested, kArmed };

  void set_redirect(std::optional<std::string> text);
  void release_redirect();
  void abandon_redirect();
  void record(const ControlResponse& response);

  mutable std::mutex backend_mutex_;
  std::optional<Binding> backend_;
  mutable std::mutex counter_mutex_;
  std::uint64_t interrupts_ = 0;
  mutable std::mutex mechanism_mutex_;
  ControlMechanism mechanism_;
  mutable std::mutex redirect_mutex_;
  Redirect redirect_ = Redirect::kEmpty;
  std::string redirect_text_;
  std::condition_variable redirect_settled_;
  mutable std::mutex stdin_mutex_;
  UniqueFd stdin_;
  mutable std::mutex events_mutex_;
  std::vector<ControlEvent> events_;
};

// Why binding a control socket failed, beyond the system's own errors.
enum class ControlSocketError {
  kInUse = 1,
  kNoFile,
  kResolvedTooLong,
  kNotASocket,
};
std::error_code make_error_code(ControlSocketError error);

// A bound control socket and the threads that serve it, one per connection
// so that a slow client holds up nobody else. Dropping it stops the threads
// and removes the socket file.
class ControlListener {
 public:
  // Creates a missing directory 0700 and refuses one that is a link,
  // another user's or writable by others; replaces a stale socket left by a
  // dead run, refuses a live one and anything that is not a socket, and
  // listens on a socket file of mode 0600.
  static std::expected<std::unique_ptr<ControlListener>, std::error_code> bind(
      const std::filesystem::path& path, ControlMechanism mechanism);
  ~ControlListener();
  ControlListener(const ControlListener&) = delete;
  ControlListener& operator=(const ControlListener&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::shared_ptr<ControlHandle>& handle() const { return handle_; }

 private:
  ControlListener() = default;
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void serve_loop();
  // Joins the connections that have ended; the number still open.
  std::size_t reap_connections();
  void serve_connection(int fd);

  std::filesystem::path path_;
  std::shared_ptr<ControlHandle> handle_;
  UniqueFd socket_;
  UniqueFd stop_;
  std::thread thread_;
  std::mutex connections_mutex_;
  std::vector<Connection> connections_;
};

}  // namespace tessary

template <>
struct std::is_error_code_enum<tessary::ControlSocketError> : std::true_type {};
