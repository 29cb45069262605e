/*
 * Opens a conversation on a control server and follows one turn of it to a single outcome. The
 * result of open is what run works on: it subscribes to the events, submits each prompt from a
 * thread of its own, and lets one loop read events, answer permission requests and decide when to
 * stop. Senders report failures to the loop through a shared, numbered slot. Copies of a turn
 * share a count of accepted interrupts, from which the loop works out how many idle events belong
 * to runs it has already left.
 */
#include "tessary-core/io/http_turn.h"

#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tessary-core/domain/history.h"
#include "tessary-core/domain/text.h"
#include "tessary-core/io/warnings.h"

namespace tessary::http_turn {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRequestTimeout = 60s;
constexpr auto kProbeTimeout = 5s;
// Bounds one silent poll, and with it how long the loop in run can go without looking at the
// deadline, the cancel check and redirections while no event arrives.
constexpr auto kStreamTimeout = 2s;
constexpr auto kProbeInterval = 200ms;

constexpr std::string_view kCancelledSentence =
    "the harness turn was cancelled: tessary interrupted it on the control server before it "
    "finished. Suggestion: re-run when the work should complete";

IoError io_error(std::error_code code, std::string text) { return {code, std::move(text)}; }

// The formatter takes an unsigned value, so a clock set before 1970 is clamped to the epoch
// instead of wrapping to a huge time.
std::string now_text() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return format_rfc3339_millis(static_cast<unsigned __int128>(std::max<std::int64_t>(ms, 0)));
}

std::string trimmed(std::string_view body) { return std::string(trim(body)); }

// What the loop and the prompt senders share.
struct Shared {
  std::atomic<bool> failed = false;
  // The first prompt is number 0 and a redirection takes the next one. The loop's thread alone
  // changes it.
  std::atomic<std::uint64_t> prompt_number = 0;
  std::mutex mutex;
  std::optional<std::pair<std::uint64_t, std::string>> failure;
};

// Runs on its own thread and takes its arguments by value, because run may detach it and return
// first; the shared pointer then keeps the slot alive. A prompt the server accepts leaves no trace
// here: its admission arrives as an event.
void send_prompt(std::shared_ptr<Shared> shared, http::Client client, http::Request request,
                 std::uint64_t number) {
  auto sent = client.send(request);
  std::optional<std::string> message;
  if (!sent) {
    message = fmt::format("could not submit the prompt: {}", sent.error().text);
  } else if (sent->status < 200 || sent->status > 299) {
    message = fmt::format("the control server refused the prompt ({}): {}", sent->status,
                          trimmed(sent->body));
  }
  if (!message) return;
  {
    std::lock_guard lock(shared->mutex);
    // An earlier prompt's failure arriving late does not hide a later one's.
    if (!shared->failure || shared->failure->first <= number) {
      shared->failure = {number, std::move(*message)};
    }
  }
  // The slot is filled before the flag, so whoever sees the flag finds it.
  shared->failed = true;
}

// Whether the latest prompt could not be submitted; a prompt a redirection
// has replaced no longer counts.
bool latest_failed(Shared& shared) {
  // The flag just spares the lock on most passes; the number decides. If prompt 0 fails after
  // redirection 1 was sent, the flag goes up again, but 0 is not 1 and the turn carries on.
  if (!shared.failed) return false;
  std::lock_guard lock(shared.mutex);
  return shared.failure && shared.failure->first == shared.prompt_number;
}

// Called on the loop's thread, so no event is read until the answer has been sent. A failure is
// warned about and does not end the turn.
void answer_permission(const HttpTurn& turn, const http::PermissionAsk& ask, bool refuse) {
  const std::optional<http::Request> reply = http::permission_reply_request(turn.address, ask, refuse);
  if (!reply) {
    warn("ignored a permission request for another session ({})",
         ask.session ? ask.session->text() : "");
    return;
  }
  auto sent = turn.client.send(*reply);
  if (!sent) {
    warn("could not answer the control server's permission request: {}",
         sent.error().text);
  } else if (sent->status < 200 || sent->status > 299) {
    warn("the control server refused a permission answer ({}): {}",
         sent->status, trimmed(sent->body));
  }
}

}  // namespace

