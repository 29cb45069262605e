/*
 * Lets another process interrupt a running turn over a Unix socket and optionally hand over a text
 * to carry on with. ControlListener accepts clients on one thread and gives those within its limit
 * a worker, which reads one line and passes the parsed request to the shared ControlHandle. Its
 * serve sends the interrupt through the bound backend: Frames, Dialogue or Http. Output lines fed
 * to advance decide when a turn is over and, for Frames, when a waiting redirection is written.
 * Each group of handle state has its own mutex; where two nest, backend_mutex_ is taken first.
 */
#include "tessary-core/io/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>

#include "codec/utf8.h"
#include "tessary-core/domain/history.h"
#include "tessary-core/domain/text.h"
#include "tessary-core/io/warnings.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRequestLimit = 65536;  // bytes, the line feed included
constexpr std::chrono::seconds kDeliveryBound{10};
// A request's whole line must arrive within this, however it is dripped; its
// answer gets as long again.
constexpr std::chrono::seconds kRequestDeadline{2};
// Counts connections whose worker has not been reaped. With 32 in hand, the next client is closed
// without an answer.
constexpr std::size_t kConnectionLimit = 32;

// Gives ControlSocketError values a text, so that the listener's own refusals travel in the same
// std::error_code as errno values.
class ControlSocketCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "control socket"; }
  std::string message(int code) const override {
    switch (static_cast<ControlSocketError>(code)) {
      case ControlSocketError::kInUse:
        return "another run is already listening on this session's control socket";
      case ControlSocketError::kNoFile: return "the control socket path names no file";
      case ControlSocketError::kResolvedTooLong:
        return fmt::format(
            "resolving it produced an address past this platform's {}-byte unix-socket address "
            "limit (`sun_path`, terminating NUL included)",
            SocketAddressTooLong::kLimit);
      case ControlSocketError::kNotASocket:
        return "something other than a socket is at that path, so it was left alone (remove it "
               "if no run uses it)";
    }
    // Reached for a number that matches no enumerator, which an error_code is able to carry.
    return "control socket error";
  }
};

// Error categories compare by address, so make_error_code has to refer to this one object each
// time.
const ControlSocketCategory kCategory;

std::string now_text() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // A clock set before 1970 gives a negative count, which is clamped to the epoch.
  return format_rfc3339(seconds > 0 ? seconds : 0);
}

