#include "halvora-notify/notifier.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <fstream>
#include <iterator>
#include <map>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-notify/picture_link.h"
#include "tessary-core/io/atomic.h"
#include "halvora-types/log.h"

namespace halvora::notify {
namespace {

using halvora::NoticeKind;
namespace kinds = halvora::kinds;

constexpr std::string_view kNotSupervised = "this event was not supervised: ";
constexpr std::uint32_t kBatch = 200;
// A picture larger than this is not copied for a program, nor attached.
constexpr std::size_t kPictureLimit = std::size_t{32} << 20;

// The events of a print that waits for a person, and of the spending bound.
constexpr std::string_view kPrintWaiting = "print_waiting";
constexpr std::string_view kPrintWaitEnded = "print_wait_ended";
constexpr std::string_view kBoundReached = "spending_bound_reached";
constexpr std::string_view kBoundFreed = "spending_bound_freed";
constexpr std::string_view kAlertNotSupervised = "alert_not_supervised";
constexpr std::string_view kFailureAlert = "obico_failure_alert";

halvora::EventKind kind_named(std::string_view name) { return *halvora::EventKind::from_str(name); }

std::string text_at(const codec::Value& value, std::string_view name) {
  const codec::Value* member = value.find(name);
  return member && member->is_string() ? std::string(member->as_string()) : std::string();
}

std::optional<double> number_at(const codec::Value* value, std::string_view name) {
  const codec::Value* member = value ? value->find(name) : nullptr;
  if (!member || !member->is_number()) return std::nullopt;
  return member->as_number();
}

// "7 minutes", "1 hour and 5 minutes", "40 seconds".
std::string span_text(std::int64_t seconds) {
  const auto counted = [](std::int64_t n, std::string_view unit) {
    return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s");
  };
  if (seconds < 60) return counted(seconds, "second");
  const std::int64_t minutes = seconds / 60;
  if (minutes < 60) return counted(minutes, "minute");
  if (minutes % 60 == 0) return counted(minutes / 60, "hour");
  return counted(minutes / 60, "hour") + " and " + counted(minutes % 60, "minute");
}

std::string print_called(const std::optional<std::string>& file_name) {
  return file_name ? fmt::format("the print of {}", *file_name) : std::string("the print");
}

// The print's latest picture at `until`.
std::optional<halvora::ImageId> latest_picture(const halvora::PrintId& print,
                                               halvora::Timestamp until, halvora::Stores& stores) {
  halvora::HistoryQuery query{.limit = 50, .print_id = print, .until = until};
  auto recent = stores.event->history(query);
  if (!recent) return std::nullopt;
  for (const halvora::EventRecord& earlier : *recent) {
    if (earlier.image) return earlier.image->id;
  }
  return std::nullopt;
}

// The picture nearest the event: its own, else the print's latest before it.
std::optional<halvora::ImageId> picture_of(const halvora::EventRecord& event,
                                           halvora::Stores& stores) {
  if (event.image) return event.image->id;
  if (!event.print_id) return std::nullopt;
  return latest_picture(*event.print_id, event.received_at, stores);
}

// An event of the print's, of one kind, by its id, at or before `until`.
std::optional<halvora::EventRecord> event_of(const halvora::PrintId& print, std::string_view kind,
                                             std::string_view id, halvora::Timestamp until,
                                             halvora::Stores& stores) {
  halvora::HistoryQuery query{
      .kinds = {kind_named(kind)}, .limit = 100, .print_id = print, .until = until};
  auto found = stores.event->history(query);
  if (!found) return std::nullopt;
  for (halvora::EventRecord& event : *found) {
    if (event.id.to_string() == id) return std::move(event);
  }
  return std::nullopt;
}

// The request an executed action carried out, found on the print's timeline.
std::optional<halvora::ActionRequestedPayload> request_of(const halvora::EventRecord& executed,
                                                          halvora::Stores& stores) {
  auto payload = executed.payload_as<halvora::ActionExecutedPayload>();
  if (!payload || !*payload || !executed.print_id) return std::nullopt;
  halvora::HistoryQuery query{.kinds = {kind_named(halvora::ActionRequestedPayload::kKind)},
                              .limit = 100,
                              .print_id = *executed.print_id,
                              .until = executed.received_at};
  auto requests = stores.event->history(query);
  if (!requests) return std::nullopt;
  for (const halvora::EventRecord& request : *requests) {
    auto read = request.payload_as<halvora::ActionRequestedPayload>();
    if (read && *read && (*read)->action_id == (*payload)->action_id) return std::move(**read);
  }
  return std::nullopt;
}

struct Told {
  NoticeKind kind;
  std::string title;
  std::string message;
  std::optional<std::string> cause{};
  codec::Node extra = codec::Node::object();
  bool at_once = false;
  // Told of another event than the one it was derived from, with its picture.
  std::optional<halvora::EventRecord> about{};
};

// What the operator's request that ended a wait did, in words.
std::string request_words(std::string_view request) {
  if (request == "resume") return "resumed it";
  if (request == "cancel") return "cancelled it";
  if (request == "acknowledge" || request == "acknowledge_failure") return "acknowledged its alert";
  if (request == "look") return "looked at it";
  if (request.empty()) return "answered";
  return fmt::format("answered ({})", request);
}

Told wait_ended(const codec::Value& payload, const std::string& print) {
  const std::optional<double> waited = number_at(&payload, "waited_s");
  const std::string after =
      waited ? fmt::format(" after {}", span_text(static_cast<std::int64_t>(*waited))) : "";
  const std::string cause = text_at(payload, "cause");
  std::string message;
  if (cause == "operator") {
    message = fmt::format("The operator {}{}: {} waits for a person no more.",
                          request_words(text_at(payload, "request")), after, print);
  } else if (cause == "failure_alert") {
    message = fmt::format("A new failure alert ended the wait{}: a supervision turn looks at {} "
                          "again.",
                          after, print);
  } else if (std::string reason = text_at(payload, "reason"); !reason.empty()) {
    // The server's own words for what the printer did: "the pause never completed: ...".
    reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
    message = fmt::format("{}{}: {} waits for a person no more.", reason, after, print);
  } else {
    const std::string job = text_at(payload, "job_state");
    const std::string reports = job == "none" || job.empty()
                                    ? std::string("reports no job any more")
                                    : fmt::format("reports it {}", job);
    message = fmt::format("The printer {}{}: {} waits for a person no more.", reports, after, print);
  }
  codec::Node extra = codec::Node::object().add("cause", cause);
  if (waited) extra.add("waited_s", static_cast<std::uint64_t>(std::max(0.0, *waited)));
  return Told{NoticeKind::kWaitEnded, fmt::format("halvora: {} waits no more", print),
              std::move(message), std::nullopt, std::move(extra), true};
}

// "US$5.1200" and "2000000 tokens", as a bound or a spending has them.
std::string figures(const codec::Value* value, std::string_view cost, std::string_view tokens) {
  std::vector<std::string> parts;
  if (auto usd = number_at(value, cost)) parts.push_back(fmt::format("US${:.4f}", *usd));
  if (auto count = number_at(value, tokens)) {
    parts.push_back(fmt::format("{} tokens", static_cast<std::uint64_t>(std::max(0.0, *count))));
  } else if (value && value->is_object() && tokens == "tokens") {
    // A spending's tokens, counted by kind.
    double sum = 0;
    bool any = false;
    for (const auto& [name, member] : value->as_object()) {
      if (name.ends_with("_tokens") && member.is_number()) {
        sum += member.as_number();
        any = true;
      }
    }
    if (any) parts.push_back(fmt::format("{} tokens", static_cast<std::uint64_t>(sum)));
  }
  if (parts.empty()) return "";
  return parts.size() == 1 ? parts[0] : parts[0] + " and " + parts[1];
}

Told bound_changed(const codec::Value& payload, bool reached) {
  const codec::Value* spent = payload.find("spent");
  const codec::Value* bound = payload.find("bound");
  const std::string spent_text = figures(spent, "cost_usd", "tokens");
  std::string bound_text = figures(bound, "max_cost_usd_per_day", "max_tokens_per_day");
  if (bound_text.empty()) bound_text = figures(bound, "cost_usd", "tokens");
  const std::string spent_words =
      spent_text.empty() ? "" : fmt::format(" spent {}", spent_text);
  const std::string bound_words =
      bound_text.empty() ? "their bound" : fmt::format("their bound of {} a day", bound_text);
  if (!reached) {
    return Told{NoticeKind::kSpendingBound,
                "halvora: the supervision turns are below their spending bound again",
                fmt::format("The supervision turns of the last 24 hours{}, below {}: periodic "
                            "looks start supervision turns again.",
                            spent_words, bound_words),
                std::nullopt, codec::Node::object(), true};
  }
  std::string alerts;
  if (const codec::Value* past = bound ? bound->find("alerts_past_the_bound") : nullptr;
      past && past->is_bool()) {
    alerts = past->as_bool() ? " A failure alert still starts one."
                             : " Nor does a failure alert, as `supervisor.alerts_past_the_bound` "
                               "is false.";
  }
  // The bound's own sentence when it gives one, else the figures.
  std::string reached_words = text_at(payload, "reason");
  if (reached_words.empty()) {
    reached_words = fmt::format("the supervision turns of the last 24 hours{}, reaching {}",
                                spent_words, bound_words);
  }
  reached_words[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reached_words[0])));
  return Told{NoticeKind::kSpendingBound,
              "halvora: the supervision turns reached their spending bound",
              fmt::format("{}. Until their spending falls below it, a periodic look is recorded "
                          "without a supervision turn.{} `halvora turns` shows the spending; raise "
                          "`supervisor.max_cost_usd_per_day` or `supervisor.max_tokens_per_day` "
                          "to let turns start again now.",
                          reached_words, alerts),
              std::nullopt, codec::Node::object(), true};
}

