// The action road's fixture, with the bodies that run over the in-memory
// store and again over the real one: a printing printer with two tools, a
// bed and a fan; the agent's minimum interval is 5 seconds; the clock stands
// still until a test moves it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvora-core/core_testing.h"
#include "halvora-core/memory_store_testing.h"
#include "halvora-core/supervisor.h"
#include "halvora-printer-api/fake_printer.h"
#include "halvora-supervisor-api/fake_supervisor.h"
#include "halvora-vision-api/fake_vision.h"

namespace halvora::test_support {

inline PrintAction feedrate(double factor, std::optional<std::int64_t> duration, const Actor& actor) {
  return PrintAction::SetFeedrateFactor{factor, duration, "slow down", actor};
}

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override { build(everyone_everything()); }

  void build(ActionPermissions permissions) {
    store = std::make_shared<MemoryStore>();
    ports = stores();
    supervisor = Supervisor::create(road_config(std::move(permissions)), printer, ports, vision,
                                    std::make_shared<FakeSupervisor>(), clock);
    ASSERT_TRUE(eventually([&] { return expiry_started(); }));
    print = ports.print->open_print(std::nullopt, "benchy.gcode")->id;
    printer->set_snapshot(printing_snapshot());
  }

  // What a fixture over another store replaces.
  virtual Stores stores() { return Stores::of(store); }
  virtual bool expiry_started() const { return store->due_reads > 0; }
  virtual std::vector<std::string> kinds_of(const PrintId& of) const { return store->kinds_of(of); }

  ActionOutcome request(const PrintAction& action, const PrintId* on = nullptr) {
    auto outcome = supervisor->request_action(on ? *on : print, action);
    if (!outcome) throw std::runtime_error(outcome.error().message());
    return std::move(*outcome);
  }
  std::vector<std::string> kinds() const { return kinds_of(print); }
  std::size_t count(FakePrinter::Operation op) const { return std::ranges::count(printer->calls(), op); }
  std::vector<Intervention> active(const PrintId& of) const {
    return ports.action->active_interventions(of).value();
  }

  // --- Bodies run over each store. ---

  void concurrent_agent_requests_pass_the_interval_once() {
    std::atomic<int> accepted = 0;
    std::atomic<int> failed = 0;
    std::vector<std::thread> agents;
    for (int i = 0; i < 8; ++i) {
      agents.emplace_back([&, i] {
        auto outcome = supervisor->request_action(
            print, feedrate(0.9 + i * 0.01, std::nullopt, Actor::Agent{"halvora-1"}));
        if (!outcome) ++failed;
        else if (outcome->record.decision.is_accepted()) ++accepted;
      });
    }
    for (auto& agent : agents) agent.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(count(FakePrinter::Operation::kSetFeedrateFactor), 1u);
    const auto stored = kinds();
    EXPECT_EQ(std::ranges::count(stored, "action_requested"), 8);
    EXPECT_EQ(std::ranges::count(stored, "action_rejected"), 7);
    EXPECT_EQ(std::ranges::count(stored, "action_executed"), 1);
  }

  void a_due_intervention_restores_its_prior_value() {
    const auto outcome = request(feedrate(0.8, 60, Actor::Operator{}));
    ASSERT_TRUE(outcome.intervention);
    EXPECT_EQ(outcome.intervention->prior_value, 1.0);
    EXPECT_EQ(outcome.intervention->applied_value, 0.8);
    EXPECT_EQ(outcome.intervention->expires_at, *Timestamp::from_str("2026-03-01T10:01:00Z"));

    clock->advance(59);
    ASSERT_TRUE(supervisor->sweep_expired());
    EXPECT_EQ(active(print).size(), 1u);

    clock->advance(1);
    ASSERT_TRUE(supervisor->sweep_expired());
    EXPECT_TRUE(active(print).empty());
    EXPECT_TRUE(ports.action->due_interventions(clock->now()).value().empty());
    EXPECT_EQ(printer->snapshot()->feedrate_factor, Reported{1.0});
    EXPECT_EQ(kinds(), (std::vector<std::string>{"action_requested", "action_executed",
                                                 "intervention_expired"}));

    // The store holds it settled: expiring it again commands nothing.
    const auto calls = printer->calls().size();
    EXPECT_EQ(supervisor->expire_intervention(*outcome.intervention),
              InterventionOutcome(InterventionOutcome::Restored{}));
    EXPECT_EQ(printer->calls().size(), calls);
  }

  void a_request_for_the_older_of_two_open_prints_is_stored_against_it() {
    const auto newer = ports.print->open_print(std::nullopt, "other.gcode")->id;
    ASSERT_EQ(ports.print->open_prints().value().size(), 2u);
    const auto outcome = request(feedrate(0.9, 30, Actor::Operator{}));
    EXPECT_EQ(outcome.record.print_id, print);
    ASSERT_TRUE(outcome.intervention);
    EXPECT_EQ(outcome.intervention->print_id, print);
    ASSERT_EQ(active(print).size(), 1u);
    EXPECT_EQ(active(print)[0].print_id, print);
    EXPECT_TRUE(active(newer).empty());
    EXPECT_EQ(kinds(), (std::vector<std::string>{"action_requested", "action_executed"}));
    EXPECT_TRUE(kinds_of(newer).empty());
  }

  std::shared_ptr<FakePrinter> printer = std::make_shared<FakePrinter>();
  std::shared_ptr<FakeVision> vision = std::make_shared<FakeVision>();
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(*Timestamp::from_str("2026-03-01T10:00:00Z"));
  std::shared_ptr<MemoryStore> store;
  Stores ports;
  std::shared_ptr<Supervisor> supervisor;
  PrintId print;
};

}  // namespace halvora::test_support