bool fill_address(sockaddr_un& address, const fs::path& path) {
  const std::string text = path.string();
  // The terminating NUL must fit as well: with a 108-byte sun_path, a path of 107 bytes passes and
  // one of 108 is refused instead of being cut short.
  if (text.size() + 1 > sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// The answer to one connection's request line, or to the failure to read it.
ControlResponse answer_to(const std::optional<std::error_code>& failure, const std::string& line,
                          ControlHandle& handle) {
  // A failed read comes first, because the line may then be partial. Refusals made before
  // handle.serve are not recorded as events.
  if (failure) {
    return ControlResponse::refused(
        fmt::format("could not read the control request: {}", failure->message()),
        ControlReason::kNotRunning);
  }
  // The line feed counts: 65535 bytes and a line feed pass, one byte more is refused, and an
  // oversized line is not parsed.
  if (line.size() > kRequestLimit) {
    return ControlResponse::refused(
        fmt::format("the control request is longer than {} bytes", kRequestLimit),
        ControlReason::kUnsupported);
  }
  if (!codec::valid_utf8(line)) {
    return ControlResponse::refused(
        "could not read the control request: stream did not contain valid UTF-8",
        ControlReason::kNotRunning);
  }
  auto request = parse_request(line);
  if (!request) {
    return ControlResponse::refused(std::move(request.error()), ControlReason::kUnsupported);
  }
  return handle.serve(*request);
}

}  // namespace

std::error_code make_error_code(ControlSocketError error) {
  return {static_cast<int>(error), kCategory};
}

// mechanism_ is kept apart under its own mutex, so shape() need not wait for backend_mutex_ and
// still answers after release() has dropped the backend. It is worked out before the move, which
// leaves binding unusable.
void ControlHandle::bind(Binding binding) {
  // Stands for Frames, the alternative that neither test below matches.
  ControlMechanism mechanism = ControlMechanism::kClaudeControlRequest;
  if (const auto* dialogue = std::get_if<Dialogue>(&binding)) mechanism = dialogue->mechanism();
  if (const auto* http = std::get_if<Http>(&binding)) mechanism = http->kind;
  {
    std::lock_guard lock(backend_mutex_);
    backend_ = std::move(binding);
  }
  std::lock_guard lock(mechanism_mutex_);
  mechanism_ = mechanism;
}

void ControlHandle::begin_turn(UniqueFd stdin_fd) {
  std::lock_guard lock(stdin_mutex_);
  stdin_ = std::move(stdin_fd);
}

// Returns the lines that open a turn and leaves writing them to the caller. A Dialogue is not
// passed the prompt here; Http and an unbound handle have nothing to write.
std::vector<std::string> ControlHandle::open_frames(std::string_view prompt) {
  std::lock_guard lock(backend_mutex_);
  if (!backend_) return {};
  if (std::holds_alternative<Frames>(*backend_)) return {prompt_frame(prompt)};
  if (auto* dialogue = std::get_if<Dialogue>(&*backend_)) return dialogue->open();
  return {};
}

std::expected<void, std::error_code> ControlHandle::write_line(std::string_view line) {
  // Held for the whole write, so lines from advance and from a control connection cannot
  // interleave, and the descriptor cannot be closed or replaced midway.
  std::lock_guard lock(stdin_mutex_);
  if (stdin_.get() < 0) return std::unexpected(std::make_error_code(std::errc::not_connected));
  return write_all(stdin_.get(), line);
}

void ControlHandle::close_stdin() {
  std::lock_guard lock(stdin_mutex_);
  stdin_ = UniqueFd();
}

// Returns true when the turn is over. An unbound handle and a failed write count as over too. With
// Http bound the answer is false for each line, since the end is not read from the output there.
bool ControlHandle::advance(std::string_view line) {
  std::unique_lock lock(backend_mutex_);
  if (!backend_) return true;
  if (auto* dialogue = std::get_if<Dialogue>(&*backend_)) {
    DialogueStep step = dialogue->on_line(line);
    // The step is a value of its own, so the lock can go before the writes; a slow write then does
    // not hold up serve or the getters.
    lock.unlock();
    if (step.kind == DialogueStep::Kind::kFinished) return true;
    for (const std::string& out : step.lines) {
      if (auto written = write_line(out); !written) {
        warn(fmt::format("could not write a control frame: {}", written.error().message()));
        return true;
      }
    }
    return false;
  }
  if (!std::holds_alternative<Frames>(*backend_) || !is_turn_end(line)) return false;
  // The wait for a redirection still being delivered must not hold up the
  // handle's other users.
  lock.unlock();
  const std::optional<std::string> next = take_redirect();
  // Nothing was armed: the turn simply ended, or sending the interrupt failed or outlasted the
  // bound.
  if (!next) return true;
  if (auto written = write_line(prompt_frame(*next)); !written) {
    warn(fmt::format("the turn was interrupted but its redirection could not be delivered: {}",
                     written.error().message()));
    return true;
  }
  // The prompt just written continues the work on the same stdin, so more output is to come.
  return false;
}

// First step of the hand-over. The text is stored as Requested before the interrupt is sent, so a
// turn end that arrives early finds it and waits. An interrupt without text passes nullopt, which
// drops a redirection left over from an earlier one.
void ControlHandle::set_redirect(std::optional<std::string> text) {
  {
    std::lock_guard lock(redirect_mutex_);
    redirect_ = text ? Redirect::kRequested : Redirect::kEmpty;
    redirect_text_ = text.value_or("");
  }
  redirect_settled_.notify_all();
}

// Second step: once the interrupt is sent, a Requested text becomes Armed, the one state
// take_redirect hands out. An Empty slot stays empty, as after an interrupt that carried no text.
void ControlHandle::release_redirect() {
  {
    std::lock_guard lock(redirect_mutex_);
    if (redirect_ == Redirect::kRequested) {
      redirect_ = Redirect::kArmed;
    } else {
      redirect_ = Redirect::kEmpty;
      redirect_text_.clear();
    }
  }
  redirect_settled_.notify_all();
}

// Withdraws a redirection whose interrupt could not be sent, both from the slot used for Frames
// and Http and from a Dialogue's own queue. Otherwise a later turn end could deliver a text whose
// sender was told it had failed.
void ControlHandle::abandon_redirect() {
  {
    std::lock_guard lock(redirect_mutex_);
    redirect_ = Redirect::kEmpty;
    redirect_text_.clear();
  }
  redirect_settled_.notify_all();
  // redirect_mutex_ is free again by now. serve takes it while holding backend_mutex_, so nesting
  // the two the other way round here could deadlock.
  std::lock_guard lock(backend_mutex_);
  if (backend_) {
    if (auto* dialogue = std::get_if<Dialogue>(&*backend_)) dialogue->drop_queued_prompt();
  }
}

std::optional<std::string> ControlHandle::take_redirect() {
  std::unique_lock lock(redirect_mutex_);
  // Delivery is one short write or request; the bound only keeps a tool that
  // stopped reading from holding the turn's end forever.
  redirect_settled_.wait_for(lock, kDeliveryBound,
                             [&] { return redirect_ != Redirect::kRequested; });
  // Covers an empty slot and a wait that ran out while still Requested. An Armed text is handed
  // out once, as the slot is emptied below.
  if (redirect_ != Redirect::kArmed) return std::nullopt;
  redirect_ = Redirect::kEmpty;
  return std::exchange(redirect_text_, std::string());
}

// An accepted answer notes whether a text came with it, a refused one keeps its reason. The event
// is built before the lock, which then covers just the append.
void ControlHandle::record(const ControlResponse& response) {
  ControlEvent event;
  if (const auto* accepted = std::get_if<ControlResponse::Accepted>(&response.answer)) {
    event.delivered = true;
    event.redirected = accepted->redirected;
  } else {
    event.reason = std::get<ControlResponse::Refused>(response.answer).reason;
  }
  event.at = now_text();
  std::lock_guard lock(events_mutex_);
  events_.push_back(std::move(event));
}

// Stores a copy of the turn for serve to interrupt. Before this call and after end_http_turn, an
// Http binding answers that no turn is in flight; with another backend bound, both calls do
// nothing.
void ControlHandle::begin_http_turn(const http_turn::HttpTurn& turn) {
  std::lock_guard lock(backend_mutex_);
  if (!backend_) return;
  if (auto* http = std::get_if<Http>(&*backend_)) http->turn = turn;
}

void ControlHandle::end_http_turn() {
  std::lock_guard lock(backend_mutex_);
  if (!backend_) return;
  if (auto* http = std::get_if<Http>(&*backend_)) http->turn.reset();
}

// Chooses the backend's interrupt under backend_mutex_, sends it unlocked, then arms or abandons
// the redirection. The lambda makes each early return pass through record, so refusals become
// events as well.
ControlResponse ControlHandle::serve(const ControlRequest& request) {
  const auto answer = [&]() -> ControlResponse {
    const ControlResponse no_turn =
        ControlResponse::refused(std::string(kNoTurnInFlight), ControlReason::kNoActiveTurn);
    std::vector<std::string> lines;
    std::optional<http_turn::HttpTurn> turn;
    ControlMechanism mechanism;
    {
      std::lock_guard lock(backend_mutex_);
      if (!backend_) return no_turn;
      if (std::holds_alternative<Frames>(*backend_)) {
        std::uint64_t id = 0;
        {
          std::lock_guard counter(counter_mutex_);
          // Raised and read under one lock, so two interrupts on this handle do not share an id.
          id = ++interrupts_;
        }
        // Stored while backend_mutex_ is held. release() removes the backend under that mutex and
        // empties the slot afterwards, so no text can slip in behind it.
        set_redirect(request.input);
        lines.push_back(interrupt_frame(fmt::format("oh-control-{}", id)));
        mechanism = ControlMechanism::kClaudeControlRequest;
      } else if (auto* dialogue = std::get_if<Dialogue>(&*backend_)) {
        auto interrupt = dialogue->interrupt(request.input);
        // A Dialogue queues the text itself, so set_redirect is not called on this path. No value
        // means there is no turn to interrupt.
        if (!interrupt) return no_turn;
        lines = std::move(*interrupt);
        mechanism = dialogue->mechanism();
      } else {
        const Http& http = std::get<Http>(*backend_);
        if (!http.turn) return no_turn;
        turn = http.turn;  // interrupted over a connection of its own, unlocked
        set_redirect(request.input);
        mechanism = http.kind;
      }
    }
    if (turn) {
      if (auto sent = turn->interrupt(); !sent) {
        abandon_redirect();
        return ControlResponse::refused(
            fmt::format("could not deliver the interrupt to the control server: {}",
                        sent.error().text),
            ControlReason::kNotRunning);
      }
    }
    // Empty for Http, whose interrupt has already gone out above.
    for (const std::string& line : lines) {
      if (auto written = write_line(line); !written) {
        abandon_redirect();
        // stdin is not open, for example because release() ran after the backend was chosen. The
        // client hears that no turn is in flight, not that delivery failed.
        if (written.error() == std::errc::not_connected) return no_turn;
        return ControlResponse::refused(
            fmt::format("could not deliver the interrupt to the harness: {}",
                        written.error().message()),
            ControlReason::kNotRunning);
      }
    }
    release_redirect();
    return {ControlResponse::Accepted{mechanism, request.input.has_value()}};
  }();
  record(answer);
  return answer;
}

// Detaches the handle from its turn. The backend goes first, so new requests find no turn; then
// the slot is emptied, a waiting take_redirect is woken, and stdin is closed. A text that was
// still queued or pending leads to one warning.
void ControlHandle::release() {
  bool dropped = false;
  {
    std::lock_guard lock(backend_mutex_);
    if (backend_) {
      if (const auto* dialogue = std::get_if<Dialogue>(&*backend_)) {
        dropped = dialogue->queued_prompt().has_value();
      }
      backend_.reset();
    }
  }
  {
    std::lock_guard lock(redirect_mutex_);
    dropped = dropped || redirect_ != Redirect::kEmpty;
    redirect_ = Redirect::kEmpty;
    redirect_text_.clear();
  }
  redirect_settled_.notify_all();
  close_stdin();
  if (dropped) {
    warn("the interrupted turn ended before its redirection could be delivered; the message was "
         "not carried to another candidate");
  }
}

ControlHandle::Bound ControlHandle::bound() const {
  std::lock_guard lock(backend_mutex_);
  if (!backend_) return Bound::kNone;
  if (std::holds_alternative<Frames>(*backend_)) return Bound::kFrames;
  if (std::holds_alternative<Dialogue>(*backend_)) return Bound::kDialogue;
  return Bound::kHttp;
}

// Only a Dialogue has an answer text; the pair holds it and its source. Both are strings of their
// own, because the Dialogue may be replaced once the lock is dropped.
std::optional<std::pair<std::string, std::string>> ControlHandle::text() const {
  std::lock_guard lock(backend_mutex_);
  if (!backend_) return std::nullopt;
  const auto* dialogue = std::get_if<Dialogue>(&*backend_);
  if (dialogue == nullptr) return std::nullopt;
  auto answer = dialogue->answer_text();
  if (!answer) return std::nullopt;
  return std::pair{std::move(*answer), std::string(dialogue->text_source())};
}

std::optional<std::string> ControlHandle::session_id() const {
  std::lock_guard lock(backend_mutex_);
  if (!backend_) return std::nullopt;
  const auto* dialogue = std::get_if<Dialogue>(&*backend_);
  return dialogue != nullptr ? dialogue->session_id() : std::nullopt;
}

std::optional<std::string> ControlHandle::refusal() const {
  std::lock_guard lock(backend_mutex_);
  if (!backend_) return std::nullopt;
  const auto* dialogue = std::get_if<Dialogue>(&*backend_);
  return dialogue != nullptr ? dialogue->refusal() : std::nullopt;
}

ControlMechanism ControlHandle::shape() const {
  std::lock_guard lock(mechanism_mutex_);
  return mechanism_;
}

// Returns a copy, since connection threads may append while the caller reads.
std::vector<ControlEvent> ControlHandle::events() const {
  std::lock_guard lock(events_mutex_);
  return events_;
}

// Checks the directory, clears a socket left at the path, then binds, listens and starts the
// thread. An error after the bind unlinks the new socket file again.
std::expected<std::unique_ptr<ControlListener>, std::error_code> ControlListener::bind(
    const fs::path& path, ControlMechanism mechanism) {
  fs::path bound = path;
  if (path.has_parent_path()) {
    // A directory made here is made private; one found is used only when it
    // already is, and never changed: it may be anyone's, reached by a link.
    const fs::path parent = path.parent_path();
    struct stat found {};
    if (::lstat(parent.c_str(), &found) != 0) {
      // ENOENT means the directory has yet to be made; other failures are returned as they are.
      if (errno != ENOENT) return std::unexpected(last_error());
      if (auto made = create_private_directories(parent); !made) return std::unexpected(made.error());
      if (::chmod(parent.c_str(), 0700) != 0) return std::unexpected(last_error());
    }
    if (auto checked = check_private_directory(parent); !checked) {
      return std::unexpected(checked.error());
    }
    std::error_code error;
    // The address uses the resolved directory, so later uses of the path, up to the unlink in the
    // destructor, do not depend on links in the one given.
    const fs::path dir = fs::canonical(parent, error);
    if (error) return std::unexpected(error);
    // A path such as "dir/" has a parent but no file name.
    if (!path.has_filename()) return std::unexpected(ControlSocketError::kNoFile);
    bound = dir / path.filename();
  }
  sockaddr_un address = {};
  // Checked on the resolved path, which can be longer than the one given when a short link leads
  // to a deep directory.
  if (!fill_address(address, bound)) return std::unexpected(ControlSocketError::kResolvedTooLong);

  struct stat existing;
  if (::lstat(bound.c_str(), &existing) == 0) {
    // Only a socket may be replaced, and only when no run answers on it.
    if (!S_ISSOCK(existing.st_mode)) return std::unexpected(ControlSocketError::kNotASocket);
    // The file alone does not show a live run, because a process that died can leave its socket
    // behind. A connection that succeeds does, and the file is then left in place.
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0) return std::unexpected(last_error());
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return std::unexpected(ControlSocketError::kInUse);
    }
    if (::unlink(bound.c_str()) != 0) return std::unexpected(last_error());
  }

  // Non-blocking, because a client can vanish between poll and accept4. A blocking accept would
  // then hang where the stop event cannot wake it.
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.get() < 0) return std::unexpected(last_error());
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(last_error());
  }
  // A burst of clients (a tool's hooks all at once) waits in the queue: a
  // client refused there would have to retry, and most do not.
  if (::chmod(bound.c_str(), 0600) != 0 || ::listen(socket.get(), SOMAXCONN) != 0) {
    // Saved before the unlink, which may overwrite errno.
    const std::error_code error = last_error();
    ::unlink(bound.c_str());
    return std::unexpected(error);
  }
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (stop.get() < 0) {
    const std::error_code error = last_error();
    ::unlink(bound.c_str());
    return std::unexpected(error);
  }
  std::unique_ptr<ControlListener> listener(new ControlListener());
  listener->path_ = bound;
  listener->handle_ = std::make_shared<ControlHandle>(mechanism);
  listener->socket_ = std::move(socket);
  listener->stop_ = std::move(stop);
  // Started last, since the loop uses socket_ and stop_, and its workers use handle_. The raw
  // pointer stays valid because the destructor joins the thread.
  listener->thread_ = std::thread([raw = listener.get()] { raw->serve_loop(); });
  return listener;
}

