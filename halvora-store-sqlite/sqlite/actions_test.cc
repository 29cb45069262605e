/*
 * Checks the action store through its public calls on a scratch database, covering how actions are
 * filed, executed once, and followed by interventions that are opened, listed and settled. The
 * fixture opens two prints before a test body runs, so a test can tell whether rows landed under
 * the right one. Returned records are compared with what went in, and raw SQL counts confirm that
 * refused calls left no rows behind. Two tests go further: one settles from two threads at once,
 * another damages a stored row by hand.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "halvora-store-sqlite/scratch.h"

namespace halvora {
namespace {

using sqlite::Connection;

// Dereferences the parse result without a check, so the text must be a valid timestamp.
Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

// Built entirely from constants, so calling it again gives an equal request to use as the expected
// value.
ActionRequest pause_request() {
  return ActionRequest{PrintAction::Pause{"spaghetti", Actor::Agent{"print-1"}},
                       Actor::Agent{"print-1"}, at("2024-05-01T10:00:00.5Z")};
}

std::int64_t count(SqliteStore& store, std::string_view sql) {
  // No count can be -1, so a query that never ran is not mistaken for an empty table.
  std::int64_t n = -1;
  EXPECT_TRUE(store.on_connection([&](Connection& c) -> StoreResult<void> {
    auto q = c.query(sql);
    EXPECT_TRUE(q && q->step().value_or(false));
    n = q->integer(0);
    return {};
  }));
  return n;
}

class ActionStoreTest : public ::testing::Test {
 protected:
  // Two prints let a test show that a row filed under one does not appear under the other. Tests
  // that don't care use either.
  void SetUp() override {
    older = scratch->open_print(std::nullopt, "older.gcode")->id;
    newer = scratch->open_print(std::nullopt, "newer.gcode")->id;
  }

  ActionRecord action(PrintId print) {
    // A failed expectation does not stop the helper, but value() then throws, so a test does not
    // carry on with a record that was never stored.
    auto recorded = scratch->record_action(print, pause_request(), PolicyDecision::accepted());
    EXPECT_TRUE(recorded) << recorded.error().message();
    return recorded.value();
  }

  // Feedrate and the applied value 50.0 are fixed; tests vary the times, which drive the lists,
  // and the prior value.
  Intervention open(const ActionRecord& a, std::string_view applied, std::string_view expires,
                    std::optional<double> prior = 100.0) {
    auto opened = scratch->open_intervention(a.id, Adjustable::feedrate(), prior, 50.0,
                                             at(applied), at(expires));
    EXPECT_TRUE(opened) << opened.error().message();
    return opened.value();
  }

  // Keeps the list's order, so comparing the result also checks the sorting.
  std::vector<InterventionId> ids(const StoreResult<std::vector<Intervention>>& list) {
    EXPECT_TRUE(list) << list.error().message();
    std::vector<InterventionId> ids;
    for (const auto& i : list.value()) ids.push_back(i.id);
    return ids;
  }

  // GoogleTest builds a new fixture object for each test, so rows from one test do not reach the
  // counts of another.
  ScratchStore scratch;
  PrintId older;
  PrintId newer;
};

TEST_F(ActionStoreTest, AnActionIsFiledUnderThePrintItWasRequestedFor) {
  const ActionRecord recorded = action(older);
  EXPECT_EQ(recorded.print_id, older);
  const Intervention opened = open(recorded, "2024-05-01T10:00:00Z", "2024-05-01T10:05:00Z");
  EXPECT_EQ(opened.print_id, older);
  EXPECT_EQ(ids(scratch->active_interventions(older)), std::vector<InterventionId>{opened.id});
  EXPECT_TRUE(ids(scratch->active_interventions(newer)).empty());

  // Freshly minted and never opened, so no print row carries this id.
  const PrintId unknown = PrintId::mint();
  EXPECT_EQ(scratch->record_action(unknown, pause_request(), PolicyDecision::accepted()).error(),
            StoreError::not_found("print " + unknown.to_string()));
  // Still 1, from the action recorded at the top: the refused one left nothing.
  EXPECT_EQ(count(*scratch.store(), "SELECT count(*) FROM actions"), 1);
}

TEST_F(ActionStoreTest, ARejectionIsStoredLikeAnAcceptanceAndExecutedOnce) {
  const auto rejected = PolicyDecision::rejected(RejectionReason::SpoolRefused{"no spool"});
  auto recorded = scratch->record_action(newer, pause_request(), rejected);
  ASSERT_TRUE(recorded);

  // Taken just before the call and compared again just after, to bracket the stamp the store
  // chooses for itself.
  const auto before = Timestamp::now();
  auto executed = scratch->record_execution(recorded->id, ExecutionOutcome::failed("offline"));
  ASSERT_TRUE(executed) << executed.error().message();
  EXPECT_EQ(executed->id, recorded->id);
  EXPECT_EQ(executed->print_id, newer);
  EXPECT_EQ(executed->request.action, pause_request().action);
  EXPECT_EQ(executed->request.actor, pause_request().actor);
  EXPECT_EQ(executed->request.requested_at, pause_request().requested_at);
  EXPECT_EQ(executed->decision, rejected);
  EXPECT_EQ(executed->outcome, ExecutionOutcome::failed("offline"));
  ASSERT_TRUE(executed->executed_at);
  EXPECT_LE(before, *executed->executed_at);  // the store's clock, not the caller's
  EXPECT_LE(*executed->executed_at, Timestamp::now());

  // Repeating an execution and executing an unknown action are refused with the same error, so a
  // caller cannot tell them apart by it.
  EXPECT_EQ(scratch->record_execution(recorded->id, ExecutionOutcome::succeeded()).error(),
            StoreError::constraint("executions.action_id"));
  EXPECT_EQ(scratch->record_execution(ActionId::mint(), ExecutionOutcome::succeeded()).error(),
            StoreError::constraint("executions.action_id"));
  EXPECT_EQ(count(*scratch.store(), "SELECT count(*) FROM executions"), 1);
}

TEST_F(ActionStoreTest, AnInterventionKeepsWhatItWasGiven) {
  // Passing no prior value checks that absence survives storage and is not read back as a number.
  const Intervention opened =
      open(action(newer), "2024-05-01T10:00:00Z", "2024-05-01T10:05:00Z", std::nullopt);
  EXPECT_EQ(opened.prior_value, std::nullopt);
  EXPECT_EQ(opened.applied_value, 50.0);
  EXPECT_EQ(opened.outcome, InterventionOutcome());
  EXPECT_EQ(opened.restored_at, std::nullopt);

  // The insert finds no action to select from, so the store must turn zero inserted rows into an
  // error.
  EXPECT_EQ(scratch->open_intervention(ActionId::mint(), Adjustable::fan(), 1.0, 2.0,
                                       Timestamp::now(), Timestamp::now())
                .error(),
            StoreError::constraint("interventions.action_id"));
  EXPECT_EQ(count(*scratch.store(), "SELECT count(*) FROM interventions"), 1);
}

// SQLite keeps NaN as NULL: such a figure is refused, naming its column,
// before anything is written.
TEST_F(ActionStoreTest, AFigureSqliteCannotKeepIsRefusedByName) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> prior;
    double applied;
    std::string column;
  };
  // Negative infinity stands beside NaN because the check is for finite values, not just for NaN.
  // In each case one figure is bad and the other good, so the column named is unambiguous.
  const Case cases[] = {
      {1.0, nan, "interventions.applied_value"},
      {1.0, -inf, "interventions.applied_value"},
      {nan, 2.0, "interventions.prior_value"},
  };
  const ActionRecord a = action(older);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(scratch->open_intervention(a.id, Adjustable::feedrate(), c.prior, c.applied,
                                         Timestamp::now(), Timestamp::now())
                  .error(),
              StoreError::constraint(c.column));
  }
  EXPECT_EQ(count(*scratch.store(), "SELECT count(*) FROM interventions"), 0);
}

TEST_F(ActionStoreTest, DueAndActiveListsComeInTheirOrder) {
  const ActionRecord a = action(newer);
  const Intervention late = open(a, "2024-05-01T10:00:00Z", "2024-05-01T10:10:00Z");
  // tie1 and tie2 share an expiry but are applied in the opposite order to their creation, so
  // sorting by the wrong column would show. Expecting tie1 first among equals relies on ids minted
  // later sorting later.
  const Intervention tie1 = open(a, "2024-05-01T10:01:00Z", "2024-05-01T10:05:00Z");
  const Intervention tie2 = open(a, "2024-05-01T09:59:00Z", "2024-05-01T10:05:00Z");
  // Expires one nanosecond after the ties, so it must be missing from the list at 10:05:00 and
  // present at 10:10:00. It also belongs to the other print, showing that the due list spans
  // prints.
  const Intervention elsewhere = open(action(older), "2024-05-01T10:00:00Z",
                                      "2024-05-01T10:05:00.000000001Z");

  EXPECT_EQ(ids(scratch->due_interventions(at("2024-05-01T10:05:00Z"))),
            (std::vector<InterventionId>{tie1.id, tie2.id}));  // same expiry: by id
  EXPECT_EQ(ids(scratch->due_interventions(at("2024-05-01T10:10:00Z"))),
            (std::vector<InterventionId>{tie1.id, tie2.id, elsewhere.id, late.id}));
  // Applied at 09:59, 10:00 and 10:01 in turn; the intervention of the older print is left out.
  EXPECT_EQ(ids(scratch->active_interventions(newer)),
            (std::vector<InterventionId>{tie2.id, late.id, tie1.id}));  // by applied_at

  // Settled ones leave both lists; open ones past expiry stay in both.
  ASSERT_TRUE(scratch->settle_intervention(tie1.id, InterventionOutcome::Superseded{late.id}));
  // tie2 expired at exactly this time and is still listed, since passing its expiry does not
  // settle it.
  EXPECT_EQ(ids(scratch->due_interventions(at("2024-05-01T10:05:00Z"))),
            std::vector<InterventionId>{tie2.id});
  EXPECT_EQ(ids(scratch->active_interventions(newer)),
            (std::vector<InterventionId>{tie2.id, late.id}));
}

TEST_F(ActionStoreTest, AnInterventionIsSettledOnce) {
  const ActionRecord a = action(newer);
  const Intervention restored = open(a, "2024-05-01T10:00:00Z", "2024-05-01T10:05:00Z");
  const auto before = Timestamp::now();
  auto settled = scratch->settle_intervention(restored.id, InterventionOutcome::Restored{});
  ASSERT_TRUE(settled);
  const auto* first = std::get_if<InterventionSettling::Settled>(&settled->result);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->intervention.outcome, InterventionOutcome::Restored{});
  ASSERT_TRUE(first->intervention.restored_at);
  EXPECT_LE(before, *first->intervention.restored_at);

  // The second settle asks for a different outcome, so the check below can tell whether the first
  // one was kept or overwritten.
  auto again = scratch->settle_intervention(restored.id, InterventionOutcome::RestoreUnavailable{});
  ASSERT_TRUE(again);
  const auto* second = std::get_if<InterventionSettling::AlreadySettled>(&again->result);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->outcome, InterventionOutcome::Restored{});

  // Only a restore stamps restored_at; settling as still active changes nothing for good.
  const Intervention failed = open(a, "2024-05-01T10:00:00Z", "2024-05-01T10:05:00Z");
  settled = scratch->settle_intervention(failed.id, InterventionOutcome::RestoreFailed{"offline"});
  ASSERT_TRUE(settled);
  EXPECT_EQ(std::get<InterventionSettling::Settled>(settled->result).intervention.restored_at,
            std::nullopt);
  const Intervention kept = open(a, "2024-05-01T10:00:00Z", "2024-05-01T10:05:00Z");
  // The default outcome is the open state itself: the update matches and is reported as Settled,
  // yet the row stays in the active list.
  settled = scratch->settle_intervention(kept.id, InterventionOutcome());
  ASSERT_TRUE(settled);
  EXPECT_TRUE(std::holds_alternative<InterventionSettling::Settled>(settled->result));
  EXPECT_EQ(ids(scratch->active_interventions(newer)), std::vector<InterventionId>{kept.id});

  const InterventionId unknown = InterventionId::mint();
  EXPECT_EQ(scratch->settle_intervention(unknown, InterventionOutcome::Restored{}).error(),
            StoreError::not_found("intervention " + unknown.to_string()));
}

// Both threads may read the intervention as open before either updates it. Which one wins is left
// open; the test requires that exactly one reports Settled and neither fails.
TEST_F(ActionStoreTest, OfTwoRacingSettlesOneWins) {
  const ActionRecord a = action(newer);
  // A fresh intervention per round, repeated because a single round may not make the two calls
  // overlap.
  for (int round = 0; round < 20; ++round) {
    const Intervention i = open(a, "2024-05-01T10:00:00Z", "2024-05-01T10:05:00Z");
    // Atomic because both threads may increment them at once.
    std::atomic<int> settled{0};
    std::atomic<int> failures{0};
    auto settle = [&](InterventionOutcome outcome) {
      auto result = scratch->settle_intervention(i.id, outcome);
      if (!result) {
        ++failures;
      } else if (std::holds_alternative<InterventionSettling::Settled>(result->result)) {
        ++settled;
      }
    };
    std::thread one(settle, InterventionOutcome::Restored{});
    std::thread two(settle, InterventionOutcome::RestoreUnavailable{});
    // Joining first ensures both calls have finished before the counters are read and before the
    // captured locals go out of scope.
    one.join();
    two.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(settled, 1);
  }
}

// The first row stays readable, so a list that skipped bad rows would return one entry; the store
// must return an error instead.
TEST_F(ActionStoreTest, ARowThatNoLongerReadsFailsTheWholeList) {
  open(action(newer), "2024-05-01T10:00:00Z", "2024-05-01T10:05:00Z");
  open(action(newer), "2024-05-01T10:00:00Z", "2024-05-01T10:05:00Z");
  // Raw SQL puts in a value that the store's own typed calls would not write. Row 2 is the second
  // intervention opened above.
  ASSERT_TRUE(scratch->on_connection([&](Connection& c) -> StoreResult<void> {
    EXPECT_TRUE(c.run("UPDATE interventions SET adjustable = 'nozzle' WHERE rowid = 2"));
    return {};
  }));
  auto listed = scratch->active_interventions(newer);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().message().starts_with(
      "the database failed: column 3 holding text does not read: not an adjustable"))
      << listed.error().message();
}

}  // namespace
}  // namespace halvora
