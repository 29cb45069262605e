// What the notifier keeps in the store: how far down the timeline it has
// derived notices, the notices waiting for their targets, and when each
// target was last told of a print's kind and of a turn's cause. The SQLite
// store implements it beside the core's other stores.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvora-core/kinds.h"
#include "halvora-core/store.h"

namespace halvora {

// An event and its place in the order the store wrote events.
struct PlacedEvent {
  std::int64_t place = 0;
  EventRecord event;
};

// An event of a wanted kind whose stored form cannot be read back (its
// payload cut short or altered by hand, say): told by what its row still
// says, so that it can be passed over rather than read again for ever.
struct UnreadEvent {
  std::int64_t place = 0;
  std::string id;    // as stored
  std::string kind;  // as stored
  std::string why;
};

// A notice derived from the timeline, for one target.
struct NoticeDraft {
  std::string target;
  NoticeKind notice = NoticeKind::kEscalation;
  std::optional<PrintId> print_id{};
  std::optional<EventId> about_event_id{};
  std::string document;  // JSON text, as the target is handed it
  // A failed turn's cause: the same cause again within the rules' hour is
  // counted rather than told.
  std::optional<std::string> cause{};
  // Sent as soon as it is queued, never folded with another nor holding
  // another back: what must not wait (a wait's end, a reminder, an alert
  // not supervised, the printer answering again).
  bool at_once = false;
};

// A notice waiting for its target.
struct QueuedNotice {
  std::int64_t id = 0;
  std::string target;
  NoticeKind notice = NoticeKind::kEscalation;
  std::optional<PrintId> print_id{};
  std::optional<EventId> about_event_id{};
  std::string document;
  std::uint64_t folded = 0;  // notices of the same print and kind it stands for besides its own
  std::uint32_t attempts = 0;
  Timestamp first_due;  // when it could first be sent, where the hour of retries starts
  Timestamp due;
  bool at_once = false;

  friend bool operator==(const QueuedNotice&, const QueuedNotice&) = default;
};

struct NotifyRules {
  // At most one message a target is sent per print and kind in this time.
  std::chrono::seconds per_print_and_kind{60};
  // A failed turn of the same cause within this time is counted, not told.
  std::chrono::seconds same_cause{3600};
};

class NotifyStore {
 public:
  virtual ~NotifyStore() = default;

  // The place of the last event notices were derived from.
  virtual StoreResult<std::int64_t> notify_cursor() = 0;
  // Events written after `place`, in the order written, at most `limit`;
  // only those of `kinds` are read whole, and the last place looked at is
  // given in `scanned`. One of `kinds` that cannot be read back is left out
  // and named in `unread`; a failure is the store's alone.
  virtual StoreResult<std::vector<PlacedEvent>> events_after(std::int64_t place,
                                                             std::span<const EventKind> kinds,
                                                             std::uint32_t limit,
                                                             std::int64_t& scanned,
                                                             std::vector<UnreadEvent>& unread) = 0;
  // Queues the drafts at `now` as the rules say (a draft of a print and kind
  // told within the minute waits for the minute's end, and one held back
  // takes the later ones in as a count; a failed turn whose cause was told
  // within the hour only adds to a count, which goes with the target's next
  // failed turn told) and moves the cursor to `place`, in one write.
  virtual StoreResult<void> queue_notices(std::span<const NoticeDraft> drafts, std::int64_t place,
                                          Timestamp now, const NotifyRules& rules) = 0;
  // The target's queued notices, soonest due first.
  virtual StoreResult<std::vector<QueuedNotice>> queued_notices(std::string_view target) = 0;
  // An attempt that failed: tried again at `due`.
  virtual StoreResult<void> retry_notice(std::int64_t id, std::uint32_t attempts,
                                         Timestamp due) = 0;
  // Ends the notice as it was sent (or given up), records `outcome` and
  // marks the target told of its print and kind at `now`, in one write.
  // What was folded into it while it was under way stays queued, held
  // back for the minute.
  virtual StoreResult<EventRecord> settle_notice(const QueuedNotice& sent,
                                                 const EventDraft& outcome, Timestamp now,
                                                 const NotifyRules& rules) = 0;
  // How many reminders of the wait `wait` (the event that began it) the
  // target was given.
  virtual StoreResult<std::uint32_t> reminders_given(std::string_view target,
                                                     const EventId& wait) = 0;
  // Queues `draft` at once as the target's reminder `number` of the wait,
  // and counts that many given, in one write; false, and nothing queued,
  // when that many were given already.
  virtual StoreResult<bool> queue_reminder(const NoticeDraft& draft, const EventId& wait,
                                           std::uint32_t number, Timestamp now) = 0;
};

}  // namespace halvora
