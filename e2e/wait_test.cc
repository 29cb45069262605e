// A print that waits for a person, and the spending bound as a state, seen
// from outside: the webhook, the API, the `halvora` command and the server's
// standard error.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "codec/source.h"
#include "e2e/harness.h"
#include "e2e/history.h"
#include "halvora-core/kinds.h"
#include "halvora-core/turn_record.h"
#include "halvora-store-sqlite/sqlite.h"

namespace halvora::e2e {
namespace {

using codec::Value;

// The events of `kind`, oldest first: the print's, or the printer's history.
std::vector<Value> events_of(const System& system, std::string_view kind,
                             const std::string& print_id = "") {
  return print_id.empty() ? printer_events(system, kind) : print_events(system, print_id, kind);
}

std::string payload_member(const Value& event, std::string_view name) {
  const Value* payload = event.find("payload");
  const Value* found = payload ? payload->find(name) : nullptr;
  if (!found) return "(none)";
  return found->is_string() ? std::string(found->as_string()) : codec::compact(*found);
}

std::string alert(const System& system) {
  return failure_alert_body(7, {.id = 42, .filename = "benchy.gcode"},
                            system.obico->url("/images/alert-1.png"));
}

std::string posted(const System& system) {
  auto answer = system.post_alert(alert(system));
  if (!answer) return answer.error();
  if (answer->status != 202) return answer->body;
  return "";
}

std::string demo_script() { return read_file(std::string(HALVORA_SOURCE_DIR) + "/e2e/demo/agent-script"); }

// The demo's agent pauses and escalates in its first turn, and escalates in
// every later one. With a look every 2 s, the escalation on the paused print
// is the last turn until someone answers: the looks are recorded, with the
// camera's picture, and start none. An alert ends the wait with a turn at
// once; the operator's resume ends it, and the next look has its turn.
TEST(WaitTest, AnEscalatedPausedPrintWaitsForAPersonAndLooksStartNoTurn) {
  auto started = System::start({.agent_script = demo_script(), .adjust = [](ServerSettings& s) {
                                  s.observation_interval_s = 2;
                                  s.camera_snapshot_url = *s.obico_url + "/images/camera.png";
                                }});
  ASSERT_TRUE(started) << started.error();
  System& system = **started;
  auto print = system.active_print();
  ASSERT_TRUE(print) << print.error();
  const std::string& print_id = *print;
  Child& server = system.server->child;

  // The first look's turn pauses the print and escalates.
  ASSERT_TRUE(eventually([&] { return !events_of(system, "print_waiting", print_id).empty(); }, 120s))
      << server.stderr_text();
  const auto waiting = events_of(system, "print_waiting", print_id);
  const auto assessed = events_of(system, "agent_assessment", print_id);
  ASSERT_EQ(assessed.size(), 1u);
  EXPECT_EQ(payload_member(waiting[0], "assessment_event_id"), text_of(assessed[0].find("id")));
  EXPECT_EQ(payload_member(waiting[0], "summary"), "loose strands beside the part: the print is failing");
  EXPECT_EQ(payload_member(waiting[0], "confidence"), "high");
  const std::string since = payload_member(waiting[0], "since");

  const std::size_t looks_before = events_of(system, "periodic_observation", print_id).size();
  ASSERT_TRUE(eventually([&] {
    return events_of(system, "periodic_observation", print_id).size() >= looks_before + 5;
  }, 60s)) << "the looks go on: " << server.stderr_text();
  EXPECT_EQ(events_of(system, "turn_started", print_id).size(), 1u) << "no turn after the escalation";
  // A look is recorded before its picture is fetched, and the next begins
  // only after that fetch: every look while the print waits but the newest
  // has had its picture's turn.
  const auto looks = events_of(system, "periodic_observation", print_id);
  for (std::size_t i = looks_before; i + 1 < looks.size(); ++i) {
    EXPECT_NE(looks[i].find("image"), nullptr) << "a waiting print's look keeps its picture: "
                                                << codec::compact(looks[i]);
  }
  EXPECT_TRUE(events_of(system, "port_failure", print_id).empty()) << server.stderr_text();

  // `status` and `prints` say the print waits, since when and why.
  auto status = system.halvora({"status", "--print-id", print_id});
  ASSERT_TRUE(status && status->status == 0) << (status ? status->err : status.error());
  for (const std::string& line :
       {"print.waiting_for_person.since: " + since + "\n",
        std::string("print.waiting_for_person.summary: loose strands beside the part: the print is "
                    "failing\n"),
        "print.waiting_for_person.assessment_event_id: " + text_of(assessed[0].find("id")) + "\n"}) {
    EXPECT_NE(status->out.find(line), std::string::npos) << line << "in:\n" << status->out;
  }
  auto prints = system.api("GET", "/v1/prints");
  ASSERT_TRUE(prints && prints->status == 200);
  EXPECT_NE(prints->body.find("\"waiting_for_person\""), std::string::npos) << prints->body;
  auto context = system.api("GET", fmt::format("/v1/prints/{}/context", print_id));
  ASSERT_TRUE(context && context->status == 200);
  const Value document = context->json();
  EXPECT_NE(document.find("context")->find("print")->find("waiting_for_person"), nullptr)
      << context->body;

  // A new alert ends the wait and has its turn at once; that turn escalates
  // on the print still paused, which waits again.
  ASSERT_EQ(posted(system), "");
  ASSERT_TRUE(eventually([&] { return events_of(system, "turn_started", print_id).size() == 2; }, 20s))
      << server.stderr_text();
  const auto by_alert = events_of(system, "print_wait_ended", print_id);
  ASSERT_EQ(by_alert.size(), 1u);
  EXPECT_EQ(payload_member(by_alert[0], "cause"), "failure_alert");
  EXPECT_EQ(payload_member(by_alert[0], "alert_event_id"),
            text_of(events_of(system, "obico_failure_alert", print_id).back().find("id")));
  EXPECT_EQ(payload_member(events_of(system, "turn_started", print_id).back(), "trigger"), "alert");
  ASSERT_TRUE(eventually([&] { return events_of(system, "print_waiting", print_id).size() == 2; }, 120s))
      << server.stderr_text();

  // The operator's resume ends it, and the next look has its turn.
  auto resumed = system.halvora({"resume", "--print-id", print_id, "--actor", "operator", "--reason",
                                 "looked, all well"});
  ASSERT_TRUE(resumed && resumed->status == 0) << (resumed ? resumed->err : resumed.error());
  const auto by_operator = events_of(system, "print_wait_ended", print_id);
  ASSERT_EQ(by_operator.size(), 2u);
  EXPECT_EQ(payload_member(by_operator[1], "cause"), "operator");
  EXPECT_EQ(payload_member(by_operator[1], "request"), "resume");
  ASSERT_TRUE(eventually([&] { return events_of(system, "turn_started", print_id).size() == 3; }, 60s))
      << server.stderr_text();
  EXPECT_EQ(payload_member(events_of(system, "turn_started", print_id).back(), "trigger"), "look");
  status = system.halvora({"status", "--print-id", print_id});
  ASSERT_TRUE(status && status->status == 0);
  EXPECT_EQ(status->out.find("waiting_for_person"), std::string::npos)
      << "an escalation on a printing print starts no wait:\n" << status->out;
}

// A person looks before deciding, at the command line and as the page does:
// each look is recorded with its picture, and the print goes on waiting. The
// reminders go on, the periodic looks start no turn, and nobody is told the
// wait ended. "Keep it paused" keeps it too; "Resume it" answers, as one request.
TEST(WaitTest, ALookIsNoAnswerAndThePrintGoesOnWaiting) {
  TempDir receiver_dir;
  auto receiver = start_fake_receiver(receiver_dir);
  ASSERT_TRUE(receiver) << receiver.error();
  auto started = System::start({.agent_script = demo_script(), .adjust = [&](ServerSettings& s) {
                                  s.observation_interval_s = 2;
                                  s.camera_snapshot_url = *s.obico_url + "/images/camera.png";
                                  s.notify_tables = fmt::format(
                                      "[[notify]]\nname = \"phone\"\nurl = \"{}\"\n"
                                      "events = [\"escalation\"]\nremind_after_s = 1\n",
                                      receiver->url("/hook"));
                                }});
  ASSERT_TRUE(started) << started.error();
  System& system = **started;
  auto print = system.active_print();
  ASSERT_TRUE(print) << print.error();
  const std::string& print_id = *print;
  Child& server = system.server->child;
  ASSERT_TRUE(eventually([&] { return !events_of(system, "print_waiting", print_id).empty(); }, 120s))
      << server.stderr_text();

  auto looked = system.halvora({"look", "--print-id", print_id});
  ASSERT_TRUE(looked) << looked.error();
  EXPECT_EQ(looked->status, 0) << looked->out << looked->err;
  auto page_look = system.api("GET", fmt::format("/v1/prints/{}/look", print_id));
  ASSERT_TRUE(page_look) << page_look.error();
  EXPECT_EQ(page_look->status, 200) << page_look->body;
  EXPECT_NE(page_look->json().find("frame"), nullptr) << "the look shows its picture: " << page_look->body;
  EXPECT_EQ(events_of(system, "camera_look", print_id).size(), 2u);
  const std::size_t reminded = told_count(*receiver, "reminder");
  const std::size_t looks_before = events_of(system, "periodic_observation", print_id).size();

  // Reminded after 1, 3 and 7 s of waiting: at least one after the looks.
  ASSERT_TRUE(eventually([&] {
    return told_count(*receiver, "reminder") >= std::max<std::size_t>(reminded + 1, 3) &&
           events_of(system, "periodic_observation", print_id).size() >= looks_before + 3;
  }, 60s)) << server.stderr_text();
  EXPECT_TRUE(events_of(system, "print_wait_ended", print_id).empty())
      << codec::compact(events_of(system, "print_wait_ended", print_id).front());
  EXPECT_EQ(events_of(system, "turn_started", print_id).size(), 1u) << "no turn after the looks";
  EXPECT_EQ(told_count(*receiver, "wait_ended"), 0u);
  auto status = system.api("GET", fmt::format("/v1/prints/{}/status", print_id));
  ASSERT_TRUE(status && status->status == 200);
  EXPECT_NE(status->body.find("\"waiting_for_person\""), std::string::npos) << status->body;

  // "Keep it paused", with no alert to acknowledge, asks nothing of anyone.
  const std::string answer_at = fmt::format("/v1/prints/{}/answer", print_id);
  auto kept = system.api("POST", answer_at, Value::object({{"answer", "watch"}}));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->status, 200) << kept->body;
  EXPECT_EQ(kept->body, R"({"steps":[]})");
  EXPECT_TRUE(events_of(system, "print_wait_ended", print_id).empty());

