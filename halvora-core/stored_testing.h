// The real store in a temporary directory behind the failing decorator, for
// the supervisor's tests. The SQLite store keeps no filament ledger yet: that
// one slot is the in-memory store. The directory is made here rather than
// with the scratch store, whose library does not build in this tree yet.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "halvora-core/failing_store_testing.h"
#include "halvora-core/memory_store_testing.h"
#include "halvora-store-sqlite/sqlite.h"

namespace halvora::test_support {

class StoredBundle {
 public:
  StoredBundle() {
    const auto& sqlite = sqlite_;
    failing_ = std::make_shared<FailingStore>(
        Stores{sqlite, sqlite, sqlite, sqlite, sqlite, filament_, sqlite});
    // Counts the expiry thread's passes until a test sets a rule of its own;
    // shared, as the supervisor may outlive the bundle.
    failing_->fail_when([reads = due_reads_](std::string_view operation) -> std::optional<StoreError> {
      if (operation == "due_interventions") ++*reads;
      return std::nullopt;
    });
  }

  Stores stores() const { return Stores::of(failing_); }
  SqliteStore* operator->() const { return sqlite_.get(); }
  FailingStore& failing() const { return *failing_; }
  int due_reads() const { return *due_reads_; }

  // The print's stored events, oldest first.
  std::vector<EventRecord> events(const PrintId& of) const {
    auto newest_first = sqlite_->history(HistoryQuery{.print_id = of});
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
  struct Dir {
    Dir() {
      std::string name = (std::filesystem::temp_directory_path() / "halvora-core-XXXXXX").string();
      if (!mkdtemp(name.data())) {
        std::perror("mkdtemp");
        std::abort();
      }
      path = name;
    }
    ~Dir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
  };
  static std::shared_ptr<SqliteStore> open(const std::filesystem::path& dir) {
    auto opened = SqliteStore::open(dir);
    if (!opened) {
      std::fprintf(stderr, "the store did not open: %s\n", opened.error().message().c_str());
      std::abort();
    }
    return std::move(*opened);
  }

  Dir dir_;
  std::shared_ptr<SqliteStore> sqlite_ = open(dir_.path / "state");
  std::shared_ptr<MemoryStore> filament_ = std::make_shared<MemoryStore>();
  std::shared_ptr<FailingStore> failing_;
  std::shared_ptr<std::atomic<int>> due_reads_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace halvora::test_support
