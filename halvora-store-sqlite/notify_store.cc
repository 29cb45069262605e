/*
 * Keeps a durable queue of outgoing notices for each target, beside the events they tell of.
 * Events past a stored cursor are read, the caller's drafts are queued in the same transaction
 * that moves the cursor, and a queued notice is later either put off for a retry or settled with
 * an event that records its outcome. Rows in notify_marks, keyed by target and a prefixed text,
 * carry what must outlast a queued notice: when a print and kind or a failure's cause was last
 * told, and how many failures or reminders were counted. Queueing reads the marks that settling
 * writes, so the mark texts and the `now` passed in must agree between the two.
 */
#include "halvora-store-sqlite/notify_store.h"

#include <fmt/format.h>

#include <algorithm>

#include "halvora-store-sqlite/rows.h"
#include "halvora-store-sqlite/values.h"

namespace halvora {
namespace {

namespace values = sqlite::values;
using sqlite::Connection;

StoreError failed(const sqlite::Failure& failure) { return values::database_error(failure); }

// When the sum has no valid timestamp the instant comes back unchanged, so a waiting time that
// overflows counts as no wait at all.
Timestamp later(Timestamp at, std::chrono::seconds by) {
  return at.plus_seconds(by.count()).value_or(at);
}

// The mark a notice is held back by: its print and kind.
std::string print_mark(const std::optional<PrintId>& print, NoticeKind notice) {
  // Without a print the middle part is empty, so a target's notices of one kind that name no print
  // share a single mark and hold each other back.
  return fmt::format("print:{}:{}", print ? print->to_string() : "", name(notice));
}

// cause_told finds these rows again with LIKE 'cause:%', so the prefix must stay the same in both
// places. The print is not part of the mark: one cause met on two prints counts as the same.
std::string cause_mark(std::string_view cause) { return fmt::format("cause:{}", cause); }

std::string reminder_mark(const EventId& wait) { return fmt::format("remind:{}", wait.to_string()); }

// A notice sent at once has a mark of its own, which nothing folds into.
constexpr std::string_view kOnce = "once:";

// The instant a mark was told at, when there is one.
StoreResult<std::optional<std::pair<Timestamp, std::int64_t>>> mark_of(Connection& connection,
                                                                        std::string_view target,
                                                                        std::string_view mark) {
  // The pair of target and mark is unique, as the upserts on it require, so one step is enough to
  // read the mark.
  auto select = connection.query(
      "SELECT told_at, count FROM notify_marks WHERE target = ?1 AND mark = ?2", target, mark);
  if (!select) return std::unexpected(failed(select.error()));
  auto row = select->step();
  if (!row) return std::unexpected(failed(row.error()));
  // No row means never told, which callers keep apart from a mark whose count is 0.
  if (!*row) return std::nullopt;
  auto at = Timestamp::from_str(select->text(0));
  if (!at) return std::unexpected(values::column_failure(*select, 0, at.error().message()));
  return std::pair{*at, select->integer(1)};
}

StoreResult<void> set_mark(Connection& connection, std::string_view target, std::string_view mark,
                           Timestamp at) {
  // Telling again starts the mark afresh: the instant is replaced and the count returns to 0,
  // whatever was counted under it before.
  auto ran = connection.run(
      "INSERT INTO notify_marks (target, mark, told_at, count) VALUES (?1, ?2, ?3, 0) "
      "ON CONFLICT(target, mark) DO UPDATE SET told_at = excluded.told_at, count = 0",
      target, mark, at.to_fixed_string());
  if (!ran) return std::unexpected(failed(ran.error()));
  return {};
}

// A failed turn: false when it is only counted; otherwise the count of
// those counted before, which goes with it, and its cause marked told.
StoreResult<std::optional<std::int64_t>> cause_told(Connection& connection,
                                                    const NoticeDraft& draft, Timestamp now,
                                                    const NotifyRules& rules) {
  // The caller has checked that the draft has a cause. This runs inside the caller's transaction,
  // since the count it takes away must be committed with the notice that carries it.
  const std::string mark = cause_mark(*draft.cause);
  auto known = mark_of(connection, draft.target, mark);
  if (!known) return std::unexpected(std::move(known.error()));
  // Counted failures leave told_at alone, so the window runs from the last one told and does not
  // slide. With an hour's window and one told at 10:00:00, a failure at 10:59:59 is counted and
  // one at 11:00:00 is told.
  if (*known && later((*known)->first, rules.same_cause) > now) {
    auto counted = connection.run(
        "UPDATE notify_marks SET count = count + 1 WHERE target = ?1 AND mark = ?2",
        draft.target, mark);
    if (!counted) return std::unexpected(failed(counted.error()));
    return std::nullopt;
  }
  // The sum covers every cause of this target, not only the draft's own. Two failures counted
  // under one cause go out with the next notice told for another.
  auto sum = connection.query(
      "SELECT coalesce(sum(count), 0) FROM notify_marks WHERE target = ?1 AND mark LIKE 'cause:%'",
      draft.target);
  if (!sum) return std::unexpected(failed(sum.error()));
  auto row = sum->step();
  if (!row) return std::unexpected(failed(row.error()));
  // An aggregate without GROUP BY gives exactly one row, and coalesce makes it 0 when no cause is
  // marked, so the step needs no check for a missing row.
  const std::int64_t counted = sum->integer(0);
  // Ends the read before the same table is written.
  sum->reset();
  // The sum leaves with this notice, so all the counts it came from go back to 0; otherwise the
  // next told failure would report them a second time.
  auto cleared = connection.run(
      "UPDATE notify_marks SET count = 0 WHERE target = ?1 AND mark LIKE 'cause:%'", draft.target);
  if (!cleared) return std::unexpected(failed(cleared.error()));
  if (auto set = set_mark(connection, draft.target, mark, now); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return counted;
}

StoreResult<void> insert_notice(Connection& connection, const NoticeDraft& draft,
                                std::string_view mark, std::int64_t folded, Timestamp due) {
  // A missing print or event is bound as NULL, which queued_of_row turns back into an empty
  // optional.
  const auto print = draft.print_id.transform([](PrintId id) { return id.to_string(); });
  const auto about = draft.about_event_id.transform([](EventId id) { return id.to_string(); });
  // Bound once and used for both first_due_at and due_at. They start equal, and a retry then moves
  // only due_at.
  const std::string due_text = due.to_fixed_string();
  auto inserted = connection.run(
      "INSERT INTO notify_outbox (target, mark, notice, print_id, about_event_id, document, "
      "folded, attempts, first_due_at, due_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?8)",
      draft.target, mark, std::string(name(draft.notice)), print, about, draft.document, folded,
      due_text);
  if (!inserted) return std::unexpected(failed(inserted.error()));
  return {};
}

StoreResult<void> queue_one(Connection& connection, const NoticeDraft& draft, Timestamp now,
                            const NotifyRules& rules) {
  // The freshly minted id gives the row a mark no other row shares, so no later draft can fold
  // into it or wait for it. Returning here also skips the cause rule: a failed turn sent at once
  // is neither counted nor carries a count.
  if (draft.at_once) {
    return insert_notice(connection, draft, fmt::format("{}{}", kOnce, EventId::mint().to_string()),
                         0, now);
  }
  std::int64_t folded = 0;
  // A failed turn without a cause passes by this rule and is held back only by print and kind,
  // like the other notices.
  if (draft.notice == NoticeKind::kTurnFailed && draft.cause) {
    auto told = cause_told(connection, draft, now, rules);
    if (!told) return std::unexpected(std::move(told.error()));
    // Counted under its cause and not queued; the count goes out with the next failure told.
    if (!*told) return {};
    folded = **told;
  }
  const std::string mark = print_mark(draft.print_id, draft.notice);
  // The fold below compares due_at with this as text, so it relies on to_fixed_string giving texts
  // that sort in time order. Only a row still waiting with no attempts made is folded into; one
  // already due or being retried keeps its document.
  const std::string now_text = now.to_fixed_string();
  const auto about = draft.about_event_id.transform([](EventId id) { return id.to_string(); });
  // One held back for the minute takes this one in: the newest is told, the
  // rest counted.
  auto fold = connection.run(
      "UPDATE notify_outbox SET document = ?1, about_event_id = ?2, folded = folded + 1 + ?3 "
      "WHERE id = (SELECT id FROM notify_outbox WHERE target = ?4 AND mark = ?5 AND attempts = 0 "
      "AND due_at > ?6 ORDER BY due_at DESC LIMIT 1)",
      draft.document, about, folded, draft.target, mark, now_text);
  if (!fold) return std::unexpected(failed(fold.error()));
  // A changed row means the draft now lives in the waiting notice, which keeps its due time. Its
  // count grows by one for the document replaced plus those the cause rule handed over: a row with
  // 1 folded that takes in a draft carrying 2 ends at 1 + 1 + 2 = 4.
  if (*fold > 0) return {};

  // Starts at now and is only ever pushed later. With a minute's interval, a print and kind told
  // at 10:01:00 and drafted again at 10:01:10 is due at 10:02:00.
  Timestamp due = now;
  auto known = mark_of(connection, draft.target, mark);
  if (!known) return std::unexpected(std::move(known.error()));
  if (*known) due = std::max(due, later((*known)->first, rules.per_print_and_kind));
  // One of the same print and kind already on its way: this one waits the minute.
  auto under_way = connection.query(
      "SELECT 1 FROM notify_outbox WHERE target = ?1 AND mark = ?2 LIMIT 1", draft.target, mark);
  if (!under_way) return std::unexpected(failed(under_way.error()));
  auto row = under_way->step();
  if (!row) return std::unexpected(failed(row.error()));
  // The mark is written only on settling, so an unsettled notice of this print and kind shows up
  // here and not there. Without this check, two drafts of one kind in the same batch would both be
  // due at once.
  if (*row) due = std::max(due, later(now, rules.per_print_and_kind));
  under_way->reset();

  return insert_notice(connection, draft, mark, folded, due);
}

// Columns are read by position and must keep the order of the SELECT in queued_notices, where the
// mark comes last, as column 10.
StoreResult<QueuedNotice> queued_of_row(const sqlite::Statement& row) {
  QueuedNotice notice;
  notice.id = row.integer(0);
  notice.target = std::string(row.text(1));
  auto kind = notice_kind_named(row.text(2));
  if (!kind) return std::unexpected(values::column_failure(row, 2, "no notice of that name"));
  notice.notice = *kind;
  if (!row.is_null(3)) {
    auto print = PrintId::from_str(row.text(3));
    if (!print) return std::unexpected(values::column_failure(row, 3, print.error().message()));
    notice.print_id = *print;
  }
  if (!row.is_null(4)) {
    auto about = EventId::from_str(row.text(4));
    if (!about) return std::unexpected(values::column_failure(row, 4, about.error().message()));
    notice.about_event_id = *about;
  }
  notice.document = std::string(row.text(5));
  // Clamped before the cast, as a negative number would turn into a huge unsigned one.
  notice.folded = static_cast<std::uint64_t>(std::max<std::int64_t>(row.integer(6), 0));
  notice.attempts = static_cast<std::uint32_t>(std::max<std::int64_t>(row.integer(7), 0));
  auto first = Timestamp::from_str(row.text(8));
  if (!first) return std::unexpected(values::column_failure(row, 8, first.error().message()));
  auto due = Timestamp::from_str(row.text(9));
  if (!due) return std::unexpected(values::column_failure(row, 9, due.error().message()));
  notice.first_due = *first;
  notice.due = *due;
  // Being sent at once has no column of its own; the prefix of the mark tells it.
  notice.at_once = row.text(10).starts_with(kOnce);
  return notice;
}

}  // namespace

StoreResult<std::int64_t> SqliteNotifyStore::notify_cursor() {
  return store_->on_connection([&](Connection& connection) -> StoreResult<std::int64_t> {
    auto select = connection.query("SELECT place FROM notify_cursor WHERE id = 1");
    if (!select) return std::unexpected(failed(select.error()));
    auto row = select->step();
    if (!row) return std::unexpected(failed(row.error()));
    // With no cursor row the place is 0, so reading starts from the first event.
    return *row ? select->integer(0) : 0;
  });
}

StoreResult<std::vector<PlacedEvent>> SqliteNotifyStore::events_after(
    std::int64_t place, std::span<const EventKind> kinds, std::uint32_t limit,
    std::int64_t& scanned, std::vector<UnreadEvent>& unread) {
  // Set before any read, so with no newer events the caller gets its own place back and can store
  // it unchanged.
  scanned = place;
  unread.clear();
  return store_->on_connection([&](Connection& connection) -> StoreResult<std::vector<PlacedEvent>> {
    struct Wanted {
      std::int64_t place;
      std::string id;
      std::string kind;
    };
    // The ids are gathered first and the full rows read after, one by one, so that an event that
    // does not parse spoils only itself. The texts are copied because a statement's column text
    // does not outlive its next step.
    std::vector<Wanted> wanted;
    {
      auto select = connection.query(
          "SELECT rowid, id, kind FROM events WHERE rowid > ?1 ORDER BY rowid LIMIT ?2", place,
          std::int64_t{limit});
      if (!select) return std::unexpected(failed(select.error()));
      while (true) {
        auto row = select->step();
        if (!row) return std::unexpected(failed(row.error()));
        if (!*row) break;
        // Moves on for unwanted kinds too, and the limit counts rows looked at, not rows matched.
        // The result can therefore be empty while scanned has advanced, and the caller goes on
        // from scanned, not from the last event returned.
        scanned = select->integer(0);
        const std::string_view kind = select->text(2);
        if (std::ranges::any_of(kinds, [&](const EventKind& k) { return k.name() == kind; })) {
          wanted.push_back({scanned, std::string(select->text(1)), std::string(kind)});
        }
      }
    }
    // Built on first use and deliberately never destroyed, so no destructor runs for it at exit.
    static const std::string& kSql =
        *new std::string(fmt::format("{} WHERE e.id = ?1", sqlite::rows::event_columns()));
    std::vector<PlacedEvent> placed;
    placed.reserve(wanted.size());
    for (Wanted& one : wanted) {
      auto select = connection.query(kSql, one.id);
      if (!select) return std::unexpected(failed(select.error()));
      auto row = select->step();
      if (!row) return std::unexpected(failed(row.error()));
      if (!*row) continue;
      // A row that reads but does not parse is the row's fault, not the
      // store's: it is passed over, and the events after it are read.
      auto event = sqlite::rows::event_from_row(*select);
      if (!event) {
        unread.push_back(UnreadEvent{one.place, std::move(one.id), std::move(one.kind),
                                     event.error().message()});
        continue;
      }
      placed.push_back(PlacedEvent{one.place, std::move(*event)});
    }
    return placed;
  });
}

StoreResult<void> SqliteNotifyStore::queue_notices(std::span<const NoticeDraft> drafts,
                                                   std::int64_t place, Timestamp now,
                                                   const NotifyRules& rules) {
  return store_->on_connection([&](Connection& connection) -> StoreResult<void> {
    // The notices and the cursor are committed together. If the cursor moved alone its events
    // would go untold; if the notices were stored alone the same events would be queued again on
    // the next read.
    auto tx = sqlite::Transaction::begin(connection);
    if (!tx) return std::unexpected(failed(tx.error()));
    // Each draft sees the rows of those before it. Of three alike in one batch, the first is due
    // now, the second waits out the interval and the third folds into the second.
    for (const NoticeDraft& draft : drafts) {
      if (auto queued = queue_one(connection, draft, now, rules); !queued) return queued;
    }
    // Runs with an empty list of drafts too, which is how events that call for no notice are
    // passed. It relies on the row with id 1 being there, as an UPDATE creates none.
    auto moved = connection.run("UPDATE notify_cursor SET place = ?1 WHERE id = 1", place);
    if (!moved) return std::unexpected(failed(moved.error()));
    if (auto committed = tx->commit(); !committed) return std::unexpected(failed(committed.error()));
    return {};
  });
}

StoreResult<std::vector<QueuedNotice>> SqliteNotifyStore::queued_notices(std::string_view target) {
  // Gives notices not yet due as well, so the caller must compare their due times. Equal due times
  // are ordered by id.
  return store_->on_connection([&](Connection& connection) {
    return sqlite::rows::all_rows<QueuedNotice>(
        connection,
        "SELECT id, target, notice, print_id, about_event_id, document, folded, attempts, "
        "first_due_at, due_at, mark FROM notify_outbox WHERE target = ?1 ORDER BY due_at, id",
        &queued_of_row, target);
  });
}

StoreResult<void> SqliteNotifyStore::retry_notice(std::int64_t id, std::uint32_t attempts,
                                                  Timestamp due) {
  return store_->on_connection([&](Connection& connection) -> StoreResult<void> {
    // first_due_at stays as it was, so the time since the notice first fell due can still be told.
    // Attempts above 0 also stop queue_one from folding newer notices into this row.
    auto ran = connection.run("UPDATE notify_outbox SET attempts = ?1, due_at = ?2 WHERE id = ?3",
                              std::int64_t{attempts}, due.to_fixed_string(), id);
    if (!ran) return std::unexpected(failed(ran.error()));
    return {};
  });
}

StoreResult<EventRecord> SqliteNotifyStore::settle_notice(const QueuedNotice& sent,
                                                          const EventDraft& outcome, Timestamp now,
                                                          const NotifyRules& rules) {
  // `sent` is the notice as it was read before sending, and its folded count shows whether the row
  // has changed since. With 2 folded when read and 4 now, two more came in: the row stays with 4 -
  // 2 - 1 = 1 folded, since the newest is the document itself.
  return store_->on_connection([&](Connection& connection) -> StoreResult<EventRecord> {
    auto tx = sqlite::Transaction::begin(connection);
    if (!tx) return std::unexpected(failed(tx.error()));
    // Folded into while it was under way: what came since stays, a minute on.
    auto kept = connection.run(
        "UPDATE notify_outbox SET folded = folded - ?1 - 1, attempts = 0, first_due_at = ?2, "
        "due_at = ?2 WHERE id = ?3 AND folded > ?1",
        static_cast<std::int64_t>(sent.folded),
        later(now, rules.per_print_and_kind).to_fixed_string(), sent.id);
    if (!kept) return std::unexpected(failed(kept.error()));
    // Nothing was folded in since the notice was read, so the row is finished with.
    if (*kept == 0) {
      auto removed = connection.run("DELETE FROM notify_outbox WHERE id = ?1", sent.id);
      if (!removed) return std::unexpected(failed(removed.error()));
    }
    // Test notices and those sent at once leave no mark, so they do not delay the next notice of
    // their print and kind.
    if (sent.notice != NoticeKind::kTest && !sent.at_once) {
      if (auto set = set_mark(connection, sent.target, print_mark(sent.print_id, sent.notice), now);
          !set) {
        return std::unexpected(std::move(set.error()));
      }
    }
    // Appended on the same connection and so inside this transaction: if the event cannot be
    // stored, the notice stays queued and its mark unset.
    auto recorded = SqliteStore::append_on(connection, outcome);
    if (!recorded) return recorded;
    if (auto committed = tx->commit(); !committed) return std::unexpected(failed(committed.error()));
    return recorded;
  });
}

StoreResult<std::uint32_t> SqliteNotifyStore::reminders_given(std::string_view target,
                                                              const EventId& wait) {
  return store_->on_connection([&](Connection& connection) -> StoreResult<std::uint32_t> {
    // For a reminder mark the count holds the highest number given, not how many notices were
    // queued.
    auto known = mark_of(connection, target, reminder_mark(wait));
    if (!known) return std::unexpected(std::move(known.error()));
    if (!*known) return 0u;
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>((*known)->second, 0, UINT32_MAX));
  });
}

StoreResult<bool> SqliteNotifyStore::queue_reminder(const NoticeDraft& draft, const EventId& wait,
                                                    std::uint32_t number, Timestamp now) {
  return store_->on_connection([&](Connection& connection) -> StoreResult<bool> {
    auto tx = sqlite::Transaction::begin(connection);
    if (!tx) return std::unexpected(failed(tx.error()));
    const std::string mark = reminder_mark(wait);
    auto known = mark_of(connection, draft.target, mark);
    if (!known) return std::unexpected(std::move(known.error()));
    // A number at or below the stored one was given already, and nothing is written. The number is
    // stored as it is, not added: after 1, asking for 3 queues one notice and leaves 3, and asking
    // for 2 then gives false.
    if (*known && (*known)->second >= std::int64_t{number}) return false;
    auto counted = connection.run(
        "INSERT INTO notify_marks (target, mark, told_at, count) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(target, mark) DO UPDATE SET told_at = excluded.told_at, count = excluded.count",
        draft.target, mark, now.to_fixed_string(), std::int64_t{number});
    if (!counted) return std::unexpected(failed(counted.error()));
    // The mark is a once-only one whatever the draft's at_once says, so reminders never fold
    // together. It shares the transaction with the count, so a reminder cannot be counted without
    // being queued.
    if (auto queued = insert_notice(connection, draft,
                                    fmt::format("{}{}", kOnce, EventId::mint().to_string()), 0, now);
        !queued) {
      return std::unexpected(std::move(queued.error()));
    }
    if (auto committed = tx->commit(); !committed) return std::unexpected(failed(committed.error()));
    return true;
  });
}

}  // namespace halvora
