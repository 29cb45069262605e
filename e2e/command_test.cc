// Every operation command of `halvora` against the running server, and
// against a loopback peer that answers what no server should: the exit status
// and the sentences each kind of answer ends with.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/refusal.h"
#include "e2e/harness.h"
#include "halvora-core/turn_record.h"
#include "halvora-octoprint/test_server.h"
#include "halvora-server/api/operations.h"
#include "halvora-store-sqlite/sqlite.h"
#include "halvora-types/timestamp.h"
#include "halvora/surface.h"

namespace halvora::e2e {
namespace {

using codec::Value;

constexpr std::string_view kManifest =
    R"({"file_name":"calibration cube.gcode","material":"PLA","nozzle_diameter_mm":0.4,)"
    R"("slicer_profile":"fine","allowed":{},"metadata":{}})";

std::string text_of(const Value* value) {
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// The operation commands, as the command table derives them from the
// catalogue, with the row each performs.
std::map<std::string, const halvora_server::Operation*> operation_commands() {
  std::map<std::string, const halvora_server::Operation*> commands;
  for (const surface::Command& command : halvora::surface::table()) {
    if (!command.operation) continue;
    commands.emplace(command.name, halvora_server::operation_named(command.operation->name));
  }
  return commands;
}

bool is_print_action(const halvora_server::Operation& row) {
  return row.body.kind == halvora_server::OperationBody::Kind::kPrintAction;
}

bool is_spool_command(const halvora_server::Operation& row) {
  return row.body.kind == halvora_server::OperationBody::Kind::kSpoolCommand;
}

// One command line: the command's name, then its words with "{print}",
// "{spool}", "{image}" and "{event}" filled in.
struct Line {
  std::string command;
  std::vector<std::string> words;
};

using Values = std::map<std::string, std::string>;

std::vector<std::string> filled(const Line& line, const Values& values) {
  std::vector<std::string> words = {line.command};
  for (std::string word : line.words) {
    for (const auto& [name, value] : values) {
      const std::string slot = "{" + name + "}";
      for (std::size_t at; (at = word.find(slot)) != std::string::npos;) {
        word.replace(at, slot.size(), value);
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

// A command line for every operation command that the server answers with
// 200, in an order in which each finds what it needs: the print still
// running for the adjustments, paused before it is resumed, the spool loaded
// before it is unloaded, and the print cancelled before another is started.
const std::vector<Line>& answered_lines() {
  static const std::vector<Line> lines = {
      {"prints", {}},
      {"status", {"--print-id", "{print}"}},
      {"context", {"--print-id", "{print}"}},
      {"image", {"--image-id", "{image}"}},
      {"history", {"--print-id", "{print}", "--limit", "5"}},
      {"manifest-set",
       {"--print-id", "{print}", "--reason", "sliced for the test", "--manifest",
        std::string(kManifest)}},
      {"manifest-get", {"--print-id", "{print}"}},
      {"look", {"--print-id", "{print}"}},
      {"spools", {"--include-retired", "true"}},
      {"spool", {"--spool-id", "{spool}"}},
      {"printer-history", {"--kinds", "spool_registered", "--limit", "10"}},
      {"preflight", {"--file-name", "benchy.gcode"}},
      {"set-feedrate-factor",
       {"--print-id", "{print}", "--actor", "operator", "--factor", "1.1", "--reason", "faster"}},
      {"set-flowrate-factor",
       {"--print-id", "{print}", "--actor", "operator", "--factor", "1.05", "--reason", "more"}},
      {"set-tool-target-c",
       {"--print-id", "{print}", "--actor", "operator", "--tool", "0", "--target-c", "215",
        "--reason", "hotter"}},
      {"set-bed-target-c",
       {"--print-id", "{print}", "--actor", "operator", "--target-c", "60", "--reason", "warmer"}},
      {"set-fan-percent",
       {"--print-id", "{print}", "--actor", "operator", "--percent", "50", "--reason", "cooler"}},
      {"acknowledge-failure",
       {"--print-id", "{print}", "--actor", "operator", "--event-id", "{event}", "--disposition",
        "continue", "--reason", "a false alarm"}},
      {"answer",
       {"--print-id", "{print}", "--answer", "watch", "--event-id", "{event}", "--reason",
        "keep watching it"}},
      {"pause", {"--print-id", "{print}", "--actor", "operator", "--reason", "a look"}},
      {"resume", {"--print-id", "{print}", "--actor", "operator", "--reason", "all well"}},
      {"register-spool",
       {"--actor", "operator", "--name", "second spool", "--material", "PETG", "--initial-g", "750",
        "--reason", "bought"}},
      {"load-spool",
       {"--spool-id", "{spool}", "--actor", "operator", "--tool", "0", "--reason", "loaded"}},
      {"adjust-spool",
       {"--spool-id", "{spool}", "--actor", "operator", "--remaining-g", "900", "--reason",
        "weighed"}},
      {"unload-spool", {"--spool-id", "{spool}", "--actor", "operator", "--reason", "unloaded"}},
      {"retire-spool", {"--spool-id", "{spool}", "--actor", "operator", "--reason", "empty"}},
      {"turns", {"--print-id", "{print}", "--limit", "5"}},
      {"notify-test", {}},
      {"cancel", {"--print-id", "{print}", "--actor", "operator", "--reason", "enough"}},
      {"start-print",
       {"--print-id", "{fresh}", "--actor", "operator", "--file-name", "calibration cube.gcode",
        "--manifest", std::string(kManifest), "--override-filament-check", "true", "--reason",
        "the next job"}},
  };
  return lines;
}

const Line& line_for(std::string_view command) {
  for (const Line& line : answered_lines()) {
    if (line.command == command) return line;
  }
  static const Line none;
  ADD_FAILURE() << "no command line for " << command;
  return none;
}

std::string described(const CommandRun& run) {
  return fmt::format("exit {}\n--- stdout\n{}--- stderr\n{}", run.status, run.out, run.err);
}

using CommandResult = std::expected<CommandRun, std::string>;

// Gives `run(0)` .. `run(count - 1)` in that order, run eight at a time: each
// `halvora` is a process of its own, which mostly spends its time starting.
std::vector<CommandResult> run_each(std::size_t count, const std::function<CommandResult(std::size_t)>& run) {
  std::vector<CommandResult> runs(count, std::unexpected(std::string("not run")));
  std::atomic<std::size_t> next = 0;
  std::vector<std::thread> workers;
  for (std::size_t worker = 0; worker < std::min<std::size_t>(count, 8); ++worker) {
    workers.emplace_back([&] {
      for (std::size_t at; (at = next++) < count;) runs[at] = run(at);
    });
  }
  for (std::thread& worker : workers) worker.join();
  return runs;
}

// Runs each command line through `run`, and gives the runs in the lines' order.
std::vector<CommandResult> run_each(
    const std::vector<std::vector<std::string>>& lines,
    const std::function<CommandResult(std::vector<std::string>)>& run) {
  return run_each(lines.size(), [&](std::size_t at) { return run(lines[at]); });
}

// A loopback peer standing where the server should, answering each request
// with `answer`.
struct CannedPeer {
  CannedPeer(const std::string& answer, std::size_t requests)
      : server(std::vector<octoprint::testing::Reply>(requests, {.bytes = answer})) {}

  std::string url() const { return fmt::format("http://127.0.0.1:{}", server.endpoint().port); }

  octoprint::testing::TestServer server;
};

// The server with its peers, a camera for `look`, and what the command lines
// name: the running print, an alert's event and picture, and a spool.
class CommandTest : public testing::Test {
 protected:
  void SetUp() override {
    auto started = System::start({.adjust = [this](ServerSettings& s) {
      s.camera_snapshot_url = *s.obico_url + "/images/camera.png";
      // A target that takes every notice, so that `notify-test` has one to tell.
      s.notify_tables = "[[notify]]\nname = \"quiet\"\ncommand = [\"/bin/true\"]\n";
      adjust(s);
    }});
    ASSERT_TRUE(started) << started.error();
    system = std::move(*started);
    ASSERT_NO_FATAL_FAILURE(find_values());
  }

  void find_values() {
    auto listing = system->api("GET", "/v1/prints");
    ASSERT_TRUE(listing && listing->status == 200) << (listing ? listing->body : listing.error());
    values["print"] = text_of(listing->json().find("active"));
    ASSERT_FALSE(values["print"].empty()) << listing->body;
    // The start after the cancel opens a print, under an id no print has.
    values["fresh"] = "01900000-0000-7000-8000-0000000000f1";

    auto posted = system->post_alert(
        failure_alert_body(7, ObicoPrint{}, system->obico->url("/images/alert.png")));
    ASSERT_TRUE(posted && posted->status == 202) << (posted ? posted->body : posted.error());
    // The alert's turn ends before the commands act on its print.
    ASSERT_TRUE(eventually([&] { return !system->agent.entries("answer").empty(); }, 60s))
        << system->server->child.stderr_text();
    ASSERT_TRUE(eventually([&] {
      auto history = system->api("GET", fmt::format("/v1/prints/{}/history", values["print"]));
      if (!history || history->status != 200) return false;
      const Value answer = history->json();
      const Value* events = answer.find("events");
      if (!events || !events->is_array()) return false;
      for (const Value& event : events->as_array()) {
        if (text_of(event.find("kind")) != "obico_failure_alert" || !event.find("image")) continue;
        values["event"] = text_of(event.find("id"));
        values["image"] = text_of(event.find("image")->find("id"));
        return true;
      }
      return false;
    })) << "the alert's picture was never stored";

    auto registered = system->api("POST", "/v1/spools/actions/register_spool",
                                  Value::object({{"name", "first spool"},
                                                 {"material", "PLA"},
                                                 {"initial_g", 1000.0},
                                                 {"reason", "bought"},
                                                 {"actor", "operator"}}));
    ASSERT_TRUE(registered && registered->status == 200)
        << (registered ? registered->body : registered.error());
    values["spool"] = text_of(registered->json().find("spool")->find("id"));
  }

  virtual void adjust(ServerSettings&) {}

  // Every operation command for which `wanted` holds, filled in, with its name.
  std::pair<std::vector<std::string>, std::vector<std::vector<std::string>>> lines_where(
      const std::function<bool(const halvora_server::Operation&)>& wanted,
      const std::function<Line(const Line&)>& changed = [](const Line& line) {
        return line;
      }) const {
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> lines;
    for (const auto& [name, row] : operation_commands()) {
      if (!wanted(*row)) continue;
      names.push_back(name);
      lines.push_back(filled(changed(line_for(name)), values));
    }
    return {names, lines};
  }

  std::unique_ptr<System> system;
  Values values;
};

TEST(CommandLinesTest, EveryOperationCommandHasItsLine) {
  std::set<std::string> lines;
  for (const Line& line : answered_lines()) lines.insert(line.command);
  std::set<std::string> commands;
  for (const auto& [name, row] : operation_commands()) commands.insert(name);
  EXPECT_EQ(lines, commands);
}

TEST_F(CommandTest, EveryOperationCommandAnsweredExitsZero) {
  const auto commands = operation_commands();
  const std::vector<Line>& lines = answered_lines();
  const auto reads = [&](std::size_t at) {
    return commands.at(lines[at].command)->method == halvora_server::Method::kGet;
  };
  // Reads next to each other in the table find the same state in any order,
  // so they are asked at once; every other line is asked alone, in order.
  for (std::size_t from = 0, to = 1; from < lines.size(); from = to, to = from + 1) {
    if (reads(from)) {
      while (to < lines.size() && reads(to)) ++to;
    }
    // The printer takes its time to pause and to cancel: the next command
    // finds it done.
    settled_state(*system->octoprint);
    const auto runs = run_each(to - from, [&](std::size_t at) { return system->halvora(filled(lines[from + at], values)); });
    for (std::size_t at = 0; at < runs.size(); ++at) {
      const Line& line = lines[from + at];
      SCOPED_TRACE(line.command);
      const auto& run = runs[at];
      ASSERT_TRUE(run) << run.error();
      EXPECT_EQ(run->status, 0) << described(*run);
      EXPECT_FALSE(run->out.empty()) << described(*run);
      // A check that weighed no spool says so, and only then.
      if (line.command == "preflight" && run->out.find("spool_id") == std::string::npos) {
        EXPECT_TRUE(run->err.starts_with("no loaded spool was weighed against this file")) << described(*run);
      } else {
        EXPECT_EQ(run->err, "") << described(*run);
      }
    }
  }
}

TEST_F(CommandTest, AnUnadmittedCredentialExitsFour) {
  const std::string place = system->server->url();
  // The credential travels alike in every request, so its absence is asked
  // of one command.
  struct Case {
    std::string name;
    std::optional<std::string> credential;
    std::string said;
    bool every_command;
  };
  const Case cases[] = {
      {"a wrong credential", "not-the-operator-credential",
       "refused the credential this program presented", true},
      {"no credential", std::nullopt,
       "requires a credential, and this program was configured with none", false},
  };
  // Every case's commands are asked at once, then each case is checked.
  std::vector<std::pair<const Case*, std::vector<std::string>>> asked;
  std::vector<std::vector<std::string>> names_of;
  for (const Case& c : cases) {
    auto [names, lines] = lines_where([&](const halvora_server::Operation& row) {
      return c.every_command || row.name == "prints";
    });
    for (std::vector<std::string>& line : lines) asked.emplace_back(&c, std::move(line));
    names_of.push_back(std::move(names));
  }
  const auto all_runs = run_each(asked.size(), [&](std::size_t at) {
    return run_halvora(asked[at].second, place, asked[at].first->credential);
  });
  auto next_run = all_runs.begin();
  for (std::size_t case_at = 0; case_at < std::size(cases); ++case_at) {
    const Case& c = cases[case_at];
    SCOPED_TRACE(c.name);
    const std::vector<std::string>& names = names_of[case_at];
    const std::vector<CommandResult> runs(next_run, next_run + names.size());
    next_run += names.size();
    for (std::size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(names[i]);
      ASSERT_TRUE(runs[i]) << runs[i].error();
      EXPECT_EQ(runs[i]->status, 4) << described(*runs[i]);
      EXPECT_EQ(runs[i]->out, "") << described(*runs[i]);
      // Run as root, the command is sent to the operator's account: a
      // credential issued as root would lock the operator out.
      if (::geteuid() == 0) {
        EXPECT_EQ(runs[i]->err,
                  fmt::format("halvora: the supervisor at {} {}. As root this program reads root's own "
                              "client configuration: run the command as the operator's account, `sudo "
                              "-u <your account>` before it; a credential issued as root would replace "
                              "the operator's verifier and lock their credential out\n",
                              place, c.said))
            << described(*runs[i]);
        continue;
      }
      EXPECT_TRUE(runs[i]->err.starts_with(fmt::format(
          "halvora: the supervisor at {} {}. Run `halvora credential issue`, which writes a "
          "credential into your own client configuration and prints the "
          "`api.credential_verifier` line to put into the supervisor's configuration before "
          "restarting it; or set `credential` in the `[client]` table of ",
          place, c.said)))
          << described(*runs[i]);
      EXPECT_TRUE(runs[i]->err.ends_with(
          "/halvora/client.toml, or HALVORA_CREDENTIAL, to a credential whose verifier the "
          "supervisor is configured with\n"))
          << described(*runs[i]);
    }
  }
}

// The printer refuses every command it is sent, once the policy has accepted
// the action. Resuming needs the print paused and starting a print needs the
// printer idle: those are made so through the API, while the printer still
// obeys, before each is asked. An acknowledgement asks nothing of the printer,
// so its refusal cannot reach it.
TEST_F(CommandTest, APrinterRefusalExitsSeven) {
  const std::vector<std::pair<std::string, std::string>> prepared = {{"resume", "pause"},
                                                                     {"start-print", "cancel"}};
  const std::string no_printer_call = "acknowledge-failure";
  const auto refuse = [&] {
    auto ordered = system->octoprint->control(
        "fail",
        Value::object({{"method", "POST"}, {"path", "/api/"}, {"status", 409}, {"count", 1000}}));
    ASSERT_TRUE(ordered && ordered->status == 204) << (ordered ? ordered->body : ordered.error());
  };
  // An operator who did not ask reads the refusal in the server's log: one
  // line with the instant, the print, the action and the printer's words.
  const auto logged = [&](const std::string& command, std::string_view words) {
    const std::string action = "the printer refused the operator's " +
                               std::string(operation_commands().at(command)->name) + " on print ";
    std::istringstream lines(system->server->child.stderr_text());
    for (std::string line; std::getline(lines, line);) {
      const auto instant = Timestamp::from_str(line.substr(0, line.find(' ')));
      const std::size_t at = line.find(" halvora: warning: " + action);
      if (instant && at != std::string::npos && line.find(words, at) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  const auto check = [&](const std::vector<std::string>& names,
                         const std::vector<CommandResult>& runs) {
    constexpr std::string_view kSaid = "the policy accepted this action and the machine refused it: ";
    constexpr std::string_view kAdvice = ". Look at the printer, then ask again\n";
    for (std::size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(names[i]);
      ASSERT_TRUE(runs[i]) << runs[i].error();
      EXPECT_EQ(runs[i]->status, 7) << described(*runs[i]);
      EXPECT_NE(runs[i]->out.find("printer_refusal"), std::string::npos) << described(*runs[i]);
      ASSERT_TRUE(runs[i]->err.starts_with(kSaid)) << described(*runs[i]);
      ASSERT_TRUE(runs[i]->err.ends_with(kAdvice)) << described(*runs[i]);
      const std::string_view words = std::string_view(runs[i]->err).substr(
          kSaid.size(), runs[i]->err.size() - kSaid.size() - kAdvice.size());
      EXPECT_TRUE(logged(names[i], words)) << system->server->child.stderr_text();
    }
  };
  const auto run = [&](std::vector<std::string> words) {
    return system->halvora(std::move(words));
  };

  ASSERT_NO_FATAL_FAILURE(refuse());
  auto [names, lines] = lines_where([&](const halvora_server::Operation& row) {
    const std::string command = halvora_server::command_for(row.name);
    return is_print_action(row) && command != no_printer_call &&
           std::ranges::none_of(prepared, [&](const auto& p) { return p.first == command; });
  });
  check(names, run_each(lines, run));
  auto acknowledged = run(filled(line_for(no_printer_call), values));
  ASSERT_TRUE(acknowledged) << acknowledged.error();
  EXPECT_EQ(acknowledged->status, 0) << described(*acknowledged);

  for (const auto& [command, before] : prepared) {
    SCOPED_TRACE(command);
    ASSERT_TRUE(is_print_action(*operation_commands().at(command)));
    auto cleared = system->octoprint->control("clear", Value::object({}));
    ASSERT_TRUE(cleared && cleared->status == 204) << (cleared ? cleared->body : cleared.error());
    auto done =
        system->api("POST", fmt::format("/v1/prints/{}/actions/{}", values["print"], before),
                    Value::object({{"reason", "made ready"}, {"actor", "operator"}}));
    ASSERT_TRUE(done && done->status == 200) << (done ? done->body : done.error());
    settled_state(*system->octoprint);
    ASSERT_NO_FATAL_FAILURE(refuse());
    check({command}, {run(filled(line_for(command), values))});
  }
}

// A value the server cannot read is refused, exit 7, in the server's own
// sentence: the parameter, what it was given and what it takes.
TEST_F(CommandTest, AValueTheServerCannotReadIsRefusedInItsOwnWords) {
  constexpr std::string_view kCount = "it takes a whole number from 0 to 4294967295";
  constexpr std::string_view kInstant =
      "it takes an instant in RFC 3339 form, such as 2026-03-01T12:00:00Z";
  constexpr std::string_view kId =
      "it takes an id, a version 7 UUID such as 01900000-0000-7000-8000-000000000000";
  const struct {
    std::vector<std::string> words;
    std::string said;
  } cases[] = {
      {{"printer-history", "--limit", "-1"}, fmt::format("`limit` is `-1`, which will not do: {}", kCount)},
      {{"history", "--print-id", "{print}", "--limit", "4294967296"},
       fmt::format("`limit` is `4294967296`, which will not do: {}", kCount)},
      {{"look", "--print-id", "{print}", "--wait-s", "-5"},
       fmt::format("`wait_s` is `-5`, which will not do: {}", kCount)},
      {{"printer-history", "--since", "yesterday"},
       fmt::format("`since` is `yesterday`, which will not do: {}", kInstant)},
      {{"printer-history", "--spool-id", "first"}, fmt::format("`spool_id` is `first`, which will not do: {}", kId)},
      {{"turns", "--until", "soon"}, fmt::format("`until` is `soon`, which will not do: {}", kInstant)},
      {{"turns", "--print-id", "benchy"}, fmt::format("`print_id` is `benchy`, which will not do: {}", kId)},
      {{"status", "--print-id", "benchy"}, fmt::format("`print_id` is `benchy`, which will not do: {}", kId)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.words, " ")));
    auto run = system->halvora(filled(Line{c.words[0], {c.words.begin() + 1, c.words.end()}}, values));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status, 7) << described(*run);
    EXPECT_NE(run->err.find("answered 400: " + c.said), std::string::npos) << described(*run);
    EXPECT_EQ(run->err.find("Failed to deserialize"), std::string::npos) << described(*run);
  }
}

// A camera that gives no picture: the look answers without one and says
// why, on standard error and in its answer, with the status of a picture
// that is not fresh.
class StaleLookTest : public CommandTest {
 protected:
  void adjust(ServerSettings& s) override { s.camera_snapshot_url = *s.obico_url + "/camera/snapshot.jpg"; }
};

TEST_F(StaleLookTest, ALookWhoseCameraFailsSaysSoAndExitsNine) {
  auto run = system->halvora(filled(line_for("look"), values));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status, 9) << described(*run);
  EXPECT_TRUE(run->err.starts_with("halvora: warning: the camera gave no fresh picture, so this look "
                                   "carries none: "))
      << described(*run);
  EXPECT_NE(run->err.find("404"), std::string::npos) << described(*run);
  EXPECT_NE(run->out.find("camera_failure: the source is unreachable: "), std::string::npos) << described(*run);
  EXPECT_EQ(run->out.find("image_path"), std::string::npos) << described(*run);

  auto json = system->halvora({"look", "--print-id", values["print"], "--json"});
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(json->status, 9) << described(*json);
  const auto answer = codec::parse(json->out);
  ASSERT_TRUE(answer) << json->out;
  EXPECT_NE(answer->find("camera_failure"), nullptr) << json->out;
}

// The operator may adjust the print within the envelope and do nothing else
// to it, and the spool is retired before the spool commands are asked.
class RefusedCommandTest : public CommandTest {
 protected:
  void adjust(ServerSettings& s) override {
    s.actions["operator"] = {"set_feedrate_factor", "set_flowrate_factor", "set_tool_target_c",
                             "set_bed_target_c",    "set_fan_percent",     "register_spool",
                             "load_spool",          "unload_spool",        "adjust_spool",
                             "retire_spool"};
  }
};

TEST_F(RefusedCommandTest, APolicyOrLedgerRefusalExitsFive) {
  auto retired =
      system->api("POST", fmt::format("/v1/spools/{}/actions/retire_spool", values["spool"]),
                  Value::object({{"reason", "empty"}, {"actor", "operator"}}));
  ASSERT_TRUE(retired && retired->status == 200) << (retired ? retired->body : retired.error());
  // Every adjustment asks past its range.
  const std::map<std::string, std::pair<std::string, std::string>> beyond = {
      {"--factor", {"1.1", "3"}}, {"--target-c", {"", "400"}}, {"--percent", {"50", "150"}}};
  const auto outside = [&](const Line& line) {
    Line changed = line;
    for (std::size_t i = 0; i + 1 < changed.words.size(); ++i) {
      if (auto found = beyond.find(changed.words[i]); found != beyond.end()) {
        changed.words[i + 1] = found->second.second;
      }
    }
    // A start that names the open print, so that the policy is what refuses it.
    for (std::string& word : changed.words) {
      if (word == "{fresh}") word = "{print}";
    }
    // A material of no known density, given none, is refused by the ledger.
    if (changed.command == "register-spool") {
      for (std::size_t i = 0; i + 1 < changed.words.size(); ++i) {
        if (changed.words[i] == "--material") changed.words[i + 1] = "unobtainium";
      }
    }
    return changed;
  };
  auto [names, lines] = lines_where(
      [](const halvora_server::Operation& row) {
        return is_print_action(row) || is_spool_command(row);
      },
      outside);
  const auto runs = run_each(
      lines, [&](std::vector<std::string> words) { return system->halvora(std::move(words)); });
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(runs[i]) << runs[i].error();
    EXPECT_EQ(runs[i]->status, 5) << described(*runs[i]);
    EXPECT_NE(runs[i]->out, "") << described(*runs[i]);
    const bool spool = is_spool_command(*operation_commands().at(names[i]));
    EXPECT_TRUE(runs[i]->err.starts_with(
        spool ? "the supervisor's spool ledger refused this command: spool_refused. "
              : "the supervisor's policy refused this action: "))
        << described(*runs[i]);
    const bool adjustment = std::ranges::any_of(
        lines[i], [&](const std::string& word) { return beyond.contains(word); });
    EXPECT_TRUE(runs[i]->err.ends_with(
        adjustment ? ". Ask again inside what the answer says is allowed\n" : "\n"))
        << described(*runs[i]);
    EXPECT_EQ(runs[i]->err.find(". It was asked for ") != std::string::npos, adjustment)
        << described(*runs[i]);
    // After the reason's name, a sentence that says why and what to do.
    EXPECT_NE(runs[i]->err.find(". ", runs[i]->err.find(": ") + 2), std::string::npos) << described(*runs[i]);
  }
}

// Garbage where the answer should be, for every command; then the other ways
// an answer cannot be read, each on one command.
TEST(UnreadableAnswerTest, EveryCommandRefusesAnAnswerItCannotRead) {
  const Values ids = {{"print", "0b7c5f0e-2f7b-4a40-9d3c-5b1d7f1e8a01"},
                      {"spool", "0b7c5f0e-2f7b-4a40-9d3c-5b1d7f1e8a02"},
                      {"image", "0b7c5f0e-2f7b-4a40-9d3c-5b1d7f1e8a03"},
                      {"event", "0b7c5f0e-2f7b-4a40-9d3c-5b1d7f1e8a04"},
                      {"fresh", "0b7c5f0e-2f7b-4a40-9d3c-5b1d7f1e8a05"}};
  const auto unreachable = [](const CannedPeer& peer, std::string_view detail) {
    return fmt::format(
        "halvora: nothing answered at {}: {}. Start the supervisor there with `systemctl enable "
        "--now halvora` where the package is installed, else `halvora server --config <path>`, or "
        "point this program at the address it is answering on\n",
        peer.url(), detail);
  };
  {
    CannedPeer peer("spaghetti", operation_commands().size());
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> lines;
    for (const auto& [name, row] : operation_commands()) {
      names.push_back(name);
      lines.push_back(filled(line_for(name), ids));
    }
    const auto runs = run_each(lines, [&](std::vector<std::string> words) {
      return run_halvora(std::move(words), peer.url(), "a-credential");
    });
    for (std::size_t i = 0; i < runs.size(); ++i) {
      SCOPED_TRACE(names[i]);
      ASSERT_TRUE(runs[i]) << runs[i].error();
      EXPECT_EQ(runs[i]->status, 3) << described(*runs[i]);
      EXPECT_EQ(runs[i]->out, "");
      EXPECT_EQ(runs[i]->err,
                unreachable(peer, "the supervisor answered something this program cannot read"));
    }
  }

  struct Case {
    std::string name;
    std::string answer;
    int status;
    // The whole of standard error, or its beginning when it ends in "...".
    std::function<std::string(const CannedPeer&)> err;
  };
  const Case cases[] = {
      {"a body cut short",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
       "20\r\n\r\n{\"prints\":",
       3,
       [&](const CannedPeer& p) {
         return unreachable(p, "the supervisor declared 20 bytes and sent 10");
       }},
      {"no declared length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 3,
       [&](const CannedPeer& p) {
         return unreachable(p,
                            "the supervisor declared no length for what it answered: "
                            "HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked");
       }},
      {"another protocol version", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", 3,
       [&](const CannedPeer& p) {
         return unreachable(
             p, "the supervisor answered no status: HTTP/1.0 200 OK\\r\\nContent-Length: 2");
       }},
      {"a body that is no JSON", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 7,
       [](const CannedPeer&) {
         return std::string(
             "halvora: the supervisor answered 200 with something this program cannot read: ...");
       }},
      {"a 401 that is no JSON", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", 7,
       [](const CannedPeer&) {
         return std::string(
             "halvora: the supervisor answered 401: it said nothing this program can read. Ask again for "
             "something it serves\n");
       }},
      {"a status it does not serve",
       "HTTP/1.1 201 Created\r\nContent-Length: 16\r\n\r\n{\"error\":\"made\"}", 7,
       [](const CannedPeer&) {
         return std::string(
             "halvora: the supervisor answered 201: made. Ask again for something it serves\n");
       }},
  };
  // Each case has a peer of its own, so the cases are asked at once.
  std::vector<std::unique_ptr<CannedPeer>> peers;
  for (const Case& c : cases) peers.push_back(std::make_unique<CannedPeer>(c.answer, 1));
  const auto runs = run_each(peers.size(), [&](std::size_t at) {
    return run_halvora({"pause", "--print-id", ids.at("print"), "--actor", "operator", "--reason", "r"},
                       peers[at]->url(), "a-credential");
  });
  for (std::size_t at = 0; at < runs.size(); ++at) {
    const Case& c = cases[at];
    SCOPED_TRACE(c.name);
    const auto& run = runs[at];
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status, c.status) << described(*run);
    EXPECT_EQ(run->out, "");
    const std::string err = c.err(*peers[at]);
    if (err.ends_with("...")) {
      EXPECT_TRUE(run->err.starts_with(err.substr(0, err.size() - 3))) << described(*run);
    } else {
      EXPECT_EQ(run->err, err);
    }
  }
}

// A start the filament check refuses leaves its refusal on the printer's
// timeline and no print; with the printer gone, a start does not sit out the
// analysis wait, but ends at once with the printer's own sentence.
TEST(StartPrintTest, ARefusedStartLeavesNoPrintAndAnUnreachablePrinterEndsItAtOnce) {
  auto started = System::start({.octoprint = {.printing = std::nullopt},
                                .adjust = [](ServerSettings& s) { s.spools_analysis_wait_seconds = 300; }});
  ASSERT_TRUE(started) << started.error();
  System& system = **started;
  auto registered = system.halvora({"register-spool", "--actor", "operator", "--name", "short", "--material",
                                    "PLA", "--initial-g", "1000", "--remaining-g", "1", "--reason", "nearly empty",
                                    "--json"});
  ASSERT_TRUE(registered && registered->status == 0) << (registered ? described(*registered) : registered.error());
  const Value spool = *codec::parse(registered->out);
  const std::string spool_id = text_of(spool.find("spool")->find("id"));
  auto loaded = system.halvora({"load-spool", "--spool-id", spool_id, "--actor", "operator", "--tool", "0",
                                "--reason", "loaded"});
  ASSERT_TRUE(loaded && loaded->status == 0) << (loaded ? described(*loaded) : loaded.error());

  const std::vector<std::string> start = {"start-print", "--print-id", "0190f0e4-7c3a-7b2e-9f00-000000000001",
                                          "--actor", "operator", "--file-name", "calibration cube.gcode",
                                          "--manifest", std::string(kManifest), "--reason", "the next job"};
  auto refused = system.halvora(start);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 5) << described(*refused);
  EXPECT_NE(refused->err.find("insufficient_filament"), std::string::npos) << described(*refused);
  auto listing = system.api("GET", "/v1/prints");
  ASSERT_TRUE(listing && listing->status == 200) << (listing ? listing->body : listing.error());
  EXPECT_EQ(listing->json().find("prints")->as_array().size(), 0u) << listing->body;
  auto rejections = system.halvora({"printer-history", "--kinds", "action_rejected", "--json"});
  ASSERT_TRUE(rejections && rejections->status == 0) << (rejections ? described(*rejections) : rejections.error());
  EXPECT_EQ(codec::parse(rejections->out)->find("events")->as_array().size(), 1u) << rejections->out;

  system.octoprint->child.kill();
  const auto began = std::chrono::steady_clock::now();
  auto unreachable = system.halvora(start);
  ASSERT_TRUE(unreachable) << unreachable.error();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
  EXPECT_EQ(unreachable->status, 7) << described(*unreachable);
  EXPECT_NE(unreachable->err.find("the printer is unreachable"), std::string::npos) << described(*unreachable);
  auto preflight = system.halvora({"preflight", "--file-name", "calibration cube.gcode"});
  ASSERT_TRUE(preflight) << preflight.error();
  EXPECT_EQ(preflight->status, 7) << described(*preflight);
  EXPECT_NE(preflight->err.find("the printer is unreachable"), std::string::npos) << described(*preflight);
}

// A refused start says its sentence once, on standard error, whether the
// refusal is the policy's decision (whose record goes to standard output) or
// the server's own words: an id already on the record.
TEST(StartPrintTest, ARefusalIsSaidOnce) {
  auto started = System::start({.octoprint = {.printing = std::nullopt, .cancelling_s = 0.2}});
  ASSERT_TRUE(started) << started.error();
  System& system = **started;
  const std::string ended = "0190f0e4-7c3a-7b2e-9f00-000000000002";
  const auto start = [&](const std::string& print_id) {
    return system.halvora({"start-print", "--print-id", print_id, "--actor", "operator", "--file-name",
                           "calibration cube.gcode", "--manifest", std::string(kManifest), "--reason",
                           "the next job", "--override-filament-check", "true"});
  };
  auto first = start(ended);
  ASSERT_TRUE(first && first->status == 0) << (first ? described(*first) : first.error());
  auto cancel = system.halvora({"cancel", "--print-id", ended, "--actor", "operator", "--reason", "enough"});
  ASSERT_TRUE(cancel && cancel->status == 0) << (cancel ? described(*cancel) : cancel.error());
  ASSERT_TRUE(eventually([&] {
    auto status = system.api("GET", "/v1/prints/" + ended + "/status");
    return status && status->json().find("print") && status->json().find("print")->find("ended_at");
  }, 20s));

  // The printer idle, a start of another print under that id.
  auto again = start(ended);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, 5) << described(*again);
  const auto said = [](const CommandRun& run, std::string_view sentence) {
    std::size_t times = 0;
    for (const std::string* text : {&run.out, &run.err}) {
      for (auto at = text->find(sentence); at != std::string::npos; at = text->find(sentence, at + 1)) ++times;
    }
    return times;
  };
  EXPECT_EQ(said(*again, "is on the record already"), 1u) << described(*again);
  EXPECT_TRUE(again->err.starts_with("halvora: the supervisor answered 409: print " + ended)) << described(*again);
  EXPECT_EQ(again->out, "") << described(*again);

  // Printing: the policy refuses, its record on standard output.
  auto busy = start("0190f0e4-7c3a-7b2e-9f00-000000000003");
  ASSERT_TRUE(busy && busy->status == 0) << (busy ? described(*busy) : busy.error());
  auto refused = start("0190f0e4-7c3a-7b2e-9f00-000000000003");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 5) << described(*refused);
  EXPECT_EQ(said(*refused, "refused this action"), 1u) << described(*refused);
  EXPECT_NE(refused->out.find("record.decision.rejected.invalid_from_state.state: printing"), std::string::npos)
      << described(*refused);