std::optional<Told> told_of(const halvora::EventRecord& event, halvora::Stores& stores,
                            const std::optional<std::string>& file_name) {
  const std::string print = print_called(file_name);
  const std::string_view kind = event.body.kind.name();
  const codec::Value& payload = event.body.payload;
  if (kind == halvora::AgentAssessmentPayload::kKind) {
    const codec::Value* assessment = payload.find("assessment");
    const codec::Value* escalating = assessment ? assessment->find("escalating") : nullptr;
    if (!escalating || !escalating->is_bool() || !escalating->as_bool()) return std::nullopt;
    const std::string summary = text_at(*assessment, "summary");
    const std::string confidence = text_at(*assessment, "confidence");
    std::string message = fmt::format("{} (confidence {}).", summary, confidence);
    if (const std::string did = text_at(*assessment, "did"); !did.empty()) {
      message += fmt::format(" It did: {}.", did);
    }
    if (const std::string why = text_at(*assessment, "why"); !why.empty()) {
      message += fmt::format(" Why: {}.", why);
    }
    return Told{NoticeKind::kEscalation, fmt::format("halvora: the agent asks a person to look at {}", print),
                std::move(message), std::nullopt,
                codec::Node::object().add("summary", summary).add("confidence", confidence)};
  }
  if (kind == halvora::ActionExecutedPayload::kKind) {
    auto request = request_of(event, stores);
    if (!request) return std::nullopt;
    const halvora::ActionKind action = request->action.kind();
    if (action != halvora::ActionKind::kPause && action != halvora::ActionKind::kCancel) return std::nullopt;
    const halvora::ActorClass who = request->actor.actor_class();
    if (who == halvora::ActorClass::kOperator) return std::nullopt;
    const std::string_view actor = who == halvora::ActorClass::kAgent ? "the agent" : "the server";
    const std::string_view did = action == halvora::ActionKind::kPause ? "paused" : "cancelled";
    return Told{NoticeKind::kPrintStopped, fmt::format("halvora: {} {} {}", actor, did, print),
                fmt::format("{} {} {}: {}", actor == "the agent" ? "The agent" : "The server", did,
                            print, request->action.reason()),
                std::nullopt,
                codec::Node::object().add("action", halvora::name(action)).add(
                    "actor", halvora::name(who))};
  }
  if (kind == halvora::PrinterUnreadPayload::kKind) {
    auto since = halvora::Timestamp::from_str(text_at(payload, "since"));
    const std::int64_t unread_s =
        since ? event.received_at.unix_seconds() - since->unix_seconds() : 0;
    return Told{NoticeKind::kPrinterUnread,
                fmt::format("halvora: the printer could not be read for {}", span_text(unread_s)),
                fmt::format("The printer could not be read for {}: {}. The server reads it "
                            "again, and a message follows when it answers. Is OctoPrint running, "
                            "and does it reach the printer?",
                            span_text(unread_s), text_at(payload, "error"))};
  }
  if (kind == halvora::PrinterReadAgainPayload::kKind) {
    const std::int64_t unread_s =
        static_cast<std::int64_t>(number_at(&payload, "unread_s").value_or(0));
    return Told{NoticeKind::kPrinterUnread, "halvora: the printer answers again",
                fmt::format("The printer answers again, after it could not be read for {}.",
                            span_text(unread_s)),
                std::nullopt, codec::Node::object(), true};
  }
  if (kind == kPrintWaitEnded) return wait_ended(payload, print);
  if (kind == kBoundReached || kind == kBoundFreed) return bound_changed(payload, kind == kBoundReached);
  if (kind == kAlertNotSupervised) {
    const std::string about_file = file_name ? *file_name : std::string("a print");
    Told told{NoticeKind::kNotSupervised,
              fmt::format("halvora: a failure alert about {} was not supervised", about_file),
              fmt::format("A failure alert about {} was not supervised: {}", about_file,
                          text_at(payload, "reason")),
              std::nullopt, codec::Node::object(), true};
    if (event.print_id) {
      told.about = event_of(*event.print_id, kFailureAlert, text_at(payload, "alert_event_id"),
                            event.received_at, stores);
    }
    return told;
  }
  if (kind == halvora::PortFailurePayload::kKind) {
    if (text_at(payload, "site") != "supervision_turn") return std::nullopt;
    const std::string detail = text_at(payload, "detail");
    if (detail.starts_with(kNotSupervised)) {
      return Told{NoticeKind::kNotSupervised,
                  fmt::format("halvora: an event of {} was not supervised", print),
                  fmt::format("An event of {} started no supervision turn: {}", print,
                              detail.substr(kNotSupervised.size()))};
    }
    return Told{NoticeKind::kTurnFailed, fmt::format("halvora: a supervision turn failed on {}", print),
                fmt::format("A supervision turn of {} failed: {}", print, detail), detail};
  }
  return std::nullopt;
}

