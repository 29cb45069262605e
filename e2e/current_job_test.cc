// The print is the printer's job: when the printer goes on to another job,
// while the server runs or while it is stopped, the print of the earlier one
// ends, and an action addressed to it is refused before anything reaches the
// printer. The print's state is told from the printer's words while it runs,
// and by how it ended once it has, the same in the API and the command.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <sstream>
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

  // The print as `GET /v1/prints/<id>/status` answers it.
  Value status(const std::string& print_id) const {
    auto answer = system_->api("GET", fmt::format("/v1/prints/{}/status", print_id));
    if (!answer || answer->status != 200) return Value();
    const Value document = answer->json();
    const Value* print = document.find("print");
    return print ? *print : Value();
  }

  // The command's text lines, each "path: value".
  std::vector<std::string> lines_of(std::vector<std::string> words) const {
    auto run = system_->halvora(std::move(words));
    EXPECT_TRUE(run && run->status == 0) << (run ? run->out + run->err : run.error());
    std::vector<std::string> lines;
    if (!run) return lines;
    std::istringstream out(run->out);
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
  }

  // The print's own lines of `halvora prints`, with "prints.N." cut off.
  std::vector<std::string> listed_lines(const std::string& print_id) const {
    const auto lines = lines_of({"prints"});
    std::string lead;
    for (const std::string& line : lines) {
      if (line.starts_with("prints.") && line.ends_with(".id: " + print_id)) {
        lead = line.substr(0, line.size() - print_id.size() - 4);
      }
    }
    std::vector<std::string> own;
    if (lead.empty()) return own;
    for (const std::string& line : lines) {
      if (line.starts_with(lead)) own.push_back(line.substr(lead.size()));
    }
    return own;
  }

  static bool holds(const std::vector<std::string>& lines, const std::string& line) {
    return std::ranges::find(lines, line) != lines.end();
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

// A printer starting the job (OctoPrint's `Starting`, which may last half a
// minute while it heats) is told starting, not printing, until it prints.
TEST_F(CurrentJobTest, APrinterStartingItsJobIsToldStarting) {
  auto job = system_->octoprint->control("job", Value::object({{"file", "second.gcode"}, {"state", "Starting"}}));
  ASSERT_TRUE(job && job->status == 200) << (job ? job->body : job.error());
  const std::string second = active();
  ASSERT_FALSE(second.empty());
  ASSERT_NE(second, first_);

  const Value print = status(second);
  EXPECT_EQ(text_of(print.find("state")), "starting") << codec::compact(print);
  EXPECT_EQ(text_of(print.find("job_state")), "Starting") << codec::compact(print);
  EXPECT_EQ(text_of(listed(second).find("state")), "starting") << codec::compact(listed(second));
  EXPECT_TRUE(holds(lines_of({"status", "--print-id", second}), "print.state: starting"));
  EXPECT_TRUE(holds(lines_of({"context", "--print-id", second}), "context.print.state: starting"));
  EXPECT_TRUE(holds(listed_lines(second), "state: starting"));

  job = system_->octoprint->control("job", Value::object({{"file", "second.gcode"}, {"state", "Printing"}}));
  ASSERT_TRUE(job && job->status == 200) << (job ? job->body : job.error());
  EXPECT_EQ(active(), second);
  EXPECT_EQ(text_of(status(second).find("state")), "printing");
  EXPECT_TRUE(holds(lines_of({"status", "--print-id", second}), "print.state: printing"));
}

// An ended print is told by how it ended, at once from the close-out, in the
// API and the command alike, never by the printer's idle state: a cancelled
// print and a finished one leave the printer the same.
TEST_F(CurrentJobTest, AnEndedPrintIsToldByHowItEnded) {
  struct Case {
    std::string name;
    std::function<void(const std::string& print)> end;
    std::string outcome;
    std::string reason;
  };
  const auto control = [&](std::string_view route, Value body) {
    auto answer = system_->octoprint->control(route, body);
    ASSERT_TRUE(answer && answer->status / 100 == 2) << (answer ? answer->body : answer.error());
  };
  const Case cases[] = {
      {"cancelled",
       [&](const std::string& print) {
         auto cancel = system_->halvora(
             {"cancel", "--print-id", print, "--actor", "operator", "--reason", "enough"});
         ASSERT_TRUE(cancel && cancel->status == 0) << (cancel ? cancel->out + cancel->err : cancel.error());
       },
       "cancelled", "the print was cancelled"},
      {"finished", [&](const std::string&) { control("finish", Value::object({{"success", true}})); },
       "completed", "the printer finished the print"},
      // Last: the printer stays in error.
      {"failed",
       [&](const std::string&) { control("connection", Value::object({{"error", "Thermal runaway"}})); },
       "failed", "the print failed: the printer reached Error"},
  };
  std::string print = first_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (print.empty()) {
      ASSERT_NO_FATAL_FAILURE(control("job", Value::object({{"file", "benchy.gcode"}})));
      print = active();
      ASSERT_FALSE(print.empty());
    }
    ASSERT_NO_FATAL_FAILURE(c.end(print));
    // Each read of the print's status reads the printer, which ends it.
    ASSERT_TRUE(eventually([&] { return status(print).find("ended_at") != nullptr; }, 20s))
        << codec::compact(status(print));

    const Value told = status(print);
    EXPECT_EQ(text_of(told.find("state")), c.outcome) << codec::compact(told);
    EXPECT_EQ(text_of(told.find("outcome")), c.outcome) << codec::compact(told);
    EXPECT_EQ(text_of(told.find("end_reason")), c.reason) << codec::compact(told);
    const Value in_list = listed(print);
    EXPECT_EQ(text_of(in_list.find("state")), c.outcome) << codec::compact(in_list);
    EXPECT_EQ(text_of(in_list.find("outcome")), c.outcome) << codec::compact(in_list);
    const auto said = lines_of({"status", "--print-id", print});
    EXPECT_TRUE(holds(said, "print.state: " + c.outcome)) << fmt::format("{}", fmt::join(said, "\n"));
    EXPECT_TRUE(holds(said, "print.outcome: " + c.outcome));
    EXPECT_TRUE(holds(said, "print.end_reason: " + c.reason));
    const auto own = listed_lines(print);
    EXPECT_TRUE(holds(own, "state: " + c.outcome)) << fmt::format("{}", fmt::join(own, "\n"));
    EXPECT_TRUE(holds(own, "outcome: " + c.outcome));
    print.clear();
  }
}

}  // namespace
}  // namespace halvora::e2e
