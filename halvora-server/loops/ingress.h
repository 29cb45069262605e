// The failure-detection webhook: POST /obico/webhook. The route checks the
// shared secret and queues an admitted post for the one intake worker, which
// has the vision port read it and hands the alert to the supervisor; a post
// without a valid secret is answered 401 and recorded in a bounded form.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "halvora-core/store.h"
#include "halvora-core/supervisor.h"
#include "halvora-server/credentials/credential.h"
#include "halvora-server/http/http_service.h"
#include "halvora-server/loops/tasks.h"
#include "halvora-types/crypto.h"
#include "halvora-vision-api/port.h"

namespace halvora_server {

// The largest body the route reads.
inline constexpr std::size_t kWebhookBodyLimit = 2 * 1024 * 1024;
// Places in the intake queue, beside the posts the worker has taken from it.
inline constexpr std::size_t kIntakeQueuePlaces = 8;
// The worker takes the queued posts together while their bodies come to no
// more than this, and always at least one: it holds no more than one post of
// the largest body would come to.
inline constexpr std::size_t kTakenBytes = kWebhookBodyLimit;

// Alerts read but not recorded for want of room, kept in memory until there
// is room: at most this many, and this many bytes of posts.
inline constexpr std::size_t kHeldAlerts = 32;
inline constexpr std::size_t kHeldBytes = 8 * 1024 * 1024;

inline constexpr std::string_view kUnreadDetail =
    "the post carried no valid shared secret, so this system did not read it";

// One admitted post, as queued.
struct Received {
  std::string body;
  std::optional<std::string> content_type;
};

// Pictures fetched at once, each on a fetcher of its own, and alerts that
// may wait for a fetcher; an alert beyond them goes on without its picture.
inline constexpr std::size_t kFetchesAtOnce = 16;
inline constexpr std::size_t kFetchesWaiting = 64;

// How the route records posts that carried no valid secret, and the worker
// posts it could not read.
struct UnreadLimits {
  std::size_t kept_bytes = 4096;  // of the body, as the record's raw bytes
  std::size_t per_window = 60;
  std::chrono::steady_clock::duration window = std::chrono::minutes(1);
  // The operator's log tells of refused posts at most once in this time, and
  // at least once while there are refused posts it has not told of.
  std::chrono::steady_clock::duration line_every = std::chrono::minutes(1);
  // Where the window's time comes from; tests move it on their own.
  std::function<std::chrono::steady_clock::time_point()> now = &std::chrono::steady_clock::now;
};

class UnreadRecorder;

// The queue between the route and the worker, and the worker. The worker
// takes the queued posts together (up to `kTakenBytes`) and records them in
// the order they came, the alerts among them in one write; an alert's
// picture is fetched off it, by the fetchers, so that a slow picture holds
// up no other post.
class Intake {
 public:
  enum class Sent { kQueued, kTimedOut, kClosed };

  // Starts the worker through `make` (which throws when it cannot); turns
  // the posts claim run on `turns`.
  static std::shared_ptr<Intake> start(std::shared_ptr<halvora::Supervisor> supervisor,
                                       std::shared_ptr<halvora::EventStore> events,
                                       std::shared_ptr<halvora::VisionPort> vision,
                                       std::shared_ptr<TurnTasks> turns,
                                       UnreadLimits limits = {},
                                       const ThreadMaker& make = make_thread);
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Waits for a place in the queue until `deadline`.
  Sent send(Received post, std::chrono::steady_clock::time_point deadline);
  // The posts whose handling has ended, their supervision included.
  const Completions& completions() const { return *completions_; }
  // There is room again: the alerts kept for want of it are recorded, in
  // the order they came, before any post taken later.
  void room_again();
  // The alerts kept for want of room.
  std::size_t held() const;
  // Takes no further post and handles those queued until `deadline` (the
  // turns they claim are the turn tasks' to run or decline); then waits for
  // the post being read and those read but not yet recorded, and for the
  // fetches under way, and ends the worker. Alerts still waiting for a
  // picture go on without it; those kept for want of room are tried once
  // more, and what still finds no room is written whole into the log. Gives
  // how many accepted posts were left unread, of which it writes a warning.
  // Turns already started are the turn tasks' to wait for.
  std::size_t stop(std::chrono::steady_clock::time_point deadline);
  // The same, leaving every queued post unread.
  std::size_t stop() { return stop(std::chrono::steady_clock::now()); }