std::string link_of(const halvora::WebAddress& base, const halvora::PrintId& print) {
  std::string_view root = base.text();
  while (root.ends_with('/')) root.remove_suffix(1);
  return fmt::format("{}/prints/{}", root, print.to_string());
}

std::optional<std::string> file_name_of(const std::optional<halvora::PrintId>& id,
                                        halvora::Stores& stores) {
  if (!id) return std::nullopt;
  auto print = stores.print->print(*id);
  if (!print || !*print) return std::nullopt;
  return (*print)->file_name;
}

// The document's common members, in their order, then the notice's own.
std::string document_of(const Told& told, const halvora::EventId& event_id, halvora::Timestamp at,
                        const std::optional<halvora::PrintId>& print,
                        const std::optional<std::string>& file_name,
                        const std::optional<halvora::ImageId>& picture, halvora::Timestamp now,
                        const Addresses& addresses) {
  codec::Node document = codec::Node::object()
                             .add("version", std::uint64_t{1})
                             .add("kind", halvora::name(told.kind))
                             .add("title", told.title)
                             .add("message", told.message)
                             .add("event_id", event_id.to_string())
                             .add("at", at.to_string());
  if (print) document.add("print_id", print->to_string());
  if (file_name) document.add("file_name", *file_name);
  if (picture) {
    document.add("image_id", picture->to_string());
    if (addresses.public_url && !addresses.link_key.empty()) {
      document.add("picture_url",
                   picture_link(*addresses.public_url, addresses.link_key, *picture, now));
    }
  }
  if (addresses.public_url && print) document.add("link", link_of(*addresses.public_url, *print));
  for (const auto& [name, value] : told.extra.as_object()) document.add(name, value);
  return codec::compact(document);
}

