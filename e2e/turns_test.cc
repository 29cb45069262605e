// Every supervision turn on the record, listed with what it spent, and the
// bound on that spending, seen from outside: the webhook, the API, the
// `halvora` command and the server's standard error.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec/source.h"
#include "e2e/harness.h"
#include "e2e/history.h"

namespace halvora::e2e {
namespace {

using codec::Value;

std::string active_print(const System& system) {
  auto listing = system.api("GET", "/v1/prints");
  if (!listing || listing->status != 200) return {};
  return text_of(listing->json().find("active"));
}

// The print's events of `kind`, oldest first.
std::vector<Value> events_of(const System& system, const std::string& print_id,
                             std::string_view kind) {
  return print_events(system, print_id, kind);
}

std::string alert(const System& system) {
  return failure_alert_body(7, {.id = 42, .filename = "benchy.gcode"},
                            system.obico->url("/images/alert-1.png"));
}

::testing::AssertionResult posted(const System& system) {
  auto answer = system.post_alert(alert(system));
  if (!answer) return ::testing::AssertionFailure() << answer.error();
  if (answer->status != 202) return ::testing::AssertionFailure() << answer->body;
  return ::testing::AssertionSuccess();
}

// The member's compact JSON, or "(none)".
std::string member(const Value& value, std::string_view name) {
  const Value* found = value.find(name);
  return found ? codec::compact(*found) : "(none)";
}

// A turn whose key the provider refused is said in the service's status
// line, which `systemctl status` shows whole at 80 columns beside systemd's
// own words, and the log leads with a short line of what to do; the next
// turn answered says the server serves again.
TEST(TurnsTest, ARefusedKeyIsSaidInTheServicesStatusUntilATurnIsAnswered) {
  TempDir notify_dir;
  FakeNotifySocket systemd(notify_dir.path() / "notify");
  ASSERT_TRUE(systemd.bound());
  auto started = System::start(
      {.agent_script = "@usage none\n@error Invalid API key \u00b7 Please run /login\n---\n"
                       "@summary all well\n",
       .server_env = {{"NOTIFY_SOCKET", systemd.path().string()}}});
  ASSERT_TRUE(started) << started.error();
  System& system = **started;
  const std::string serving = "STATUS=serving on " + system.server->address;
  EXPECT_EQ(systemd.next(), "READY=1\n" + serving);
  const std::string print_id = active_print(system);
  ASSERT_FALSE(print_id.empty());

  ASSERT_TRUE(posted(system));
  const std::optional<std::string> refused = systemd.next(120s);
  ASSERT_TRUE(refused) << system.server->child.stderr_text();
  EXPECT_EQ(*refused, "STATUS=the provider refused the agent's key; see the print's page");
  // "     Status: \"...\"" within 80 columns.
  EXPECT_LE(refused->size() - std::string_view("STATUS=").size() + 15, 80u);
  const std::string short_line =
      "halvora: warning: the agent's key was refused; see the print's page (print " + print_id + ")";
  EXPECT_TRUE(eventually([&] {
    return system.server->child.stderr_text().find(short_line) != std::string::npos;
  })) << system.server->child.stderr_text();

  ASSERT_TRUE(posted(system));
  EXPECT_EQ(systemd.next(120s), serving) << system.server->child.stderr_text();
}

// Two alerts, two turns: the first answered with what it spent, the second
// failed by a tool that reports nothing. Each has its start and its end on
// the timeline, and `halvora turns` lists both, newest first, with the total.
TEST(TurnsTest, TwoTurnsAreRecordedWithTheirSpendingOrItsAbsenceAndListedWithTheirTotal) {
  auto started = System::start(
      {.agent_script = "@usage 1000 200 300 40 0.0125\n@summary all well\n---\n"
                       "@usage none\n@error Invalid API key \u00b7 Please run /login\n"});
  ASSERT_TRUE(started) << started.error();
  System& system = **started;
  const std::string print_id = active_print(system);
  ASSERT_FALSE(print_id.empty());

  ASSERT_TRUE(posted(system));
  ASSERT_TRUE(eventually([&] { return events_of(system, print_id, "turn_ended").size() == 1; }, 120s))
      << system.server->child.stderr_text();
  ASSERT_TRUE(posted(system));
  ASSERT_TRUE(eventually([&] { return events_of(system, print_id, "turn_ended").size() == 2; }, 120s))
      << system.server->child.stderr_text();

  const auto alerts = events_of(system, print_id, "obico_failure_alert");
  const auto starts = events_of(system, print_id, "turn_started");
  const auto ends = events_of(system, print_id, "turn_ended");
  ASSERT_EQ(alerts.size(), 2u);
  ASSERT_EQ(starts.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Value& start = *starts[i].find("payload");
    const Value& end = *ends[i].find("payload");
    EXPECT_EQ(text_of(start.find("trigger_event_id")), text_of(alerts[i].find("id")));
    EXPECT_EQ(text_of(start.find("trigger")), "alert");
    EXPECT_EQ(text_of(start.find("tool")), "claude-code");
    EXPECT_EQ(start.find("model"), nullptr) << "no model was configured or reported";
    for (std::string_view shared : {"trigger_event_id", "trigger", "tool", "started_at"}) {
      EXPECT_EQ(member(end, shared), member(start, shared)) << shared;
    }
    EXPECT_TRUE(text_of(end.find("ended_at")).ends_with("Z")) << member(end, "ended_at");
    EXPECT_GE(text_of(end.find("ended_at")), text_of(start.find("started_at")));
  }
  const Value& answered = *ends[0].find("payload");
  EXPECT_EQ(text_of(answered.find("outcome")), "answered");
  EXPECT_EQ(answered.find("cause"), nullptr);
  EXPECT_FALSE(text_of(answered.find("session_id")).empty());
  EXPECT_EQ(member(answered, "usage"),
            R"({"cache_read_tokens":300,"cache_write_tokens":40,"cost_usd":0.0125,"input_tokens":1000,"output_tokens":200})");
  const Value& failed = *ends[1].find("payload");
  EXPECT_EQ(text_of(failed.find("outcome")), "failed");
  EXPECT_NE(text_of(failed.find("cause")).find("Invalid API key"), std::string::npos)
      << member(failed, "cause");
  EXPECT_EQ(failed.find("usage"), nullptr) << "a tool that reported nothing spent no made-up zero";

  auto listed = system.halvora({"turns"});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->status, 0) << listed->err;
  const std::string first = fmt::format(" | print {} | alert | failed | claude-code | ", print_id);
  const std::string second = fmt::format(" | print {} | alert | answered | claude-code | ", print_id);
  const std::size_t failed_at = listed->out.find(first);
  const std::size_t answered_at = listed->out.find(second);
  ASSERT_NE(failed_at, std::string::npos) << listed->out;
  ASSERT_NE(answered_at, std::string::npos) << listed->out;
  EXPECT_LT(failed_at, answered_at) << "newest first: " << listed->out;
  EXPECT_TRUE(listed->out.starts_with("turns.0: ")) << listed->out;
  EXPECT_NE(listed->out.find("tokens not reported | cost not reported | cause: "), std::string::npos)
      << listed->out;
  EXPECT_NE(listed->out.find("Invalid API key"), std::string::npos) << listed->out;
  EXPECT_NE(listed->out.find(
                "1540 tokens (1000 in, 200 out, 300 cache read, 40 cache write) | US$0.0125\n"),
            std::string::npos)
      << listed->out;
  for (const std::string_view line :
       {"total.turns: 2\n", "total.tokens: 1540\n", "total.cost_usd: 0.0125\n",
        "total.input_tokens: 1000\n", "last_24_hours.turns: 2\n",
        "last_24_hours.cost_usd: 0.0125\n"}) {
    // After every turn's line.
    EXPECT_GT(listed->out.find(line), answered_at) << line << "in:\n" << listed->out;
    EXPECT_NE(listed->out.find(line), std::string::npos) << line << "in:\n" << listed->out;
  }
  EXPECT_EQ(listed->out.find("bound"), std::string::npos) << "no bound is set: " << listed->out;