// The order matters: signal the stop, join the accept thread so that no worker can be added, then
// join the workers, which still use handle_ and stop_.
ControlListener::~ControlListener() {
  const std::uint64_t one = 1;
  // The eventfd is not read anywhere, so after this single write it stays readable and wakes the
  // accept loop and each waiting worker.
  [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(connections_mutex_);
    for (Connection& connection : connections_) connection.thread.join();
  }
  ::unlink(path_.c_str());
}

// Joins the workers that have finished and returns how many are left. done is a worker's last
// step, so the join is brief; the others are skipped, not waited for.
std::size_t ControlListener::reap_connections() {
  std::lock_guard lock(connections_mutex_);
  std::erase_if(connections_, [](Connection& connection) {
    if (!connection.done->load()) return false;
    connection.thread.join();
    return true;
  });
  return connections_.size();
}

void ControlListener::serve_loop() {
  for (;;) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the socket, so a steady flow of clients cannot delay the stop.
    if (fds[1].revents != 0) return;
    const int connection = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      // These mean a wake-up without a usable connection, so the loop simply polls again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return;
    }
    UniqueFd owned(connection);
    // Past the limit a client is turned away rather than queued behind others.
    if (reap_connections() >= kConnectionLimit) continue;
    // Owned by both the worker and its entry in connections_, so neither relies on where the other
    // is stored.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(connections_mutex_);
    connections_.push_back(
        {std::thread([this, fd = std::move(owned), done]() mutable {
           serve_connection(fd.get());
           // Closed before done is set, so a reaped connection no longer holds a descriptor.
           fd = UniqueFd();
           done->store(true);
         }),
         done});
  }
}