std::expected<void, IoError> HttpTurn::interrupt() const {
  auto sent = client.send(http::interrupt_request(address));
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (sent->status < 200 || sent->status > 299) {
    return std::unexpected(io_error(IoKind::kOther,
                                    fmt::format("the control server refused the interrupt ({}): {}",
                                                sent->status, trimmed(sent->body))));
  }
  // Counted after a 2xx answer, since a refused interrupt stops no run and so leaves no extra idle
  // to expect. The counter sits behind a shared pointer, which lets a const method raise it for
  // every copy of the turn.
  ++*interrupts;
  return {};
}

// The reference points into this turn and must not outlive it. std::get throws if the address
// holds anything but the two kinds handled here.
const std::string& HttpTurn::session_id() const {
  if (const auto* crush = std::get_if<http::CrushTurn>(&address)) return crush->session.text();
  return std::get<http::OpencodeTurn>(address).session.text();
}

TurnOutcome TurnOutcome::ended(TurnEnd end, std::string_view text, std::string transcript,
                               std::string started_at, Clock::duration elapsed) {
  const std::string_view answer = trim(text);
  // The values follow the order of the struct's fields. The duration is cut to whole milliseconds,
  // and an answer of nothing but white space becomes no answer.
  return TurnOutcome{
      std::move(end),
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
      std::move(transcript),
      std::move(started_at),
      now_text(),
      answer.empty() ? std::nullopt : std::optional<std::string>(answer)};
}

TurnOutcome TurnOutcome::failed(std::string message) {
  std::string at = now_text();
  return TurnOutcome{end::NotStarted{std::move(message)}, 0, {}, at, at, std::nullopt};
}

std::optional<std::string> TurnOutcome::message() const {
  return std::visit(
      [](const auto& e) -> std::optional<std::string> {
        // Picks by the presence of a `message` field, so a new kind of end that has one needs no
        // change here.
        if constexpr (requires { e.message; }) {
          return e.message;
        } else {
          return std::nullopt;
        }
      },
      end);
}

Capture TurnOutcome::to_capture() const {
  Capture capture;
  capture.status = std::visit(
      [](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, end::Completed>) return Status::kOk;
        if constexpr (std::is_same_v<E, end::TimedOut>) return Status::kTimeout;
        if constexpr (std::is_same_v<E, end::NotStarted>) return Status::kSpawnError;
        if constexpr (std::is_same_v<E, end::Cancelled>) return Status::kCancelled;
        // Reached by end::Failed, and by any kind of end added later without a line above.
        return Status::kNonzero;
      },
      end);
  capture.stdout_text = transcript;
  capture.error = message();
  capture.started_at = started_at;
  capture.finished_at = finished_at;
  capture.duration_ms = duration_ms;
  return capture;
}

// Folds the text and then the process id into one 64-bit hash, byte by byte. The id's bytes go in
// lowest first through shifts, so the machine's byte order plays no part.
std::string client_id(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto mix = [&](unsigned char byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  for (const unsigned char byte : text) mix(byte);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  for (int i = 0; i < 4; ++i) mix(static_cast<unsigned char>(pid >> (8 * i)));
  // Lays the hash out as 8-4-4-4-12 digits, with 4 and 8 fixed where a UUID keeps its version and
  // variant. A hash of 0123456789abcdef gives 01234567-89ab-4def-8abc-456789abcdef: the last group
  // repeats bits of the others, so the id holds no more than 64 bits.
  return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", hash >> 32, (hash >> 16) & 0xffff,
                     hash & 0xfff, (hash >> 12) & 0xfff, hash & 0xffffffffffffULL);
}

std::expected<http::Response, IoError> expect_ok(const http::Client& client,
                                                 const http::Request& request, std::string_view what) {
  auto sent = client.send(request);
  // A transport error is passed on as it is, without `what`; the wording below is for answers
  // outside 200 to 299.
  if (!sent) return sent;
  if (sent->status >= 200 && sent->status <= 299) return sent;
  return std::unexpected(io_error(
      IoKind::kOther, fmt::format("could not {} ({} {} answered {}): {}", what, name(request.method),
                                  request.path, sent->status, trimmed(sent->body))));
}