 private:
  Intake(std::shared_ptr<halvora::Supervisor> supervisor,
         std::shared_ptr<halvora::EventStore> events, std::shared_ptr<halvora::VisionPort> vision,
         std::shared_ptr<TurnTasks> turns, UnreadLimits limits);

  void work();
  // The oldest queued posts, up to `kTakenBytes`; none once the worker is to end.
  std::optional<std::deque<Received>> take();
  // Reads the posts in order and records them; the posts the stop abandons
  // before they are read are left unread.
  void handle(std::deque<Received> posts);
  // Records the alerts, then hands each one's picture to the fetchers, or
  // follows it up here. Each alert's handling ends on its own.
  void record(std::vector<halvora::NormalizedAlert> alerts);
  void go_on(halvora::NormalizedAlert& alert,
             halvora::CoreResult<halvora::RecordedAlert> recorded);
  // Keeps an alert the store had no room for, told in the log unless `told`;
  // past the bound, or once stopping, writes it whole into the log instead,
  // and its handling ends.
  void hold(halvora::NormalizedAlert alert, bool told);
  // Records the kept alerts: with `once_room`, only when there is room again.
  void record_held(bool once_room);
  // Hands the recorded alert to a fetcher; false when none can take it.
  bool hand_to_fetcher(halvora::RecordedAlert& recorded);
  void fetch_work();
  // Follows the recorded alert up and starts the turn it claims, if any;
  // the post's handling then ends.
  void follow(halvora::RecordedAlert recorded);

  std::shared_ptr<halvora::Supervisor> supervisor_;
  std::shared_ptr<halvora::EventStore> events_;
  std::shared_ptr<halvora::VisionPort> vision_;
  std::shared_ptr<TurnTasks> turns_;
  std::shared_ptr<Completions> completions_;
  std::unique_ptr<UnreadRecorder> unreadable_;

  // Each waiter is woken only when what it waits for may have come: the
  // worker for posts (and only while it waits), the senders for room, the
  // stop for the worker's end.
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::condition_variable room_;
  std::condition_variable changed_;
  std::deque<Received> queue_;
  bool worker_waiting_ = false;
  std::size_t senders_waiting_ = 0;
  bool closed_ = false;     // no further post is taken
  bool abandoned_ = false;  // what is queued stays unread
  std::size_t unread_in_hand_ = 0;  // taken by the worker, then abandoned unread
  bool worker_ended_ = false;
  // Kept for want of room, in the order they came, and whether room came back.
  struct Held {
    halvora::NormalizedAlert alert;
  };
  std::deque<Held> held_;
  std::size_t held_bytes_ = 0;
  bool retry_held_ = false;
  // The kept ones are being recorded again, and were told of already; the
  // worker's alone, and the stop's once the worker has ended.
  bool held_again_ = false;
  std::thread worker_;

  // The fetchers, started as alerts with pictures need them, and the alerts
  // waiting for one; guarded by `mutex_`.
  std::condition_variable fetch_changed_;
  std::deque<halvora::RecordedAlert> fetches_;
  std::vector<std::thread> fetchers_;
  std::size_t idle_fetchers_ = 0;
};

// What is kept of a refused post's body, which is never held whole: its
// first bytes, its length and its SHA-256; of what was read of it, when
// the server stopped reading before its end.
struct UnreadBody {
  std::size_t length = 0;
  Digest digest{};
  std::string kept;
  bool whole = true;

  // Of a body held whole.
  static UnreadBody of(std::string_view body, std::size_t kept_bytes);
};

// Takes a refused post's body as it arrives and keeps only its `UnreadBody`.
class UnreadBodySink final : public BodySink {
 public:
  explicit UnreadBodySink(std::size_t kept_bytes);
  void take(std::string_view bytes) override;
  // Once the body has come whole, or once the server stopped reading it.
  UnreadBody finish(bool whole = true);