  // "Resume it" answers: the resume is carried out, and the wait ends.
  auto resumed = system.api("POST", answer_at, Value::object({{"answer", "continue"}}));
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->status, 200) << resumed->body;
  const Value steps = resumed->json();
  ASSERT_NE(steps.find("steps"), nullptr) << resumed->body;
  ASSERT_EQ(steps.find("steps")->as_array().size(), 1u) << resumed->body;
  EXPECT_EQ(text_of(steps.find("steps")->as_array()[0].find("kind")), "resume");
  const auto ended = events_of(system, "print_wait_ended", print_id);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(payload_member(ended[0], "request"), "resume");
  ASSERT_TRUE(eventually([&] { return told_count(*receiver, "wait_ended") == 1; }, 10s)) << server.stderr_text();
}

// The stderr written since `from` characters.
std::string written_since(const Child& server, std::size_t from) {
  const std::string all = server.stderr_text();
  return from < all.size() ? all.substr(from) : std::string();
}

// A bound of four cents, which a turn the last 24 hours still count reached:
// it is told once, with its figures; ten looks while it holds are
// observations alone, with no failure and no line on standard error; an alert
// it holds back is recorded at once, with its own id and the reason; when
// that turn falls out of the 24 hours, the freeing is told once, and the next
// look has its turn.
TEST(WaitTest, TheSpendingBoundIsAStateToldWhenItChanges) {
  auto started = System::start({.agent_script = "@usage 10 10 0 0 0.0001\n@summary all well\n",
                                .adjust = [](ServerSettings& s) {
                                  s.max_cost_usd_per_day = 0.04;
                                  s.alerts_past_the_bound = false;
                                  s.observation_interval_s = 1;
                                }});
  ASSERT_TRUE(started) << started.error();
  System& system = **started;
  auto print = system.active_print();
  ASSERT_TRUE(print) << print.error();
  const std::string& print_id = *print;

  // A dear turn of nearly a day ago, written while the server is down.
  constexpr std::int64_t kFreesAfterS = 45;
  std::string failed;
  auto restarted = system.restart(SIGTERM, [&] {
    auto store = SqliteStore::open(system.settings.state_dir);
    if (!store) {
      failed = store.error().message();
      return;
    }
    const Timestamp then = *Timestamp::now().plus_seconds(-24 * 60 * 60 + kFreesAfterS);
    TurnStartedPayload began{.trigger = "alert", .tool = "claude-code", .started_at = then};
    TurnEndedPayload ended = TurnEndedPayload::of(began, then, TurnEnding::kAnswered, std::nullopt);
    ended.usage = TurnUsage{.input_tokens = 100, .output_tokens = 10, .cost_usd = 0.05};
    auto draft = EventDraft::of("system", ended, then, *PrintId::from_str(print_id));
    if (!draft) {
      failed = draft.error().message();
      return;
    }
    if (auto appended = (*store)->append_event(*draft); !appended) failed = appended.error().message();
  });
  ASSERT_EQ(failed, "");
  ASSERT_TRUE(restarted) << restarted.error();
  Child& server = system.server->child;
  const std::size_t turns_before = events_of(system, "turn_started", print_id).size();

  ASSERT_TRUE(eventually([&] { return !events_of(system, "spending_bound_reached").empty(); }, 30s))
      << server.stderr_text();
  const auto reached = events_of(system, "spending_bound_reached");
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(text_of(reached[0].find("print_id")), "") << "the bound is the printer's";
  EXPECT_TRUE(payload_member(reached[0], "spent").starts_with(R"({"cost_usd":0.05)"))
      << codec::compact(reached[0]);
  EXPECT_EQ(payload_member(reached[0], "bound"),
            R"({"alerts_past_the_bound":false,"max_cost_usd_per_day":0.04})");
  ASSERT_TRUE(eventually([&] {
    return server.stderr_text().find("the spending bound holds") != std::string::npos;
  }, 10s)) << server.stderr_text();
  const std::size_t said = server.stderr_text().size();
  const std::size_t looks_at_reach = events_of(system, "periodic_observation", print_id).size();
  // Those of before: the restart's stop declines the looks still queued
  // behind a turn, which a loaded machine leaves there more often.
  const std::size_t failures_at_reach = events_of(system, "port_failure", print_id).size();

  ASSERT_TRUE(eventually([&] {
    return events_of(system, "periodic_observation", print_id).size() >= looks_at_reach + 10;
  }, 30s)) << server.stderr_text();
  EXPECT_EQ(events_of(system, "turn_started", print_id).size(), turns_before);
  EXPECT_EQ(events_of(system, "port_failure", print_id).size(), failures_at_reach)
      << server.stderr_text();
  EXPECT_EQ(written_since(server, said), "") << "a look held back is no failure";

  // A held-back alert: recorded at once, as its own event (a few seconds
  // allowed for a loaded machine).
  ASSERT_EQ(posted(system), "");
  ASSERT_TRUE(eventually([&] { return !events_of(system, "alert_not_supervised", print_id).empty(); },
                         5s))
      << server.stderr_text();
  const auto held = events_of(system, "alert_not_supervised", print_id);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(payload_member(held[0], "alert_event_id"),
            text_of(events_of(system, "obico_failure_alert", print_id).back().find("id")));
  EXPECT_TRUE(payload_member(held[0], "reason").ends_with(
      ", and `supervisor.alerts_past_the_bound` is false"))
      << codec::compact(held[0]);
  EXPECT_NE(written_since(server, said).find("a failure alert about print " + print_id +
                                             " was not supervised"),
            std::string::npos)
      << server.stderr_text();
  EXPECT_EQ(events_of(system, "turn_started", print_id).size(), turns_before);

  // The dear turn falls out of the last 24 hours.
  ASSERT_TRUE(eventually([&] { return !events_of(system, "spending_bound_freed").empty(); },
                         std::chrono::seconds(kFreesAfterS + 30)))
      << server.stderr_text();
  ASSERT_TRUE(eventually([&] {
    return events_of(system, "turn_started", print_id).size() > turns_before;
  }, 30s)) << server.stderr_text();
  EXPECT_EQ(payload_member(events_of(system, "turn_started", print_id).back(), "trigger"), "look");
  EXPECT_EQ(events_of(system, "spending_bound_freed").size(), 1u);
  EXPECT_EQ(events_of(system, "spending_bound_reached").size(), 1u);
  EXPECT_TRUE(events_of(system, "port_failure", print_id).empty()) << server.stderr_text();
}

}  // namespace
}  // namespace halvora::e2e