// The members a document may carry besides the letter's words, in their order.
constexpr std::string_view kCopied[] = {
    "print_id", "file_name",  "event_id", "image_id", "picture_url", "link",     "at",
    "summary",  "confidence", "action",   "actor",    "since",       "waited_s", "cause"};

}  // namespace

std::vector<std::chrono::seconds> NotifierOptions::retry_waits() {
  using std::chrono::seconds;
  return {seconds(1), seconds(2), seconds(4), seconds(8), seconds(15), seconds(30), seconds(60), seconds(120), seconds(300)};
}

std::chrono::seconds retry_wait(const std::vector<std::chrono::seconds>& backoff,
                                std::uint32_t attempts) {
  if (backoff.empty()) return std::chrono::seconds(1);
  const std::size_t at = attempts == 0 ? 0 : std::min<std::size_t>(attempts - 1, backoff.size() - 1);
  return backoff[at];
}

std::optional<NoticeFacts> notice_of(const halvora::EventRecord& event, halvora::Stores& stores,
                                     const Addresses& addresses) {
  const std::optional<std::string> file_name = file_name_of(event.print_id, stores);
  auto told = told_of(event, stores, file_name);
  if (!told) return std::nullopt;
  const halvora::EventRecord& about = told->about ? *told->about : event;
  const std::string document =
      document_of(*told, about.id, about.received_at, event.print_id, file_name,
                  picture_of(about, stores), halvora::Timestamp::now(), addresses);
  return NoticeFacts{told->kind, document, std::move(told->cause), told->at_once,
                     told->about ? std::optional(told->about->id) : std::nullopt};
}

std::uint32_t reminders_due(std::chrono::seconds waited, std::chrono::seconds gap) {
  if (gap.count() <= 0 || waited < gap) return 0;
  // The n-th reminder is due after gap * (2^n - 1).
  std::uint32_t due = 0;
  std::int64_t next = gap.count();
  std::int64_t step = gap.count();
  while (next <= waited.count() && due < 62) {
    ++due;
    if (step > (INT64_MAX - next) / 2) break;
    step *= 2;
    next += step;
  }
  return due;
}

