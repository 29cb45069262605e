/*
 * Takes posts in over HTTP and turns them into recorded, supervised alerts. `Webhook::plan`
 * decides from the request head whether a post is admitted, and `Webhook::handle` puts an admitted
 * one into the queue of `Intake`. The one worker there takes posts in batches, has them normalised
 * and recorded, then follows each alert itself or leaves it to a fetcher thread when a picture is
 * still to be fetched. Alerts the store has no room for wait in `held_`, and later ones queue
 * behind them. `Intake` guards its queues and flags with one mutex and calls the supervisor
 * without it. `UnreadRecorder`, with its own thread and lock, writes bounded records both of posts
 * without the secret and of posts that could not be read.
 */
#include "halvora-server/loops/ingress.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <fmt/format.h>

#include "codec/json.h"
#include "codec/refusal.h"
#include "halvora-obico/events.h"
#include "halvora-types/log.h"
#include "halvora-types/timestamp.h"

namespace halvora_server {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// How long the worker waits for the record of a post it could not read.
constexpr auto kUnreadableWait = std::chrono::seconds(10);

}  // namespace

// --- The intake worker. ---

Intake::Intake(std::shared_ptr<halvora::Supervisor> supervisor,
               std::shared_ptr<halvora::EventStore> events,
               std::shared_ptr<halvora::VisionPort> vision, std::shared_ptr<TurnTasks> turns,
               UnreadLimits limits)
    : supervisor_(std::move(supervisor)),
      events_(std::move(events)),
      vision_(std::move(vision)),
      turns_(std::move(turns)),
      completions_(std::make_shared<Completions>()),
      unreadable_(std::make_unique<UnreadRecorder>(events_, std::move(limits),
                                                   "posts that could not be read")) {}

std::shared_ptr<Intake> Intake::start(std::shared_ptr<halvora::Supervisor> supervisor,
                                      std::shared_ptr<halvora::EventStore> events,
                                      std::shared_ptr<halvora::VisionPort> vision,
                                      std::shared_ptr<TurnTasks> turns, UnreadLimits limits,
                                      const ThreadMaker& make) {
  std::shared_ptr<Intake> intake(new Intake(std::move(supervisor), std::move(events),
                                            std::move(vision), std::move(turns),
                                            std::move(limits)));
  // The worker gets a raw pointer, since a shared one would keep the intake alive for as long as
  // its own thread runs. The pointer stays good because `stop`, which the destructor calls, joins
  // the worker. The thread starts only here, once every member it uses is constructed.
  intake->worker_ = make([raw = intake.get()] { raw->work(); });
  return intake;
}

Intake::~Intake() { stop(); }

// Blocks only while the queue is full. `kClosed` wins over `kTimedOut` when both apply, and a
// deadline already past still queues the post if a place is free.
Intake::Sent Intake::send(Received post, Clock::time_point deadline) {
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    if (!closed_ && queue_.size() >= kIntakeQueuePlaces) {
      // Counted under the lock so that `take` can skip notifying `room_` when no sender waits.
      ++senders_waiting_;
      room_.wait_until(lock, deadline,
                       [&] { return closed_ || queue_.size() < kIntakeQueuePlaces; });
      --senders_waiting_;
    }
    if (closed_) return Sent::kClosed;
    if (queue_.size() >= kIntakeQueuePlaces) return Sent::kTimedOut;
    queue_.push_back(std::move(post));
    // Only the first post after the worker went to sleep has to wake it. Later senders find the
    // flag cleared and skip the notification; the worker sees their posts anyway, as it looks at
    // the queue under the lock.
    wake = std::exchange(worker_waiting_, false);
  }
  if (wake) posted_.notify_one();
  return Sent::kQueued;
}

