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

#include "halvora-core/store.h"
#include "halvora-core/supervisor.h"
#include "halvora-server/credential.h"
#include "halvora-server/http_service.h"
#include "halvora-server/tasks.h"
#include "halvora-types/crypto.h"
#include "halvora-vision-api/port.h"

namespace halvora_server {

// The largest body the route reads.
inline constexpr std::size_t kWebhookBodyLimit = 2 * 1024 * 1024;
// Places in the intake queue, beside the post the worker handles.
inline constexpr std::size_t kIntakeQueuePlaces = 8;

inline constexpr std::string_view kUnreadDetail =
    "the post carried no valid shared secret, so this system did not read it";

// One admitted post, as queued.
struct Received {
  std::string body;
  std::optional<std::string> content_type;
};

// The queue between the route and the worker, and the worker.
class Intake {
 public:
  enum class Sent { kQueued, kTimedOut, kClosed };

  // Starts the worker; turns the posts claim run on `turns`.
  static std::shared_ptr<Intake> start(std::shared_ptr<halvora::Supervisor> supervisor,
                                       std::shared_ptr<halvora::EventStore> events,
                                       std::shared_ptr<halvora::VisionPort> vision,
                                       std::shared_ptr<TurnTasks> turns);
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // Waits for a place in the queue until `deadline`.
  Sent send(Received post, std::chrono::steady_clock::time_point deadline);
  // The posts whose handling has ended, their supervision included.
  const Completions& completions() const { return *completions_; }
  // Closes the queue, dropping what waits in it, and waits for the post
  // being handled; turns already started are the turn tasks' to wait for.
  void stop();

 private:
  Intake(std::shared_ptr<halvora::Supervisor> supervisor,
         std::shared_ptr<halvora::EventStore> events, std::shared_ptr<halvora::VisionPort> vision,
         std::shared_ptr<TurnTasks> turns);

  void work();
  std::optional<Received> take();
  // Normalises the post and hands it to the supervisor; the turn it claims, if any.
  std::optional<ClaimedTurn> handle(Received post);

  std::shared_ptr<halvora::Supervisor> supervisor_;
  std::shared_ptr<halvora::EventStore> events_;
  std::shared_ptr<halvora::VisionPort> vision_;
  std::shared_ptr<TurnTasks> turns_;
  std::shared_ptr<Completions> completions_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Received> queue_;
  bool closed_ = false;
  std::thread worker_;
};

// How the route records posts that carried no valid secret.
struct UnreadLimits {
  std::size_t kept_bytes = 4096;  // of the body, as the record's raw bytes
  std::size_t per_window = 60;
  std::chrono::steady_clock::duration window = std::chrono::minutes(1);
  // Where the window's time comes from; tests move it on their own.
  std::function<std::chrono::steady_clock::time_point()> now = &std::chrono::steady_clock::now;
};

// What is kept of a refused post's body, which is never held whole: its
// first bytes, its length and its SHA-256.
struct UnreadBody {
  std::size_t length = 0;
  Digest digest{};
  std::string kept;

  // Of a body held whole.
  static UnreadBody of(std::string_view body, std::size_t kept_bytes);
};

// Takes a refused post's body as it arrives and keeps only its `UnreadBody`.
class UnreadBodySink final : public BodySink {
 public:
  explicit UnreadBodySink(std::size_t kept_bytes);
  void take(std::string_view bytes) override;
  // Once the body has come whole.
  UnreadBody finish();

 private:
  std::size_t kept_bytes_;
  UnreadBody body_;
  halvora::crypto::Sha256Stream digest_;
};

// Records refused posts on a thread of its own, at most `per_window` in any
// window; those beyond are only counted, and the next record written says
// how many were not.
class UnreadRecorder {
 public:
  UnreadRecorder(std::shared_ptr<halvora::EventStore> events, UnreadLimits limits);
  ~UnreadRecorder();
  UnreadRecorder(const UnreadRecorder&) = delete;
  UnreadRecorder& operator=(const UnreadRecorder&) = delete;

  // Records the body, waiting for the store until `deadline` at most.
  void record(std::string_view body, std::chrono::steady_clock::time_point deadline);
  void record(UnreadBody body, std::chrono::steady_clock::time_point deadline);
  // Refused posts not recorded and not yet reported by a written record.
  std::uint64_t unreported() const;

 private:
  struct Entry;
  void work();

  std::shared_ptr<halvora::EventStore> events_;
  UnreadLimits limits_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::chrono::steady_clock::time_point> admitted_;
  std::deque<std::shared_ptr<Entry>> pending_;
  std::uint64_t unreported_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// The route, as an HTTP service the transport serves beside the API.
std::shared_ptr<HttpService> webhook_service(std::shared_ptr<Intake> intake,
                                             std::shared_ptr<halvora::EventStore> events,
                                             SharedSecret secret,
                                             std::chrono::milliseconds answer_bound,
                                             UnreadLimits limits = {});

// The detail of a refused post's record: its length and digest, and how many
// earlier refused posts went unrecorded.
std::string unread_detail(std::size_t length, const Digest& digest, std::size_t kept,
                          std::uint64_t unrecorded, const UnreadLimits& limits);

// The `token` of a request target's query: none when absent, an error when
// it is given twice or its encoding cannot be read.
std::expected<std::optional<std::string>, std::string> query_token(std::string_view target);

}  // namespace halvora_server