NoticeFacts reminder_of(const Wait& wait, halvora::Timestamp now, halvora::Stores& stores,
                        const Addresses& addresses) {
  const std::optional<std::string> file_name = file_name_of(wait.print, stores);
  const std::string print = print_called(file_name);
  const std::int64_t waited = std::max<std::int64_t>(0, now.unix_seconds() - wait.since.unix_seconds());
  Told told{NoticeKind::kReminder,
            fmt::format("halvora: {} has waited {} for a person", print, span_text(waited)),
            fmt::format("{} has waited {} for a person, since the agent asked for one: {}. No "
                        "supervision turn runs meanwhile; resume, cancel or acknowledge it, or "
                        "look at it, to end the wait.",
                        print == "the print" ? std::string("The print")
                                             : fmt::format("The print of {}", *file_name),
                        span_text(waited), wait.summary),
            std::nullopt,
            codec::Node::object()
                .add("summary", wait.summary)
                .add("since", wait.since.to_string())
                .add("waited_s", static_cast<std::uint64_t>(waited)),
            true};
  // The latest picture: the periodic looks go on taking them while it waits.
  const std::string document = document_of(told, wait.began, now, wait.print, file_name,
                                           latest_picture(wait.print, now, stores), now, addresses);
  return NoticeFacts{NoticeKind::kReminder, document, std::nullopt, true, wait.began};
}

NoticeLetter letter_of(std::string_view text, NoticeKind kind, std::uint64_t folded) {
  auto parsed = codec::parse(text);
  const codec::Value stored = parsed ? std::move(*parsed) : codec::Value::object({});
  NoticeLetter letter;
  letter.kind = kind;
  letter.title = text_at(stored, "title");
  letter.message = text_at(stored, "message");
  if (folded > 0) {
    letter.message += fmt::format(" ({} more like it since the last message {} folded into this one.)",
                                  folded, folded == 1 ? "is" : "are");
  }
  codec::Node document = codec::Node::object()
                             .add("version", std::uint64_t{1})
                             .add("kind", halvora::name(kind))
                             .add("title", letter.title)
                             .add("message", letter.message);
  for (std::string_view name : kCopied) {
    if (const codec::Value* member = stored.find(name); member && !member->is_null()) {
      document.add(std::string(name), *member);
    }
  }
  if (folded > 0) document.add("folded", folded);
  letter.document = codec::compact(document);
  if (auto id = text_at(stored, "print_id"); !id.empty()) letter.print_id = id;
  if (auto id = text_at(stored, "event_id"); !id.empty()) letter.event_id = id;
  if (auto link = text_at(stored, "link"); !link.empty()) letter.link = link;
  return letter;
}

// --- The notifier. ---------------------------------------------------------------

struct Notifier::Worker {
  explicit Worker(NotifyTarget target) : target(std::move(target)) {}
  NotifyTarget target;
  std::condition_variable cv;
  bool woken = false;
  std::thread thread;
  // Outcomes the store refused (a full file system), by notice, written
  // again on each pass: until then the notice stays queued, and what is
  // kept here keeps it from being told again, or tried again before its
  // wait. Lost with the process, so a restart may tell one twice.
  struct Unwritten {
    halvora::QueuedNotice sent;                  // as it was when attempted
    std::optional<halvora::EventDraft> settled;  // delivered, or given up
    std::uint32_t attempts = 0;                  // else failed: the retry
    halvora::Timestamp due;
  };
  std::map<std::int64_t, Unwritten> unwritten;
};

Notifier::Notifier(NotifierOptions options, std::shared_ptr<halvora::NotifyStore> store,
                   halvora::Stores stores)
    : options_(std::move(options)), store_(std::move(store)), stores_(std::move(stores)) {}

std::unique_ptr<Notifier> Notifier::start(NotifierOptions options,
                                          std::shared_ptr<halvora::NotifyStore> store,
                                          halvora::Stores stores) {
  std::unique_ptr<Notifier> notifier(new Notifier(std::move(options), std::move(store), std::move(stores)));
  for (const NotifyTarget& target : notifier->options_.targets) {
    notifier->workers_.push_back(std::make_unique<Worker>(target));
  }
  for (auto& worker : notifier->workers_) {
    worker->thread = std::thread([n = notifier.get(), w = worker.get()] { n->serve(*w); });
  }
  notifier->reader_ = std::thread([n = notifier.get()] { n->read_timeline(); });
  return notifier;
}

Notifier::~Notifier() { stop(); }

void Notifier::raise_stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  reader_cv_.notify_all();
  for (auto& worker : workers_) worker->cv.notify_all();
}

