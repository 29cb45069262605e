/*
 * Runs the notifier's store against a scratch SQLite store and checks when notices fall due, what
 * is folded or counted, and what settling leaves behind. Instants are passed in as fixed texts, so
 * the waiting times are checked to the second without any sleeping. The tests queue drafts, read
 * the queue back and settle what they read, and many later expectations rest on marks left by
 * earlier steps, so the order of calls within a test matters.
 */
#include "halvora-store-sqlite/notify_store.h"

#include <gtest/gtest.h>

#include "halvora-store-sqlite/scratch.h"

namespace halvora {
namespace {

// Dereferenced without a check, so it is only for well-formed literals.
Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

EventKind kind(std::string_view name) { return *EventKind::from_str(name); }

// Members are built in the order declared: the store and the print both come from scratch, so
// scratch must stay first. The rules keep their defaults unless a test changes them, and the
// expected times rest on a minute for each print and kind and an hour for each cause.
class NotifyStoreTest : public ::testing::Test {
 protected:
  ScratchStore scratch;
  SqliteNotifyStore store{scratch.store()};
  PrintId print = scratch->open_print(std::nullopt, std::nullopt)->id;
  NotifyRules rules;

  // Every draft goes to the same target and print, so two drafts of one kind share a mark and hold
  // each other back.
  NoticeDraft draft(NoticeKind notice, std::string document,
                    std::optional<std::string> cause = std::nullopt) {
    return NoticeDraft{"phone", notice, print, std::nullopt, std::move(document), std::move(cause)};
  }
  std::vector<QueuedNotice> queued() { return *store.queued_notices("phone"); }
  // Hands the cursor back its own place, so queueing through this helper leaves it where it was.
  void queue(std::vector<NoticeDraft> drafts, Timestamp now) {
    auto place = store.notify_cursor();
    ASSERT_TRUE(place);
    ASSERT_TRUE(store.queue_notices(drafts, *place, now, rules));
  }
  // The event carries the real clock's time, while marks and due times follow the `now` given to
  // settle_notice; the fixed instants in the tests are therefore not disturbed.
  EventDraft outcome(const QueuedNotice& notice) {
    return *EventDraft::of(kinds::system_source(),
                           NotificationSentPayload{notice.target, notice.notice,
                                                   notice.about_event_id, 1, notice.folded},
                           Timestamp::now(), notice.print_id);
  }
};

TEST_F(NotifyStoreTest, TheCursorGivesTheWantedEventsInTheOrderWrittenAndMovesOnlyWithTheQueue) {
  auto first = scratch->append_event(draft_of("agent_assessment", codec::Value::object({}),
                                              at("2026-03-01T10:00:05Z"), print));
  ASSERT_TRUE(first);
  // Written later with an earlier instant: the order is the order written.
  auto second = scratch->append_event(draft_of("port_failure", codec::Value::object({}),
                                               at("2026-03-01T10:00:00Z"), print));
  ASSERT_TRUE(second);
  // An unwanted kind written last, so that scanned has to end beyond the last event returned.
  ASSERT_TRUE(scratch->append_event(
      draft_of("camera_look", codec::Value::object({}), at("2026-03-01T10:00:06Z"), print)));

  const std::vector<EventKind> wanted = {kind("agent_assessment"), kind("port_failure")};
  // A value no place can have, which shows that the call itself sets it.
  std::int64_t scanned = -1;
  std::vector<UnreadEvent> unread;
  auto placed = store.events_after(0, wanted, 100, scanned, unread);
  ASSERT_TRUE(placed) << placed.error().message();
  ASSERT_EQ(placed->size(), 2u);
  EXPECT_EQ((*placed)[0].event.id, first->id);
  EXPECT_EQ((*placed)[1].event.id, second->id);
  EXPECT_LT((*placed)[0].place, (*placed)[1].place);
  EXPECT_GT(scanned, (*placed)[1].place);  // the look was looked at too
  EXPECT_TRUE(unread.empty());

  // Reading alone does not move the cursor.
  EXPECT_EQ(store.notify_cursor(), 0);
  // An empty batch still stores the place, as it must when the events read call for no notice.
  ASSERT_TRUE(store.queue_notices({}, scanned, at("2026-03-01T10:00:07Z"), rules));
  EXPECT_EQ(store.notify_cursor(), scanned);
  std::int64_t again = -1;
  auto none = store.events_after(scanned, wanted, 100, again, unread);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // With nothing newer, scanned is the place passed in and not the -1 it held before.
  EXPECT_EQ(again, scanned);
}

TEST_F(NotifyStoreTest, OneMessageAMinutePerPrintAndKindTheRestFoldedIntoTheNewest) {
  const Timestamp now = at("2026-03-01T10:00:00Z");
  // The second escalation finds the first still queued and is put off to 10:01:00. The third folds
  // into it, replacing its document and raising its count from 0 to 1. The list is ordered by due
  // time, so the notice of another kind comes before it.
  queue({draft(NoticeKind::kEscalation, "first"), draft(NoticeKind::kEscalation, "second"),
         draft(NoticeKind::kEscalation, "third"), draft(NoticeKind::kPrintStopped, "stopped")},
        now);
  const auto waiting = queued();
  ASSERT_EQ(waiting.size(), 3u);
  EXPECT_EQ(waiting[0].document, "first");
  EXPECT_EQ(waiting[0].due, now);
  EXPECT_EQ(waiting[1].document, "stopped");  // another kind is not held back
  EXPECT_EQ(waiting[1].due, now);
  EXPECT_EQ(waiting[2].document, "third");
  EXPECT_EQ(waiting[2].folded, 1u);
  EXPECT_EQ(waiting[2].due, at("2026-03-01T10:01:00Z"));

  // Sent; the next one of that print and kind waits for the minute since.
  ASSERT_TRUE(store.settle_notice(waiting[0], outcome(waiting[0]), at("2026-03-01T10:00:30Z"), rules));
  // The count is still the 1 that was read, so the row is removed and the mark moves to 10:01:00.
  ASSERT_TRUE(store.settle_notice(waiting[2], outcome(waiting[2]), at("2026-03-01T10:01:00Z"), rules));
  queue({draft(NoticeKind::kEscalation, "fourth")}, at("2026-03-01T10:01:10Z"));
  const auto after = queued();
  // The print-stopped notice was never settled and still comes first. The fourth escalation is due
  // a minute after the mark at 10:01:00, not a minute after it was queued at 10:01:10.
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].document, "fourth");
  EXPECT_EQ(after[1].folded, 0u);
  EXPECT_EQ(after[1].due, at("2026-03-01T10:02:00Z"));
}

