/*
 * Gives tests a real store and ready event drafts, ending the process with a message on stderr
 * when either cannot be made.
 */
#include "halvora-store-sqlite/scratch.h"

#include <cstdio>
#include <cstdlib>

namespace halvora {

ScratchStore::ScratchStore(sqlite::schema::Sync sync) {
  // `dir_` is declared before `store_`, so it exists by now and is removed only after this object
  // lets go of the store.
  auto opened = SqliteStore::open(dir_.root() / "state", sync);
  if (!opened) {
    std::fprintf(stderr, "the scratch store did not open: %s\n", opened.error().message().c_str());
    std::abort();
  }
  store_ = std::move(*opened);
}

EventDraft draft_of(std::string_view kind, codec::Value payload, Timestamp received_at,
                    std::optional<PrintId> print_id, EventSource source) {
  // Only the kind is checked here; the payload goes into the draft as given.
  auto name = EventKind::from_str(kind);
  if (!name) {
    std::fprintf(stderr, "%s\n", name.error().message().c_str());
    std::abort();
  }
  return EventDraft{std::move(source), EventBody{std::move(*name), std::move(payload)},
                    std::nullopt, received_at, print_id};
}

}  // namespace halvora