void Notifier::stop() {
  raise_stop();
  if (reader_.joinable()) reader_.join();
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

bool Notifier::rest(std::condition_variable& cv, bool& woken, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  cv.wait_for(lock, wait, [&] { return stopping_.load() || woken; });
  woken = false;
  return !stopping_.load();
}

void Notifier::read_timeline() {
  while (!stopping_.load()) {
    if (!waits_found_) find_waits();
    bool queued = derive();
    queued = remind() || queued;
    if (queued) {
      std::lock_guard lock(mutex_);
      for (auto& worker : workers_) {
        worker->woken = true;
        worker->cv.notify_all();
      }
    }
    if (!rest(reader_cv_, reader_woken_, options_.look_every)) return;
  }
}

void Notifier::warn_store(const halvora::StoreError& error) {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_store_warning_ < std::chrono::minutes(1)) return;
  last_store_warning_ = now;
  halvora::log::warning("the notices of the timeline's new events could not be read or queued: "
                        "{}; they are tried again",
                        error.message());
}

void Notifier::find_waits() {
  auto open = stores_.print->open_prints();
  if (!open) {
    warn_store(open.error());
    return;
  }
  for (const halvora::PrintRecord& print : *open) {
    halvora::HistoryQuery query{.kinds = {kind_named(kPrintWaiting), kind_named(kPrintWaitEnded)},
                                .limit = 1,
                                .print_id = print.id};
    auto newest = stores_.event->history(query);
    if (!newest) {
      warn_store(newest.error());
      return;
    }
    if (!newest->empty()) follow_wait(newest->front());
  }
  waits_found_ = true;
}

void Notifier::follow_wait(const halvora::EventRecord& event) {
  if (!event.print_id) return;
  const std::string print = event.print_id->to_string();
  const std::string_view kind = event.body.kind.name();
  if (kind != kPrintWaiting) {
    waits_.erase(print);
    return;
  }
  const codec::Value& payload = event.body.payload;
  auto since = halvora::Timestamp::from_str(text_at(payload, "since"));
  waits_.insert_or_assign(
      print, Wait{*event.print_id, event.id, since ? *since : event.received_at,
                  text_at(payload, "summary")});
}

bool Notifier::remind() {
  if (waits_.empty()) return false;
  const halvora::Timestamp now = halvora::Timestamp::now();
  bool queued = false;
  std::vector<std::string> over;
  for (const auto& [print, wait] : waits_) {
    const std::chrono::seconds waited(now.unix_seconds() - wait.since.unix_seconds());
    for (const NotifyTarget& target : options_.targets) {
      if (!target.takes(NoticeKind::kReminder)) continue;
      const std::uint32_t due = reminders_due(waited, target.remind_after);
      if (due == 0) continue;
      const auto key = std::pair{target.name, wait.began.to_string()};
      auto given = reminded_.find(key);
      if (given == reminded_.end()) {
        auto stored = store_->reminders_given(target.name, wait.began);
        if (!stored) {
          warn_store(stored.error());
          continue;
        }
        given = reminded_.emplace(key, *stored).first;
      }
      if (given->second >= due) continue;
      // A print that ended without its wait's end recorded waits no more.
      if (auto record = stores_.print->print(wait.print); record && (!*record || (*record)->ended_at)) {
        over.push_back(print);
        break;
      }
      // One reminder for all those missed while the server was down.
      const NoticeFacts facts = reminder_of(wait, now, stores_, addresses());
      auto done = store_->queue_reminder(
          halvora::NoticeDraft{target.name, facts.kind, wait.print, wait.began, facts.document,
                               std::nullopt, true},
          wait.began, due, now);
      if (!done) {
        warn_store(done.error());
        continue;
      }
      given->second = due;
      queued = queued || *done;
    }
  }
  for (const std::string& print : over) waits_.erase(print);
  return queued;
}

bool Notifier::derive() {
  static const std::vector<halvora::EventKind> kWatched = {
      kind_named(halvora::AgentAssessmentPayload::kKind),
      kind_named(halvora::ActionExecutedPayload::kKind),
      kind_named(halvora::PortFailurePayload::kKind),
      kind_named(halvora::PrinterUnreadPayload::kKind),
      kind_named(halvora::PrinterReadAgainPayload::kKind),
      kind_named(kPrintWaiting),
      kind_named(kPrintWaitEnded),
      kind_named(kBoundReached),
      kind_named(kBoundFreed),
      kind_named(kAlertNotSupervised),
  };
  auto cursor = store_->notify_cursor();
  if (!cursor) {
    warn_store(cursor.error());
    return false;
  }
  bool queued = false;
  for (std::int64_t place = *cursor; !stopping_.load();) {
    std::int64_t scanned = place;
    auto events = store_->events_after(place, kWatched, kBatch, scanned);
    if (!events) {
      warn_store(events.error());
      return queued;
    }
    if (scanned == place) return queued;
    std::vector<halvora::NoticeDraft> drafts;
    for (const halvora::PlacedEvent& placed : *events) {
      const std::string_view kind = placed.event.body.kind.name();
      if (kind == kPrintWaiting || kind == kPrintWaitEnded) follow_wait(placed.event);
      auto facts = notice_of(placed.event, stores_, addresses());
      if (!facts) continue;
      for (const NotifyTarget& target : options_.targets) {
        if (!target.takes(facts->kind)) continue;
        drafts.push_back(halvora::NoticeDraft{target.name, facts->kind, placed.event.print_id,
                                              facts->about.value_or(placed.event.id),
                                              facts->document, facts->cause, facts->at_once});
      }
    }
    if (auto done = store_->queue_notices(drafts, scanned, halvora::Timestamp::now(), options_.rules);
        !done) {
      warn_store(done.error());
      return queued;
    }
    queued = queued || !drafts.empty();
    place = scanned;
  }
  return queued;
}