namespace {

// Waits until `fd` is ready for `events` or the stop is signalled; false at
// the deadline or the stop.
bool wait_ready(int fd, short events, int stop_fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounded up: with 0.3 ms left, rounding down would give 0 and report the deadline early,
    // which serve_connection would take for a stop.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return false;
    // A signal or a timeout. The time left is worked out afresh, so interruptions do not extend
    // the deadline.
    if (ready <= 0) continue;
    // The stop wins even when fd is ready as well.
    if (fds[1].revents != 0) return false;
    return true;
  }
}

}  // namespace

// Handles one request per connection: reads to the first line feed or the end of the stream, has
// it answered and sends the reply. The descriptor stays with the caller, which closes it.
void ControlListener::serve_connection(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kRequestDeadline;
  std::string line;
  std::optional<std::error_code> failure;
  char buffer[8192];
  std::size_t newline = std::string::npos;
  // The size is tested before each read of at most 8192 bytes, so line holds at most 65536 + 8192
  // = 73728 bytes.
  while (line.size() <= kRequestLimit && newline == std::string::npos) {
    if (!wait_ready(fd, POLLIN, stop_.get(), deadline)) {
      // wait_ready returns false both at a stop and at the deadline, and the clock tells them
      // apart. At a stop the client gets no answer.
      if (std::chrono::steady_clock::now() < deadline) return;  // stopping
      failure = std::make_error_code(std::errc::timed_out);
      break;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      failure = last_error();
      break;
    }
    // The client finished sending without a line feed; what has arrived is taken as the request.
    if (n == 0) break;
    const std::string_view read(buffer, static_cast<std::size_t>(n));
    if (const std::size_t at = read.find('\n'); at != std::string_view::npos) {
      // The position found counts from the start of this read, so the length held before the
      // append is added: 5 bytes held and a line feed at 2 give 7.
      newline = line.size() + at;
    }
    line.append(read);
  }
  // Keeps the line feed and drops what was sent after it: a newline at 7 leaves 8 bytes.
  if (newline != std::string::npos) line.resize(newline + 1);
  const ControlResponse response = answer_to(failure, line, *handle_);
  // A client that hung up must not end the process with SIGPIPE.
  const std::string line_out = response.to_line();
  std::string_view answer = line_out;
  // Counted from now, since reading and serving the request may have used up the first deadline.
  const auto answer_deadline = std::chrono::steady_clock::now() + kRequestDeadline;
  while (!answer.empty()) {
    // MSG_DONTWAIT turns a full buffer into EAGAIN, so the waiting happens in wait_ready, where
    // the deadline and the stop apply.
    const ssize_t n = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, stop_.get(), answer_deadline)) break;
      continue;
    }
    if (n <= 0) break;
    // send may take only part of the answer; the rest goes out in the next round.
    answer.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tessary