// Crush takes two requests, a workspace and then a session in it, and is the one that uses
// `client_text`; Opencode takes one and is the one that uses `model`. The first step that fails
// ends the opening with its error.
std::expected<HttpTurn, IoError> open(http::Dialect dialect, const http::Endpoint& endpoint,
                                      std::string_view working_dir, bool ask_permissions,
                                      std::string_view client_text,
                                      const std::optional<http::OpencodeModel>& model) {
  const http::Client client(endpoint, kRequestTimeout);
  const auto no_id = [](std::string_view what, std::string_view body) {
    return std::unexpected(
        io_error(IoKind::kInvalidData, fmt::format("the control server {}: {}", what, trim(body))));
  };
  std::optional<HttpTurn> turn;
  if (dialect == http::Dialect::kCrush) {
    auto client_id = http::ClientId::from(client_text);
    if (!client_id) return std::unexpected(io_error(IoKind::kInvalidInput, client_id.error()));
    auto opened = expect_ok(client, http::crush_open_request(working_dir, ask_permissions, *client_id),
                            "open the control session");
    if (!opened) return std::unexpected(std::move(opened.error()));
    std::optional<http::ResourceId> workspace = http::parse_id(opened->body);
    if (!workspace) return no_id("answered no usable id", opened->body);
    // The session is named once the server has created it.
    http::CrushTurn crush{*workspace, *workspace, *client_id};
    auto created = expect_ok(client, http::session_request(crush), "create the control session");
    if (!created) return std::unexpected(std::move(created.error()));
    std::optional<http::ResourceId> session = http::parse_id(created->body);
    if (!session) return no_id("created no usable session", created->body);
    // Until here the session field held the workspace id. It must be replaced before `crush` moves
    // into the turn, whose address the later requests are built from.
    crush.session = std::move(*session);
    turn = HttpTurn{dialect, client, std::move(crush)};
  } else {
    auto opened = expect_ok(client, http::opencode_open_request(working_dir, model),
                            "open the control session");
    if (!opened) return std::unexpected(std::move(opened.error()));
    std::optional<http::ResourceId> session = http::parse_id(opened->body);
    if (!session) return no_id("answered no usable id", opened->body);
    turn = HttpTurn{dialect, client, http::OpencodeTurn{std::move(*session)}};
  }
  // Comes last because the request is built from the finished address. If it fails the opening
  // fails, so no turn starts with a posture the server did not accept.
  if (auto skip = http::skip_permissions_request(turn->address, ask_permissions)) {
    if (auto set = expect_ok(client, *skip, "set the permission posture"); !set) {
      return std::unexpected(std::move(set.error()));
    }
  }
  return std::move(*turn);
}

Readiness await_ready(http::Dialect dialect, const http::Endpoint& endpoint,
                      std::chrono::seconds wait, const std::function<bool()>& alive) {
  const http::Client client(endpoint, kProbeTimeout);
  const auto deadline = Clock::now() + wait;
  // The reason from the latest probe, quoted when waiting ends without success. This first value
  // remains if the process is gone before any probe.
  std::string last = "it never accepted a connection";
  for (;;) {
    if (!alive()) {
      return readiness::Exited{fmt::format("the control server exited before it answered: {}", last)};
    }
    auto answer = client.send(http::readiness_request(dialect));
    if (answer) {
      // Asked again because the process may have died during the probe, in which case the answer
      // came from something else.
      if (!alive()) {
        return readiness::Exited{
            "the control server exited before it answered: something else answered at its address"};
      }
      if (http::is_ready_answer(dialect, answer->status, answer->body)) return readiness::Ready{};
      // A process that took the port in between is not our server.
      last = "something else answered at its address";
    } else {
      last = answer.error().text;
    }
    // Checked after the probe, so even a wait of 0 probes once. A probe begun just before the
    // deadline can overrun it by its own time-out.
    if (Clock::now() >= deadline) {
      return readiness::NoAnswer{
          fmt::format("the control server did not answer within {}s: {}", wait.count(), last)};
    }
    std::this_thread::sleep_for(kProbeInterval);
  }
}

