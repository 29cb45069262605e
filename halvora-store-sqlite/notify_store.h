// The notifier's store over the SQLite store's database: its cursor is the
// place SQLite gave each event row as it was written, which follows the
// order of commits since one writer writes at a time.
#pragma once

#include <memory>

#include "halvora-core/notify_store.h"
#include "halvora-store-sqlite/sqlite.h"

namespace halvora {

class SqliteNotifyStore final : public NotifyStore {
 public:
  explicit SqliteNotifyStore(std::shared_ptr<SqliteStore> store) : store_(std::move(store)) {}

  StoreResult<std::int64_t> notify_cursor() override;
  StoreResult<std::vector<PlacedEvent>> events_after(std::int64_t place,
                                                     std::span<const EventKind> kinds,
                                                     std::uint32_t limit,
                                                     std::int64_t& scanned,
                                                     std::vector<UnreadEvent>& unread) override;
  StoreResult<void> queue_notices(std::span<const NoticeDraft> drafts, std::int64_t place,
                                  Timestamp now, const NotifyRules& rules) override;
  StoreResult<std::vector<QueuedNotice>> queued_notices(std::string_view target) override;
  StoreResult<void> retry_notice(std::int64_t id, std::uint32_t attempts, Timestamp due) override;
  StoreResult<EventRecord> settle_notice(const QueuedNotice& sent, const EventDraft& outcome,
                                         Timestamp now, const NotifyRules& rules) override;
  StoreResult<std::uint32_t> reminders_given(std::string_view target, const EventId& wait) override;
  StoreResult<bool> queue_reminder(const NoticeDraft& draft, const EventId& wait,
                                   std::uint32_t number, Timestamp now) override;

 private:
  std::shared_ptr<SqliteStore> store_;
};

}  // namespace halvora
