// A printer that takes its time to pause, seen from outside: however long it
// reports `Pausing`, and whether the agent answers before or after it
// reaches `Paused`, the print waits from the agent's escalation, with one
// turn and one message to a person.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <future>
#include <optional>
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

// An action_requested event's action and disposition: "cancel ",
// "acknowledge_failure stop".
std::string action_of(const Value& event) {
  const Value* payload = event.find("payload");
  const Value* action = payload ? payload->find("action") : nullptr;
  return action ? text_of(action->find("action")) + " " + text_of(action->find("disposition")) : "";
}

std::string print_state(const System& system, const std::string& print_id) {
  auto status = system.api("GET", fmt::format("/v1/prints/{}/status", print_id));
  if (!status || status->status != 200) return "(unread)";
  const Value document = status->json();
  const Value* print = document.find("print");
  if (!print) return "(none)";
  // An ended print is told by its end, whatever state it ended in.
  if (print->find("ended_at")) return "ended";
  return text_of(print->find("state"));
}

// The print's state as the server tells it, read between two reads of the
// printer that agree, beside the word the server should have read from it
// ("Pausing" is "pausing"); none when the printer moved meanwhile.
struct Beside {
  std::string told;
  std::string printer;
};
std::optional<Beside> state_beside_printer(const System& system, const std::string& print_id) {
  const std::string before = text_of(system.octoprint->state().find("state"));
  std::string told = print_state(system, print_id);
  const std::string after = text_of(system.octoprint->state().find("state"));
  if (before != after) return std::nullopt;
  return Beside{std::move(told), before};
}

// What the server should say of a printer in `printer`'s state.
std::string expected_state(const std::string& printer) {
  if (printer == "Operational") return "ended";
  std::string word = printer;
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return word;
}

// The state told now, checked against the printer's; "" when it agrees.
std::string disagreement(const System& system, const std::string& print_id, std::string* said) {
  for (int tries = 0; tries < 20; ++tries) {
    auto read = state_beside_printer(system, print_id);
    if (!read) continue;
    *said = read->told;
    if (read->told == expected_state(read->printer)) return "";
    return fmt::format("the server says `{}` while the printer says `{}`", read->told, read->printer);
  }
  return "the printer never held still for a read";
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
  std::string said;
  EXPECT_EQ(disagreement(system, print_id, &said), "");
  EXPECT_TRUE(said == "pausing" || said == "paused") << said;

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
  EXPECT_TRUE(eventually([&] { return told_count(*receiver, "escalation") >= 1; }, 10s));
  EXPECT_EQ(told_count(*receiver, "escalation"), 1u);
  EXPECT_EQ(system.octoprint->requests_to("POST", "/api/job").size(), 1u) << "one pause, sent once";
  EXPECT_EQ(print_state(system, print_id), "paused");
}

// Each turn pauses the print and escalates, so that each alert leaves it
// waiting for a person.
constexpr std::string_view kPausingEveryTurn =
    "pause --print-id {print_id} --actor {actor} --reason 'loose strands'\n"
    "@summary loose strands beside the part\n@confidence high\n@continue no\n@escalate yes\n"
    "---\n"
    "pause --print-id {print_id} --actor {actor} --reason 'strands again'\n"
    "@summary strands again\n@confidence high\n@continue no\n@escalate yes\n";

