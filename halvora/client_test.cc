/*
 * Exercises the client end to end: most tests start a `TestServer` on loopback with scripted
 * replies, run `perform` against it and compare the outcome's text for standard output, text for
 * standard error and code, and in some cases also the requests the server recorded. Small builders
 * supply ready calls, and tests rename the operation or swap the command to reach other branches.
 * `PerformTest` keeps a private environment map and a temporary directory that stand in for the
 * process environment and the settings files; the server must exist before a call is made, because
 * its port goes into that map. `awaited`, `WaitNotice` and `spool_note` are tested directly, with
 * no server.
 */
#include "halvora/client.h"

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codec/source.h"
#include "halvora-octoprint/test_server.h"
#include "halvora-types/crypto.h"
#include "tessary-core/io/test_support.h"

namespace halvora::client {
namespace {

using octoprint::testing::Reply;
using octoprint::testing::TestServer;
using octoprint::testing::answer;

// A read that names a file in its answer, and an action that carries a body.
OperationCall image_call() {
  // The route's `"path"` is the member of the answer that holds a file name. The picture tests
  // below depend on it: that member is the one checked for a readable file and rewritten after a
  // fetch.
  surface::Command command{
      .name = "image",
      .fields = {surface::Field::of({"image_id", true, false, surface::Place::kPath, surface::Kind::kString})},
      .flags = {},
      .operation = surface::Route{"image", "GET", "/v1/images/{image_id}", "path", false}};
  return OperationCall{command, std::nullopt, {{"image_id", codec::Value("i1")}}, false};
}

OperationCall pause_call() {
  // One field goes into the path and two into the body, so a single request shows that each value
  // lands in its place: `p1` replaces `{print_id}` in the URL and does not appear in the body.
  surface::Command command{
      .name = "pause",
      .fields = {surface::Field::of({"print_id", true, false, surface::Place::kPath, surface::Kind::kString}),
                 surface::Field::of({"actor", true, false, surface::Place::kBody, surface::Kind::kObject}),
                 surface::Field::of({"reason", true, false, surface::Place::kBody, surface::Kind::kString})},
      .flags = {},
      .operation = surface::Route{"pause", "POST", "/v1/prints/{print_id}/actions/pause", std::nullopt, true}};
  return OperationCall{command,
                       std::nullopt,
                       {{"print_id", codec::Value("p1")},
                        {"reason", codec::Value("spaghetti")},
                        {"actor", codec::Value("operator")}},
                       false};
}

OperationCall look_call(std::optional<double> wait_s) {
  // No field is declared for the wait: `awaited` reads it from the call's values, so `wait_s` is
  // added there only when given. That keeps "absent" distinct from "zero" for the test below.
  surface::Command command{
      .name = "look",
      .fields = {},
      .flags = {},
      .operation = surface::Route{"look", "GET", "/v1/prints/{print_id}/look", "image_path", false}};
  OperationCall call{command, std::nullopt, {{"print_id", codec::Value("p1")}}, false};
  if (wait_s) call.values.emplace("wait_s", codec::Value(*wait_s));
  return call;
}

TEST(AwaitedTest, OnlyALongWaitBySomethingNamedIsSpokenOf) {
  // Only the operation's name changes; the command's own name is still `pause`. The start sentence
  // therefore shows that `awaited` decides by the operation, and takes the file name from the
  // values.
  OperationCall start = pause_call();
  start.command.operation->name = "start_print";
  start.values.emplace("file_name", codec::Value("benchy.gcode"));
  EXPECT_EQ(awaited(start),
            "still waiting for the supervisor's answer: before it starts `benchy.gcode` it waits for "
            "OctoPrint's analysis of the file when OctoPrint has none yet, for as long as its "
            "`spools.analysis_wait_seconds` says (300 s unless set)");
  // The wait is a double, yet a whole number of seconds is written without decimals: 30 becomes
  // `30 s`.
  EXPECT_EQ(awaited(look_call(30)),
            "still waiting for the supervisor's answer: this look waits up to 30 s (`--wait-s`) for "
            "new events of the print before it answers");
  // A look that waits zero seconds answers at once, just like one with no wait at all, so neither
  // gets a line.
  EXPECT_EQ(awaited(look_call(0)), std::nullopt);
  EXPECT_EQ(awaited(look_call(std::nullopt)), std::nullopt);
  EXPECT_EQ(awaited(pause_call()), std::nullopt);
}

TEST(WaitNoticeTest, SpeaksOnceAndOnlyWhenTheAnswerIsLate) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::optional<std::string> line;
    std::chrono::milliseconds after;
    std::vector<std::string> said;
  };
  // The `in time` case also checks destruction: its line is due in an hour, so the notice has to
  // wake its thread and end it when the block closes, or the join would hold the test for that
  // hour.
  const Case cases[] = {
      {"late", "waiting", 20ms, {"waiting"}},
      {"in time", "waiting", std::chrono::hours(1), {}},
      {"nothing to say", std::nullopt, 20ms, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These three are declared outside the inner block because the notice's thread writes to them
    // through references. They must outlive the notice, whose thread has ended by the time the
    // block is left.
    std::mutex mutex;
    std::condition_variable spoken;
    std::vector<std::string> said;
    {
      const WaitNotice notice(c.line, c.after, [&](std::string_view line) {
        std::lock_guard lock(mutex);
        said.emplace_back(line);
        spoken.notify_all();
      });
      // However late this thread wakes: a line due is waited for, then the
      // notice lives on a while to show it says no second one.
      std::unique_lock lock(mutex);
      // Waiting releases the mutex, which the callback needs in order to record its line. The
      // predicate covers a line spoken before this thread got here, and the 30 s limit turns a
      // notice that never speaks into a failed comparison instead of a hang.
      if (!c.said.empty()) spoken.wait_for(lock, 30s, [&] { return !said.empty(); });
      // The lock is given up before the pause so that a second, unwanted line could be recorded
      // during it. The 100 ms are five times the 20 ms delay, enough for a repeated or unexpected
      // line to show.
      lock.unlock();
      std::this_thread::sleep_for(100ms);
    }
    std::lock_guard lock(mutex);
    // Compared only after the notice is gone, so a line spoken by its destructor would be caught
    // too.
    EXPECT_EQ(said, c.said);
  }
}

class PerformTest : public ::testing::Test {
 protected:
  // Passing no credential does not remove one: `env_` keeps whatever an earlier call put there. A
  // test that runs several rounds on one fixture and cares about the credential has to clear the
  // map first.
  Outcome perform_against(TestServer& server, const OperationCall& call, std::optional<std::string> credential = "c") {
    env_["HALVORA_SERVER"] = "127.0.0.1:" + std::to_string(server.endpoint().port);
    if (credential) env_["HALVORA_CREDENTIAL"] = *credential;
    // The lookup reads `env_` and not the process environment, so variables set on the developer's
    // machine cannot change a result. Both file paths lie in the temporary directory, and no test
    // here creates either file, which leaves the map and any file named by the call itself as the
    // sources of settings.
    config::Places places{.lookup = [this](const char* name) -> std::optional<std::string> {
                            const auto found = env_.find(name);
                            if (found == env_.end()) return std::nullopt;
                            return found->second;
                          },
                          .user_file = dir_.root() / "client.toml",
                          .server_file = dir_.root() / "server.toml"};
    return perform(call, places);
  }
  std::string place(TestServer& server) const {
    return "http://127.0.0.1:" + std::to_string(server.endpoint().port);
  }

