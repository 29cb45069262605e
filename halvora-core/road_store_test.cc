// The action road against the real store, with faults placed in front of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halvora-core/core_testing.h"
#include "halvora-core/stored_testing.h"
#include "halvora-core/supervisor.h"
#include "halvora-printer-api/fake_printer.h"
#include "halvora-supervisor-api/fake_supervisor.h"
#include "halvora-vision-api/fake_vision.h"

namespace halvora {
namespace {

using Op = FakePrinter::Operation;
using Outcome = InterventionOutcome;
using Kinds = std::vector<std::string>;

const Actor kAgent = Actor::Agent{"halvora-1"};
const Actor kOperator = Actor::Operator{};

Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

PrintAction feedrate(double factor, std::optional<std::int64_t> duration, const Actor& actor) {
  return PrintAction::SetFeedrateFactor{factor, duration, "slow down", actor};
}

// The road's printer and configuration over the real store.
class StoredRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    supervisor = Supervisor::create(test_support::road_config(), printer, store.stores(), vision,
                                    std::make_shared<FakeSupervisor>(), clock);
    // The expiry thread's first pass is over before a test moves the clock.
    ASSERT_TRUE(test_support::eventually([&] { return store.due_reads() > 0; }));
    print = store->open_print(std::nullopt, "benchy.gcode")->id;
    printer->set_snapshot(test_support::printing_snapshot());
  }

  // The expiry thread ends before the store and the process go.
  void TearDown() override { test_support::let_go(supervisor); }

  ActionOutcome request(const PrintId& on, const PrintAction& action) {
    auto outcome = supervisor->request_action(on, action);
    if (!outcome) throw std::runtime_error(outcome.error().message());
    return std::move(*outcome);
  }
  Kinds kinds(const PrintId& of) const { return store.kinds_of(of); }
  std::vector<Intervention> active(const PrintId& of) const {
    return store->active_interventions(of).value();
  }

  test_support::StoredBundle store;
  std::shared_ptr<FakePrinter> printer = std::make_shared<FakePrinter>();
  std::shared_ptr<FakeVision> vision = std::make_shared<FakeVision>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(at("2026-03-01T10:00:00Z"));
  std::shared_ptr<Supervisor> supervisor;
  PrintId print;
};