// A printer that takes three seconds for each pause, resume and cancel. The
// print's state follows it: on its way while the printer says so, where it
// went only once it is there. Stopping a waiting print as the page does (the
// cancel, then the alert acknowledged with `stop`, each a command of its
// own) records both while the printer still cancels, and the print ends,
// cancelled, once the printer says it is done.
TEST(PrintState, FollowsThePrinterAndAStopIsRecordedWholeWhileItCancels) {
  auto started = System::start(
      {.octoprint = {.printing = "benchy.gcode", .pausing_s = 3, .resuming_s = 3, .cancelling_s = 3},
       .agent_script = std::string(kPausingEveryTurn),
       // No look starts a turn of its own meanwhile: the alerts alone do.
       .adjust = [](ServerSettings& s) { s.observation_interval_s = 3600; }});
  ASSERT_TRUE(started) << started.error();
  System& system = **started;
  auto print = system.active_print();
  ASSERT_TRUE(print) << print.error();
  const std::string& print_id = *print;
  Child& server = system.server->child;

  // Every state told, in its order, each checked against the printer's.
  std::vector<std::string> seen;
  std::string wrong;
  const auto follow_until = [&](const std::function<bool()>& done, std::chrono::milliseconds bound) {
    return eventually(
        [&] {
          // Read after: the last state read is the one `done` saw, or later.
          const bool finished = done();
          std::string now;
          if (std::string said = disagreement(system, print_id, &now); !said.empty() && wrong.empty()) {
            wrong = said;
          }
          if (!now.empty() && (seen.empty() || seen.back() != now)) seen.push_back(now);
          return finished;
        },
        bound);
  };
  const auto printer_is = [&](std::string_view state) {
    return [&system, state] { return text_of(system.octoprint->state().find("state")) == state; };
  };
  const auto alert = [&] {
    auto posted = system.post_alert(
        failure_alert_body(7, {.id = 42, .filename = "benchy.gcode"}, system.obico->url("/images/a.png")));
    ASSERT_TRUE(posted) << posted.error();
    ASSERT_EQ(posted->status, 202) << posted->body;
  };
  const auto waits = [&] {
    auto status = system.api("GET", fmt::format("/v1/prints/{}/status", print_id));
    return status && status->body.find("\"waiting_for_person\"") != std::string::npos;
  };

  // The first alert's turn pauses and escalates: pausing, then paused.
  ASSERT_NO_FATAL_FAILURE(alert());
  ASSERT_TRUE(follow_until([&] { return waits() && printer_is("Paused")(); }, 120s)) << server.stderr_text();
  // The operator's resume: resuming, then printing. Followed while the
  // command runs: a command slowed by a busy machine returns once the
  // printer has finished resuming.
  auto resuming = std::async(std::launch::async, [&] {
    return system.halvora({"resume", "--print-id", print_id, "--actor", "operator", "--reason", "fine"});
  });
  ASSERT_TRUE(follow_until(
      [&] { return resuming.wait_for(0s) == std::future_status::ready && printer_is("Printing")(); }, 60s));
  auto resumed = resuming.get();
  ASSERT_TRUE(resumed && resumed->status == 0) << (resumed ? resumed->err : resumed.error());
  // An alert's turn pauses it again, and it waits.
  ASSERT_NO_FATAL_FAILURE(alert());
  ASSERT_TRUE(follow_until([&] { return waits() && printer_is("Paused")(); }, 120s)) << server.stderr_text();
  const std::string alert_id =
      text_of(print_events(system, print_id, "obico_failure_alert").back().find("id"));

  // Stopped: the cancel, then the acknowledgement at once, while the printer
  // cancels; long enough for two commands of a build with sanitizers.
  auto slower = system.octoprint->control("transitions", Value::object({{"cancelling_s", 15}}));
  ASSERT_TRUE(slower && slower->status / 100 == 2);
  auto cancelled = system.halvora({"cancel", "--print-id", print_id, "--actor", "operator", "--reason",
                                   "spaghetti"});
  ASSERT_TRUE(cancelled && cancelled->status == 0) << (cancelled ? cancelled->err : cancelled.error());
  auto acknowledged = system.halvora({"acknowledge-failure", "--print-id", print_id, "--actor", "operator",
                                      "--disposition", "stop", "--event-id", alert_id, "--reason",
                                      "spaghetti"});
  ASSERT_TRUE(acknowledged) << acknowledged.error();
  EXPECT_EQ(acknowledged->status, 0) << acknowledged->out << acknowledged->err;
  EXPECT_EQ(text_of(system.octoprint->state().find("state")), "Cancelling")
      << "the acknowledgement came while the printer still cancelled";
  ASSERT_TRUE(follow_until([&] { return print_state(system, print_id) == "ended"; }, 30s))
      << server.stderr_text();

  EXPECT_EQ(wrong, "");
  // Printing first, unless the first turn paused it before the first read.
  if (!seen.empty() && seen.front() == "printing") seen.erase(seen.begin());
  EXPECT_EQ(seen, (std::vector<std::string>{"pausing", "paused", "resuming", "printing", "pausing",
                                            "paused", "cancelling", "ended"}))
      << fmt::format("{}", fmt::join(seen, " "));
  const auto executed = print_events(system, print_id, "action_executed");
  const auto requested = print_events(system, print_id, "action_requested");
  ASSERT_GE(requested.size(), 2u);
  EXPECT_EQ(action_of(requested[requested.size() - 2]), "cancel ");
  EXPECT_EQ(action_of(requested.back()), "acknowledge_failure stop");
  EXPECT_TRUE(print_events(system, print_id, "action_rejected").empty());
  EXPECT_EQ(executed.size(), requested.size())
      << "every request carried out: " << fmt::format("{}", fmt::join(kinds_of(system, print_id), " "));
  const auto ended = print_events(system, print_id, "print_ended");
  ASSERT_EQ(ended.size(), 1u);
  const Value* outcome = ended[0].find("payload")->find("outcome");
  EXPECT_EQ(text_of(outcome), "cancelled");
}