// Shuts down in two steps: `closed_` refuses new posts while the worker goes on through the queue
// until `deadline`, then `abandoned_` ends its reading too. Returns how many accepted posts were
// never read. The joins are not bounded by `deadline`, so a call already in progress is waited
// for. A second call finds nothing left and returns 0.
std::size_t Intake::stop(Clock::time_point deadline) {
  std::size_t unread = 0;
  // A thread cannot join itself, so a stop that runs on the worker, or below on a fetcher, leaves
  // out that join.
  const bool worker = worker_.joinable() && worker_.get_id() != std::this_thread::get_id();
  std::vector<std::thread> fetchers;
  {
    std::unique_lock lock(mutex_);
    closed_ = true;
    posted_.notify_all();
    room_.notify_all();
    if (worker) changed_.wait_until(lock, deadline, [&] { return worker_ended_; });
    abandoned_ = true;
    unread = queue_.size();
    queue_.clear();
    // Swapped out so that the joins happen without the lock, which the fetchers need in order to
    // see `abandoned_` and end.
    fetchers.swap(fetchers_);
  }
  posted_.notify_all();
  fetch_changed_.notify_all();
  if (worker) worker_.join();
  {
    std::lock_guard lock(mutex_);
    // Read only after the join, because the worker adds to this count when it breaks off a batch.
    unread += std::exchange(unread_in_hand_, 0);
  }
  // Once abandoned, the worker starts no fetcher.
  for (auto& fetcher : fetchers) {
    if (fetcher.joinable() && fetcher.get_id() != std::this_thread::get_id()) fetcher.join();
  }
  std::deque<halvora::RecordedAlert> unfetched;
  {
    std::lock_guard lock(mutex_);
    // By now the worker and the fetchers have been joined, so whatever is left here is no longer
    // going to be picked up by them.
    unfetched.swap(fetches_);
  }
  // Once more, the worker ended: what finds no room now is written whole
  // into the log (abandoned, `hold` keeps nothing).
  record_held(false);
  // Recorded already: they go on without their pictures, and the turns they
  // would claim are declined.
  for (auto& recorded : unfetched) {
    recorded.image.reset();
    try {
      follow(std::move(recorded));
    } catch (...) {
      completions_->add_one();
    }
  }
  if (unread > 0) {
    halvora::log::warning(
        "{} posts of the failure-detection server were accepted but neither recorded nor "
        "supervised: the server stopped before it could read them",
        unread);
  }
  return unread;
}

// Returns nothing when the worker should end, and an empty batch when it was woken only to try the
// held alerts again. After closing, posts still queued are handed out until `abandoned_` is set.
std::optional<std::deque<Received>> Intake::take() {
  std::deque<Received> taken;
  std::size_t waiting = 0;
  {
    std::unique_lock lock(mutex_);
    while (!closed_ && queue_.empty() && !retry_held_) {
      // Set anew on each pass, since whoever wakes the worker clears it and a spurious wake-up
      // leads back to the wait.
      worker_waiting_ = true;
      posted_.wait(lock);
    }
    worker_waiting_ = false;
    if (abandoned_ || (queue_.empty() && !retry_held_)) return std::nullopt;
    if (queue_.empty()) return taken;
    std::size_t bytes = 0;
    // The first post is taken whatever its size, so one larger than `kTakenBytes` cannot block the
    // queue. Others join while the sum stays within the limit: were it 100, posts of 60, 30 and 20
    // bytes would give a batch of the first two, as the third would make 110.
    do {
      bytes += queue_.front().body.size();
      taken.push_back(std::move(queue_.front()));
      queue_.pop_front();
    } while (!queue_.empty() && bytes + queue_.front().body.size() <= kTakenBytes);
    waiting = senders_waiting_;
  }
  // As many places came free as posts were taken.
  if (waiting > 0 && taken.size() == 1) room_.notify_one();
  if (waiting > 0 && taken.size() > 1) room_.notify_all();
  return taken;
}

void Intake::work() {
  // Its destructor reports the worker's end whichever way `work` is left; `stop` waits for that
  // flag up to its deadline.
  struct Ended {
    Intake& intake;
    ~Ended() {
      {
        std::lock_guard lock(intake.mutex_);
        intake.worker_ended_ = true;
      }
      intake.changed_.notify_all();
    }
  } ended{*this};
  while (auto posts = take()) {
    // Held alerts are older than the batch just taken, so they are tried first. Without a call to
    // `room_again` since the last try, this does nothing.
    record_held(true);
    handle(std::move(*posts));
  }
}

// Tells the intake that the store may have room again. It only sets a flag and wakes the worker,
// so the caller does not wait for any recording. With nothing held it leaves the worker asleep.
void Intake::room_again() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (held_.empty()) return;
    retry_held_ = true;
    wake = std::exchange(worker_waiting_, false);
  }
  if (wake) posted_.notify_one();
}

std::size_t Intake::held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

// Tries the held alerts again: with `once_room` only if `room_again` asked for it, otherwise in
// any case, as `stop` does at the end. The request flag is cleared either way.
void Intake::record_held(bool once_room) {
  std::vector<halvora::NormalizedAlert> alerts;
  {
    std::lock_guard lock(mutex_);
    if (!std::exchange(retry_held_, false) && once_room) return;
    for (Held& kept : held_) alerts.push_back(std::move(kept.alert));
    // Emptied before the call to `record`, which would otherwise see alerts held and put these
    // straight back behind them.
    held_.clear();
    held_bytes_ = 0;
  }
  // Lets `go_on` tell `hold` that these alerts were announced before, so that a failed retry does
  // not repeat the warning. It needs no lock: `record` runs on the worker, and in `stop` after the
  // worker was joined.
  held_again_ = true;
  record(std::move(alerts));
  held_again_ = false;
}

