#include "halvora/client.h"

#include <gtest/gtest.h>

#include "codec/source.h"
#include "halvora-octoprint/test_server.h"
#include "tessary-core/io/test_support.h"

namespace halvora::client {
namespace {

using octoprint::testing::Reply;
using octoprint::testing::TestServer;
using octoprint::testing::answer;

// A read that names a file in its answer, and an action that carries a body.
OperationCall image_call() {
  surface::Command command{
      .name = "image",
      .fields = {surface::Field::of({"image_id", true, false, surface::Place::kPath, surface::Kind::kString})},
      .flags = {},
      .operation = surface::Route{"image", "GET", "/v1/images/{image_id}", "path", false}};
  return OperationCall{command, std::nullopt, {{"image_id", codec::Value("i1")}}, false};
}

OperationCall pause_call() {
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

class PerformTest : public ::testing::Test {
 protected:
  Outcome perform_against(TestServer& server, const OperationCall& call, std::optional<std::string> credential = "c") {
    env_["HALVORA_SERVER"] = "127.0.0.1:" + std::to_string(server.endpoint().port);
    if (credential) env_["HALVORA_CREDENTIAL"] = *credential;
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

  tessary::TempDir dir_;
  std::map<std::string, std::string, std::less<>> env_;
};

TEST_F(PerformTest, AnsweredActionSendsItsRequestAndRendersTheAnswer) {
  TestServer server({answer(200, R"({"record":{"id":"a1"}})")});
  const Outcome outcome = perform_against(server, pause_call());
  EXPECT_EQ(outcome, (Outcome{"record.id: a1\n", "", Code::kDone}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].line(), "POST /v1/prints/p1/actions/pause HTTP/1.1");
  EXPECT_EQ(requests[0].body, R"({"actor":"operator","reason":"spaghetti"})");
}

TEST_F(PerformTest, EndingsByStatus) {
  struct Case {
    std::string name;
    Reply reply;
    Outcome outcome;
    std::optional<std::string> credential = "c";
  };
  const std::string unreadable_401 = "halvora: the supervisor answered 401 with something this program cannot read: ";
  std::vector<Case> cases = {
      {"conflict_policy",
       answer(409, R"({"record":{"decision":{"rejected":{"out_of_bounds":{"requested":250,"allowed":{"max":240}}}}}})"),
       {"record.decision.rejected.out_of_bounds.allowed.max: 240\n"
        "record.decision.rejected.out_of_bounds.requested: 250\n",
        "the supervisor's policy refused this action: out_of_bounds. It was asked for 250, and what is allowed "
        "is {\"max\":240}. Ask again inside what the answer says is allowed\n",
        Code::kConflict}},
      {"conflict_without_decision", answer(409, R"({"error":"busy"})"),
       {"error: busy\n",
        "the supervisor's policy refused this action. Ask again inside what the answer says is allowed\n",
        Code::kConflict}},
      {"conflict_bare_string", answer(409, R"({"record":{"decision":{"rejected":"no_active_print"}}})"),
       {"record.decision.rejected: no_active_print\n",
        "the supervisor's policy refused this action. Ask again inside what the answer says is allowed\n",
        Code::kConflict}},
      {"printer_refused", answer(502, R"({"printer_refusal":"not operational"})"),
       {"printer_refusal: not operational\n",
        "the policy accepted this action and the machine refused it: not operational. Look at the printer, then "
        "ask again\n",
        Code::kFailed}},
      {"printer_refused_silently", answer(502, "{}"),
       {": {}\n",
        "the policy accepted this action and the machine refused it: it said nothing this program can read. Look "
        "at the printer, then ask again\n",
        Code::kFailed}},
      {"other_status", answer(404, R"({"error":"no print p1"})"),
       {"", "halvora: the supervisor answered 404: no print p1. Ask again for something it serves\n",
        Code::kFailed}},
      {"created_is_no_success", answer(201, "{}"),
       {"",
        "halvora: the supervisor answered 201: it said nothing this program can read. Ask again for something it "
        "serves\n",
        Code::kFailed}},
      {"not_json", answer(200, "<html>"),
       {"", "", Code::kFailed}},
      {"unreadable_401_is_no_credential_refusal", answer(401, ""), {"", "", Code::kFailed}},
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
    if (c.outcome.code == Code::kFailed && c.outcome.err.empty()) {
      EXPECT_TRUE(outcome.err.starts_with("halvora: the supervisor answered ")) << c.name << outcome.err;
      EXPECT_NE(outcome.err.find("with something this program cannot read: "), std::string::npos) << outcome.err;
    }
  }
}

TEST_F(PerformTest, UnauthorizedNamesTheCredentialToFix) {
  for (const bool with_credential : {false, true}) {
    env_.clear();
    TestServer server({answer(401, R"({"error":"who"})")});
    const Outcome outcome =
        perform_against(server, pause_call(), with_credential ? std::optional<std::string>("c") : std::nullopt);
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

TEST_F(PerformTest, FileOnThisHostIsShownAsAnswered) {
  const auto image = dir_.file("image.jpg", "jpeg");
  TestServer server({answer(200, R"({"path":")" + image.string() + R"("})")});
  EXPECT_EQ(perform_against(server, image_call()), (Outcome{"path: " + image.string() + "\n", "", Code::kDone}));
}

TEST_F(PerformTest, FileElsewhereBecomesAnUnavailableNote) {
  TestServer server({answer(200, R"({"path":"/nowhere/on/this/host.jpg","print_id":"p1"})")});
  const Outcome outcome = perform_against(server, image_call());
  const std::string sentence =
      "this program transports no image bytes, and the path the supervisor answered names a file on the host "
      "serving " +
      place(server) +
      " rather than a file on this one. Run this command on that host, or point this program at a supervisor "
      "serving on this one.";
  EXPECT_EQ(outcome, (Outcome{"path_unavailable: " + sentence + "\nprint_id: p1\n", sentence + "\n", Code::kNotHere}));
}

TEST_F(PerformTest, UnusableSettingsSendNothing) {
  env_["HALVORA_CREDENTIAL"] = " ";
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
