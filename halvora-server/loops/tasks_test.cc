#include "halvora-server/loops/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "codec/json.h"
#include "halvora-core/core_testing.h"
#include "halvora-core/failing_store_testing.h"
#include "halvora-server/loops/intake_testing.h"
#include "halvora-server/loops/ingress.h"
#include "halvora-server/loops/observation.h"
#include "halvora-types/log_testing.h"

namespace halvora_server {
namespace {

using namespace std::chrono_literals;
using halvora::test_support::eventually;
using test_support::Bed;

// A failure alert about "benchy.gcode", as Obico posts it.
constexpr std::string_view kAlert = R"({
  "event": {"type": "PrintFailure", "is_warning": false, "print_paused": false},
  "printer": {"id": 7, "name": "p"},
  "print": {"id": 99, "filename": "benchy.gcode", "started_at": 1740830400, "ended_at": null},
  "img_url": ""
})";

// Refuses as std::thread does when a process or memory limit is reached.
std::thread refusing(std::function<void()>) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                          "pthread_create");
}

std::string member(const halvora::EventRecord& event, std::string_view name) {
  const auto* found = event.body.payload.is_object() ? event.body.payload.as_object().find(name)
                                                     : nullptr;
  return found && found->value().is_string() ? std::string(found->value().as_string()) : "";
}

constexpr std::string_view kNotSupervised =
    "this event was not supervised: no thread could be started for its supervision turn "
    "(pthread_create: Resource temporarily unavailable); raise the limit on processes or memory "
    "of the service's user";

// --- A turn whose thread cannot be started. --------------------------------

class Unstarted : public ::testing::Test {
 protected:
  void TearDown() override {
    if (loop) loop->stop();
    if (intake) intake->stop();
    EXPECT_TRUE(turns->close_and_wait(30s));
  }

  // Each "port_failure" of a turn, checked to name an event of `kind` and
  // to say that it was not supervised.
  std::size_t not_supervised(std::string_view kind) const {
    std::size_t count = 0;
    for (const auto& failure : bed.events->of_kind("port_failure")) {
      EXPECT_EQ(member(failure, "site"), "supervision_turn");
      EXPECT_EQ(member(failure, "detail"), kNotSupervised);
      for (const auto& answered : bed.events->of_kind(kind)) {
        if (answered.id.to_string() == member(failure, "event_id")) ++count;
      }
    }
    return count;
  }

  halvora::log::CapturedLog logged;
  Bed bed;
  std::shared_ptr<TurnTasks> turns = std::make_shared<TurnTasks>(refusing);
  std::shared_ptr<Intake> intake;
  std::unique_ptr<ObservationLoop> loop;
};

// The alert is recorded as not supervised, its print given back, and the
// intake takes the next post.
TEST_F(Unstarted, AnAlertIsRecordedAsNotSupervisedAndTheIntakeGoesOn) {
  intake = Intake::start(bed.supervisor, bed.events, bed.vision, turns);
  for (int post = 1; post <= 2; ++post) {
    ASSERT_EQ(intake->send(Received{std::string(kAlert), "application/json"},
                           std::chrono::steady_clock::now() + 30s),
              Intake::Sent::kQueued);
    ASSERT_GE(intake->completions().wait_for(post, 30s), static_cast<std::uint64_t>(post));
  }
  EXPECT_EQ(not_supervised("obico_failure_alert"), 2u);
  const auto alerts = bed.events->of_kind("obico_failure_alert");
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_FALSE(bed.supervisor->print_claimed(*alerts[0].print_id));
  EXPECT_TRUE(bed.agent->requests().empty());
  EXPECT_EQ(turns->running(), 0u);
  // One line in the log for each alert not supervised.
  const auto lines = logged.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    EXPECT_EQ(lines[n], fmt::format("warning: a supervision turn for print {} failed (supervision_turn): {}",
                                    alerts[n].print_id->to_string(), kNotSupervised));
  }
}

TEST_F(Unstarted, AnObservationIsRecordedAsNotSupervisedAndTheLoopGoesOn) {
  loop = ObservationLoop::start(bed.supervisor, 20ms, turns);
  ASSERT_TRUE(eventually([&] { return loop->passes() >= 3; }));
  loop->stop();
  EXPECT_GE(not_supervised("periodic_observation"), 3u);
  const auto prints = bed.scratch->open_prints();
  ASSERT_TRUE(prints);
  ASSERT_EQ(prints->size(), 1u);
  EXPECT_FALSE(bed.supervisor->print_claimed(prints->front().id));
  EXPECT_TRUE(bed.agent->requests().empty());
}

// --- A turn left by an exception. ------------------------------------------

// The core releases the print's claim however its loop is left; a second
// release after an exception would end the claim another alert took in
// between, and drop what was queued for it.
TEST(ClaimedTurnTest, AnExceptionReleasesTheClaimOnceSparingOneTakenMeanwhile) {
  halvora::ScratchStore scratch;
  auto store = std::make_shared<halvora::test_support::FailingStore>(scratch.stores());
  auto printer = std::make_shared<halvora::FakePrinter>();
  auto agent = std::make_shared<halvora::FakeSupervisor>();
  auto vision = std::make_shared<test_support::ObicoReading>();
  auto supervisor = halvora::Supervisor::create(
      halvora::test_support::road_config(), printer, halvora::Stores::of(store), vision, agent,
      std::make_shared<halvora::SystemClock>());
  supervisor->install_turn_authority(std::make_shared<test_support::Authority>());
  printer->set_state(halvora::PrinterState::printing());
  printer->set_job(halvora::JobSnapshot{.file_name = "benchy.gcode",
                                        .state = halvora::PrinterState::printing()});
  const auto alert = [&] {
    auto read = vision->normalize({kAlert.begin(), kAlert.end()}, std::nullopt);
    EXPECT_TRUE(read);
    return *read;
  };

  auto first = supervisor->receive_event(alert());
  ASSERT_TRUE(first && first->turn);
  const halvora::PrintId print = first->turn->print.id;
  // The printer is done while its job still names the print, so the core
  // gives the claim back after the turn and closes the print out; the
  // close-out's first store call lets another alert claim the print, then
  // throws.
  printer->set_state(halvora::PrinterState::operational());
  printer->set_job(halvora::JobSnapshot{.file_name = "benchy.gcode",
                                        .state = halvora::PrinterState::printing()});
  std::atomic<bool> armed = false;
  std::optional<halvora::PendingTurn> meanwhile;
  agent->while_turns_run([&](const halvora::TurnRequest&) { armed = true; });
  store->fail_when([&](std::string_view operation) -> std::optional<halvora::StoreError> {
    if (operation != "active_interventions" || !armed.exchange(false)) return std::nullopt;
    auto second = supervisor->receive_event(alert());
    if (second && second->turn) meanwhile = std::move(second->turn);
    throw std::runtime_error("the store went away");
  });

  EXPECT_THROW(ClaimedTurn(supervisor, std::move(*first->turn)).run(), std::runtime_error);
  store->fail_when(nullptr);
  ASSERT_TRUE(meanwhile) << "no alert claimed the print in between";
  EXPECT_TRUE(supervisor->print_claimed(print));

  ClaimedTurn(supervisor, std::move(*meanwhile)).run();
  EXPECT_FALSE(supervisor->print_claimed(print));
  halvora::test_support::let_go(supervisor);
}

}  // namespace
}  // namespace halvora_server