 private:
  std::size_t kept_bytes_;
  UnreadBody body_;
  halvora::crypto::Sha256Stream digest_;
};

// Records posts of one sort on a thread of its own, at most `per_window` in
// any window; those beyond are only counted, and the next record written
// says how many were not.
class UnreadRecorder {
 public:
  // `posts` names the sort in that count: "posts without a valid shared secret".
  UnreadRecorder(std::shared_ptr<halvora::EventStore> events, UnreadLimits limits,
                 std::string posts = "posts without a valid shared secret");
  ~UnreadRecorder();
  UnreadRecorder(const UnreadRecorder&) = delete;
  UnreadRecorder& operator=(const UnreadRecorder&) = delete;

  // Records the body of a post without a valid secret, waiting for the store
  // until `deadline` at most.
  void record(std::string_view body, std::chrono::steady_clock::time_point deadline);
  // The same, the record's detail beginning with `reason`.
  void record(std::string_view body, std::string reason,
              std::chrono::steady_clock::time_point deadline);
  void record(UnreadBody body, std::chrono::steady_clock::time_point deadline);
  void record(UnreadBody body, std::string reason,
              std::chrono::steady_clock::time_point deadline);
  // Refused posts not recorded and not yet reported by a written record.
  std::uint64_t unreported() const;
  // Tells the operator's log of the posts without a valid secret it has not
  // told of yet: the stop's last word on them.
  void report_refused();

 private:
  struct Entry;
  void work();
  // A post without a valid secret, told of in the operator's log at most
  // once every `line_every`.
  void note_refused();
  // The posts without a valid secret to tell of now, if it is time; under `mutex_`.
  std::uint64_t due_to_log(bool now_or_never);
  static void log_refused(std::uint64_t count);

  std::shared_ptr<halvora::EventStore> events_;
  UnreadLimits limits_;
  std::string posts_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::chrono::steady_clock::time_point> admitted_;
  std::deque<std::shared_ptr<Entry>> pending_;
  std::uint64_t unreported_ = 0;
  // Refused posts the log has not told of yet, and when it last did.
  std::uint64_t unlogged_ = 0;
  std::optional<std::chrono::steady_clock::time_point> logged_at_;
  bool stopping_ = false;
  std::thread thread_;
};

// The route, as an HTTP service the transport serves beside the API.
class WebhookService : public HttpService {
 public:
  // Tells the operator's log of the refused posts it has not told of yet;
  // for the stop, once no post comes any more.
  virtual void report_refused() = 0;
};

// Whether the state directory is known to have no room: its posts are then
// refused (507), so that the sender keeps them.
using KnownFull = std::function<bool()>;

std::shared_ptr<WebhookService> webhook_service(std::shared_ptr<Intake> intake,
                                                std::shared_ptr<halvora::EventStore> events,
                                                SharedSecret secret,
                                                std::chrono::milliseconds answer_bound,
                                                UnreadLimits limits = {},
                                                KnownFull known_full = {});

// The lines a post not recorded for want of room is written whole in: a
// head saying `what` of it, then its body in parts no longer than
// `part_bytes`, never cut inside a UTF-8 character.
std::vector<std::string> whole_post_lines(std::string_view what, std::string_view body,
                                          std::size_t part_bytes = 3000);

// The detail of a refused post's record: its length and digest, and how many
// earlier refused posts went unrecorded.
std::string unread_detail(std::size_t length, const Digest& digest, std::size_t kept,
                          std::uint64_t unrecorded, const UnreadLimits& limits);
// The same for a post of the sort `posts`, beginning with `reason`.
// `whole` false: the length and digest are of what was read before the
// server stopped reading.
std::string unread_detail(std::string_view reason, std::string_view posts, std::size_t length,
                          const Digest& digest, std::size_t kept, std::uint64_t unrecorded,
                          const UnreadLimits& limits, bool whole = true);

// Why a post could not be read, without the body the vision port's sentence
// carries whole.
std::string unreadable_reason(const halvora::VisionError& error);

// The `token` of a request target's query: none when absent, an error when
// it is given twice or its encoding cannot be read.
std::expected<std::optional<std::string>, std::string> query_token(std::string_view target);

}  // namespace halvora_server
