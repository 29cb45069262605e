// The real store in a temporary directory behind the failing decorator, for
// the supervisor's tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "halvora-core/failing_store_testing.h"
#include "halvora-store-sqlite/scratch.h"

namespace halvora::test_support {

class StoredBundle {
 public:
  StoredBundle() {
    failing_ = std::make_shared<FailingStore>(scratch_.stores());
    // Counts the expiry thread's passes until a test sets a rule of its own;
    // shared, as the supervisor may outlive the bundle.
    failing_->fail_when([reads = due_reads_](std::string_view operation) -> std::optional<StoreError> {
      if (operation == "due_interventions") ++*reads;
      return std::nullopt;
    });
  }

  Stores stores() const { return Stores::of(failing_); }
  SqliteStore* operator->() const { return scratch_.operator->(); }
  FailingStore& failing() const { return *failing_; }
  int due_reads() const { return *due_reads_; }

  // The print's stored events, oldest first.
  std::vector<EventRecord> events(const PrintId& of) const {
    auto newest_first = scratch_->history(HistoryQuery{.print_id = of});
    if (!newest_first) throw std::runtime_error(newest_first.error().message());
    std::ranges::reverse(*newest_first);
    return std::move(*newest_first);
  }
  std::vector<std::string> kinds_of(const PrintId& of) const {
    std::vector<std::string> kinds;
    for (const auto& e : events(of)) kinds.push_back(e.body.kind.name());
    return kinds;
  }

 private:
  ScratchStore scratch_;
  std::shared_ptr<FailingStore> failing_;
  std::shared_ptr<std::atomic<int>> due_reads_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace halvora::test_support
