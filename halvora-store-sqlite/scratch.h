// A store in a fresh temporary directory, removed with everything in it when
// the object goes: one line for any test that needs a real store.
//
//   ScratchStore scratch;
//   auto supervisor = Supervisor::create(config, printer, scratch.stores(), vision, agent, clock);
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "halvora-core/store.h"
#include "halvora-store-sqlite/sqlite.h"
#include "tessary-core/io/test_support.h"

namespace halvora {

class ScratchStore {
 public:
  // Aborts, saying why, when the store cannot be opened.
  explicit ScratchStore(sqlite::schema::Sync sync = sqlite::schema::Sync::kFull);

  const std::shared_ptr<SqliteStore>& store() const { return store_; }
  SqliteStore* operator->() const { return store_.get(); }
  // All seven interfaces, for a supervisor.
  Stores stores() const { return Stores::of(store_); }
  const std::filesystem::path& dir() const { return dir_.root(); }

 private:
  tessary::TempDir dir_;
  std::shared_ptr<SqliteStore> store_;
};

// A draft of any kind with any payload, from "system" unless told otherwise.
EventDraft draft_of(std::string_view kind, codec::Value payload, Timestamp received_at,
                    std::optional<PrintId> print_id, EventSource source = "system");

}  // namespace halvora