namespace {

// "the alert of print 1234 (\"benchy.gcode\") received at …": the provider's
// words, cut so that the line it is in stays short.
std::string alert_named(const halvora::NormalizedAlert& alert) {
  std::string print = "an unnamed print";
  if (alert.correlation) {
    const auto& said = *alert.correlation;
    // With both an id and a file name the result reads `print 1234 ("benchy.gcode")`, with the id
    // alone `print 1234`, and with the name alone just the quoted name.
    if (said.provider_print_id) print = fmt::format("print {}", *said.provider_print_id);
    if (said.file_name) {
      const std::string file = fmt::format("\"{}\"", codec::quoted_words(*said.file_name, 40));
      print = said.provider_print_id ? fmt::format("{} ({})", print, file) : file;
    }
  }
  return fmt::format("the alert for {} received at {}", print, alert.received_at.to_string());
}

}  // namespace

// Keeps an alert in memory until there is room for it, within a limit on the number of alerts and
// one on their raw bytes. If it does not fit, or the server has stopped, the whole post goes into
// the log instead, so that its content survives there. `told` suppresses the warning.
void Intake::hold(halvora::NormalizedAlert alert, bool told) {
  // Worded before the alert may be moved into `held_`, as both outcomes need the name.
  const std::string named = alert_named(alert);
  std::size_t kept = 0;
  {
    std::lock_guard lock(mutex_);
    const std::size_t bytes = alert.raw.bytes().size();
    if (!abandoned_ && held_.size() < kHeldAlerts && held_bytes_ + bytes <= kHeldBytes) {
      held_bytes_ += bytes;
      // The move happens only in this branch; an alert that is not kept is still intact for the
      // log lines below.
      held_.push_back(Held{std::move(alert)});
      kept = held_.size();
    }
  }
  if (kept > 0) {
    if (!told) {
      halvora::log::warning("{} finds no room to be recorded: kept in memory ({} of {}) until there is",
                            named, kept, kHeldAlerts);
    }
    // No completion is added here: a held alert is still being handled, and is counted when it is
    // recorded and followed, fails, or goes to the log.
    return;
  }
  bool stopped = false;
  {
    std::lock_guard lock(mutex_);
    stopped = abandoned_;
  }
  const std::string_view why = stopped ? "the server stopped with no room for it"
                                       : "no room for it, and no more kept in memory";
  const auto& raw = alert.raw.bytes();
  const std::string_view body(reinterpret_cast<const char*>(raw.data()), raw.size());
  for (const std::string& line :
       whole_post_lines(fmt::format("{} was not recorded ({})", named, why), body)) {
    halvora::log::error("{}", line);
  }
  completions_->add_one();
}

// Splits the body into log lines of about `part_bytes` bytes without cutting a UTF-8 character in
// two. An empty body yields just the heading, with 0 bytes in 0 lines.
std::vector<std::string> whole_post_lines(std::string_view what, std::string_view body,
                                          std::size_t part_bytes) {
  // Continuation bytes are 10xxxxxx.
  const auto inside = [&](std::size_t at) {
    // The end of the body counts as outside a character, so a remainder that fits into one part is
    // taken whole.
    return at < body.size() && (static_cast<unsigned char>(body[at]) & 0xc0) == 0x80;
  };
  std::vector<std::string_view> parts;
  while (!body.empty()) {
    // A `part_bytes` of 0 is treated as 1; with a part of no bytes the loop would not end.
    const std::size_t most = std::min(std::max<std::size_t>(part_bytes, 1), body.size());
    // Moves back to the start of a character. With parts of 4 bytes, "abcé" is 5 bytes and byte 4
    // is the second half of "é", so the cut falls to 3 and "é" opens the next part.
    std::size_t cut = most;
    while (cut > 0 && inside(cut)) --cut;
    // A character longer than a part is taken whole.
    if (cut == 0) {
      // Moves forward instead, so each pass takes at least one byte. With parts of 1 byte, "é"
      // gives a part of 2. A body that is one long run of continuation bytes becomes a single
      // part, however long.
      cut = most;
      while (inside(cut)) ++cut;
    }
    parts.push_back(body.substr(0, cut));
    body.remove_prefix(cut);
  }
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{}: its post follows whole, {} bytes in {} line(s)", what,
                              [&] {
                                std::size_t n = 0;
                                // The loop above has used up `body`, so the length is summed from
                                // the parts.
                                for (auto part : parts) n += part.size();
                                return n;
                              }(),
                              parts.size()));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    lines.push_back(fmt::format("post line {} of {}: {}", i + 1, parts.size(), parts[i]));
  }
  return lines;
}