  // Printing, a start under a fresh id: refused naming the print still open,
  // in its state, with what to do; nothing is recorded of it.
  auto another = start("0190f0e4-7c3a-7b2e-9f00-000000000004");
  ASSERT_TRUE(another) << another.error();
  EXPECT_EQ(another->status, 5) << described(*another);
  EXPECT_EQ(another->err,
            "halvora: the supervisor answered 409: print 0190f0e4-7c3a-7b2e-9f00-000000000003 is still open "
            "(printing), and no other print starts while one is: cancel it (`halvora cancel --print-id "
            "0190f0e4-7c3a-7b2e-9f00-000000000003 --actor operator --reason '...'`) or wait for it to end, then "
            "start again\n")
      << described(*another);
  EXPECT_EQ(another->out, "") << described(*another);
  auto unknown = system.api("GET", "/v1/prints/0190f0e4-7c3a-7b2e-9f00-000000000004/status");
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(unknown->status, 404) << unknown->body;
}

// A wait of the server's is told once, while it lasts: a start of a file the
// printer has not analysed waits for the analysis, and a look for the
// print's events; a look that does not wait says nothing.
TEST(LongWaitTest, TheCommandSaysOnceWhatTheServerWaitsFor) {
  auto started = System::start({.adjust = [](ServerSettings& s) {
    s.spools_analysis_wait_seconds = 4;
    s.camera_snapshot_url = *s.obico_url + "/images/camera.png";
  }});
  ASSERT_TRUE(started) << started.error();
  System& system = **started;
  auto fresh = system.octoprint->control("files", Value::object({{"name", "fresh.gcode"}, {"filament", nullptr}}));
  ASSERT_TRUE(fresh && fresh->status / 100 == 2) << (fresh ? fresh->body : fresh.error());
  // The filament check waits for an analysis only with a spool to weigh it against.
  auto registered = system.halvora({"register-spool", "--actor", "operator", "--name", "full", "--material", "PLA",
                                    "--initial-g", "1000", "--reason", "bought", "--json"});
  ASSERT_TRUE(registered && registered->status == 0) << (registered ? described(*registered) : registered.error());
  const std::string spool_id = text_of(codec::parse(registered->out)->find("spool")->find("id"));
  auto loaded = system.halvora({"load-spool", "--spool-id", spool_id, "--actor", "operator", "--tool", "0",
                                "--reason", "loaded"});
  ASSERT_TRUE(loaded && loaded->status == 0) << (loaded ? described(*loaded) : loaded.error());
  constexpr std::string_view kWaiting = "halvora: still waiting for the supervisor's answer: ";
  const auto said = [&](const CommandRun& run) {
    std::vector<std::string> lines;
    std::istringstream err(run.err);
    for (std::string line; std::getline(err, line);) {
      if (line.starts_with(kWaiting)) lines.push_back(line.substr(kWaiting.size()));
    }
    return lines;
  };

  auto print = system.active_print();
  ASSERT_TRUE(print) << print.error();
  auto start = system.halvora({"start-print", "--print-id", *print, "--actor",
                               "operator", "--file-name", "fresh.gcode", "--manifest", std::string(kManifest),
                               "--reason", "the next job"});
  ASSERT_TRUE(start) << start.error();
  // Refused once the wait is over: the printer is busy.
  EXPECT_EQ(start->status, 5) << described(*start);
  const auto start_said = said(*start);
  ASSERT_EQ(start_said.size(), 1u) << described(*start);
  EXPECT_TRUE(start->err.starts_with(kWaiting)) << "said before the answer: " << described(*start);
  EXPECT_NE(start_said[0].find("`fresh.gcode`"), std::string::npos) << start_said[0];
  EXPECT_NE(start_said[0].find("analysis"), std::string::npos) << start_said[0];

  auto look = system.halvora({"look", "--print-id", *print, "--wait-s", "3"});
  ASSERT_TRUE(look) << look.error();
  EXPECT_EQ(look->status, 0) << described(*look);
  EXPECT_EQ(said(*look), std::vector<std::string>{"this look waits up to 3 s (`--wait-s`) for new events of "
                                                  "the print before it answers"})
      << described(*look);
  auto glance = system.halvora({"look", "--print-id", *print});
  ASSERT_TRUE(glance) << glance.error();
  EXPECT_EQ(glance->err, "") << described(*glance);
}

// Where `credential issue` points a client by default is where the sample
// configuration listens, so the two work together out of the box.
TEST(SampleConfigurationTest, ListensWhereTheClientLooksByDefault) {
  const auto value_of = [](const std::string& text, std::string_view key) {
    const std::string lead = "\n" + std::string(key) + " = \"";
    const std::size_t at = text.find(lead);
    if (at == std::string::npos) return std::string();
    const std::size_t start = at + lead.size();
    return text.substr(start, text.find('"', start) - start);
  };
  TempDir home;
  auto child = Child::start({.argv = {halvora_program().string(), "credential", "issue"},
                             .env = {{"HALVORA_SERVER", std::nullopt},
                                     {"HALVORA_CREDENTIAL", std::nullopt},
                                     {"HOME", home.path().string()},
                                     {"XDG_CONFIG_HOME", (home / "config").string()}}});
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ(child->wait(30s), 0) << child->stderr_text();
  const std::string client = read_file(home / "config" / "halvora" / "client.toml");
  const std::string sample =
      read_file(std::filesystem::path(HALVORA_SOURCE_DIR) / "e2e/demo/config.toml");
  const std::string listen = value_of(sample, "listen");
  ASSERT_FALSE(listen.empty()) << sample;
  EXPECT_EQ(value_of(client, "server"), "http://" + listen) << client;
}

// Text from outside (a printer's file name, what an agent tool said of its
// model and its failure, a camera's address) as every command that shows the
// record prints it: for people, each control, direction override and line
// separator escaped as the server's own lines escape them; with `--json`,
// written as a JSON escape, the same text once read.
TEST(CommandOutput, TextFromOutsideIsShownAsTextByEveryCommand) {
  // ESC sequences (a screen clear, a title change with BEL), CR LF, BS, DEL,
  // the line separator, a direction override and isolate, and a C1 CSI.
  const std::string hostile = "A\x1b[2J\x1b]0;owned\x07" "B\r\nC\x08" "D\x7f" "E\u2028F\u202eG\u009bH\u2066I";
  const std::string shown = R"(A\u{1b}[2J\u{1b}]0;owned\u{7}B\r\nC\u{8}D\u{7f}E\u{2028}F\u{202e}G\u{9b}H\u{2066}I)";
  const std::string with_nul = hostile + std::string("\0J", 2);
  const std::vector<std::string> raw = {"\x1b", "\x07", "\r", std::string(1, '\0'), "\x08", "\x7f",
                                        "\u2028", "\u202e", "\u009b", "\u2066"};

  auto started = System::start();
  ASSERT_TRUE(started) << started.error();
  System& system = **started;
  std::string print, image, failed;
  auto restarted = system.restart(SIGTERM, [&] {
    auto store = SqliteStore::open(system.settings.state_dir);
    if (!store) {
      failed = store.error().message();
      return;
    }
    auto opened = (*store)->open_print(std::nullopt, hostile);
    if (!opened) {
      failed = opened.error().message();
      return;
    }
    print = opened->id.to_string();
    const Timestamp now = Timestamp::now();
    const TurnStartedPayload began{.trigger = "alert", .tool = "claude-code", .model = hostile,
                                   .started_at = now};
    auto start = EventDraft::of("system", began, now, opened->id);
    auto end = EventDraft::of("system",
                              TurnEndedPayload::of(began, now, TurnEnding::kFailed, with_nul), now,
                              opened->id);
    if (!start || !end) {
      failed = "a turn's record would not render";
      return;
    }
    const std::vector<EventDraft> drafts = {*start, *end};
    auto recorded = (*store)->append_events(drafts);
    if (!recorded) {
      failed = recorded.error().message();
      return;
    }
    const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto pictured = (*store)->put_image(opened->id, recorded->back().id,
                                        "http://camera.invalid/" + hostile, "image/png", png);
    if (!pictured) {
      failed = pictured.error().message();
      return;
    }
    image = pictured->id.to_string();
  });
  ASSERT_EQ(failed, "");
  ASSERT_TRUE(restarted) << restarted.error();

  // Whether `value` holds `text` in any of its strings.
  const std::function<bool(const Value&, const std::string&)> holds = [&](const Value& value,
                                                                          const std::string& text) {
    if (value.is_string()) return value.as_string().find(text) != std::string_view::npos;
    if (value.is_array()) {
      return std::ranges::any_of(value.as_array(), [&](const Value& v) { return holds(v, text); });
    }
    if (value.is_object()) {
      for (const auto& [name, member] : value.as_object()) {
        if (holds(member, text)) return true;
      }
    }
    return false;
  };
  const std::vector<std::vector<std::string>> lines = {
      {"history", "--print-id", print}, {"context", "--print-id", print},
      {"status", "--print-id", print},  {"turns", "--print-id", print},
      {"prints"},                       {"image", "--image-id", image},
  };
  // Each line for people and with `--json`, every one a read, asked at once.
  std::vector<std::pair<std::vector<std::string>, bool>> asked;
  for (const auto& line : lines) {
    for (const bool json : {false, true}) {
      std::vector<std::string> words = line;
      if (json) words.push_back("--json");
      asked.emplace_back(std::move(words), json);
    }
  }
  const auto runs = run_each(asked.size(), [&](std::size_t at) { return system.halvora(asked[at].first); });
  for (std::size_t at = 0; at < runs.size(); ++at) {
    const auto& [words, json] = asked[at];
    SCOPED_TRACE(fmt::format("{}", fmt::join(words, " ")));
    const auto& run = runs[at];
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(run->status, 0) << run->err;
    for (const std::string& character : raw) {
      EXPECT_EQ(run->out.find(character), std::string::npos)
          << "a raw " << codec::escape_text(character, 1) << " in:\n" << run->out;
    }
    if (!json) {
      // The fixture reached the output, escaped.
      EXPECT_NE(run->out.find(shown), std::string::npos) << run->out;
      continue;
    }
    auto document = codec::parse(run->out);
    ASSERT_TRUE(document) << document.error().text() << "\n" << run->out;
    EXPECT_TRUE(holds(*document, hostile)) << run->out;
  }
}

}  // namespace
}  // namespace halvora::e2e
