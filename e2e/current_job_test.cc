// The print is the printer's job: when the printer goes on to another job,
// while the server runs or while it is stopped, the print of the earlier one
// ends, and an action addressed to it is refused before anything reaches the
// printer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace halvora::e2e {
namespace {

using codec::Value;

std::string text_of(const Value* value) {
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

class CurrentJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = System::start();
    ASSERT_TRUE(started) << started.error();
    system_ = std::move(*started);
    auto file = system_->octoprint->control(
        "files", Value::object({{"name", "second.gcode"},
                                {"filament", Value::object({{"tool0", Value::object({{"length", 900.0},
                                                                                    {"volume", 2.0}})}})}}));
    ASSERT_TRUE(file && file->status == 200) << (file ? file->body : file.error());
    first_ = active();
    ASSERT_FALSE(first_.empty());
  }

  // The print the listing names as running; empty when none.
  std::string active() const {
    auto listing = system_->api("GET", "/v1/prints");
    if (!listing || listing->status != 200) return {};
    return text_of(listing->json().find("active"));
  }

  // The print's record as the listing gives it.
  Value listed(const std::string& print_id) const {
    auto listing = system_->api("GET", "/v1/prints");
    if (!listing || listing->status != 200) return Value();
    const Value listed_json = listing->json();
    const Value* prints = listed_json.find("prints");
    if (prints == nullptr || !prints->is_array()) return Value();
    for (const Value& print : prints->as_array()) {
      if (text_of(print.find("id")) == print_id) return print;
    }
    return Value();
  }

  void print_second() const {
    auto job = system_->octoprint->control("job", Value::object({{"file", "second.gcode"}}));
    ASSERT_TRUE(job && job->status == 200) << (job ? job->body : job.error());
  }

  // A pause addressed to the first print is refused as not active, nothing is
  // sent to the printer, and the second job goes on printing.
  void a_pause_of_the_first_is_refused() const {
    const auto sent_before = system_->octoprint->requests_to("POST", "/api/job").size();
    auto paused = system_->api("POST", fmt::format("/v1/prints/{}/actions/pause", first_),
                               Value::object({{"actor", "operator"}, {"reason", "stale"}}));
    ASSERT_TRUE(paused) << paused.error();
    EXPECT_EQ(paused->status, 409) << paused->body;
    const Value reply = paused->json();
    const Value* decision = reply.find("record");
    decision = decision ? decision->find("decision") : nullptr;
    ASSERT_NE(decision, nullptr) << paused->body;
    EXPECT_EQ(text_of(decision->find("rejected")), "no_active_print") << paused->body;
    EXPECT_EQ(system_->octoprint->requests_to("POST", "/api/job").size(), sent_before)
        << "the refused pause reached the printer";
    const Value state = system_->octoprint->state();
    EXPECT_EQ(text_of(state.find("state")), "Printing");
    EXPECT_EQ(text_of(state.find("selected")), "second.gcode");
  }

  // The first print is ended for the other job, and the second is the active one.
  void the_listing_shows_the_second_alone() const {
    const Value first = listed(first_);
    EXPECT_EQ(text_of(first.find("end_reason")), "a job of another file replaced it")
        << codec::compact(first);
    EXPECT_NE(first.find("ended_at"), nullptr) << codec::compact(first);
    const std::string second = active();
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second, first_);
    EXPECT_EQ(text_of(listed(second).find("file_name")), "second.gcode");
  }

  std::unique_ptr<System> system_;
  std::string first_;
};

TEST_F(CurrentJobTest, AnotherJobWhileTheServerRunsEndsThePrintItsActionsAddressed) {
  ASSERT_NO_FATAL_FAILURE(print_second());
  // No listing in between: the pause itself reads the printer's job.
  ASSERT_NO_FATAL_FAILURE(a_pause_of_the_first_is_refused());
  the_listing_shows_the_second_alone();
}

TEST_F(CurrentJobTest, AnotherJobWhileTheServerWasStoppedEndsThePrintAtStart) {
  auto restarted = system_->restart(SIGTERM, [&] { print_second(); });
  ASSERT_TRUE(restarted) << restarted.error();
  ASSERT_NO_FATAL_FAILURE(a_pause_of_the_first_is_refused());
  the_listing_shows_the_second_alone();
  // Read again, and after another restart, the first stays ended.
  ASSERT_TRUE(system_->restart(SIGTERM));
  the_listing_shows_the_second_alone();
}

TEST_F(CurrentJobTest, AnAlertOfTheEndedPrintsFileStartsNoTurn) {
  ASSERT_NO_FATAL_FAILURE(print_second());
  auto posted = system_->post_alert(
      failure_alert_body(7, {.id = 42, .filename = "benchy.gcode"},
                         system_->obico->url("/images/late.png")));
  ASSERT_TRUE(posted) << posted.error();
  ASSERT_EQ(posted->status, 202) << posted->body;
  // A marker alert about the running job is handled after it by the one
  // worker, and its turn is the only one.
  auto marker = system_->post_alert(
      failure_alert_body(7, {.id = 43, .filename = "second.gcode"},
                         system_->obico->url("/images/now.png")));
  ASSERT_TRUE(marker && marker->status == 202) << (marker ? marker->body : marker.error());
  ASSERT_TRUE(eventually([&] { return !system_->agent.entries("answer").empty(); }, 60s))
      << system_->server->child.stderr_text();
  const auto starts = system_->agent.entries("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(text_of(starts[0].find("print_id")), first_);
  EXPECT_EQ(text_of(starts[0].find("print_id")), active());
  EXPECT_EQ(text_of(listed(first_).find("end_reason")), "a job of another file replaced it");
}

}  // namespace
}  // namespace halvora::e2e