// How a person's "stop" reaches the server: the page's one answer, or the
// command line's cancel and acknowledgement, two commands one after the other.
enum class StopBy { kOneAnswer, kTwoCommands };

struct StopRow {
  std::string name;
  double cancelling_s = 0;
  StopBy by = StopBy::kOneAnswer;
  // Whether the acknowledgement found the print ended at the printer and
  // said so; either way for a cancel about as long as a request.
  std::optional<bool> told_ended;
};

void PrintTo(const StopRow& row, std::ostream* out) { *out << row.name; }

class StopTest : public ::testing::TestWithParam<StopRow> {};

// A person's "stop" is carried out whole on any printer's timing: the cancel
// and the alert's acknowledgement are both recorded and carried out, nothing
// is refused, and the print ends cancelled, whether the printer is done
// cancelling before the acknowledgement comes or long after it.
TEST_P(StopTest, TheCancelAndTheAcknowledgementAreBothCarriedOut) {
  const StopRow& row = GetParam();
  auto started = System::start(
      {.octoprint = {.printing = "benchy.gcode", .pausing_s = 0, .resuming_s = 0,
                     .cancelling_s = row.cancelling_s},
       .agent_script = std::string(kPausingEveryTurn),
       .adjust = [](ServerSettings& s) { s.observation_interval_s = 3600; }});
  ASSERT_TRUE(started) << started.error();
  System& system = **started;
  auto print = system.active_print();
  ASSERT_TRUE(print) << print.error();
  const std::string& print_id = *print;
  Child& server = system.server->child;

  auto posted = system.post_alert(
      failure_alert_body(7, {.id = 42, .filename = "benchy.gcode"}, system.obico->url("/images/a.png")));
  ASSERT_TRUE(posted) << posted.error();
  ASSERT_EQ(posted->status, 202) << posted->body;
  ASSERT_TRUE(eventually(
      [&] {
        auto status = system.api("GET", fmt::format("/v1/prints/{}/status", print_id));
        return status && status->body.find("\"waiting_for_person\"") != std::string::npos &&
               text_of(system.octoprint->state().find("state")) == "Paused";
      },
      120s))
      << server.stderr_text();
  const std::string alert_id =
      text_of(print_events(system, print_id, "obico_failure_alert").back().find("id"));

  // What the acknowledgement answered, in its own words.
  std::string acknowledged;
  if (row.by == StopBy::kOneAnswer) {
    auto answered = system.api("POST", fmt::format("/v1/prints/{}/answer", print_id),
                               Value::object({{"answer", "stop"},
                                              {"event_id", Value(alert_id)},
                                              {"reason", "spaghetti"}}));
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->status, 200) << answered->body;
    const Value document = answered->json();
    const Value* steps = document.find("steps");
    ASSERT_TRUE(steps && steps->is_array()) << answered->body;
    ASSERT_EQ(steps->as_array().size(), 2u) << answered->body;
    const Value& cancel = steps->as_array()[0];
    const Value& acknowledge = steps->as_array()[1];
    EXPECT_EQ(text_of(cancel.find("kind")), "cancel");
    EXPECT_EQ(codec::compact(*cancel.find("status")), "200");
    EXPECT_EQ(text_of(acknowledge.find("kind")), "acknowledge_failure");
    EXPECT_EQ(codec::compact(*acknowledge.find("status")), "200");
    EXPECT_NE(acknowledge.find("record"), nullptr) << "as the single endpoint answers it";
    acknowledged = codec::compact(acknowledge);
  } else {
    auto cancelled = system.halvora({"cancel", "--print-id", print_id, "--actor", "operator",
                                     "--reason", "spaghetti"});
    ASSERT_TRUE(cancelled) << cancelled.error();
    ASSERT_EQ(cancelled->status, 0) << cancelled->out << cancelled->err;
    auto ran = system.halvora({"acknowledge-failure", "--print-id", print_id, "--actor",
                               "operator", "--disposition", "stop", "--event-id", alert_id,
                               "--reason", "spaghetti", "--json"});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->status, 0) << ran->out << ran->err;
    acknowledged = ran->out;
  }
  if (row.told_ended) {
    EXPECT_EQ(acknowledged.find("had already ended at the printer (cancelled)") != std::string::npos,
              *row.told_ended)
        << acknowledged;
  }

  ASSERT_TRUE(eventually([&] { return print_state(system, print_id) == "ended"; }, 30s))
      << server.stderr_text();
  const auto requested = print_events(system, print_id, "action_requested");
  ASSERT_GE(requested.size(), 2u);
  EXPECT_EQ(action_of(requested[requested.size() - 2]), "cancel ");
  EXPECT_EQ(action_of(requested.back()), "acknowledge_failure stop");
  EXPECT_TRUE(print_events(system, print_id, "action_rejected").empty())
      << fmt::format("{}", fmt::join(kinds_of(system, print_id), " "));
  EXPECT_EQ(print_events(system, print_id, "action_executed").size(), requested.size())
      << "every request carried out: " << fmt::format("{}", fmt::join(kinds_of(system, print_id), " "));
  const auto ended = print_events(system, print_id, "print_ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(text_of(ended[0].find("payload")->find("outcome")), "cancelled");
  const auto wait_ended = print_events(system, print_id, "print_wait_ended");
  ASSERT_EQ(wait_ended.size(), 1u);
  EXPECT_EQ(text_of(wait_ended[0].find("payload")->find("request")), "cancel");
}

INSTANTIATE_TEST_SUITE_P(
    Stop, StopTest,
    ::testing::Values(StopRow{"answer_at_once", 0, StopBy::kOneAnswer, true},
                      StopRow{"answer_in_a_fifth", 0.2, StopBy::kOneAnswer, std::nullopt},
                      StopRow{"answer_in_five", 5, StopBy::kOneAnswer, false},
                      StopRow{"commands_at_once", 0, StopBy::kTwoCommands, true},
                      StopRow{"commands_in_a_fifth", 0.2, StopBy::kTwoCommands, std::nullopt},
                      StopRow{"commands_in_five", 5, StopBy::kTwoCommands, false}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Pausing, PausingTest,
    ::testing::Values(Row{"at_once", 0, 0}, Row{"fifth_answered_before", 0.2, 0},
                      Row{"fifth_answered_after", 0.2, 1'000}, Row{"five_answered_before", 5, 0},
                      Row{"five_answered_after", 5, 6'000},
                      // Long against the look every second: fifteen looks
                      // while the printer still says `Pausing`, the answer
                      // before they begin or after the last.
                      Row{"long_answered_before", 15, 0}, Row{"long_answered_after", 15, 16'000}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace halvora::e2e
