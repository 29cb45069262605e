// Telling people: notices derived from the timeline, queued in the store and
// handed to each configured target by a thread of its own. A thread reads the
// events written since its cursor, so what was written before a stop, a
// crash or a power cut is told after the restart; each target's thread
// retries with growing waits for up to an hour; every outcome goes on the
// timeline of the print it concerns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "halvora-core/notify_store.h"
#include "halvora-core/store.h"
#include "halvora-notify/delivery.h"
#include "halvora-types/ids.h"

namespace halvora::notify {

struct NotifierOptions {
  std::vector<NotifyTarget> targets;
  std::optional<halvora::WebAddress> public_url{};
  // The key a picture's address below `public_url` is signed with; empty,
  // no document carries one.
  std::string link_key{};
  // The state directory, below which a program's copy of a picture is made
  // (owner-only, in `notify-pictures`), for its run alone.
  std::filesystem::path state_dir;
  halvora::NotifyRules rules{};
  DeliveryLimits limits{};
  // How often the timeline is looked at for new events.
  std::chrono::milliseconds look_every{200};
  // The waits after each failed attempt; the last repeats until `give_up_after`.
  std::vector<std::chrono::seconds> backoff = retry_waits();
  std::chrono::seconds give_up_after{3600};

  // 1, 2, 4, 8, 15, 30, 60, 120, then 300 s: the first retries come soon, so
  // a receiver back after half a minute is told within a few seconds of it.
  static std::vector<std::chrono::seconds> retry_waits();
};

// The wait before attempt `attempts + 1` after `attempts` failed ones.
std::chrono::seconds retry_wait(const std::vector<std::chrono::seconds>& backoff,
                                std::uint32_t attempts);

// Where a document's addresses point: the print on the operator's page, and
// a picture's signed address.
struct Addresses {
  std::optional<halvora::WebAddress> public_url{};
  std::string link_key{};
};

// What a notice tells, derived from one event; none for an event nobody is
// told of. `stores` reads the print's other events (a stop's request, the
// picture). An escalation given `stopped`, the pause or cancel its turn
// carried out, tells that stop too.
struct NoticeFacts {
  halvora::NoticeKind kind;
  std::string document;  // compact JSON, without `folded`
  std::optional<std::string> cause{};
  bool at_once = false;
  // The event the notice is about, when it is not the one it was derived
  // from (an alert not supervised is about the alert).
  std::optional<halvora::EventId> about{};
};
std::optional<NoticeFacts> notice_of(const halvora::EventRecord& event, halvora::Stores& stores,
                                     const Addresses& addresses,
                                     const halvora::EventRecord* stopped = nullptr);

// What the agent did in the turn that gave `assessment`, an agent_assessment
// event, as its escalation's message tells it: {"did": "The agent read the
// print's context, found the print was already paused", "ended": {"pause":
// {"was": "found_paused"}}}, `ended` saying by command how its requests
// ended ("done", "refused" with the policy's "rejected", "found_paused",
// "not_done"), so that the page tells them alike; none when it says nothing
// of what it did.
std::optional<codec::Node> did_told(const halvora::EventRecord& assessment, halvora::Stores& stores);

// That turns start again (`started`, a turn's start) after `cause` held
// every one back.
NoticeFacts turns_start_again(const halvora::EventRecord& started, std::string_view cause,
                              halvora::Stores& stores, const Addresses& addresses);

// A print that waits for a person, since the escalation that began it.
struct Wait {
  halvora::PrintId print;
  halvora::EventId began;  // the event that recorded the wait
  halvora::Timestamp since;
  std::string summary;
  std::string confidence{};
  std::optional<halvora::EventId> assessment{};  // the escalation's
};

// How many reminders of a wait are due after `waited`, one each after
// `gap`, 3, 7, 15... times it: each gap twice the one before.
std::uint32_t reminders_due(std::chrono::seconds waited, std::chrono::seconds gap);

// The reminder that a print still waits, at `now`.
NoticeFacts reminder_of(const Wait& wait, halvora::Timestamp now, halvora::Stores& stores,
                        const Addresses& addresses);

// The letter a queued document makes, with `folded` others counted in it.
NoticeLetter letter_of(std::string_view document, halvora::NoticeKind kind, std::uint64_t folded);

class Notifier {
 public:
  // Starts the timeline's reader and one thread per target.
  static std::unique_ptr<Notifier> start(NotifierOptions options,
                                         std::shared_ptr<halvora::NotifyStore> store,
                                         halvora::Stores stores);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Asks every thread to end without waiting: a program under way is
  // stopped, a post runs to its bound.
  void raise_stop();
  // `raise_stop`, then waits for every thread; an attempt cut short stays
  // queued, for the next start.
  void stop();

