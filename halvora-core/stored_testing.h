// The real store in a temporary directory behind the failing decorator, for
// the supervisor's tests.
#pragma once

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvora-core/failing_store_testing.h"
#include "halvora-store-sqlite/scratch.h"

namespace halvora::test_support {

class StoredBundle {
 public:
  StoredBundle() : failing_(std::make_shared<FailingStore>(scratch_.stores())) {}

  Stores stores() const { return Stores::of(failing_); }
  SqliteStore* operator->() const { return scratch_.operator->(); }
  FailingStore& failing() const { return *failing_; }
  // The expiry thread's passes so far, whatever rule a test has set.
  int due_reads() const { return failing_->due_reads(); }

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
};

}  // namespace halvora::test_support