// Reads a batch and records its readable alerts together, in the order the posts came. An
// unreadable post splits the batch: the alerts before it are recorded first, and those after it
// form a new group.
void Intake::handle(std::deque<Received> posts) {
  std::vector<halvora::NormalizedAlert> alerts;  // read, not yet recorded
  for (std::size_t at = 0; at < posts.size(); ++at) {
    {
      std::lock_guard lock(mutex_);
      if (abandoned_) {
        // Counts the current post and those behind it: with 5 posts and the stop noticed at index
        // 2, 3 are unread. Alerts read before that are still recorded after the loop.
        unread_in_hand_ += posts.size() - at;
        break;
      }
    }
    Received& post = posts[at];
    try {
      // A copy, because the port takes the bytes over and `post.body` is needed again below if the
      // post proves unreadable.
      std::vector<std::uint8_t> body(post.body.begin(), post.body.end());
      auto alert = vision_->normalize(std::move(body), std::move(post.content_type));
      if (alert) {
        alerts.push_back(std::move(*alert));
        continue;
      }
      // After the posts read before it, so that the records keep their order.
      record(std::exchange(alerts, {}));
      unreadable_->record(post.body, unreadable_reason(alert.error()),
                          Clock::now() + kUnreadableWait);
      // The completion is added even if the record was not written by the deadline, as nothing
      // more is done for this post.
      completions_->add_one();
    } catch (...) {
      completions_->add_one();  // one post's failure ends only its own handling
    }
  }
  record(std::move(alerts));
}

// Records alerts as one batch, falling back to one call per alert if the batch throws or its
// results do not match the alerts in number.
void Intake::record(std::vector<halvora::NormalizedAlert> alerts) {
  if (alerts.empty()) return;
  // Behind those kept for want of room, in the order they came.
  bool behind = false;
  {
    std::lock_guard lock(mutex_);
    // After `abandoned_`, `hold` would keep nothing, so the alerts go to the supervisor for a last
    // try.
    behind = !held_.empty() && !abandoned_;
  }
  if (behind) {
    for (auto& alert : alerts) hold(std::move(alert), false);
    return;
  }
  std::vector<halvora::CoreResult<halvora::RecordedAlert>> recorded;
  try {
    recorded = supervisor_->record_alerts(alerts);
  } catch (...) {
    // Fewer results than alerts, here none, is what selects the one-by-one path below.
    recorded.clear();
  }
  // Never lost for another's failure: each is recorded alone instead.
  const bool alone = recorded.size() != alerts.size();
  for (std::size_t i = 0; i < alerts.size(); ++i) {
    try {
      // Results belong to alerts by position, which the equal sizes ensure. An exception ends only
      // this alert's handling, and the loop goes on to the next.
      go_on(alerts[i], alone ? supervisor_->record_alert(alerts[i]) : std::move(recorded[i]));
    } catch (...) {
      completions_->add_one();
    }
  }
}

// Sends an alert on by the outcome of its recording: a full store means holding it, another error
// ends its handling, and success leads to the picture and then the supervision.
void Intake::go_on(halvora::NormalizedAlert& alert,
                   halvora::CoreResult<halvora::RecordedAlert> recorded) {
  // Answered as accepted, it is never dropped for want of room.
  if (!recorded && recorded.error().is_full()) {
    hold(std::move(alert), held_again_);
    return;
  }
  if (!recorded) {
    completions_->add_one();
    return;
  }
  // A true return means the fetcher queue now owns the alert; after a false one it is untouched
  // apart from a picture possibly dropped, and is followed on this thread.
  if (recorded->image && hand_to_fetcher(*recorded)) return;
  follow(std::move(*recorded));
}

// Passes an alert with a picture to a fetcher thread, so that a slow fetch does not hold up the
// worker. Returns false when the caller must follow it, with `image` cleared if the picture is to
// be given up.
bool Intake::hand_to_fetcher(halvora::RecordedAlert& recorded) {
  // Worded under the lock, where the queue length is known, and passed on after it is released, so
  // that the supervisor's call does not block senders.
  std::string refused;
  {
    std::lock_guard lock(mutex_);
    // A stopping server fetches no more pictures.
    if (closed_) {
      recorded.image.reset();
      return false;
    }
    if (fetches_.size() >= kFetchesWaiting) {
      refused = fmt::format(
          "the picture was not fetched: {} alerts were waiting already for one of the {} "
          "fetches this server makes at once",
          fetches_.size(), kFetchesAtOnce);
    } else {
      // A fetcher that was notified but has not yet woken still counts as idle, so idle ones are
      // set against the alerts already waiting. With 2 idle and 1 waiting there is one to spare;
      // with 1 and 1 there is not, and another thread is started if the limit allows.
      bool fetcher = idle_fetchers_ > fetches_.size();
      if (!fetcher && fetchers_.size() < kFetchesAtOnce) {
        try {
          fetchers_.emplace_back([this] { fetch_work(); });
          // If the thread cannot be started, the alert still goes into the queue as long as an
          // earlier fetcher exists to reach it.
          fetcher = true;
        } catch (const std::exception&) {
        }
      }
      // With no fetcher at all, the picture is fetched here after all.
      if (!fetcher && fetchers_.empty()) return false;
      fetches_.push_back(std::move(recorded));
      fetch_changed_.notify_one();
      return true;
    }
  }
  // Never lost for its picture: the alert goes on without it.
  supervisor_->record_port_failure(*recorded.event.print_id, recorded.event.id,
                                   halvora::PortFailureSite::kImageWrite, std::move(refused));
  recorded.image.reset();
  return false;
}

