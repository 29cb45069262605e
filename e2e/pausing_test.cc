// A printer that takes its time to pause, seen from outside: however long it
// reports `Pausing`, and whether the agent answers before or after it
// reaches `Paused`, the print waits from the agent's escalation, with one
// turn and one message to a person.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "codec/source.h"
#include "e2e/harness.h"
#include "e2e/history.h"

namespace halvora::e2e {
namespace {

using codec::Value;

struct Row {
  std::string name;
  double pausing_s = 0;
  int agent_sleeps_ms = 0;  // after its pause, before it answers
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// The first turn pauses the print and escalates after its sleep; a later
// turn, which none should be, would escalate again.
std::string agent_script(int sleeps_ms) {
  return fmt::format(
      "pause --print-id {{print_id}} --actor {{actor}} --reason 'loose strands'\n"
      "@sleep {}\n"
      "@summary loose strands beside the part\n@confidence high\n@continue no\n@escalate yes\n"
      "---\n"
      "@summary still paused\n@continue no\n@escalate yes\n",
      sleeps_ms);
}

// The kinds of the print's events, oldest first.
std::vector<std::string> kinds_of(const System& system, const std::string& print_id) {
  std::vector<std::string> kinds;
  auto history = system.api("GET", fmt::format("/v1/prints/{}/history?limit=1000", print_id));
  if (!history || history->status != 200) return kinds;
  const Value answer = history->json();
  const Value* events = answer.find("events");
  if (!events || !events->is_array()) return kinds;
  for (const Value& event : events->as_array()) kinds.push_back(text_of(event.find("kind")));
  std::ranges::reverse(kinds);
  return kinds;
}

// The documents of `kind` the receiver was posted.
std::size_t told(const Peer& receiver, std::string_view kind) {
  std::size_t count = 0;
  for (const Value& request : receiver.requests()) {
    const Value* body = request.find("body");
    if (!body || !body->is_string()) continue;
    auto document = codec::parse(body->as_string());
    if (document && document->is_object() && text_of(document->find("kind")) == kind) ++count;
  }
  return count;
}

std::string print_state(const System& system, const std::string& print_id) {
  auto status = system.api("GET", fmt::format("/v1/prints/{}/status", print_id));
  if (!status || status->status != 200) return "(unread)";
  const Value document = status->json();
  const Value* print = document.find("print");
  return print ? text_of(print->find("state")) : "(none)";
}

class PausingTest : public ::testing::TestWithParam<Row> {};

TEST_P(PausingTest, ThePrintWaitsFromTheEscalationWithOneTurnAndOneMessage) {
  const Row& row = GetParam();
  TempDir receiver_dir;
  auto receiver = start_fake_receiver(receiver_dir);
  ASSERT_TRUE(receiver) << receiver.error();
  auto started = System::start(
      {.octoprint = {.printing = "benchy.gcode", .pausing_s = row.pausing_s},
       .agent_script = agent_script(row.agent_sleeps_ms),
       .adjust = [&](ServerSettings& s) {
         s.observation_interval_s = 1;
         s.notify_tables = fmt::format("[[notify]]\nname = \"phone\"\nurl = \"{}\"\n"
                                       "events = [\"escalation\"]\n",
                                       receiver->url("/hook"));
       }});
  ASSERT_TRUE(started) << started.error();
  System& system = **started;
  auto print = system.active_print();
  ASSERT_TRUE(print) << print.error();
  const std::string& print_id = *print;
  Child& server = system.server->child;

  ASSERT_TRUE(eventually([&] { return !print_events(system, print_id, "agent_assessment").empty(); },
                         120s))
      << server.stderr_text();
  // Within one look of the assessment.
  std::vector<std::string> kinds;
  ASSERT_TRUE(eventually([&] {
    kinds = kinds_of(system, print_id);
    return std::ranges::count(kinds, "print_waiting") > 0;
  }, 5s)) << fmt::format("{}", fmt::join(kinds, " ")) << server.stderr_text();
  const auto assessed = std::ranges::find(kinds, "agent_assessment");
  const auto waiting = std::ranges::find(kinds, "print_waiting");
  ASSERT_TRUE(assessed < waiting) << fmt::format("{}", fmt::join(kinds, " "));
  EXPECT_LE(std::count(assessed, waiting, "periodic_observation"), 1)
      << fmt::format("{}", fmt::join(kinds, " "));
  EXPECT_EQ(print_state(system, print_id), "paused");

  // On through the printer's `Paused`, and a few looks after it.
  ASSERT_TRUE(eventually([&] { return text_of(system.octoprint->state().find("state")) == "Paused"; },
                         std::chrono::milliseconds(static_cast<int>(row.pausing_s * 1000) + 10'000)));
  const std::size_t looks = print_events(system, print_id, "periodic_observation").size();
  ASSERT_TRUE(eventually([&] {
    return print_events(system, print_id, "periodic_observation").size() >= looks + 4;
  }, 30s)) << server.stderr_text();

  EXPECT_EQ(print_events(system, print_id, "turn_started").size(), 1u) << server.stderr_text();
  EXPECT_EQ(print_events(system, print_id, "print_waiting").size(), 1u);
  EXPECT_TRUE(print_events(system, print_id, "print_wait_ended").empty());
  EXPECT_TRUE(eventually([&] { return told(*receiver, "escalation") >= 1; }, 10s));
  EXPECT_EQ(told(*receiver, "escalation"), 1u);
  EXPECT_EQ(system.octoprint->requests_to("POST", "/api/job").size(), 1u) << "one pause, sent once";
  EXPECT_EQ(print_state(system, print_id), "paused");
}

INSTANTIATE_TEST_SUITE_P(
    Pausing, PausingTest,
    ::testing::Values(Row{"at_once", 0, 0}, Row{"fifth_answered_before", 0.2, 0},
                      Row{"fifth_answered_after", 0.2, 1'000}, Row{"five_answered_before", 5, 0},
                      Row{"five_answered_after", 5, 6'000}, Row{"minute_answered_before", 60, 0},
                      Row{"minute_answered_after", 60, 61'000}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace halvora::e2e
