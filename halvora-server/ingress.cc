/*
 * Answers HTTP posts to a webhook and passes their bodies to background threads. Webhook first
 * plans from the request head alone: it answers a wrong method or unreadable query at once, and
 * gives a post without the shared secret a sink that keeps only a digest, a length and a prefix. A
 * post with the secret goes through Intake's bounded queue to one worker, which normalizes it,
 * gives the result to the supervisor and spawns the turn that may come back. A post without it
 * goes to UnreadRecorder, whose own thread writes a limited number of records per time window to
 * the event store. Both hand-overs wait under a deadline, so a slow worker or store holds up an
 * answer only for a bounded time.
 */
#include "halvora-server/ingress.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <fmt/format.h>

#include "codec/json.h"
#include "halvora-obico/events.h"
#include "halvora-types/timestamp.h"

namespace halvora_server {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// The event of a post this system did not read, or could not.
void append_malformed(halvora::EventStore& events, std::string detail,
                      std::span<const char> raw) {
  auto draft = halvora::EventDraft::of(halvora::EventSource(halvora::obico::obico_source()),
                                       halvora::MalformedExternalEventPayload{std::move(detail)},
                                       halvora::Timestamp::now(), std::nullopt);
  // Recording is best effort: a draft that cannot be built is dropped here, and the result of the
  // append below is discarded, so callers learn of neither failure.
  if (!draft) return;
  draft->raw = halvora::RawBytes(std::vector<std::uint8_t>(raw.begin(), raw.end()));
  (void)events.append_event(*draft);
}

}  // namespace

// --- The intake worker. ---

Intake::Intake(std::shared_ptr<halvora::Supervisor> supervisor,
               std::shared_ptr<halvora::EventStore> events,
               std::shared_ptr<halvora::VisionPort> vision, std::shared_ptr<TurnTasks> turns)
    : supervisor_(std::move(supervisor)),
      events_(std::move(events)),
      vision_(std::move(vision)),
      turns_(std::move(turns)),
      completions_(std::make_shared<Completions>()) {}

// The thread starts only once the object is fully built, and it holds a raw pointer. A shared_ptr
// captured there would keep the Intake alive from its own worker, and the destructor that stops
// the worker would not run.
std::shared_ptr<Intake> Intake::start(std::shared_ptr<halvora::Supervisor> supervisor,
                                      std::shared_ptr<halvora::EventStore> events,
                                      std::shared_ptr<halvora::VisionPort> vision,
                                      std::shared_ptr<TurnTasks> turns) {
  std::shared_ptr<Intake> intake(
      new Intake(std::move(supervisor), std::move(events), std::move(vision), std::move(turns)));
  intake->worker_ = std::thread([raw = intake.get()] { raw->work(); });
  return intake;
}

Intake::~Intake() { stop(); }

// Waits for a free place until the deadline. The predicate also turns true on closing, so
// `closed_` is tested before `room`; otherwise a stopped intake would still take posts. A deadline
// already past still queues the post if there is room.
Intake::Sent Intake::send(Received post, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const bool room = changed_.wait_until(
      lock, deadline, [&] { return closed_ || queue_.size() < kIntakeQueuePlaces; });
  if (closed_) return Sent::kClosed;
  if (!room) return Sent::kTimedOut;
  queue_.push_back(std::move(post));
  // Senders waiting for room and the worker waiting for posts share one condition variable. Waking
  // a single thread could pick another sender and leave the worker asleep, so all are woken.
  changed_.notify_all();
  return Sent::kQueued;
}

// Posts still queued are dropped: they are neither handled nor counted in `completions_`, even
// though their senders were told kQueued. The post in the worker's hands is finished before the
// join returns. Calling this again is harmless, as the thread is then no longer joinable.
void Intake::stop() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  // A thread cannot join itself; std::thread::join reports that as an error, so a stop on the
  // worker's own thread skips the join.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