  struct TestOutcome {
    std::string target;
    Delivery delivery;
  };
  // A test message through each target, or the one named (none when no
  // target has that name), each recorded on the printer's history.
  std::optional<std::vector<TestOutcome>> test(const std::optional<std::string>& name);

  const std::vector<NotifyTarget>& targets() const { return options_.targets; }

 private:
  struct Worker;
  Notifier(NotifierOptions options, std::shared_ptr<halvora::NotifyStore> store,
           halvora::Stores stores);
  void read_timeline();
  bool derive();
  // What was queued or settled since `since`, for `told_before_start`.
  void find_told_before_start(halvora::Timestamp since);
  bool told_before_start(std::string_view target, const halvora::EventId& about) const;
  // The waits open at start, from each open print's timeline.
  void find_waits();
  void follow_wait(const halvora::EventRecord& event);
  // Queues the reminders due now; true when one was.
  bool remind();
  void serve(Worker& worker);
  void attempt(Worker& worker, const halvora::QueuedNotice& notice);
  // Writes an outcome the store refused before; true once it is written.
  bool write_again(Worker& worker, const halvora::QueuedNotice& notice);
  NoticeLetter letter_for(const halvora::QueuedNotice& notice) const;
  void record(const halvora::EventDraft& draft);
  // A line on stderr, at most once a minute, for a store that failed the reader.
  void warn_store(const halvora::StoreError& error);
  // A line for each event that cannot be read back, once each.
  void warn_unread(const std::vector<halvora::UnreadEvent>& unread);
  Addresses addresses() const { return {options_.public_url, options_.link_key}; }
  // Sleeps up to `wait`, or until woken or stopped; false once stopped.
  bool rest(std::condition_variable& cv, bool& woken, std::chrono::milliseconds wait);

  NotifierOptions options_;
  std::shared_ptr<halvora::NotifyStore> store_;
  halvora::Stores stores_;
  std::mutex mutex_;
  std::condition_variable reader_cv_;
  bool reader_woken_ = false;
  std::atomic<bool> stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::thread reader_;
  std::chrono::steady_clock::time_point last_store_warning_{};
  // The reader's alone: the waits open, by print, and the reminders each
  // target was given of each (by target and the event that began it).
  std::map<std::string, Wait> waits_;
  std::map<std::pair<std::string, std::string>, std::uint32_t> reminded_;
  bool waits_found_ = false;
  // What holds every turn back (a missing tool, an unreadable skill), told
  // when it began; none while turns start.
  std::optional<std::string> holding_;
  // The places of the events past a stop that waits for its turn's end,
  // told already, which the cursor still stands before.
  std::set<std::int64_t> told_ahead_;
  // The places of the events that could not be read back and were warned
  // of, which the cursor still stands before.
  std::set<std::int64_t> unread_told_;
  // Until the first pass of this start is written: the notices queued or
  // settled since the first event past the cursor (by target and the event
  // they tell of), which a run before this one told ahead of a stop that
  // waited, and which are not told again.
  bool start_checked_ = false;
  std::set<std::pair<std::string, std::string>> told_before_start_;
};

}  // namespace halvora::notify
