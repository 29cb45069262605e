#include "halvora-notify/notifier.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <map>

#include "codec/json.h"
#include "codec/source.h"
#include "tessary-core/io/atomic.h"
#include "halvora-types/log.h"

namespace halvora::notify {
namespace {

using halvora::NoticeKind;
namespace kinds = halvora::kinds;

constexpr std::string_view kNotSupervised = "this event was not supervised: ";
constexpr std::uint32_t kBatch = 200;
// A picture larger than this is not copied for a program.
constexpr std::size_t kPictureLimit = std::size_t{32} << 20;

std::string text_at(const codec::Value& value, std::string_view name) {
  const codec::Value* member = value.find(name);
  return member && member->is_string() ? std::string(member->as_string()) : std::string();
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

// The picture nearest the event: its own, else the print's latest before it.
std::optional<halvora::ImageId> picture_of(const halvora::EventRecord& event,
                                           halvora::Stores& stores) {
  if (event.image) return event.image->id;
  if (!event.print_id) return std::nullopt;
  halvora::HistoryQuery query{.limit = 50, .print_id = *event.print_id, .until = event.received_at};
  auto recent = stores.event->history(query);
  if (!recent) return std::nullopt;
  for (const halvora::EventRecord& earlier : *recent) {
    if (earlier.image) return earlier.image->id;
  }
  return std::nullopt;
}

// The request an executed action carried out, found on the print's timeline.
std::optional<halvora::ActionRequestedPayload> request_of(const halvora::EventRecord& executed,
                                                          halvora::Stores& stores) {
  auto payload = executed.payload_as<halvora::ActionExecutedPayload>();
  if (!payload || !*payload || !executed.print_id) return std::nullopt;
  halvora::HistoryQuery query{.kinds = {*halvora::EventKind::from_str(
                                  halvora::ActionRequestedPayload::kKind)},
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
};

std::optional<Told> told_of(const halvora::EventRecord& event, halvora::Stores& stores,
                            const std::string& print) {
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
    const codec::Value* unread = payload.find("unread_s");
    const std::int64_t unread_s =
        unread && unread->is_number() ? static_cast<std::int64_t>(unread->as_number()) : 0;
    return Told{NoticeKind::kPrinterUnread, "halvora: the printer answers again",
                fmt::format("The printer answers again, after it could not be read for {}.",
                            span_text(unread_s))};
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

// The members a document may carry besides the letter's words, in their order.
constexpr std::string_view kCopied[] = {"print_id", "file_name", "event_id", "image_id",
                                        "link",     "at",        "summary",  "confidence",
                                        "action",   "actor"};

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
                                     const std::optional<halvora::WebAddress>& public_url) {
  std::optional<std::string> file_name;
  if (event.print_id) {
    auto print = stores.print->print(*event.print_id);
    if (print && *print) file_name = (*print)->file_name;
  }
  auto told = told_of(event, stores, print_called(file_name));
  if (!told) return std::nullopt;
  codec::Node document = codec::Node::object()
                             .add("version", std::uint64_t{1})
                             .add("kind", halvora::name(told->kind))
                             .add("title", told->title)
                             .add("message", told->message)
                             .add("event_id", event.id.to_string())
                             .add("at", event.received_at.to_string());
  if (event.print_id) document.add("print_id", event.print_id->to_string());
  if (file_name) document.add("file_name", *file_name);
  if (auto picture = picture_of(event, stores)) document.add("image_id", picture->to_string());
  if (public_url && event.print_id) document.add("link", link_of(*public_url, *event.print_id));
  for (const auto& [name, value] : told->extra.as_object()) document.add(name, value);
  return NoticeFacts{told->kind, codec::compact(document), std::move(told->cause)};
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
    if (const codec::Value* member = stored.find(name); member && member->is_string()) {
      document.add(std::string(name), std::string(member->as_string()));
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
    const bool queued = derive();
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

bool Notifier::derive() {
  static const std::vector<halvora::EventKind> kWatched = {
      *halvora::EventKind::from_str(halvora::AgentAssessmentPayload::kKind),
      *halvora::EventKind::from_str(halvora::ActionExecutedPayload::kKind),
      *halvora::EventKind::from_str(halvora::PortFailurePayload::kKind),
      *halvora::EventKind::from_str(halvora::PrinterUnreadPayload::kKind),
      *halvora::EventKind::from_str(halvora::PrinterReadAgainPayload::kKind),
  };
  const auto warn = [&](const halvora::StoreError& error) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_store_warning_ < std::chrono::minutes(1)) return;
    last_store_warning_ = now;
    halvora::log::warning("the notices of the timeline's new events could not be read or queued: "
                          "{}; they are tried again",
                          error.message());
  };
  auto cursor = store_->notify_cursor();
  if (!cursor) {
    warn(cursor.error());
    return false;
  }
  bool queued = false;
  for (std::int64_t place = *cursor; !stopping_.load();) {
    std::int64_t scanned = place;
    auto events = store_->events_after(place, kWatched, kBatch, scanned);
    if (!events) {
      warn(events.error());
      return queued;
    }
    if (scanned == place) return queued;
    std::vector<halvora::NoticeDraft> drafts;
    for (const halvora::PlacedEvent& placed : *events) {
      auto facts = notice_of(placed.event, stores_, options_.public_url);
      if (!facts) continue;
      for (const NotifyTarget& target : options_.targets) {
        if (!target.takes(facts->kind)) continue;
        drafts.push_back(halvora::NoticeDraft{target.name, facts->kind, placed.event.print_id,
                                              placed.event.id, facts->document, facts->cause});
      }
    }
    if (auto done = store_->queue_notices(drafts, scanned, halvora::Timestamp::now(), options_.rules);
        !done) {
      warn(done.error());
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

// A copy of the picture for a program, owner-only; none when it cannot be made.
std::optional<std::filesystem::path> picture_copy(const std::filesystem::path& state_dir,
                                                  halvora::Stores& stores, std::string_view id) {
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
  const std::filesystem::path relative =
      std::filesystem::path("notify-pictures") /
      (halvora::EventId::mint().to_string() + found->file->extension().string());
  // Reached without following a link: the state directory is shared with
  // what the server's user runs.
  if (!tessary::replace_file_below(state_dir, relative, bytes, 0600)) return std::nullopt;
  return state_dir / relative;
}

}  // namespace

void Notifier::attempt(Worker& worker, const halvora::QueuedNotice& notice) {
  const NotifyTarget& target = worker.target;
  NoticeLetter letter = letter_for(notice);
  if (std::holds_alternative<CommandTarget>(target.how)) {
    auto parsed = codec::parse(notice.document);
    if (parsed) {
      if (const std::string id = text_at(*parsed, "image_id"); !id.empty()) {
        letter.picture = picture_copy(options_.state_dir, stores_, id);
      }
    }
  }
  const Delivery delivery = deliver(target, letter, options_.limits, &stopping_);
  if (letter.picture) {
    std::error_code ignored;
    std::filesystem::remove(*letter.picture, ignored);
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
  const bool give_up =
      now.unix_seconds() - notice.first_due.unix_seconds() >= options_.give_up_after.count();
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
