/*
 * Adds and removes the marks that make up a spool's trust, returning a new value and leaving the
 * one passed in untouched. The marks stay sorted by `since`, which adding relies on and removing
 * preserves. Both spool functions take their kinds from `kinds_of`, so what one reports and what
 * the other asks to clear cover the same kinds.
 */
#include "halvora-core/trust_marks.h"

#include <algorithm>

namespace halvora {
namespace {

// Written out by hand: a kind missing here would survive a clearing of `kEvery`. The arrays are
// static, so spans over them stay valid.
constexpr UnverifiedReasonKind kEvery[] = {
    UnverifiedReasonKind::kUnchargedPrint,
    UnverifiedReasonKind::kUnaccountedPrint,
    UnverifiedReasonKind::kFilamentChangeUnconfirmed,
    UnverifiedReasonKind::kFilamentChangeUnconfirmedPosition,
    UnverifiedReasonKind::kTallyReset,
};
constexpr UnverifiedReasonKind kChange[] = {UnverifiedReasonKind::kFilamentChangeUnconfirmed};
constexpr UnverifiedReasonKind kChangeAndPosition[] = {
    UnverifiedReasonKind::kFilamentChangeUnconfirmed,
    UnverifiedReasonKind::kFilamentChangeUnconfirmedPosition,
};

}  // namespace

SpoolTrust marked(const SpoolTrust& trust, UnverifiedMark mark) {
  const auto& marks = trust.marks();
  // Reasons compare by their data alone; when a mark was raised is no part of it.
  if (std::ranges::any_of(marks, [&](const UnverifiedMark& m) { return m.reason == mark.reason; })) {
    return trust;
  }
  std::vector<UnverifiedMark> next = marks;
  // Finds the first mark later than the new one. With marks at 10, 20 and 30, a new one at 20 goes
  // in just before 30.
  const auto at = std::upper_bound(
      next.begin(), next.end(), mark.since,
      [](const Timestamp& since, const UnverifiedMark& m) { return since < m.since; });
  next.insert(at, std::move(mark));
  return SpoolTrust(std::move(next));
}

std::pair<SpoolTrust, std::vector<UnverifiedReason>> cleared(
    const SpoolTrust& trust, std::span<const UnverifiedReasonKind> kinds) {
  std::vector<UnverifiedMark> kept;
  std::vector<UnverifiedReason> removed;
  for (const UnverifiedMark& mark : trust.marks()) {
    if (std::ranges::find(kinds, mark.reason.kind()) != kinds.end()) {
      removed.push_back(mark.reason);
    } else {
      kept.push_back(mark);
    }
  }
  return {SpoolTrust(std::move(kept)), std::move(removed)};
}

std::span<const UnverifiedReasonKind> kinds_of(MarkSet set) {
  switch (set) {
    case MarkSet::kEvery:
      return kEvery;
    case MarkSet::kChange:
      return kChange;
    case MarkSet::kChangeAndPosition:
      return kChangeAndPosition;
  }
  // Reached only by a value outside the enumerators; an empty span clears nothing.
  return {};
}

namespace spools {

std::vector<ClearedMark> cleared_on(const SpoolRecord& spool, MarkSet set) {
  std::vector<ClearedMark> marks;
  // The loop keeps the whole returned pair alive, so its reasons can be moved out.
  for (UnverifiedReason& reason : cleared(spool.trust, kinds_of(set)).second) {
    marks.push_back(ClearedMark{spool.id, std::move(reason)});
  }
  return marks;
}

SpoolMutation clearing(SpoolId spool_id, MarkSet set, const EventDraft& event) {
  // Names kinds rather than marks, so no spool record is needed here.
  const auto kinds = kinds_of(set);
  return SpoolMutation{event,
                       SpoolChange{SpoolChange::Clear{{kinds.begin(), kinds.end()}}},
                       spool_id, event.received_at};
}

}  // namespace spools
}  // namespace halvora
