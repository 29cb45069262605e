/*
 * Pins down the store interface's plain helpers, those that need no database: the wording of each
 * error cause, the bounds of a page size, and how a timeline query settles which kinds it reads.
 * Sentences and kind names are compared as literal text, so rewording a message or reordering the
 * timeline kinds fails here.
 */
#include "halvora-core/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvora-core/kinds.h"

namespace halvora {
namespace {

// Dereferences the lookup unchecked, so pass only names that `EventKind::from_str` knows.
EventKind kind(std::string_view name) { return *EventKind::from_str(name); }

std::vector<std::string> names(const std::vector<EventKind>& kinds) {
  std::vector<std::string> out;
  for (const auto& k : kinds) out.push_back(k.name());
  return out;
}

// One case for each of the six causes; a full file system's message comes back with nothing put
// round it.
TEST(StoreError, Sentences) {
  const std::pair<StoreError, std::string_view> cases[] = {
      {StoreError::constraint("sessions.print_id"),
       "the constraint sessions.print_id refused the write"},
      {StoreError::not_found("open print"), "there is no open print"},
      {StoreError::limit(1001, 1000), "1001 was asked for, and the limit is 1000"},
      {StoreError::database("disk I/O error"), "the database failed: disk I/O error"},
      {StoreError::io("no space left"), "reading or writing failed: no space left"},
      {StoreError::full("the file system of /srv/state is full"),
       "the file system of /srv/state is full"},
  };
  for (const auto& [error, sentence] : cases) EXPECT_EQ(error.message(), sentence);
}

TEST(PageSize, DefaultsAndRefusesAboveTheLargest) {
  EXPECT_EQ(page_size(std::nullopt), 100u);
  // An explicit zero passes through as 0 and does not become 100; only an absent size takes the
  // default.
  EXPECT_EQ(page_size(0), 0u);
  EXPECT_EQ(page_size(1000), 1000u);
  EXPECT_EQ(page_size(1001), std::unexpected(StoreError::limit(1001, 1000)));
}

TEST(TimelineQuery, ResolvesEveryTimelineKindWhenNoneIsNamed) {
  auto kinds = TimelineQuery{}.resolved_kinds();
  ASSERT_TRUE(kinds);
  // Adding or removing a timeline kind means changing this count, and the names below if it sits
  // at either end.
  ASSERT_EQ(kinds->size(), 22u);
  EXPECT_EQ(kinds->front().name(), "print_started");
  EXPECT_EQ(kinds->back().name(), "spending_bound_freed");
}

TEST(TimelineQuery, KeepsNamedKindsInOrderWithRepeats) {
  TimelineQuery query{.kinds = {kind("spool_loaded"), kind(PrintStartedPayload::kKind),
                                kind(PrintStartedPayload::kKind)}};
  auto kinds = query.resolved_kinds();
  ASSERT_TRUE(kinds);
  EXPECT_EQ(names(*kinds),
            (std::vector<std::string>{"spool_loaded", "print_started", "print_started"}));
}

// Naming kinds replaces the timeline's own list and is not filtered by it.
TEST(TimelineQuery, KeepsAKindOutsideTheTimeline) {
  TimelineQuery query{.kinds = {kind("print_started"), kind(AgentAssessmentPayload::kKind)}};
  auto kinds = query.resolved_kinds();
  ASSERT_TRUE(kinds);
  EXPECT_EQ(names(*kinds), (std::vector<std::string>{"print_started", "agent_assessment"}));
}

}  // namespace
}  // namespace halvora