// The loop of one fetcher thread. It holds the lock except while following an alert, and ends at
// `abandoned_`, not at `closed_`, leaving the alerts still queued to `stop`.
void Intake::fetch_work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_fetchers_;
    fetch_changed_.wait(lock, [&] { return abandoned_ || !fetches_.empty(); });
    --idle_fetchers_;
    if (abandoned_) return;
    halvora::RecordedAlert recorded = std::move(fetches_.front());
    fetches_.pop_front();
    // Released for the fetch, so that other fetchers, the worker and the senders can go on
    // meanwhile.
    lock.unlock();
    try {
      follow(std::move(recorded));
    } catch (...) {
      completions_->add_one();
    }
    lock.lock();
  }
}

// Carries a recorded alert through supervision. Without a turn its handling ends here; with one,
// the completion is added when the turn has ended.
void Intake::follow(halvora::RecordedAlert recorded) {
  auto received = supervisor_->follow_alert(std::move(recorded));
  if (!received || !received->turn) {
    completions_->add_one();
    return;
  }
  // The callback holds the completions themselves and not the intake, so a turn may outlive the
  // intake.
  turns_->spawn(ClaimedTurn(supervisor_, std::move(*received->turn)),
                [completions = completions_] { completions->add_one(); });
}

std::string unreadable_reason(const halvora::VisionError& error) {
  if (const auto* unreadable = std::get_if<halvora::VisionError::Unreadable>(&error.cause)) {
    return fmt::format("the body could not be read ({})", unreadable->reason);
  }
  return error.message();
}

// --- Posts without a valid secret. ---

UnreadBody UnreadBody::of(std::string_view body, std::size_t kept_bytes) {
  // Length and digest cover the whole body; only the copy is cut, and `substr` copes with a body
  // shorter than `kept_bytes`.
  return UnreadBody{body.size(), sha256(body), std::string(body.substr(0, kept_bytes))};
}

UnreadBodySink::UnreadBodySink(std::size_t kept_bytes) : kept_bytes_(kept_bytes) {}

void UnreadBodySink::take(std::string_view bytes) {
  body_.length += bytes.size();
  digest_.update(bytes);
  // The inner `min` keeps the subtraction from wrapping below zero. With 4096 bytes to keep and
  // 4000 there, a chunk of 200 adds 96; the length and the digest still count all 200.
  const std::size_t room = kept_bytes_ - std::min(kept_bytes_, body_.kept.size());
  body_.kept.append(bytes.substr(0, room));
}

// To be called once, as it ends the digest and moves the body out. `whole` is false when reading
// stopped early, and length and digest then cover only the bytes that came.
UnreadBody UnreadBodySink::finish(bool whole) {
  body_.digest = digest_.finish();
  body_.whole = whole;
  return std::move(body_);
}

// One record on its way to the store. Caller and worker share its ownership, because a caller may
// give up at its deadline before the worker is done with it. Once queued, `done` is guarded by the
// recorder's mutex.
struct UnreadRecorder::Entry {
  std::string reason;
  UnreadBody body;
  bool done = false;
};

UnreadRecorder::UnreadRecorder(std::shared_ptr<halvora::EventStore> events, UnreadLimits limits,
                               std::string posts)
    : events_(std::move(events)), limits_(std::move(limits)), posts_(std::move(posts)) {
  // Started in the body, after the members are initialised, since the thread uses them at once.
  thread_ = std::thread([this] { work(); });
}

UnreadRecorder::~UnreadRecorder() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The thread writes what is pending before it ends. Only then is the remaining count of refused
  // posts logged, so that a stop does not lose it.
  thread_.join();
  report_refused();
}

void UnreadRecorder::report_refused() {
  std::uint64_t to_log = 0;
  {
    std::lock_guard lock(mutex_);
    to_log = due_to_log(true);
  }
  if (to_log > 0) log_refused(to_log);
}

// Takes the count of refused posts if a log line is due, else returns 0. The caller holds `mutex_`
// and logs after releasing it. The first refusal is due at once. With `line_every` at 60 seconds,
// one at 0 s is logged, those at 10 s and 20 s are gathered, and at 60 s a line tells of 2.
std::uint64_t UnreadRecorder::due_to_log(bool now_or_never) {
  if (unlogged_ == 0) return 0;
  const auto now = limits_.now();
  if (!now_or_never && logged_at_ && now - *logged_at_ < limits_.line_every) return 0;
  logged_at_ = now;
  return std::exchange(unlogged_, 0);
}