  // Both members are new for each test, since the framework builds a fresh fixture every time, but
  // they are shared by all rounds of a loop inside one test.
  tessary::TempDir dir_;
  // The transparent comparator lets `find` take the `const char*` handed to the lookup without
  // building a string.
  std::map<std::string, std::string, std::less<>> env_;
};

TEST_F(PerformTest, AnsweredActionSendsItsRequestAndRendersTheAnswer) {
  TestServer server({answer(200, R"({"record":{"id":"a1"}})")});
  const Outcome outcome = perform_against(server, pause_call());
  // Nested members are flattened into dotted names, one per line: `{"record":{"id":"a1"}}` becomes
  // `record.id: a1`.
  EXPECT_EQ(outcome, (Outcome{"record.id: a1\n", "", Code::kDone}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].line(), "POST /v1/prints/p1/actions/pause HTTP/1.1");
  // The body's members come out in name order, `actor` before `reason`, although the call lists
  // them the other way round.
  EXPECT_EQ(requests[0].body, R"({"actor":"operator","reason":"spaghetti"})");
}

// README step 8 takes the first id a spool command shows as the spool's: the
// spool leads, though its name sorts after the decision's and the events'.
TEST_F(PerformTest, ASpoolCommandsAnswerShowsTheSpoolFirst) {
  TestServer server({answer(200, R"({"decision":"accepted","events":[{"id":"e1"}],"spool":{"id":"s1","name":"PLA white"}})")});
  OperationCall call = pause_call();
  call.command.operation->name = "register_spool";
  const Outcome outcome = perform_against(server, call);
  // Array elements are named by their index from zero, hence `events.0.id`. Moving the spool to
  // the front takes all of its lines along, and the remaining members keep their usual order.
  EXPECT_EQ(outcome.out, "spool.id: s1\nspool.name: PLA white\ndecision: accepted\nevents.0.id: e1\n");
}

// A check that weighed no spool says so on standard error, and only then.
TEST_F(PerformTest, APreflightThatWeighedNoSpoolSaysSo) {
  const std::string said =
      "no loaded spool was weighed against this file, so nothing stops its start for want of filament. Load the "
      "spool on its tool with `halvora load-spool`, then check again; see README, \"8. Check, then start a "
      "print\"\n";
  struct Case {
    std::string name;
    std::string preflight;
    std::string err;
  };
  // The overall verdict does not decide whether the note appears. The last case is `unchecked` as
  // a whole, like the first, but tool 0 names spool `s1`, so one spool was weighed and nothing is
  // said.
  const std::vector<Case> cases = {
      {"no spool on the tool the file uses", R"({"verdict":"unchecked","tools":[{"tool":0,"verdict":"unchecked"}]})",
       said},
      {"no line at all", R"({"verdict":"unchecked","tools":[]})", said},
      {"a spool weighed", R"({"verdict":"passed","tools":[{"tool":0,"spool_id":"s1","verdict":"passed"}]})", ""},
      {"one tool weighed, another unchecked",
       R"({"verdict":"unchecked","tools":[{"tool":0,"spool_id":"s1","verdict":"passed"},{"tool":1,"verdict":"unchecked"}]})",
       ""},
  };
  for (const Case& c : cases) {
    TestServer server({answer(200, R"({"preflight":)" + c.preflight + "}")});
    OperationCall call = pause_call();
    call.command.operation->name = "preflight";
    const Outcome outcome = perform_against(server, call);
    EXPECT_EQ(outcome.err, c.err) << c.name;
    // The note is advice only: a preflight that weighed no spool still counts as done.
    EXPECT_EQ(outcome.code, Code::kDone) << c.name;
  }
}

TEST_F(PerformTest, EndingsByStatus) {
  struct Case {
    std::string name;
    Reply reply;
    // An empty `err` here means that the text is not compared word for word, not that it must be
    // empty; the loop below applies looser checks to those cases.
    Outcome outcome;
    std::optional<std::string> credential = "c";
  };
  // Two shapes of ending appear. A policy decision (409) or a refusal by the machine (502) keeps
  // the answer on standard output and puts a bare sentence on standard error. The other endings
  // leave standard output empty and begin with `halvora: ` where their text is given. Parsed
  // members are printed in name order, so `allowed.max` precedes `requested` though it was sent
  // after it. Words that already end in a full stop do not get a second one, and 201 is not taken
  // as success.
  std::vector<Case> cases = {
      {"conflict_policy",
       answer(409, R"({"record":{"decision":{"rejected":{"out_of_bounds":{"requested":250,"allowed":{"max":240}}}}}})"),
       {"record.decision.rejected.out_of_bounds.allowed.max: 240\n"
        "record.decision.rejected.out_of_bounds.requested: 250\n",
        "the supervisor's policy refused this action: out_of_bounds. It was asked for 250, and what is allowed "
        "is {\"max\":240}. Ask again inside what the answer says is allowed\n",
        Code::kConflict}},
      // A conflict the server told in words, not as the policy's decision,
      // is told in those words, once.
      {"conflict_without_decision", answer(409, R"({"error":"busy"})"),
       {"", "halvora: the supervisor answered 409: busy\n", Code::kConflict}},
      {"conflict_bare_string", answer(409, R"({"record":{"decision":{"rejected":"no_active_print"}}})"),
       {"record.decision.rejected: no_active_print\n",
        "the supervisor's policy refused this action: no_active_print. No print is open to act on; `halvora "
        "prints` shows whether one is `active`\n",
        Code::kConflict}},
      {"printer_refused", answer(502, R"({"printer_refusal":"not operational"})"),
       {"printer_refusal: not operational\n",
        "the policy accepted this action and the machine refused it: not operational. Look at the printer, then "
        "ask again\n",
        Code::kFailed}},
      {"printer_refusal_with_its_own_full_stop",
       answer(502, R"({"printer_refusal":"The requested URL was not found on the server."})"),
       {"printer_refusal: The requested URL was not found on the server.\n",
        "the policy accepted this action and the machine refused it: The requested URL was not found on the server. "
        "Look at the printer, then ask again\n",
        Code::kFailed}},
      {"printer_refused_silently", answer(502, "{}"),
       {": {}\n",
        "the policy accepted this action and the machine refused it: it said nothing this program can read. Look "
        "at the printer, then ask again\n",
        Code::kFailed}},
      {"other_status", answer(404, R"({"error":"no print p1"})"),
       {"", "halvora: the supervisor answered 404: no print p1. Ask again for something it serves\n",
        Code::kFailed}},
      // A 503 says in its own words when to ask again.
      {"stopping", answer(503, R"({"error":"the server is stopping; ask again once it is back"})"),
       {"", "halvora: the supervisor answered 503: the server is stopping; ask again once it is back\n",
        Code::kFailed}},
      {"stopping_in_plain_text", answer(503, "the server is stopping; ask again once it is back"),
       {"", "halvora: the supervisor answered 503: the server is stopping; ask again once it is back\n",
        Code::kFailed}},
      {"created_is_no_success", answer(201, "{}"),
       {"",
        "halvora: the supervisor answered 201: it said nothing this program can read. Ask again for something it "
        "serves\n",
        Code::kFailed}},
      {"not_json", answer(200, "<html>"),
       {"", "", Code::kFailed}},
      {"unreadable_401_is_no_credential_refusal", answer(401, ""),
       {"", "halvora: the supervisor answered 401: it said nothing this program can read. Ask again for something it "
        "serves\n",
        Code::kFailed}},
      {"unreadable_created", answer(201, "<html>"), {"", "", Code::kFailed}},
      {"unreachable_answer", Reply{"HTTP/1.1 200 OK\r\n\r\n{}"}, {"", "", Code::kUnreachable}},
  };
  for (const Case& c : cases) {
    TestServer server({c.reply});
    const Outcome outcome = perform_against(server, pause_call(), c.credential);
    EXPECT_EQ(outcome.code, c.outcome.code) << c.name;
    EXPECT_EQ(outcome.out, c.outcome.out) << c.name;
    if (!c.outcome.err.empty()) {
      EXPECT_EQ(outcome.err, c.outcome.err) << c.name;
    }
    // When a body cannot be read, only the fixed parts of the sentence are checked: its start and
    // the phrase before the colon. What follows is left open, so these cases do not depend on the
    // exact wording of the reading error.
    if (c.outcome.code == Code::kFailed && c.outcome.err.empty()) {
      EXPECT_TRUE(outcome.err.starts_with("halvora: the supervisor answered ")) << c.name << outcome.err;
      EXPECT_NE(outcome.err.find("with something this program cannot read: "), std::string::npos) << outcome.err;
    }
  }
}

// A person's answer ends as its first step not done: that step's refusal is
// told as its own command would tell it.
TEST_F(PerformTest, AnAnswerEndsAsItsFirstUndoneStep) {
  surface::Command command{
      .name = "answer",
      .fields = {surface::Field::of({"print_id", true, false, surface::Place::kPath, surface::Kind::kString}),
                 surface::Field::of({"answer", true, false, surface::Place::kBody, surface::Kind::kString})},
      .flags = {},
      .operation = surface::Route{"answer", "POST", "/v1/prints/{print_id}/answer", std::nullopt, true}};
  const OperationCall call{command,
                           std::nullopt,
                           {{"print_id", codec::Value("p1")}, {"answer", codec::Value("continue")}},
                           false};
  // The refusal told is that of the first step whose status is not a success. In the second case
  // `cancel` has status 200 and is passed over, so the 502 of `acknowledge_failure` is reported.
  // The step's `kind` supplies the action in the sentence: the first case speaks of a resume
  // although the command was `answer`. An answer without steps falls back to its top-level
  // `error`.
  const struct {
    std::string name;
    Reply reply;
    std::string err;
    Code code;
  } cases[] = {
      {"refused by the policy",
       answer(409, R"({"steps":[{"kind":"resume","status":409,"record":{"decision":{"rejected":)"
                   R"({"invalid_from_state":{"state":"cancelling"}}}}}]})"),
       "the supervisor's policy refused this action: invalid_from_state. The printer is cancelling its job, "
       "and a resume needs a paused print. Ask again once it is\n",
       Code::kConflict},
      {"refused by the printer, after a step done",
       answer(502, R"({"steps":[{"kind":"cancel","status":200},)"
                   R"({"kind":"acknowledge_failure","status":502,"printer_refusal":"busy"}]})"),
       "the policy accepted this action and the machine refused it: busy. Look at the printer, then ask again\n",
       Code::kFailed},
      // The printer's words start no line of their own.
      {"refused by the printer in many lines",
       answer(502, R"({"steps":[{"kind":"cancel","status":502,"printer_refusal":"busy\n<0>now\u2028\u202ex"}]})"),
       "the policy accepted this action and the machine refused it: busy\\n<0>now\\u{2028}\\u{202e}x. Look at the "
       "printer, then ask again\n",
       Code::kFailed},
      {"failed otherwise", answer(507, R"({"steps":[{"kind":"cancel","status":507,"error":"the disk is full"}]})"),
       "halvora: the supervisor answered 507: the disk is full. Ask again for something it serves\n", Code::kFailed},
      {"refused before any step", answer(404, R"({"error":"there is no print p1"})"),
       "halvora: the supervisor answered 404: there is no print p1. Ask again for something it serves\n",
       Code::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server({c.reply});
    const Outcome outcome = perform_against(server, call);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.err, c.err);
    // Exactly one request: a refused action is not sent again by the client. The body holds only
    // the answer, since the print's id went into the path.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body, R"({"answer":"continue"})");
  }
}

// Each refusal of the policy says why in words and what to do, for the
// action that was asked.
TEST_F(PerformTest, PolicyRefusalsSayWhyInWords) {
  struct Case {
    std::string action;
    std::string rejected;
    std::string said;  // after "the supervisor's policy refused this action: "
  };
  // Each sentence is built from the details of the refusal. For the interval, 30 s required minus
  // 12 s elapsed gives `Ask again in 18 s`. A state may be a plain string or an object with
  // `unknown`, whose text is quoted in brackets. The need named after the state depends on the
  // action: a resume needs a paused print, a pause one that is printing, and a change accepts
  // either.
  const std::vector<Case> cases = {
      {"resume", R"({"invalid_from_state":{"state":"printing"}})",
       "invalid_from_state. The printer is printing, and a resume needs a paused print. Ask again once it is"},
      {"pause", R"({"invalid_from_state":{"state":{"unknown":"Booting"}}})",
       "invalid_from_state. The printer is in a state this server does not know (Booting), and a pause needs a "
       "print that is printing. Ask again once it is"},
      {"set-fan-percent", R"({"invalid_from_state":{"state":"operational"}})",
       "invalid_from_state. The printer is operational, with no job under way, and a change needs a print that "
       "is printing or paused. Ask again once it is"},
      {"cancel", R"({"actor_may_not_request":{"actor_class":"agent","action":"cancel"}})",
       "actor_may_not_request. The server's configuration (`safety.actions`) does not let the agent ask for "
       "`cancel`; only the operator can change that"},
      {"pause", R"({"min_interval_not_elapsed":{"interval_s":30,"since_last_s":12}})",
       "min_interval_not_elapsed. The agent last acted 12 s ago, and `safety.agent_min_interval_s` keeps 30 s "
       "between its actions. Ask again in 18 s"},
      {"set-fan-percent", R"({"unsupported_adjustable":{"adjustable":"fan"}})",
       "unsupported_adjustable. The server's configuration (`safety.allowed`) sets no range for `fan`, so "
       "nothing may change it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.rejected);
    TestServer server({answer(409, R"({"record":{"decision":{"rejected":)" + c.rejected + "}}}")});
    OperationCall call = pause_call();
    // This takes the real command from the program's table, because the wording depends on which
    // action was asked. The result is dereferenced unchecked, so every `action` above must be a
    // name the table knows. The values stay those of the pause call, which is enough here as the
    // reply is scripted.
    call.command = *surface::command(c.action);
    const Outcome outcome = perform_against(server, call);
    EXPECT_EQ(outcome.code, Code::kConflict);
    EXPECT_EQ(outcome.err, "the supervisor's policy refused this action: " + c.said + "\n");
  }
}

TEST_F(PerformTest, PlainTextRefusalsAreShownAsTheServerWroteThem) {
  struct Case {
    std::string name;
    Reply reply;
    std::string shown;  // between "answered " and ". Ask again"
  };
  // The text is 1990 letters, one two-byte character and 15 more letters, 2006 characters in all.
  // The expected output keeps 1990 + 1 + 9 = 2000 characters and then an ellipsis. Those 2000
  // characters take 2001 bytes, so the case tells a limit counted in characters from one counted
  // in bytes.
  const std::string long_text = std::string(1990, 'a') + "\u00e9bcdefghijklmnop";
  const std::vector<Case> cases = {
      {"bad_request", answer(400, "expected a version 7 UUID, found version 4"),
       "400: expected a version 7 UUID, found version 4"},
      {"unprocessable", answer(422, "manifest: missing field `file_name`\n"),
       "422: manifest: missing field `file_name`"},
      {"empty", answer(400, ""), "400: it said nothing this program can read"},
      {"blank", answer(422, " \r\n"), "422: it said nothing this program can read"},
      {"control_characters", answer(400, "bad\x1b[31m\tvalue\nnext\x7f"),
       "400: bad\\u{1b}[31m\\tvalue\\nnext\\u{7f}"},
      {"long", answer(400, long_text), "400: " + std::string(1990, 'a') + "\u00e9bcdefghij\u2026"},
      {"not_found_text", answer(404, "no such route"), "404: no such route"},
  };
  for (const Case& c : cases) {
    TestServer server({c.reply});
    const Outcome outcome = perform_against(server, pause_call());
    const std::string said = "halvora: the supervisor answered " + c.shown + ". Ask again for something it serves\n";
    EXPECT_EQ(outcome, (Outcome{"", said, Code::kFailed}))
        << c.name;
  }
}

TEST_F(PerformTest, UnauthorizedNamesTheCredentialToFix) {
  for (const bool with_credential : {false, true}) {
    // Each round starts with an empty map, since calling without a credential would otherwise
    // reuse one left from before.
    env_.clear();
    TestServer server({answer(401, R"({"error":"who"})")});
    const Outcome outcome =
        perform_against(server, pause_call(), with_credential ? std::optional<std::string>("c") : std::nullopt);
    // A readable 401 ends as a local matter, not as a failure of the server, because the remedy
    // lies in this program's own settings. The answer itself is not printed.
    EXPECT_EQ(outcome.code, Code::kLocal);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              "halvora: the supervisor at " + place(server) + " " +
                  (with_credential ? "refused the credential this program presented"
                                   : "requires a credential, and this program was configured with none") +
                  ". Run `halvora credential issue`, which writes a credential into your own client configuration "
                  "and prints the `api.credential_verifier` line to put into the supervisor's configuration before "
                  "restarting it; or set `credential` in the `[client]` table of " +
                  (dir_.root() / "client.toml").string() +
                  ", or HALVORA_CREDENTIAL, to a credential whose verifier the supervisor is configured with\n");
  }
}

// Run as root, the advice is to run as the operator, never to issue a
// credential, which would replace the operator's verifier.
TEST_F(PerformTest, UnauthorizedAsRootSaysToRunAsTheOperator) {
  struct Case {
    std::optional<std::string> sudo_user;
    std::string account;
  };
  // Only a `SUDO_USER` naming an ordinary account can be suggested. With none set, or with `root`,
  // the sentence shows a placeholder, as running again as root would read the same configuration.
  const Case cases[] = {{"alice", "alice"}, {std::nullopt, "<your account>"}, {"root", "<your account>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    env_.clear();
    if (c.sudo_user) env_["SUDO_USER"] = *c.sudo_user;
    TestServer server({answer(401, R"({"error":"who"})")});
    // The address is set by hand and the places are built here because the helper has no way to
    // set `root`. No credential is put into the map, so the sentence is the one for a missing
    // credential.
    env_["HALVORA_SERVER"] = "127.0.0.1:" + std::to_string(server.endpoint().port);
    config::Places places{.lookup = [this](const char* name) -> std::optional<std::string> {
                            const auto found = env_.find(name);
                            if (found == env_.end()) return std::nullopt;
                            return found->second;
                          },
                          .user_file = dir_.root() / "client.toml",
                          .server_file = dir_.root() / "server.toml",
                          .root = true};
    const Outcome outcome = perform(pause_call(), places);
    EXPECT_EQ(outcome.code, Code::kLocal);
    EXPECT_EQ(outcome.err,
              "halvora: the supervisor at " + place(server) +
                  " requires a credential, and this program was configured with none. As root this "
                  "program reads root's own client configuration: run the command as the operator's "
                  "account, `sudo -u " + c.account + "` before it; a credential issued as root would "
                  "replace the operator's verifier and lock their credential out\n");
    // Repeats one part of the comparison above on purpose: even if the sentence is reworded, it
    // must not suggest issuing a credential as root.
    EXPECT_EQ(outcome.err.find("halvora credential issue"), std::string::npos);
  }
}

// The advice names a client settings file, never the server's
// configuration, which would refuse to start with a `[client]` table in it.
TEST_F(PerformTest, UnauthorizedNeverAdvisesEditingTheServersConfiguration) {
  struct Case {
    std::string name;
    std::string file;
    std::string text;
    std::string advised;
  };
  const std::string user_file = (dir_.root() / "client.toml").string();
  // What the file contains decides the advice. The first has no `[client]` table and holds server
  // settings, so the user's own file is named, along with leaving out `--config`, which would
  // otherwise keep that file from being read. The second has the table and is named itself.
  const Case cases[] = {
      {"the server's configuration", "config.toml",
       "state_dir = \"/var/lib/halvora\"\nlisten = \"127.0.0.1:8420\"\n",
       user_file + " and leave out `--config`"},
      {"a client settings file", "elsewhere.toml", "[client]\nserver = \"http://127.0.0.1:8420\"\n",
       (dir_.root() / "elsewhere.toml").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.clear();
    TestServer server({answer(401, R"({"error":"who"})")});
    OperationCall call = pause_call();
    call.config = dir_.file(c.file, c.text).string();
    // The second file names a server of its own, yet the call reaches the test server: the address
    // from the environment takes precedence over the one in the file.
    const Outcome outcome = perform_against(server, call, std::nullopt);
    EXPECT_EQ(outcome.code, Code::kLocal);
    EXPECT_EQ(outcome.err,
              "halvora: the supervisor at " + place(server) +
                  " requires a credential, and this program was configured with none. Run `halvora "
                  "credential issue`, which writes a credential into your own client configuration "
                  "and prints the `api.credential_verifier` line to put into the supervisor's "
                  "configuration before restarting it; or set `credential` in the `[client]` table "
                  "of " + c.advised +
                  ", or HALVORA_CREDENTIAL, to a credential whose verifier the supervisor is "
                  "configured with\n");
  }
}

TEST_F(PerformTest, FileOnThisHostIsShownAsAnswered) {
  // The file really exists and is readable, so the path is shown unchanged and no fetch follows;
  // the single scripted reply is enough.
  const auto image = dir_.file("image.jpg", "jpeg");
  TestServer server({answer(200, R"({"path":")" + image.string() + R"("})")});
  EXPECT_EQ(perform_against(server, image_call()), (Outcome{"path: " + image.string() + "\n", "", Code::kDone}));
}

// A picture whose path is not readable here is fetched through the API into
// a file of this user's own in its temporary directory, named in the same
// member; status 6 is left for a fetch that fails too, and says why.
TEST_F(PerformTest, APictureElsewhereIsFetchedOrSaysWhyNot) {
  constexpr std::string_view kId = "01900000-0000-7000-8000-000000000000";
  // The length is given because the bytes include a zero, at which a string built from the literal
  // alone would stop. The 10 bytes are counted again in the message expected for a mismatch.
  const std::string bytes("\x89PNG\r\n\x1a\n\x00\xff", 10);
  const std::string digest = crypto::hex(crypto::sha256(bytes));
  // The path in this answer does not exist on the host running the test, which is what sets off
  // the fetch. Doubled braces are literal ones in the format string.
  const auto named = [&](std::string_view sha256) {
    return answer(200, fmt::format(R"({{"path":"/nowhere/on/this/host.png","record":{{"id":"{}","sha256":"{}"}}}})",
                                   kId, sha256));
  };
  const auto picture = [&](std::string_view type) {
    return answer(200, bytes, fmt::format("Content-Type: {}\r\n", type));
  };
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    std::string extension;  // of the file kept, when one is
    std::string why;        // why none is, otherwise
  };
  // Replies are used in order: the first answers the image command, the second the request for the
  // bytes. The last case has one reply only, since without a record there is no id to ask for. An
  // image type with no known extension is still a success; the file is simply kept without one.
  const std::vector<Case> cases = {
      {"fetched and checked", {named(digest), picture("image/png")}, ".png", ""},
      {"fetched, of a type without a known extension", {named(digest), picture("image/x-raw")}, "", ""},
      {"bytes other than the record's",
       {named(std::string(64, '0')), picture("image/png")},
       "",
       "the 10 bytes it sent for picture " + std::string(kId) + " have the SHA-256 " + digest +
           ", and its record says " + std::string(64, '0')},
      {"a refused fetch",
       {named(digest), answer(403, R"({"error":"a supervision turn's credential reaches its own print alone"})")},
       "",
       "the supervisor answered 403: a supervision turn's credential reaches its own print alone"},
      {"no record to fetch",
       {answer(200, R"({"path":"/nowhere/on/this/host.png","print_id":"p1"})")},
       "",
       "the answer names no picture record this program can ask for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that files kept by an earlier one are not counted. It is
    // made known through `env_`, which shows that the client finds its temporary directory by the
    // lookup.
    const tessary::TempDir tmp;
    env_["TMPDIR"] = tmp.root().string();
    TestServer server(c.replies);
    const Outcome outcome = perform_against(server, image_call());
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp.root())) {
      if (entry.is_regular_file()) kept.push_back(entry.path());
    }
    if (c.why.empty()) {
      ASSERT_EQ(kept.size(), 1u);
      // The name comes from the content, digest plus extension, inside a directory that carries
      // the effective user id, so users sharing one temporary directory do not share pictures.
      EXPECT_EQ(kept[0], tmp.root() / ("halvora-pictures-" + std::to_string(::geteuid())) / (digest + c.extension));
      EXPECT_EQ(tessary::read_file(kept[0]), bytes);
      // Readable and writable by the owner alone.
      EXPECT_EQ(std::filesystem::status(kept[0]).permissions(),
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      // Only the `path` member changes, to the local copy; the record is shown as the server sent
      // it.
      EXPECT_EQ(outcome, (Outcome{"path: " + kept[0].string() + "\nrecord.id: " + std::string(kId) +
                                      "\nrecord.sha256: " + digest + "\n",
                                  "", Code::kDone}));
      const auto requests = server.requests();
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1].line(), "GET /v1/images/" + std::string(kId) + "/content HTTP/1.1");
      // The fetch presents the same credential as the first request.
      EXPECT_TRUE(requests[1].head.ends_with("\r\nAuthorization: Bearer c")) << requests[1].head;
      EXPECT_NE(requests[1].head.find("\r\nAccept: */*\r\n"), std::string::npos) << requests[1].head;
      continue;
    }
    // A failed fetch leaves no file behind, not even when bytes arrived but did not match the
    // record. `kept[0]` is evaluated only if the expectation fails, when there is an element to
    // show.
    EXPECT_TRUE(kept.empty()) << kept[0];
    const std::string sentence = "the supervisor answered /nowhere/on/this/host.png, a file on the host serving " +
                                 place(server) +
                                 " rather than on this one, and this program could not fetch the picture's bytes "
                                 "instead: " +
                                 c.why + ". Ask again, or run this command on that host.";
    EXPECT_EQ(outcome.code, Code::kNotHere);
    EXPECT_EQ(outcome.err, sentence + "\n");
    // The same sentence goes to both streams, so a reader of standard output alone also learns why
    // there is no usable path.
    EXPECT_TRUE(outcome.out.starts_with("path_unavailable: " + sentence + "\n")) << outcome.out;
  }
}

// The operator on the server's host, who may not search its state directory.
TEST_F(PerformTest, FileHereButUnreadableSaysSo) {
  // The temporary root is opened to everyone so that the refusal comes from `state` below it and
  // not from the root itself.
  std::filesystem::permissions(dir_.root(), std::filesystem::perms(0755));
  const auto image = dir_.file("state/images/image.jpg", "jpeg");
  std::filesystem::permissions(dir_.root() / "state", std::filesystem::perms(0700));
  TestServer server({answer(200, R"({"path":")" + image.string() + R"("})")});
  std::string err;
  if (::getuid() != 0) {
    err = perform_against(server, image_call()).err;
  } else {
    // As root every file is readable: ask as nobody, in a child.
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // Only the calling thread exists in the child. The server keeps running in the parent and
    // answers from there, while the child needs just its port.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_ends[0]);
      // The group is changed first, because the right to change it is lost with the user id. The
      // child leaves through `_exit` on each path, so it does not run the parent's cleanup or
      // report test results; 3 and 4 are statuses the parent will reject.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      const Outcome outcome = perform_against(server, image_call());
      // The outcome crosses the pipe as text: the code, one space, then the message, which the
      // parent takes apart again below.
      const std::string said = std::to_string(static_cast<int>(outcome.code)) + " " + outcome.err;
      const bool written = ::write(pipe_ends[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
      ::_exit(written ? 0 : 4);
    }
    ::close(pipe_ends[1]);
    char buffer[4096];
    // Reading ends only when every write end is closed, which is why the parent has closed its
    // own. The pipe is emptied before waiting for the child, so a long message cannot leave both
    // blocked.
    ssize_t got = 0;
    while ((got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0) err.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(err.starts_with("5 ")) << err;  // Code::kNotHere
    err.erase(0, 2);
  }
  // The reason is the system's own, and the advice differs from that for a file elsewhere: the
  // host is right, so it names the user instead. The answer has no record, so no second request is
  // made.
  EXPECT_EQ(err, "the supervisor answered " + image.string() +
                     ", which this user may not read (Permission denied), and this program could not fetch the "
                     "picture's bytes instead: the answer names no picture record this program can ask for. Ask "
                     "again, or run this command as the supervisor's user.\n");
}

TEST_F(PerformTest, UnusableSettingsSendNothing) {
  env_["HALVORA_CREDENTIAL"] = " ";
  // The server has no replies ready, as a blank credential must be refused before anything is
  // sent; the empty list of requests below confirms it.
  TestServer server({});
  const Outcome outcome = perform_against(server, pause_call(), " ");
  EXPECT_EQ(outcome.code, Code::kLocal);
  EXPECT_TRUE(outcome.err.starts_with("halvora: the credential named by HALVORA_CREDENTIAL is empty")) << outcome.err;
  EXPECT_TRUE(server.requests().empty());
}

TEST(SpoolNoteTest, FilamentRefusals) {
  struct Case {
    std::string reason;
    std::string details;
    std::optional<std::string> note;
  };
  // Weights are written with one decimal, so 12 becomes `12.0` and 40.25 becomes `40.2`, a tie
  // going to the even digit. A missing detail is shown as `?` and does not suppress the sentence,
  // as the `{}` case for `insufficient_filament` shows. `out_of_bounds` yields nothing here
  // because `perform` has another sentence for it.
  const Case cases[] = {
      {"spool_refused", R"({"detail":"the spool is retired"})",
       "the supervisor's spool ledger refused this command: spool_refused. the spool is retired"},
      {"analysis_unavailable", R"({"file_name":"cube.gcode","waited_s":30})",
       "the supervisor's filament check refused this start: analysis_unavailable. OctoPrint had no analysis of "
       "`cube.gcode` after this start waited 30 s for one. Start again once OctoPrint has analysed the file, or with "
       "`--override-filament-check true`"},
      {"unverified_spool", R"({"spool_name":"PLA","tool":0,"reason":{"reason":"never_weighed"}})",
       "the supervisor's filament check refused this start: unverified_spool. Spool `PLA` on tool 0 is unverified "
       "(never_weighed). Weigh it and run `adjust-spool`, or start again with `--override-filament-check true`"},
      {"insufficient_filament",
       R"({"spool_name":"PLA","tool":1,"remaining_g":12,"required_g":40.25,"unverified":{"reason":"estimated"}})",
       "the supervisor's filament check refused this start: insufficient_filament. Spool `PLA` on tool 1 holds 12.0 "
       "g, and this print needs 40.2 g plus a ? g buffer, and its figure is unverified (estimated). Load a spool "
       "holding enough, weigh this one and run `adjust-spool`, or start again with `--override-filament-check "
       "true`"},
      {"insufficient_filament", "{}",
       "the supervisor's filament check refused this start: insufficient_filament. Spool `?` on tool ? holds ? g, "
       "and this print needs ? g plus a ? g buffer. Load a spool holding enough, weigh this one and run "
       "`adjust-spool`, or start again with `--override-filament-check true`"},
      {"current_value_unreported", R"({"adjustable":"feedrate"})",
       "the supervisor's policy refused this action: current_value_unreported. The printer does not report its "
       "current feedrate, so a change of feedrate with `--duration-s` could not be set back when due. The same "
       "change without `--duration-s` is a lasting one"},
      {"out_of_bounds", "{}", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spool_note(c.reason, codec::parse(c.details).value()), c.note) << c.reason;
  }
}

}  // namespace
}  // namespace halvora::client