TEST_F(NotifyStoreTest, AFailedTurnOfTheSameCauseWithinTheHourIsCountedAndTheCountGoesWithTheNext) {
  // Takes the wait for print and kind away, so that only the rule on causes decides what is
  // queued.
  rules.per_print_and_kind = std::chrono::seconds(0);
  queue({draft(NoticeKind::kTurnFailed, "1", "signed out")}, at("2026-03-01T10:00:00Z"));
  queue({draft(NoticeKind::kTurnFailed, "2", "signed out")}, at("2026-03-01T10:10:00Z"));
  // One second inside the hour that began at 10:00:00. It is the second one counted and does not
  // extend the hour.
  queue({draft(NoticeKind::kTurnFailed, "3", "signed out")}, at("2026-03-01T10:59:59Z"));
  auto waiting = queued();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].folded, 0u);
  ASSERT_TRUE(store.settle_notice(waiting[0], outcome(waiting[0]), at("2026-03-01T10:00:01Z"), rules));

  struct Case {
    const char* at;
    const char* cause;
    std::optional<std::uint64_t> folded;  // none: counted, not queued
  };
  // The cases run in order, each on the counts and marks the ones before it left. The failure told
  // at 11:00:00 clears the two counted, so the one at 11:06:00 carries only the single failure
  // from 11:05:00.
  const Case cases[] = {
      {"2026-03-01T11:00:00Z", "signed out", 2},  // the hour is over: told, with the two counted
      {"2026-03-01T11:05:00Z", "signed out", std::nullopt},
      {"2026-03-01T11:06:00Z", "no such tool", 1},  // another cause: told, with the one counted
      {"2026-03-01T11:07:00Z", "no such tool", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    queue({draft(NoticeKind::kTurnFailed, c.at, c.cause)}, at(c.at));
    waiting = queued();
    if (!c.folded) {
      EXPECT_TRUE(waiting.empty());
      continue;
    }
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].document, c.at);
    EXPECT_EQ(waiting[0].folded, *c.folded);
    // Empties the queue, so the next case sees only its own notice or none.
    ASSERT_TRUE(store.settle_notice(waiting[0], outcome(waiting[0]), at(c.at), rules));
  }
}

TEST_F(NotifyStoreTest, SettlingRecordsTheOutcomeAndKeepsWhatWasFoldedInMeanwhile) {
  const Timestamp now = at("2026-03-01T10:00:00Z");
  queue({draft(NoticeKind::kEscalation, "held")}, now);
  // Leaves a mark at 10:00:00, which makes the next escalation wait until 10:01:00 and so leaves
  // time to fold another into it.
  ASSERT_TRUE(store.settle_notice(queued()[0], outcome(queued()[0]), now, rules));
  queue({draft(NoticeKind::kEscalation, "a")}, at("2026-03-01T10:00:10Z"));
  const QueuedNotice taken = queued()[0];  // as the sender took it
  queue({draft(NoticeKind::kEscalation, "b")}, at("2026-03-01T10:00:20Z"));
  ASSERT_EQ(queued()[0].folded, 1u);

  // The copy taken says 0 folded while the row now says 1, so the row is kept with 1 - 0 - 1 = 0
  // folded and is due a minute after this settling.
  auto recorded = store.settle_notice(taken, outcome(taken), at("2026-03-01T10:01:00Z"), rules);
  ASSERT_TRUE(recorded) << recorded.error().message();
  EXPECT_EQ(recorded->body.kind.name(), "notification_sent");
  const auto left = queued();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].document, "b");
  EXPECT_EQ(left[0].folded, 0u);
  EXPECT_EQ(left[0].due, at("2026-03-01T10:02:00Z"));
  auto history = scratch->history(HistoryQuery{.kinds = {kind("notification_sent")}, .print_id = print});
  ASSERT_TRUE(history);
  // One event for each of the two settlings; the notice still queued has recorded nothing.
  EXPECT_EQ(history->size(), 2u);
}