TEST_F(StoredRoad, EachOutcomeWritesItsEventsInOrder) {
  struct Case {
    std::string name;
    PrintAction action;
    std::optional<Op> printer_refuses;
    Kinds kinds;
    bool accepted;
    bool intervention;
  };
  const Case cases[] = {
      {"refused by the policy", feedrate(3.0, std::nullopt, kOperator), std::nullopt,
       {"action_requested", "action_rejected"}, false, false},
      {"accepted", feedrate(0.8, std::nullopt, kOperator), std::nullopt,
       {"action_requested", "action_executed"}, true, false},
      {"refused by the printer", feedrate(0.8, std::nullopt, kOperator), Op::kSetFeedrateFactor,
       {"action_requested"}, true, false},
      {"with a duration", feedrate(0.8, 60, kOperator), std::nullopt,
       {"action_requested", "action_executed"}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto own = store->open_print(std::nullopt, c.name)->id;
    if (c.printer_refuses) {
      printer->fail_next(*c.printer_refuses, PrinterError{PrinterError::InvalidState{"busy"}});
    }
    const auto outcome = request(own, c.action);
    EXPECT_EQ(outcome.record.decision.is_accepted(), c.accepted);
    EXPECT_EQ(outcome.record.print_id, own);
    ASSERT_EQ(kinds(own), c.kinds);

    const auto stored = store.events(own);
    const auto requested = stored.front().payload_as<ActionRequestedPayload>();
    ASSERT_TRUE(requested && *requested);
    EXPECT_EQ(**requested, (ActionRequestedPayload{outcome.record.id, c.action, c.action.actor()}));
    if (c.printer_refuses) {
      EXPECT_EQ(outcome.record.outcome, ExecutionOutcome::failed(outcome.execution.refusal()->message()));
    }

    EXPECT_EQ(outcome.intervention.has_value(), c.intervention);
    const auto opened = active(own);
    ASSERT_EQ(opened.size(), c.intervention ? 1u : 0u);
    if (c.intervention) {
      EXPECT_EQ(opened[0].id, outcome.intervention->id);
      EXPECT_EQ(opened[0].action_id, outcome.record.id);
      EXPECT_EQ(opened[0].expires_at, at("2026-03-01T10:01:00Z"));
      const auto executed = stored.back().payload_as<ActionExecutedPayload>();
      ASSERT_TRUE(executed && *executed);
      EXPECT_EQ(**executed, (ActionExecutedPayload{outcome.record.id, opened[0].id}));
    }
  }
}

TEST_F(StoredRoad, ConcurrentAgentRequestsPassTheIntervalOnce) {
  std::atomic<int> accepted = 0;
  std::atomic<int> failed = 0;
  std::vector<std::thread> agents;
  for (int i = 0; i < 8; ++i) {
    agents.emplace_back([&, i] {
      auto outcome = supervisor->request_action(print, feedrate(0.9 + i * 0.01, std::nullopt, kAgent));
      if (!outcome) ++failed;
      else if (outcome->record.decision.is_accepted()) ++accepted;
    });
  }
  for (auto& agent : agents) agent.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(std::ranges::count(printer->calls(), Op::kSetFeedrateFactor), 1);
  const auto stored = kinds(print);
  EXPECT_EQ(std::ranges::count(stored, "action_requested"), 8);
  EXPECT_EQ(std::ranges::count(stored, "action_rejected"), 7);
  EXPECT_EQ(std::ranges::count(stored, "action_executed"), 1);
}

TEST_F(StoredRoad, ADueInterventionIsRestoredBySweeping) {
  const auto outcome = request(print, feedrate(0.8, 60, kOperator));
  ASSERT_TRUE(outcome.intervention);

  clock->advance(59);
  ASSERT_TRUE(supervisor->sweep_expired());
  EXPECT_EQ(active(print).size(), 1u);

  clock->advance(1);
  ASSERT_TRUE(supervisor->sweep_expired());
  EXPECT_TRUE(active(print).empty());
  EXPECT_TRUE(store->due_interventions(clock->now()).value().empty());
  EXPECT_EQ(printer->snapshot()->feedrate_factor, Reported{1.0});
  EXPECT_EQ(kinds(print), (Kinds{"action_requested", "action_executed", "intervention_expired"}));

  // The store holds it settled: expiring it again commands nothing.
  const auto calls = printer->calls().size();
  auto settled = *outcome.intervention;
  EXPECT_EQ(supervisor->expire_intervention(settled), Outcome(Outcome::Restored{}));
  EXPECT_EQ(printer->calls().size(), calls);
}

TEST_F(StoredRoad, ARequestForTheOlderOfTwoOpenPrintsIsStoredAgainstIt) {
  const auto newer = store->open_print(std::nullopt, "other.gcode")->id;
  ASSERT_EQ(store->open_prints().value().size(), 2u);
  const auto outcome = request(print, feedrate(0.9, 30, kOperator));
  EXPECT_EQ(outcome.record.print_id, print);
  ASSERT_TRUE(outcome.intervention);
  EXPECT_EQ(outcome.intervention->print_id, print);
  ASSERT_EQ(active(print).size(), 1u);
  EXPECT_EQ(active(print)[0].print_id, print);
  EXPECT_TRUE(active(newer).empty());
  EXPECT_EQ(kinds(print), (Kinds{"action_requested", "action_executed"}));
  EXPECT_TRUE(kinds(newer).empty());
}

TEST_F(StoredRoad, AFailedStoreWriteEndsTheRequestWithTheStoresError) {
  for (const std::string operation : {"record_action", "append_event", "record_execution"}) {
    SCOPED_TRACE(operation);
    const auto own = store->open_print(std::nullopt, operation)->id;
    const auto error = StoreError::database("disk I/O error");
    store.failing().fail_next(operation, error);
    const auto outcome = supervisor->request_action(own, feedrate(0.8, std::nullopt, kOperator));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), CoreError(error));
  }
}

// A test that sets a rule of its own still sees the expiry thread's passes,
// failed ones too.
TEST(StoredBundle, CountsTheDueReadsWhateverRuleATestSets) {
  test_support::StoredBundle store;
  const auto now = at("2026-03-01T10:00:00Z");
  store.failing().fail_when([](std::string_view) { return std::nullopt; });
  ASSERT_TRUE(store.stores().action->due_interventions(now));
  store.failing().fail_next("due_interventions", StoreError::database("disk I/O error"));
  ASSERT_FALSE(store.stores().action->due_interventions(now));
  EXPECT_EQ(store.due_reads(), 2);
}

}  // namespace
}  // namespace halvora