// Blocks until there is a post or the intake is closed. Closing wins, and the empty result is what
// ends the loop in work().
std::optional<Received> Intake::take() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (closed_) return std::nullopt;
  Received post = std::move(queue_.front());
  queue_.pop_front();
  changed_.notify_all();  // a place came free
  return post;
}

// A post that yields no turn, whether malformed, failed or simply not calling for one, is counted
// as complete at once. Otherwise the count is left to the callback given to spawn.
void Intake::work() {
  while (auto post = take()) {
    std::optional<ClaimedTurn> turn = [&]() -> std::optional<ClaimedTurn> {
      try {
        return handle(std::move(*post));
      } catch (...) {
        return std::nullopt;  // one post's failure ends only its own handling
      }
    }();
    if (!turn) {
      completions_->add_one();
      continue;
    }
    // The callback holds its own share of the counter and not `this`, so it stays valid if the
    // turn outlasts the Intake.
    turns_->spawn(std::move(*turn), [completions = completions_] { completions->add_one(); });
  }
}

std::optional<ClaimedTurn> Intake::handle(Received post) {
  // The bytes are copied, not moved, because the malformed record below still needs the original
  // body when normalizing fails.
  std::vector<std::uint8_t> body(post.body.begin(), post.body.end());
  auto alert = vision_->normalize(std::move(body), std::move(post.content_type));
  if (!alert) {
    append_malformed(*events_, alert.error().message(), post.body);
    return std::nullopt;
  }
  auto received = supervisor_->receive_event(*alert);
  // A failed receive and a received event without a turn end the same way: nothing is left to
  // spawn.
  if (!received || !received->turn) return std::nullopt;
  return ClaimedTurn(supervisor_, std::move(*received->turn));
}

// --- Posts without a valid secret. ---

UnreadBody UnreadBody::of(std::string_view body, std::size_t kept_bytes) {
  // Length and digest cover the whole body, while substr clamps, so a body shorter than
  // `kept_bytes` is kept entire.
  return UnreadBody{body.size(), sha256(body), std::string(body.substr(0, kept_bytes))};
}

UnreadBodySink::UnreadBodySink(std::size_t kept_bytes) : kept_bytes_(kept_bytes) {}

// Can be called once per chunk, since length and digest run on over every byte while the kept
// prefix stops growing at its limit. With a limit of 8 and 6 bytes kept, a 5-byte chunk adds 2
// bytes to the prefix and 5 to the length.
void UnreadBodySink::take(std::string_view bytes) {
  body_.length += bytes.size();
  digest_.update(bytes);
  // The inner min keeps this unsigned subtraction from wrapping.
  const std::size_t room = kept_bytes_ - std::min(kept_bytes_, body_.kept.size());
  body_.kept.append(bytes.substr(0, room));
}

// Call once, after the last take(): the collected body is moved out and the digest is closed.
UnreadBody UnreadBodySink::finish() {
  body_.digest = digest_.finish();
  return std::move(body_);
}

// One queued record, shared by the waiting caller and the writer thread. Either may let go first,
// because the caller leaves at its deadline. `done` is guarded by the recorder's mutex.
struct UnreadRecorder::Entry {
  UnreadBody body;
  bool done = false;
};

UnreadRecorder::UnreadRecorder(std::shared_ptr<halvora::EventStore> events, UnreadLimits limits)
    : events_(std::move(events)), limits_(std::move(limits)) {
  // Started in the body, after `events_` and `limits_` are set, because work() uses both.
  thread_ = std::thread([this] { work(); });
}

// The writer leaves its loop only when nothing is pending, so records already queued are still
// attempted before the join returns.
UnreadRecorder::~UnreadRecorder() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void UnreadRecorder::record(std::string_view body, Clock::time_point deadline) {
  record(UnreadBody::of(body, limits_.kept_bytes), deadline);
}