  // The records themselves, as a script or the page reads them.
  auto records = system.halvora({"turns", "--json"});
  ASSERT_TRUE(records && records->status == 0) << (records ? records->err : records.error());
  const Value all = *codec::parse(records->out);
  const auto& turns = all.find("turns")->as_array();
  ASSERT_EQ(turns.size(), 2u) << records->out;
  const Value& newest_turn = turns[0];
  EXPECT_EQ(text_of(newest_turn.find("print_id")), print_id);
  EXPECT_EQ(text_of(newest_turn.find("outcome")), "failed");
  EXPECT_EQ(text_of(newest_turn.find("trigger_event_id")), text_of(alerts[1].find("id")));
  EXPECT_NE(text_of(newest_turn.find("cause")).find("Invalid API key"), std::string::npos);
  EXPECT_EQ(newest_turn.find("usage"), nullptr);
  EXPECT_TRUE(newest_turn.find("duration_s") && newest_turn.find("duration_s")->is_number());
  // The usage recorded, and its cost written beside it as the server writes money.
  Value usage = *turns[1].find("usage");
  EXPECT_EQ(text_of(usage.find("cost_words")), "US$0.0125") << records->out;
  usage.as_object().erase("cost_words");
  EXPECT_EQ(codec::compact(usage), member(answered, "usage"));
  EXPECT_EQ(member(turns[1], "ended_at"), member(answered, "ended_at"));
  EXPECT_EQ(turns[1].find("cause"), nullptr);
  EXPECT_EQ(member(*all.find("total"), "cost_usd"), "0.0125");

