// A spool's trust gains a mark for each thing the ledger could not account
// for, once per reason, and loses the marks of the kinds a spool command
// settles. Pure rules: no store, no clock.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "halvora-core/records/ids.h"
#include "halvora-core/records/spool.h"
#include "halvora-core/store.h"

namespace halvora {

// With `mark` added in order of `since` (after every mark of the same
// instant), unless a mark of an equal reason is held: then unchanged, the
// earlier `since` kept.
SpoolTrust marked(const SpoolTrust& trust, UnverifiedMark mark);

// Without the marks whose kind is in `kinds` (verified when none stays), and
// the reasons of the marks removed, in their order.
std::pair<SpoolTrust, std::vector<UnverifiedReason>> cleared(
    const SpoolTrust& trust, std::span<const UnverifiedReasonKind> kinds);

// What a spool command clears.
enum class MarkSet {
  kEvery,              // every kind
  kChange,             // filament_change_unconfirmed
  kChangeAndPosition,  // that, and filament_change_unconfirmed_position
};

// The set's kinds, in kind order.
std::span<const UnverifiedReasonKind> kinds_of(MarkSet set);

namespace spools {

// The marks clearing `set` would take off the spool; the spool is unchanged.
std::vector<ClearedMark> cleared_on(const SpoolRecord& spool, MarkSet set);

// The clearing a spool command hands the store, at its event's instant. The
// store appends no event for a clearing; the copy is carried because every
// mutation carries one.
SpoolMutation clearing(SpoolId spool_id, MarkSet set, const EventDraft& event);

}  // namespace spools
}  // namespace halvora