// Admits a post if fewer than `per_window` were admitted within the window, then waits for its
// write until the deadline. With a limit of 3 per 60 seconds and admissions at 0, 10 and 20, a
// post at 59 is only counted in `unreported_`; one at 60 pushes out the first and is admitted. A
// place in the window is not given back if the write fails.
void UnreadRecorder::record(UnreadBody body, Clock::time_point deadline) {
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
  entry->body = std::move(body);
  // A caller may bring a longer prefix than the limit, so it is cut again here; length and digest
  // still describe the whole body.
  if (entry->body.kept.size() > limits_.kept_bytes) entry->body.kept.resize(limits_.kept_bytes);

  std::unique_lock lock(mutex_);
  pending_.push_back(entry);
  changed_.notify_all();
  // Returning says nothing about success: the record may be written, failed, or still pending
  // after the deadline.
  changed_.wait_until(lock, deadline, [&] { return entry->done || stopping_; });
}

std::uint64_t UnreadRecorder::unreported() const {
  std::lock_guard lock(mutex_);
  return unreported_;
}

void UnreadRecorder::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;
    auto entry = pending_.front();
    pending_.pop_front();
    // Takes the count of skipped posts into this record and resets it under the lock, so that no
    // two records report the same posts.
    const std::uint64_t unrecorded = std::exchange(unreported_, 0);
    // The store is called without the lock, so other callers can still queue or be counted during
    // a slow append.
    lock.unlock();

    bool written = false;
    // An exception leaving a thread's function would end the process. Swallowing it leaves
    // `written` false, which puts the counts back below.
    try {
      auto draft = halvora::EventDraft::of(
          halvora::EventSource(halvora::obico::obico_source()),
          halvora::MalformedExternalEventPayload{unread_detail(entry->body.length,
                                                               entry->body.digest,
                                                               entry->body.kept.size(),
                                                               unrecorded, limits_)},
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
    // Set even after a failed write, as it only releases the waiting caller.
    entry->done = true;
    changed_.notify_all();
  }
}

std::string unread_detail(std::size_t length, const Digest& digest, std::size_t kept,
                          std::uint64_t unrecorded, const UnreadLimits& limits) {
  const std::string verifier = CredentialVerifier(digest).to_string();
  std::string detail = fmt::format(
      "{}; its body held {} bytes with the SHA-256 digest {}, of which the first {} are kept",
      kUnreadDetail, length, std::string_view(verifier).substr(verifier.find(':') + 1), kept);
  if (unrecorded > 0) {
    const auto minutes = std::chrono::duration_cast<std::chrono::seconds>(limits.window).count();
    detail += fmt::format(
        "; {} earlier posts without a valid shared secret were not recorded, as at most {} "
        "are in any {} seconds",
        unrecorded, limits.per_window, minutes);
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
    // An escape needs two characters after the percent sign; a text ending in "%4" fails this
    // bound and is copied unchanged.
    const int high = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && high >= 0 && low >= 0) {
      out += static_cast<char>(high * 16 + low);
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
    const auto byte = static_cast<unsigned char>(c);
    return c == '\t' || (byte >= 0x20 && byte <= 0x7e);
  });
  if (!text) return std::nullopt;
  return std::string(value);
}

// Beast compares field names without regard to case, so any capitalization of this header is
// found.
constexpr std::string_view kTokenHeader = "x-halvora-token";

// Whether the post presents the shared secret. A readable header wins over
// the query's `token`; two headers present nothing, as a proxy and this
// server might each take a different one.
bool presents(const SharedSecret& secret, const HttpHead& head,
              const std::optional<std::string>& query) {
  const auto [first, last] = head.equal_range(kTokenHeader);
  if (first != last && std::next(first) != last) return false;
  // An empty header still counts as readable and so hides the query's token; only an absent or
  // unreadable one falls back to it.
  std::optional<std::string> presented = text_header(head, kTokenHeader);
  if (!presented) presented = query;
  return secret.matches(presented);
}

HttpResponse answer(http::status status, unsigned version, std::string_view member,
                    codec::Node value) {
  HttpResponse response{status, version};
  response.set(http::field::content_type, "application/json");
  response.body() = codec::compact(codec::Node::object().add(std::string(member), std::move(value)));
  // Must come after the body is set, because it derives the Content-Length from it.
  response.prepare_payload();
  return response;
}