void Notifier::serve(Worker& worker) {
  while (!stopping_.load()) {
    std::chrono::milliseconds wait{1000};
    auto queued = store_->queued_notices(worker.target.name);
    if (queued) {
      for (halvora::QueuedNotice& notice : *queued) {
        if (stopping_.load()) return;
        if (auto kept = worker.unwritten.find(notice.id); kept != worker.unwritten.end()) {
          if (kept->second.settled) {
            if (write_again(worker, notice)) worker.unwritten.erase(kept);
            continue;
          }
          // Its retry is as this thread last set it, whatever the store holds.
          notice.attempts = kept->second.attempts;
          notice.due = kept->second.due;
          if (write_again(worker, notice)) worker.unwritten.erase(kept);
        }
        const halvora::Timestamp now = halvora::Timestamp::now();
        if (notice.due > now) {
          const auto ahead = std::chrono::seconds(notice.due.unix_seconds() - now.unix_seconds());
          wait = std::clamp<std::chrono::milliseconds>(ahead, std::chrono::milliseconds(100), wait);
          continue;
        }
        attempt(worker, notice);
      }
    }
    if (!rest(worker.cv, worker.woken, wait)) return;
  }
}

bool Notifier::write_again(Worker& worker, const halvora::QueuedNotice& notice) {
  const Worker::Unwritten& kept = worker.unwritten.at(notice.id);
  if (kept.settled) {
    return store_->settle_notice(kept.sent, *kept.settled, halvora::Timestamp::now(),
                                 options_.rules)
        .has_value();
  }
  return store_->retry_notice(notice.id, kept.attempts, kept.due).has_value();
}

NoticeLetter Notifier::letter_for(const halvora::QueuedNotice& notice) const {
  return letter_of(notice.document, notice.notice, notice.folded);
}

void Notifier::record(const halvora::EventDraft& draft) {
  if (auto done = stores_.event->append_event(draft); !done) {
    halvora::log::warning("a notice's outcome could not be recorded: {}", done.error().message());
  }
}

namespace {

// The stored picture of that id, with its type; none when there is no such
// picture, or no picture a phone shows.
std::optional<Picture> picture_for(halvora::Stores& stores, std::string_view id) {
  auto image_id = halvora::ImageId::from_str(id);
  if (!image_id) return std::nullopt;
  auto found = stores.image->image(*image_id);
  if (!found || !found->file) return std::nullopt;
  std::ifstream in(*found->file, std::ios::binary);
  std::string bytes;
  bytes.resize(kPictureLimit + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kPictureLimit || bytes.empty()) return std::nullopt;
  auto type = picture_type(bytes, found->record.content_type);
  if (!type) return std::nullopt;
  return Picture{std::move(bytes), image_id->to_string() + std::string(type->first),
                 std::string(type->second)};
}

// A copy of the picture for a program, owner-only, named with its type's
// extension (by which Apprise, say, sends it as a picture); none when it
// cannot be made.
std::optional<std::filesystem::path> picture_copy(const std::filesystem::path& state_dir,
                                                  const Picture& picture) {
  // Its own name each run: a program still reading an earlier copy keeps it.
  const std::filesystem::path relative =
      std::filesystem::path("notify-pictures") / halvora::EventId::mint().to_string() /
      picture.file_name;
  // Reached without following a link: the state directory is shared with
  // what the server's user runs.
  if (!tessary::replace_file_below(state_dir, relative, picture.bytes, 0600)) return std::nullopt;
  return state_dir / relative;
}

}  // namespace