TurnOutcome run(const HttpTurn& turn, std::string_view prompt, bool refuse_permissions,
                std::chrono::seconds timeout, const TurnControls& controls) {
  const auto start = Clock::now();
  std::string started_at = now_text();
  // A time-out of 0 means no deadline.
  const bool bounded = timeout.count() != 0;
  // Equals the start when there is no deadline, so it may be read only if `bounded` holds.
  const Clock::time_point deadline = start + timeout;
  const auto cancelled = [&] { return controls.cancelled && controls.cancelled(); };
  // Nothing has been sent yet, so there is no run to interrupt on the server.
  if (cancelled()) {
    return TurnOutcome::ended(end::Cancelled{std::string(kCancelledSentence)}, "", "", std::move(started_at),
                              Clock::now() - start);
  }

  // Subscribed before prompting, so no event of the turn is missed.
  const http::Client stream_client(turn.client.endpoint(), kStreamTimeout);
  auto socket = stream_client.dial();
  if (socket) {
    // A failed write is folded into `socket`, so that one branch below reports both kinds of
    // failure.
    if (auto written = http::write_request(*socket, http::event_stream_request(turn.address),
                                           turn.client.endpoint());
        !written) {
      socket = std::unexpected(std::move(written.error()));
    }
  }
  if (!socket) {
    return TurnOutcome::ended(
        end::NotStarted{fmt::format("could not follow the control server's events: {}",
                                    socket.error().text)},
        "", "", std::move(started_at), Clock::now() - start);
  }
  // The server's answer to the subscription has not been read yet; a refusal shows up in the loop
  // as a Rejected poll.
  http::EventStream stream(std::move(*socket));

  auto shared = std::make_shared<Shared>();
  std::vector<std::thread> senders;
  const auto send = [&](std::string_view text, std::uint64_t number) {
    senders.emplace_back(send_prompt, shared, turn.client, http::prompt_request(turn.address, text),
                         number);
  };
  // Which idle ends the turn: the first that follows the latest prompt's
  // admission once every run it interrupted has reported its own idle. The
  // server may send that leftover idle before or after the new admission.
  bool admitted = false;     // the latest prompt was admitted
  bool busy = false;         // a run was admitted and has not been seen idle
  std::uint64_t owed = 0;    // idles still to come from interrupted runs
  std::uint64_t interrupts_at_send = turn.interrupts->load();
  bool announced = false;
  // Sends a pending redirection as the new latest prompt and says whether there was one. The
  // source gives a text once, so a caller that gets true must keep the turn going.
  const auto take_redirect = [&] {
    std::optional<std::string> text = controls.redirects ? controls.redirects() : std::nullopt;
    if (!text) return false;
    // A run still busy that was interrupted will report its idle; one
    // superseded without an interrupt may never do.
    if (busy && turn.interrupts->load() != interrupts_at_send) ++owed;
    busy = false;
    admitted = false;
    interrupts_at_send = turn.interrupts->load();
    const std::uint64_t number = ++shared->prompt_number;
    // Cleared before the new prompt is sent; clearing it afterwards could wipe out that prompt's
    // own failure.
    shared->failed = false;
    send(*text, number);
    return true;
  };

  enum class Stop { kCompleted, kPromptFailed, kDeadline, kCancelled, kStreamMessage, kClosed };
  std::vector<std::string> transcript;
  std::string answer;
  std::string stream_message;
  Stop stop = Stop::kCompleted;
  send(prompt, 0);
  for (;;) {
    // An interrupt ends the run in flight at once: its redirection is sent
    // without waiting for that run's idle.
    if (turn.dialect == http::Dialect::kOpencode) take_redirect();
    // A pending redirection replaces a failed prompt instead of letting it end the turn.
    if (latest_failed(*shared) && !take_redirect()) {
      stop = Stop::kPromptFailed;
      break;
    }
    // Tested before the cancel check, so when both hold the turn ends as timed out.
    if (bounded && Clock::now() >= deadline) {
      stop = Stop::kDeadline;
      break;
    }
    if (cancelled()) {
      // Stopped on the server too, so that the pooled server is not left
      // working for a run that has gone.
      if (auto sent = turn.interrupt(); !sent) {
        warn("could not interrupt the cancelled turn: {}",
             sent.error().text);
      }
      stop = Stop::kCancelled;
      break;
    }
    http::StreamPoll polled = stream.poll();
    if (std::holds_alternative<http::poll::Silent>(polled)) continue;
    if (const auto* rejected = std::get_if<http::poll::Rejected>(&polled)) {
      stream_message =
          fmt::format("the control server refused the event subscription ({})", rejected->status);
      stop = Stop::kStreamMessage;
      break;
    }
    if (const auto* unreadable = std::get_if<http::poll::Unreadable>(&polled)) {
      stream_message =
          fmt::format("the control server's event subscription cannot be read: {}", unreadable->text);
      stop = Stop::kStreamMessage;
      break;
    }
    if (std::holds_alternative<http::poll::Closed>(polled)) {
      stop = Stop::kClosed;
      break;
    }
    std::string& payload = std::get<http::poll::Event>(polled).payload;
    // Stored before it is classified, so the transcript keeps every payload, whatever its kind.
    // The payload is moved out here, hence the read from transcript.back() below.
    transcript.push_back(std::move(payload));
    const http::TurnEvent event = http::classify_event(turn.dialect, transcript.back());
    if (const auto* ask = std::get_if<http::PermissionAsk>(&event)) {
      answer_permission(turn, *ask, refuse_permissions);
    } else if (std::holds_alternative<http::event::Admitted>(event)) {
      admitted = true;
      busy = true;
      if (!std::exchange(announced, true) && controls.admitted) controls.admitted();
    } else if (const auto* text = std::get_if<http::event::Text>(&event)) {
      // Never reset by a redirection, so the answer also holds text from the runs it replaced.
      answer += text->text;
    } else if (std::holds_alternative<http::event::Idle>(event)) {
      // A leftover idle leaves `busy` alone, because the new run may already have been admitted.
      if (owed > 0) {
        --owed;
        continue;
      }
      busy = false;
      // An idle before the latest prompt's admission ends nothing. After it, a pending redirection
      // continues the conversation instead.
      if (admitted && !take_redirect()) {
        stop = Stop::kCompleted;
        break;
      }
    }
  }

  for (std::thread& sender : senders) {
    // After a deadline or a cancel the senders finish on their own; their
    // results are dropped.
    if (stop == Stop::kDeadline || stop == Stop::kCancelled) {
      sender.detach();
    } else {
      // Waits for the sender's result, so the failure slot read below is final for these ends.
      sender.join();
    }
  }

  std::optional<std::string> prompt_failure;
  {
    // Still needed, since a detached sender may be writing at this moment.
    std::lock_guard lock(shared->mutex);
    if (shared->failure && shared->failure->first == shared->prompt_number) {
      prompt_failure = shared->failure->second;
    }
  }
  // The order of the branches sets which cause wins: a cancel, a stream error, the latest prompt's
  // failure, then the deadline or the close. A prompt failure thus replaces even a completed end,
  // and at the deadline it supplies the message. Stop::kPromptFailed has no branch because its
  // message is already in the slot.
  TurnEnd end = end::Completed{};
  if (stop == Stop::kCancelled) {
    end = end::Cancelled{std::string(kCancelledSentence)};
  } else if (stop == Stop::kStreamMessage) {
    end = end::Failed{std::move(stream_message)};
  } else if (prompt_failure) {
    if (stop == Stop::kDeadline) {
      end = end::TimedOut{std::move(*prompt_failure)};
    } else {
      end = end::Failed{std::move(*prompt_failure)};
    }
  } else if (stop == Stop::kDeadline) {
    end = end::TimedOut{fmt::format(
        "the harness turn exceeded its {}s deadline and was terminated by tessary", timeout.count())};
  } else if (stop == Stop::kClosed) {
    end = end::Failed{"the control server closed the event stream before the turn ended"};
  }
  std::string joined;
  for (std::size_t i = 0; i < transcript.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += transcript[i];
  }
  return TurnOutcome::ended(std::move(end), answer, std::move(joined), std::move(started_at),
                            Clock::now() - start);
}

}  // namespace tessary::http_turn