TEST_F(NotifyStoreTest, ARetryIsKeptWithItsAttempts) {
  queue({draft(NoticeKind::kNotSupervised, "x")}, at("2026-03-01T10:00:00Z"));
  const QueuedNotice first = queued()[0];
  ASSERT_TRUE(store.retry_notice(first.id, 3, at("2026-03-01T10:00:08Z")));
  const QueuedNotice again = queued()[0];
  EXPECT_EQ(again.attempts, 3u);
  EXPECT_EQ(again.due, at("2026-03-01T10:00:08Z"));
  // The retry moves the due time by eight seconds but not the time the notice first fell due.
  EXPECT_EQ(again.first_due, first.first_due);
}

// What must not wait is neither held back by the minute nor holds back
// another of its print and kind, and each is its own message.
TEST_F(NotifyStoreTest, ANoticeThatMustNotWaitIsDueAtOnceAndFoldsWithNothing) {
  const Timestamp now = at("2026-03-01T10:00:00Z");
  const auto at_once = [&](std::string document) {
    NoticeDraft made = draft(NoticeKind::kPrinterUnread, std::move(document));
    made.at_once = true;
    return made;
  };
  // The last draft waits because of the first one, which has the same mark and is still queued.
  // The two between them have marks of their own and play no part in it.
  queue({draft(NoticeKind::kPrinterUnread, "unread"), at_once("answers again"),
         at_once("answers again, later"), draft(NoticeKind::kPrinterUnread, "unread again")},
        now);
  auto waiting = queued();
  ASSERT_EQ(waiting.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(waiting[i].due, now) << waiting[i].document;
    EXPECT_EQ(waiting[i].folded, 0u) << waiting[i].document;
  }
  EXPECT_TRUE(waiting[1].at_once);
  EXPECT_TRUE(waiting[2].at_once);
  EXPECT_FALSE(waiting[0].at_once);
  EXPECT_EQ(waiting[3].document, "unread again");  // the repeat of one kind waits the minute
  EXPECT_EQ(waiting[3].due, at("2026-03-01T10:01:00Z"));

  // Settled, one sent at once leaves the next of its kind due at once too.
  const QueuedNotice sent = waiting[1];
  ASSERT_TRUE(store.settle_notice(sent, outcome(sent), now, rules));
  // Settling the ordinary notice does set the mark for this print and kind, yet the one queued at
  // once a second later is still due immediately.
  ASSERT_TRUE(store.settle_notice(waiting[0], outcome(waiting[0]), now, rules));
  queue({at_once("answers again, once more")}, at("2026-03-01T10:00:01Z"));
  waiting = queued();
  // Left are the second sent at once, the new one due a second later, and the ordinary repeat that
  // waits until 10:01:00.
  ASSERT_EQ(waiting.size(), 3u);
  EXPECT_EQ(waiting[0].document, "answers again, later");
  EXPECT_EQ(waiting[1].document, "answers again, once more");
  EXPECT_EQ(waiting[1].due, at("2026-03-01T10:00:01Z"));
}

TEST_F(NotifyStoreTest, AReminderIsQueuedOnceForItsNumberAndCountedInTheSameWrite) {
  const EventId wait = EventId::mint();
  const Timestamp now = at("2026-03-01T10:00:00Z");
  NoticeDraft reminder = draft(NoticeKind::kReminder, "still waiting");
  reminder.at_once = true;
  EXPECT_EQ(store.reminders_given("phone", wait), 0u);
  EXPECT_EQ(store.queue_reminder(reminder, wait, 1, now), true);
  // The number equals the one stored, so neither the count nor the queue changes.
  EXPECT_EQ(store.queue_reminder(reminder, wait, 1, now), false);  // given already
  EXPECT_EQ(store.reminders_given("phone", wait), 1u);
  EXPECT_EQ(store.reminders_given("mail", wait), 0u);              // each target its own
  EXPECT_EQ(store.reminders_given("phone", EventId::mint()), 0u);  // and each wait
  // Several missed, one reminder stands for them.
  EXPECT_EQ(store.queue_reminder(reminder, wait, 3, now), true);
  // The count jumps from 1 to 3 with a single notice queued for the step.
  EXPECT_EQ(store.reminders_given("phone", wait), 3u);
  const auto waiting = queued();
  // Three calls, two notices: the repeated number queued nothing, and the two queued were not
  // folded although they share print and kind.
  ASSERT_EQ(waiting.size(), 2u);
  for (const QueuedNotice& notice : waiting) {
    EXPECT_EQ(notice.due, now);
    EXPECT_TRUE(notice.at_once);
  }
}

}  // namespace
}  // namespace halvora