void UnreadRecorder::log_refused(std::uint64_t count) {
  halvora::log::warning(
      "the webhook refused {} that carried no valid shared secret (the count since this server last "
      "said so, which it does at most once a minute). If Obico sent {}, give it the webhook address "
      "with the secret, as the README shows",
      count == 1 ? std::string("1 post") : fmt::format("{} posts", count), count == 1 ? "it" : "them");
}

void UnreadRecorder::record(std::string_view body, Clock::time_point deadline) {
  record(UnreadBody::of(body, limits_.kept_bytes), deadline);
}

void UnreadRecorder::record(std::string_view body, std::string reason,
                            Clock::time_point deadline) {
  record(UnreadBody::of(body, limits_.kept_bytes), std::move(reason), deadline);
}

// This overload is for posts without the secret, so it also counts towards the log line; the one
// that takes a reason does not.
void UnreadRecorder::record(UnreadBody body, Clock::time_point deadline) {
  note_refused();
  record(std::move(body), std::string(kUnreadDetail), deadline);
}

// Counts a refusal whether or not a record of it is admitted. Only the first untold one wakes the
// worker, which then waits with a timeout; later ones just raise the count.
void UnreadRecorder::note_refused() {
  std::uint64_t to_log = 0;
  {
    std::lock_guard lock(mutex_);
    ++unlogged_;
    to_log = due_to_log(false);
    // Otherwise the worker tells of it once its time comes.
    if (to_log == 0 && unlogged_ == 1) changed_.notify_all();
  }
  if (to_log > 0) log_refused(to_log);
}

// Admits a record against a sliding window and waits for the worker to deal with it. At 60 per
// window, a 61st inside it only raises `unreported_`, and a place frees when the oldest admission
// is a full window old.
void UnreadRecorder::record(UnreadBody body, std::string reason, Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    const auto now = limits_.now();
    while (!admitted_.empty() && now - admitted_.front() >= limits_.window) admitted_.pop_front();
    // A store that takes nothing must not gather records either.
    if (admitted_.size() >= limits_.per_window || pending_.size() >= limits_.per_window) {
      ++unreported_;
      return;
    }
    admitted_.push_back(now);
  }
  auto entry = std::make_shared<Entry>();
  entry->reason = std::move(reason);
  entry->body = std::move(body);
  if (entry->body.kept.size() > limits_.kept_bytes) entry->body.kept.resize(limits_.kept_bytes);

  std::unique_lock lock(mutex_);
  pending_.push_back(entry);
  // Callers and the worker wait on the same condition variable, so waking just one thread might
  // reach the wrong one.
  changed_.notify_all();
  // Running out of time only ends the wait: the entry stays queued and is still written.
  changed_.wait_until(lock, deadline, [&] { return entry->done || stopping_; });
}

std::uint64_t UnreadRecorder::unreported() const {
  std::lock_guard lock(mutex_);
  return unreported_;
}

// The recorder's thread: writes pending entries in order and, between them, logs refusals whose
// time has come. Neither the store nor the log is used under the lock.
void UnreadRecorder::work() {
  std::unique_lock lock(mutex_);
  const auto ready = [&] { return stopping_ || !pending_.empty(); };
  for (;;) {
    // Refused posts left untold are told once their minute is up, whether
    // or not another comes.
    if (unlogged_ > 0 && !ready()) {
      // `logged_at_` has a value here, because refusals stay untold only when an earlier log line
      // made them wait. A time already past gives a negative wait, which returns at once.
      changed_.wait_for(lock, *logged_at_ + limits_.line_every - limits_.now(), ready);
      if (const std::uint64_t to_log = due_to_log(false); to_log > 0) {
        lock.unlock();
        log_refused(to_log);
        lock.lock();
      }
      continue;
    }
    changed_.wait(lock, [&] { return ready() || unlogged_ > 0; });
    // Stopping takes effect only once the queue is empty, so entries already admitted still get
    // their attempt.
    if (stopping_ && pending_.empty()) return;
    if (pending_.empty()) continue;
    auto entry = pending_.front();
    pending_.pop_front();
    // The count is handed to this record. Posts turned away during the write start a new count,
    // which a failed write adds to: with 5 taken and no record written, 6 go back.
    const std::uint64_t unrecorded = std::exchange(unreported_, 0);
    lock.unlock();

    bool written = false;
    try {
      auto draft = halvora::EventDraft::of(
          halvora::EventSource(halvora::obico::obico_source()),
          halvora::MalformedExternalEventPayload{
              unread_detail(entry->reason, posts_, entry->body.length, entry->body.digest,
                            entry->body.kept.size(), unrecorded, limits_, entry->body.whole)},
          halvora::Timestamp::now(), std::nullopt);
      if (draft) {
        draft->raw = halvora::RawBytes(
            std::vector<std::uint8_t>(entry->body.kept.begin(), entry->body.kept.end()));
        written = events_->append_event(*draft).has_value();
      }
    } catch (...) {
    }

    lock.lock();
    // Not written: this post and those it was to report wait for the next record.
    if (!written) unreported_ += unrecorded + 1;
    // Set whether or not the write succeeded, as the caller waits for the attempt and not for its
    // success.
    entry->done = true;
    changed_.notify_all();
  }
}

