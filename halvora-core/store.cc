/*
 * Turns store failures into sentences and builds the parts of reading events that rest on a single
 * virtual-looking page read, `timeline`. Both the text page and the spending sum call it and walk
 * towards older events by passing the last id of one page as `before` for the next, so they need
 * its newest-first order. A failed read ends either of them with that error, and no partial result
 * is returned.
 */
#include "halvora-core/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "halvora-core/kinds.h"

namespace halvora {
namespace {

// One overload per cause, picked by std::visit; a cause added to the variant without an overload
// here does not compile.
struct Sentence {
  std::string operator()(const StoreError::Constraint& e) const {
    return fmt::format("the constraint {} refused the write", e.name);
  }
  std::string operator()(const StoreError::NotFound& e) const {
    return fmt::format("there is no {}", e.what);
  }
  std::string operator()(const StoreError::Limit& e) const {
    return fmt::format("{} was asked for, and the limit is {}", e.asked, e.limit);
  }
  std::string operator()(const StoreError::Database& e) const {
    return fmt::format("the database failed: {}", e.message);
  }
  std::string operator()(const StoreError::Io& e) const {
    return fmt::format("reading or writing failed: {}", e.message);
  }
  std::string operator()(const StoreError::Full& e) const { return e.message; }
};

// What a query naming no kinds resolves to. Turn ends and action requests are not listed, so a
// reader who wants them has to name them.
constexpr std::string_view kTimelineKindNames[] = {
    PrintStartedPayload::kKind,         PrintEndedPayload::kKind,
    FilamentConsumedPayload::kKind,     SpoolRegisteredPayload::kKind,
    SpoolLoadedPayload::kKind,          SpoolUnloadedPayload::kKind,
    SpoolAdjustedPayload::kKind,        SpoolRetiredPayload::kKind,
    SpoolCommandRejectedPayload::kKind, SpoolUnverifiedPayload::kKind,
    FilamentChangeSignalledPayload::kKind, UnaccountedPrintPayload::kKind,
    PreflightCheckedPayload::kKind,     ChargePendedPayload::kKind,
    PrintUntrackedPayload::kKind,       FileTallyRebaselinedPayload::kKind,
    NotificationSentPayload::kKind,     NotificationFailedPayload::kKind,
    PrinterUnreadPayload::kKind,        PrinterReadAgainPayload::kKind,
    SpendingBoundReachedPayload::kKind, SpendingBoundFreedPayload::kKind,
};

}  // namespace

std::string StoreError::message() const { return std::visit(Sentence{}, cause); }

StoreResult<TimelineTextPage> TimelineStore::timeline_text(const TimelineQuery& query) {
  auto page = timeline(query);
  if (!page) return std::unexpected(std::move(page.error()));
  TimelineTextPage written;
  // Only a full page can have more behind it. With a limit of 20, 19 events settle the question
  // without a second read, while 20 need a probe for one older event. The empty check also keeps
  // back() off an empty page when the limit is 0.
  if (!page->empty() && page->size() == query.limit.value_or(kDefaultPageSize)) {
    TimelineQuery probe = query;
    probe.before = page->back().id;
    probe.limit = 1;
    auto further = timeline(probe);
    if (!further) return std::unexpected(std::move(further.error()));
    written.more = !further->empty();
  }
  written.events.reserve(page->size());
  // The probe has taken the last id by now, so the events can be moved from.
  for (EventRecord& event : *page) {
    written.events.push_back(EventText{event.id, event.print_id, std::move(event.source),
                                       event.received_at, std::move(event.image),
                                       std::move(event.body.kind),
                                       codec::compact(event.body.payload), std::move(event.raw)});
  }
  return written;
}

StoreResult<Spending> TimelineStore::turn_spending(Timestamp since) {
  Spending spent;
  TimelineQuery query{.kinds = {*EventKind::from_str(TurnEndedPayload::kKind)},
                      .since = since,
                      .limit = kLargestPageSize};
  for (;;) {
    auto page = timeline(query);
    if (!page) return std::unexpected(std::move(page.error()));
    for (const EventRecord& event : *page) {
      auto ended = event.payload_as<TurnEndedPayload>();
      // A record this build cannot read spent nothing it can count.
      if (!ended || !*ended) continue;
      spent.add((*ended)->usage);
    }
    // A short page is the last. If the events exactly fill two pages, a third read returns none
    // and ends the loop here, before back() is reached.
    if (page->size() < kLargestPageSize) return spent;
    query.before = page->back().id;
  }
}

// No size asked gives the default; one above the largest is refused rather than cut down, and 0
// passes unchanged.
StoreResult<std::uint32_t> page_size(std::optional<std::uint32_t> asked) {
  if (!asked) return kDefaultPageSize;
  if (*asked > kLargestPageSize) return std::unexpected(StoreError::limit(*asked, kLargestPageSize));
  return *asked;
}

std::span<const EventKind> timeline_kinds() {
  // Built once on first use and never destroyed, so the returned span stays valid even during
  // program exit. Each name must parse, as the result is dereferenced unchecked.
  static const auto& kinds = *new std::vector<EventKind>([] {
    std::vector<EventKind> all;
    for (auto name : kTimelineKindNames) all.push_back(*EventKind::from_str(name));
    return all;
  }());
  return kinds;
}

StoreResult<std::vector<EventKind>> TimelineQuery::resolved_kinds() const {
  if (!kinds.empty()) return kinds;
  const auto known = timeline_kinds();
  return std::vector<EventKind>(known.begin(), known.end());
}

// The print and action ids come from the action's record, the rest from the opening; it starts out
// not restored.
Intervention InterventionOpening::opened_for(const ActionRecord& action) const {
  return Intervention{.id = id,
                      .print_id = action.print_id,
                      .action_id = action.id,
                      .adjustable = adjustable,
                      .prior_value = prior_value,
                      .applied_value = applied_value,
                      .applied_at = applied_at,
                      .expires_at = expires_at,
                      .restored_at = std::nullopt,
                      .outcome = {}};
}

}  // namespace halvora