void Notifier::attempt(Worker& worker, const halvora::QueuedNotice& notice) {
  const NotifyTarget& target = worker.target;
  NoticeLetter letter = letter_for(notice);
  const auto* url = std::get_if<UrlTarget>(&target.how);
  if (!url || url->format == NotifyFormat::kNtfy) {
    auto parsed = codec::parse(notice.document);
    if (parsed) {
      if (const std::string id = text_at(*parsed, "image_id"); !id.empty()) {
        auto picture = picture_for(stores_, id);
        if (picture && url) letter.attached = std::move(*picture);
        if (picture && !url) letter.picture = picture_copy(options_.state_dir, *picture);
      }
    }
  }
  const Delivery delivery = deliver(target, letter, options_.limits, &stopping_);
  if (letter.picture) {
    std::error_code ignored;
    std::filesystem::remove(*letter.picture, ignored);
    std::filesystem::remove(letter.picture->parent_path(), ignored);
  }
  if (delivery.interrupted) return;
  const std::uint32_t attempts = notice.attempts + 1;
  const halvora::Timestamp now = halvora::Timestamp::now();
  worker.unwritten.erase(notice.id);
  const auto settle = [&](const halvora::EventDraft& outcome) {
    if (auto done = store_->settle_notice(notice, outcome, now, options_.rules); !done) {
      halvora::log::warning("the outcome of a notice to the target `{}` could not be recorded: {}; "
                            "it is written again until the store takes it, and the notice is not "
                            "sent again unless the server restarts first",
                            target.name, done.error().message());
      worker.unwritten[notice.id] = Worker::Unwritten{notice, outcome, attempts, now};
    }
  };
  if (delivery.delivered) {
    settle(*halvora::EventDraft::of(kinds::system_source(),
                                    halvora::NotificationSentPayload{target.name, notice.notice,
                                                                     notice.about_event_id, attempts,
                                                                     notice.folded},
                                    now, notice.print_id));
    return;
  }
  // Whole instants, not whole seconds: cut to seconds, a notice due just
  // before a second's end was given up a second early, at its first attempt
  // when the bound is one second.
  const auto give_up_at = notice.first_due.plus_seconds(options_.give_up_after.count());
  const bool give_up = give_up_at && now >= *give_up_at;
  halvora::NotificationFailedPayload failed{target.name,   notice.notice, notice.about_event_id,
                                           attempts,      notice.folded, delivery.words,
                                           give_up};
  auto outcome = *halvora::EventDraft::of(kinds::system_source(), failed, now, notice.print_id);
  if (give_up) {
    halvora::log::warning("the {} notice to the target `{}` ({}) was given up after {} attempts in "
                          "{} minutes; the target {}",
                          halvora::name(notice.notice), target.name, target.shown(), attempts,
                          options_.give_up_after.count() / 60, delivery.words);
    settle(outcome);
    return;
  }
  // The first failure is told on the timeline at once; later ones only
  // with the outcome.
  if (attempts == 1) record(outcome);
  const auto due = now.plus_seconds(retry_wait(options_.backoff, attempts).count());
  if (auto done = store_->retry_notice(notice.id, attempts, due.value_or(now)); !done) {
    halvora::log::warning("a notice to the target `{}` could not be put back for a retry: {}; it "
                          "is retried when due all the same",
                          target.name, done.error().message());
    worker.unwritten[notice.id] =
        Worker::Unwritten{notice, std::nullopt, attempts, due.value_or(now)};
  }
}

std::optional<std::vector<Notifier::TestOutcome>> Notifier::test(
    const std::optional<std::string>& name) {
  std::vector<const NotifyTarget*> chosen;
  for (const NotifyTarget& target : options_.targets) {
    if (!name || target.name == *name) chosen.push_back(&target);
  }
  if (name && chosen.empty()) return std::nullopt;
  std::vector<TestOutcome> outcomes(chosen.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    threads.emplace_back([&, i] {
      const NotifyTarget& target = *chosen[i];
      codec::Node document =
          codec::Node::object()
              .add("version", std::uint64_t{1})
              .add("kind", "test")
              .add("title", "halvora: a test message")
              .add("message", fmt::format("This is a test message from halvora to the target `{}`; "
                                          "if it reached you, the target works.",
                                          target.name))
              .add("at", halvora::Timestamp::now().to_string());
      const NoticeLetter letter = letter_of(codec::compact(document), NoticeKind::kTest, 0);
      outcomes[i] = TestOutcome{target.name, deliver(target, letter, options_.limits)};
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const TestOutcome& outcome : outcomes) {
    const halvora::Timestamp now = halvora::Timestamp::now();
    if (outcome.delivery.delivered) {
      record(*halvora::EventDraft::of(
          kinds::system_source(),
          halvora::NotificationSentPayload{outcome.target, NoticeKind::kTest, std::nullopt, 1, 0}, now,
          std::nullopt));
    } else {
      record(*halvora::EventDraft::of(
          kinds::system_source(),
          halvora::NotificationFailedPayload{outcome.target, NoticeKind::kTest, std::nullopt, 1, 0,
                                             outcome.delivery.words, true},
          now, std::nullopt));
    }
  }
  return outcomes;
}

}  // namespace halvora::notify