HttpResponse error(http::status status, unsigned version, std::string text) {
  return answer(status, version, "error", codec::Node(std::move(text)));
}

// Two steps per request: plan() sees only the head and chooses how the body is read, and handle()
// gets the finished request with whatever plan() left in `admitted`. That value alone tells
// handle() whether the secret was presented.
class Webhook final : public HttpService {
 public:
  Webhook(std::shared_ptr<Intake> intake, std::shared_ptr<halvora::EventStore> events,
          SharedSecret secret, std::chrono::milliseconds answer_bound, UnreadLimits limits)
      : intake_(std::move(intake)),
        secret_(std::move(secret)),
        answer_bound_(answer_bound),
        unread_kept_bytes_(limits.kept_bytes),
        unread_(std::move(events), std::move(limits)) {}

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
    // Parsed before the secret is checked, so a query with two tokens is answered as a bad request
    // even when the header holds the right secret.
    auto token = query_token(std::string_view(head.target().data(), head.target().size()));
    if (!token) {
      plan.kind = BodyPlan::Kind::answer_after_drain;
      plan.answer = error(http::status::bad_request, head.version(), token.error());
      return plan;
    }
    // A post without the secret is read only for its record: its first
    // bytes, length and digest, never the whole body.
    if (!presents(secret_, head, *token)) {
      auto sink = std::make_shared<UnreadBodySink>(unread_kept_bytes_);
      plan.sink = sink;
      // The type stored here must stay exactly std::shared_ptr<UnreadBodySink>. The any_cast in
      // handle() matches no other type, not even a pointer to a base, and a mismatch would send
      // this post to the intake as if it had the secret.
      plan.admitted = std::move(sink);
    }
    return plan;
  }

  Handled handle(HttpRequest request, std::any admitted) override {
    // Taken once on entry, so the answer bound covers the whole wait, whichever path is followed.
    const auto since = Clock::now();
    if (auto* unread = std::any_cast<std::shared_ptr<UnreadBodySink>>(&admitted)) {
      unread_.record((*unread)->finish(), since + answer_bound_);
      return error(http::status::unauthorized, request.version(),
                   "this ingress requires the shared secret it is configured with");
    }
    Received post{std::move(request.body()), text_header(request.base(), "content-type")};
    switch (intake_->send(std::move(post), since + answer_bound_)) {
      case Intake::Sent::kQueued:
        // Accepted means queued, no more: normalizing and any turn happen later, and their failure
        // does not reach the sender.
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

 private:
  std::shared_ptr<Intake> intake_;
  SharedSecret secret_;
  std::chrono::milliseconds answer_bound_;
  // Declared before `unread_` because members are initialized in this order: the constructor must
  // read `limits.kept_bytes` before it moves `limits` into the recorder.
  std::size_t unread_kept_bytes_;
  UnreadRecorder unread_;
};

}  // namespace

// Gives nullopt when there is no token, and an error when there are two. Pairs are split before
// decoding, so "?a=1&token=x%26y" yields "x&y". Names are decoded as well, so "%74oken" counts as
// a token and as a duplicate.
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
    if (decoded(pair.substr(0, eq)) != "token") continue;
    if (token) return std::unexpected("the query string cannot be read: `token` is given twice");
    // A bare "token" without an equals sign gives an empty string, not nullopt, so a second token
    // after it is still refused.
    auto value = decoded(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    token = std::move(value);
  }
  return token;
}

std::shared_ptr<HttpService> webhook_service(std::shared_ptr<Intake> intake,
                                             std::shared_ptr<halvora::EventStore> events,
                                             SharedSecret secret,
                                             std::chrono::milliseconds answer_bound,
                                             UnreadLimits limits) {
  return std::make_shared<Webhook>(std::move(intake), std::move(events), std::move(secret),
                                   answer_bound, std::move(limits));
}

}  // namespace halvora_server