std::string unread_detail(std::size_t length, const Digest& digest, std::size_t kept,
                          std::uint64_t unrecorded, const UnreadLimits& limits) {
  return unread_detail(kUnreadDetail, "posts without a valid shared secret", length, digest, kept,
                       unrecorded, limits);
}

std::string unread_detail(std::string_view reason, std::string_view posts, std::size_t length,
                          const Digest& digest, std::size_t kept, std::uint64_t unrecorded,
                          const UnreadLimits& limits, bool whole) {
  const std::string verifier = CredentialVerifier(digest).to_string();
  // Keeps what follows the colon. Without one, `find` returns `npos`, adding 1 wraps to 0, and the
  // whole string is used. `hex` points into `verifier`, which therefore has to stay a named
  // variable.
  const std::string_view hex = std::string_view(verifier).substr(verifier.find(':') + 1);
  std::string detail =
      whole ? fmt::format(
                  "{}; its body held {} bytes with the SHA-256 digest {}, of which the first {} "
                  "are kept",
                  reason, length, hex, kept)
            : fmt::format(
                  "{}; this server stopped reading its body after {} bytes, which have the "
                  "SHA-256 digest {} and of which the first {} are kept",
                  reason, length, hex, kept);
  if (unrecorded > 0) {
    // Whole seconds, rounded towards zero: a window of 1500 ms reads as 1.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.window).count();
    detail += fmt::format("; {} earlier {} were not recorded, as at most {} are in any {} seconds",
                          unrecorded, posts, limits.per_window, seconds);
  }
  return detail;
}