  // Bounded by what is asked: the newest alone, and its total alone.
  auto newest = system.halvora({"turns", "--print-id", print_id, "--limit", "1", "--json"});
  ASSERT_TRUE(newest && newest->status == 0) << (newest ? newest->err : newest.error());
  const Value answer = *codec::parse(newest->out);
  ASSERT_EQ(answer.find("turns")->as_array().size(), 1u) << newest->out;
  EXPECT_EQ(member(*answer.find("total"), "turns"), "1");
  EXPECT_EQ(answer.find("total")->find("cost_usd"), nullptr) << newest->out;
}

// A bound of one cent: the first turn passes it, and reaching it is told
// once on the printer's history; the next periodic looks start no turn and
// fail nothing; an alert still starts a turn, as the default lets it.
TEST(TurnsTest, ACentBoundStopsTheNextLookAndAnAlertStillStartsATurn) {
  auto started = System::start({.agent_script = "@summary all well\n",
                                .adjust = [](ServerSettings& s) {
                                  s.max_cost_usd_per_day = 0.01;
                                  s.observation_interval_s = 1;
                                }});
  ASSERT_TRUE(started) << started.error();
  System& system = **started;
  const std::string print_id = active_print(system);
  ASSERT_FALSE(print_id.empty());
  Child& server = system.server->child;

  // A periodic look takes the first turn, which spends US$0.0123.
  ASSERT_TRUE(eventually([&] { return events_of(system, print_id, "turn_ended").size() >= 1; }, 120s))
      << server.stderr_text();
  const auto reached = [&] { return printer_events(system, "spending_bound_reached"); };
  ASSERT_TRUE(eventually([&] { return !reached().empty(); }, 60s)) << server.stderr_text();
  EXPECT_TRUE(text_of(reached()[0].find("payload")->find("reason"))
                  .starts_with("the supervision turns of the last 24 hours cost US$0.0123, which "
                               "reaches `supervisor.max_cost_usd_per_day` (US$0.01)"))
      << codec::compact(reached()[0]);
  const std::size_t looks = events_of(system, print_id, "periodic_observation").size();
  ASSERT_TRUE(eventually([&] {
    return events_of(system, print_id, "periodic_observation").size() >= looks + 2;
  }, 30s)) << server.stderr_text();
  EXPECT_TRUE(events_of(system, print_id, "port_failure").empty()) << server.stderr_text();
  EXPECT_EQ(reached().size(), 1u);
  const std::size_t turns_before = events_of(system, print_id, "turn_ended").size();

  ASSERT_TRUE(posted(system));
  ASSERT_TRUE(eventually([&] {
    const auto ends = events_of(system, print_id, "turn_ended");
    return ends.size() > turns_before &&
           text_of(ends.back().find("payload")->find("trigger")) == "alert";
  }, 120s)) << server.stderr_text();

  auto listed = system.halvora({"turns"});
  ASSERT_TRUE(listed && listed->status == 0) << (listed ? listed->err : listed.error());
  for (const std::string_view line :
       {"bound.max_cost_usd_per_day: 0.01\n", "bound.alerts_past_the_bound: true\n",
        "bound.reached: the supervision turns of the last 24 hours cost US$"}) {
    EXPECT_NE(listed->out.find(line), std::string::npos) << line << "in:\n" << listed->out;
  }
  // The alert's turn ran past the bound, and its record says so; the look's
  // before it did not.
  EXPECT_NE(listed->out.find(" | alert | answered | claude-code | "), std::string::npos) << listed->out;
  EXPECT_NE(listed->out.find(" | past the spending bound"), std::string::npos) << listed->out;
  auto records = system.halvora({"turns", "--json"});
  ASSERT_TRUE(records && records->status == 0) << (records ? records->err : records.error());
  const Value all = *codec::parse(records->out);
  for (const Value& turn : all.find("turns")->as_array()) {
    if (text_of(turn.find("outcome")) == "running") continue;
    const bool alerted = text_of(turn.find("trigger")) == "alert";
    EXPECT_EQ(member(turn, "past_the_bound"), alerted ? "true" : "(none)") << codec::compact(turn);
  }
}

}  // namespace
}  // namespace halvora::e2e