// --- The route. ---

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%XY" a byte; a broken escape stays as written.
std::string decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text. "%41" gives 4 * 16 + 1 = 65, the letter "A", while
    // "%4" at the end yields -1 and stays as it is.
    const int high = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && high >= 0 && low >= 0) {
      out += static_cast<char>(high * 16 + low);
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Visible ASCII and tab: a header value read as text.
std::optional<std::string> text_header(const HttpHead& head, std::string_view name) {
  auto found = head.find(boost::beast::string_view(name.data(), name.size()));
  if (found == head.end()) return std::nullopt;
  std::string_view value(found->value().data(), found->value().size());
  const bool text = std::ranges::all_of(value, [](char c) {
    // Taken as unsigned, since bytes from 0x80 up would be negative where `char` is signed.
    const auto byte = static_cast<unsigned char>(c);
    return c == '\t' || (byte >= 0x20 && byte <= 0x7e);
  });
  if (!text) return std::nullopt;
  return std::string(value);
}

constexpr std::string_view kTokenHeader = "x-halvora-token";

// Whether the post presents the shared secret. A readable header wins over
// the query's `token`; two headers present nothing, as a proxy and this
// server might each take a different one.
bool presents(const SharedSecret& secret, const HttpHead& head,
              const std::optional<std::string>& query) {
  const auto [first, last] = head.equal_range(kTokenHeader);
  if (first != last && std::next(first) != last) return false;
  std::optional<std::string> presented = text_header(head, kTokenHeader);
  // The query counts only if the header is absent or unreadable. An empty header is readable, so
  // it is what gets compared.
  if (!presented) presented = query;
  return secret.matches(presented);
}

HttpResponse answer(http::status status, unsigned version, std::string_view member,
                    codec::Node value) {
  HttpResponse response{status, version};
  response.set(http::field::content_type, "application/json");
  response.body() = codec::compact(codec::Node::object().add(std::string(member), std::move(value)));
  // Comes after the body is set, because it derives the content length from it.
  response.prepare_payload();
  return response;
}

HttpResponse error(http::status status, unsigned version, std::string text) {
  return answer(status, version, "error", codec::Node(std::move(text)));
}

// Has to be owned by a `shared_ptr`, as `plan` calls `shared_from_this` for the callback that
// outlives the call.
class Webhook final : public WebhookService, public std::enable_shared_from_this<Webhook> {
 public:
  Webhook(std::shared_ptr<Intake> intake, std::shared_ptr<halvora::EventStore> events,
          SharedSecret secret, std::chrono::milliseconds answer_bound, UnreadLimits limits,
          KnownFull known_full)
      : intake_(std::move(intake)),
        known_full_(std::move(known_full)),
        secret_(std::move(secret)),
        answer_bound_(answer_bound),
        unread_kept_bytes_(limits.kept_bytes),
        unread_(std::move(events), std::move(limits)) {}

  // Decides from the head alone, in the order method, query, secret. A query that cannot be read
  // is therefore answered 400 even when the header carries the right secret, and leaves no record.
  BodyPlan plan(const HttpHead& head) override {
    BodyPlan plan;
    plan.limit = kWebhookBodyLimit;
    if (head.method() != http::verb::post) {
      plan.kind = BodyPlan::Kind::answer_after_drain;
      plan.answer = error(http::status::method_not_allowed, head.version(),
                          "this path takes only POST, the failure-detection server's posts");
      plan.answer->set(http::field::allow, "POST");
      return plan;
    }
    auto token = query_token(std::string_view(head.target().data(), head.target().size()));
    if (!token) {
      plan.kind = BodyPlan::Kind::answer_after_drain;
      plan.answer = error(http::status::bad_request, head.version(), token.error());
      return plan;
    }
    // A post without the secret is refused from its head, as the API
    // refuses a request without its credential: its body is drained within
    // the transport's bounds, and what the drain saw (its first bytes,
    // length and digest, never the whole body) is recorded.
    if (!presents(secret_, head, *token)) {
      // Shared by the plan, through which the bytes arrive, and by the callback below, which
      // finishes it.
      auto sink = std::make_shared<UnreadBodySink>(unread_kept_bytes_);
      plan.kind = BodyPlan::Kind::answer_after_drain;
      plan.stranger = true;
      plan.answer = error(http::status::unauthorized, head.version(),
                          "this ingress requires the shared secret it is configured with");
      plan.sink = sink;
      // Holding `self` keeps the recorder alive until the body is drained. The deadline is counted
      // from that moment and not from the arrival of the head.
      plan.drained = [self = shared_from_this(), sink](bool whole) {
        self->unread_.record(sink->finish(whole), Clock::now() + self->answer_bound_);
      };
    }
    return plan;
  }

  // Queues an admitted post and answers. The secret is not checked again here: `plan` has already
  // answered a post without it.
  Handled handle(HttpRequest request, std::any) override {
    // Taken first, so that the time spent on the check for room counts against the answer bound.
    const auto since = Clock::now();
    // `known_full_` may be empty, and calling an empty `std::function` would throw.
    if (known_full_ && known_full_()) {
      return error(http::status::insufficient_storage, request.version(),
                   "the file system of this server's state directory is full, so the post was "
                   "not accepted: send it again once there is room");
    }
    Received post{std::move(request.body()), text_header(request.base(), "content-type")};
    switch (intake_->send(std::move(post), since + answer_bound_)) {
      case Intake::Sent::kQueued:
        // 202 says only that the post is queued. It is read and recorded later, which is why the
        // intake holds on to alerts that find no room.
        return answer(http::status::accepted, request.version(), "accepted", codec::Node(true));
      case Intake::Sent::kTimedOut:
      case Intake::Sent::kClosed:
        break;
    }
    return error(http::status::service_unavailable, request.version(),
                 fmt::format("this ingress could not take the body inside its {}ms answer bound",
                             answer_bound_.count()));
  }

  HttpResponse too_large(const HttpHead& head) override {
    return error(http::status::payload_too_large, head.version(),
                 fmt::format("the body is longer than the {} bytes this ingress reads",
                             kWebhookBodyLimit));
  }

  void report_refused() override { unread_.report_refused(); }

 private:
  std::shared_ptr<Intake> intake_;
  KnownFull known_full_;
  SharedSecret secret_;
  std::chrono::milliseconds answer_bound_;
  // Declared before `unread_` on purpose: members are initialised in this order, and the value is
  // read from `limits` before `unread_` takes `limits` by move.
  std::size_t unread_kept_bytes_;
  UnreadRecorder unread_;
};

}  // namespace

std::expected<std::optional<std::string>, std::string> query_token(std::string_view target) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(mark + 1);
  std::optional<std::string> token;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    // The name is decoded before the comparison, so `%74oken` also counts as `token` and cannot
    // hide a second one.
    if (decoded(pair.substr(0, eq)) != "token") continue;
    if (token) return std::unexpected("the query string cannot be read: `token` is given twice");
    // Split at the first equals sign only: `token=a=b` gives "a=b". A bare `token` gives an empty
    // string, which differs from no token at all and also makes a second one an error.
    auto value = decoded(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    token = std::move(value);
  }
  return token;
}

std::shared_ptr<WebhookService> webhook_service(std::shared_ptr<Intake> intake,
                                                std::shared_ptr<halvora::EventStore> events,
                                                SharedSecret secret,
                                                std::chrono::milliseconds answer_bound,
                                                UnreadLimits limits, KnownFull known_full) {
  return std::make_shared<Webhook>(std::move(intake), std::move(events), std::move(secret),
                                   answer_bound, std::move(limits), std::move(known_full));
}

}  // namespace halvora_server
