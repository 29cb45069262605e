/*
 * Plays the tool's side of a conversation by hand: each test feeds JSON lines to a Dialogue and
 * compares the lines it answers, character for character. Request ids are part of the expected
 * text, because a dialogue counts its own requests from 1: "initialize" is 1, the session or
 * thread start is 2 and the first turn is 3. Two helpers replay that opening so that tests of
 * text, interrupts and redirections start inside a running turn. The rest cover the opening
 * itself, answers to the tool's own requests, and lines that must end the dialogue or be ignored.
 */
#include "tessary-core/domain/dialogue.h"

#include <gtest/gtest.h>

#include "codec/source.h"

namespace tessary {
namespace {

using Kind = DialogueStep::Kind;

// Without a model or a thread to resume, the app server is asked for "thread/start" and the
// request has no "model" member. Tests that need either set it on the returned copy.
DialogueSettings settings(PermissionMode mode = PermissionMode::kDefault, bool deny = true) {
  return DialogueSettings{.prompt = "fix it",
                          .cwd = "/w",
                          .model = std::nullopt,
                          .resume_thread = std::nullopt,
                          .deny_approvals = deny,
                          .mode = mode};
}

// Checks with EXPECT because the fatal ASSERT macros can only be used in functions that return
// void. Callers therefore pass only the two mechanisms that have a dialogue.
Dialogue make(ControlMechanism mechanism, DialogueSettings s = settings()) {
  auto dialogue = Dialogue::make(mechanism, std::move(s));
  EXPECT_TRUE(dialogue.has_value());
  return std::move(*dialogue);
}

DialogueStep lines(std::vector<std::string> written) {
  return DialogueStep::write(std::move(written));
}

// An app-server dialogue that has its thread "t1" and its first turn "u1" (id 3).
Dialogue app_server_in_turn(DialogueSettings s = settings()) {
  Dialogue d = make(ControlMechanism::kCodexAppServer, std::move(s));
  d.open();
  d.on_line(R"({"id":1,"result":{}})");
  d.on_line(R"({"id":2,"result":{"thread":{"id":"t1"}}})");
  d.on_line(R"({"method":"turn/started","params":{"turn":{"id":"u1"}}})");
  return d;
}

// An ACP dialogue that has its session "s1" and its first prompt (id 3).
Dialogue acp_in_turn(DialogueSettings s = settings()) {
  // ACP has no turn id of its own. The session id from answer 2 is all that a later cancel needs,
  // so two answers are enough to be in a turn.
  Dialogue d = make(ControlMechanism::kAcpCancel, std::move(s));
  d.open();
  d.on_line(R"({"id":1,"result":{}})");
  d.on_line(R"({"id":2,"result":{"sessionId":"s1"}})");
  return d;
}

TEST(DialogueTest, AppServerOpensAThreadAndStartsTheTurn) {
  Dialogue d = make(ControlMechanism::kCodexAppServer);
  // The expected text has the members of each object in sorted order, no spaces and a closing line
  // feed. The comparison is exact, so a new member in a request must be put in its sorted place
  // here.
  EXPECT_EQ(d.open(), std::vector<std::string>{
                          R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":)"
                          R"({"name":"tessary","title":"tessary","version":"0.12.3"}}})"
                          "\n"});
  // White space around the line is accepted. The answer gives two lines in a fixed order:
  // "initialized" is a notification and takes no id, so the thread start after it gets id 2.
  EXPECT_EQ(d.on_line(R"(  {"id":1,"jsonrpc":"2.0","result":{}}  )"),
            lines({R"({"jsonrpc":"2.0","method":"initialized","params":{}})"
                   "\n",
                   R"({"id":2,"jsonrpc":"2.0","method":"thread/start","params":)"
                   R"({"approvalPolicy":"never","cwd":"/w"}})"
                   "\n"}));
  // The thread id is read from "result.thread.id" and goes back as "threadId". The dialogue counts
  // as in a turn as soon as it has produced the turn request, before the tool confirms it.
  EXPECT_EQ(d.on_line(R"({"id":2,"result":{"thread":{"id":"t1"}}})"),
            lines({R"({"id":3,"jsonrpc":"2.0","method":"turn/start","params":{"approvalPolicy":)"
                   R"("never","cwd":"/w","input":[{"text":"fix it","type":"text"}],)"
                   R"("sandboxPolicy":{"type":"readOnly"},"threadId":"t1"}})"
                   "\n"}));
  EXPECT_TRUE(d.in_turn());
  EXPECT_EQ(d.session_id(), "t1");
  // The answer to the turn request does not end the turn for an app server; only "turn/completed"
  // does that below. ACP differs, as there the answer to the prompt is the end.
  EXPECT_EQ(d.on_line(R"({"id":3,"result":{"turn":{"id":"u1"}}})").kind, Kind::kNothing);
  EXPECT_EQ(d.on_line(R"({"method":"item/agentMessage/delta","params":{"delta":" done "}})").kind,
            Kind::kNothing);
  EXPECT_EQ(d.on_line(R"({"method":"turn/completed","params":{}})"), DialogueStep::finished());
  // The delta was " done ", so this shows that the outer spaces are cut from the answer.
  EXPECT_EQ(d.answer_text(), "done");
  EXPECT_EQ(d.text_source(), "jsonrpc:codex-app-server");
  // A request from the tool is normally answered in any phase, but after the end nothing may be
  // written, since the driver has been told to close the input.
  EXPECT_EQ(d.on_line(R"({"id":9,"method":"execCommandApproval"})").kind, Kind::kNothing);
}

TEST(DialogueTest, AppServerResumesAThreadWithItsModel) {
  DialogueSettings s = settings();
  s.model = "gpt-x";
  s.resume_thread = "old";
  Dialogue d = make(ControlMechanism::kCodexAppServer, s);
  d.open();
  EXPECT_EQ(d.on_line(R"({"id":1,"result":{}})").lines.at(1),
            R"({"id":2,"jsonrpc":"2.0","method":"thread/resume","params":)"
            R"({"approvalPolicy":"never","cwd":"/w","model":"gpt-x","threadId":"old"}})"
            "\n");
}

TEST(DialogueTest, SandboxPolicyFollowsTheMode) {
  // Just kAuto and kBypass may write. kEdit stays read-only here like kDefault, and kAuto lists
  // the working directory "/w" as its one writable root with the network off.
  const std::vector<std::pair<PermissionMode, std::string>> cases = {
      {PermissionMode::kReadOnly, R"({"type":"readOnly"})"},
      {PermissionMode::kPlan, R"({"type":"readOnly"})"},
      {PermissionMode::kDefault, R"({"type":"readOnly"})"},
      {PermissionMode::kEdit, R"({"type":"readOnly"})"},
      {PermissionMode::kAuto,
       R"({"networkAccess":false,"type":"workspaceWrite","writableRoots":["/w"]})"},
      {PermissionMode::kBypass, R"({"type":"dangerFullAccess"})"},
  };
  // Each mode needs a new dialogue, because the policy is first sent with the turn request, after
  // both opening answers.
  for (const auto& [mode, policy] : cases) {
    Dialogue d = make(ControlMechanism::kCodexAppServer, settings(mode));
    d.open();
    d.on_line(R"({"id":1,"result":{}})");
    const DialogueStep step = d.on_line(R"({"id":2,"result":{"thread":{"id":"t"}}})");
    ASSERT_EQ(step.lines.size(), 1u);
    auto sent = codec::parse(step.lines[0]);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(codec::compact(*sent->find("params")->find("sandboxPolicy")), policy) << name(mode);
  }
}

TEST(DialogueTest, AcpOpensASessionAndJoinsChunks) {
  // For ACP the client declares that it offers no file reading or writing. No "initialized" line
  // follows the first answer, unlike with the app server, so "session/new" is the single line.
  Dialogue d = make(ControlMechanism::kAcpCancel);
  EXPECT_EQ(d.open(),
            std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":)"
                                     R"({"clientCapabilities":{"fs":{"readTextFile":false,)"
                                     R"("writeTextFile":false}},"protocolVersion":1}})"
                                     "\n"});
  EXPECT_EQ(d.on_line(R"({"id":1,"result":{}})"),
            lines({R"({"id":2,"jsonrpc":"2.0","method":"session/new","params":)"
                   R"({"cwd":"/w","mcpServers":[]}})"
                   "\n"}));
  EXPECT_EQ(d.on_line(R"({"id":2,"result":{"sessionId":"s1"}})"),
            lines({R"({"id":3,"jsonrpc":"2.0","method":"session/prompt","params":)"
                   R"({"prompt":[{"text":"fix it","type":"text"}],"sessionId":"s1"}})"
                   "\n"}));
  // Chunks are joined as they come, with nothing between them: "Hel", "lo" and " there" give
  // "Hello there". The space is part of the third chunk.
  for (const char* chunk : {"Hel", "lo", " there"}) {
    d.on_line(std::string(R"({"method":"session/update","params":{"update":{"sessionUpdate":)"
                          R"("agent_message_chunk","content":{"text":")") +
              chunk + "\"}}}}");
  }
  // The same notification also reports tool calls. Its text must be left out, so the update's
  // "sessionUpdate" value decides, not the presence of "content.text".
  d.on_line(R"({"method":"session/update","params":{"update":{"sessionUpdate":"tool_call",)"
            R"("content":{"text":"ignored"}}}})");
  EXPECT_EQ(d.on_line(R"({"id":3,"result":{"stopReason":"end_turn"}})"), DialogueStep::finished());
  EXPECT_EQ(d.collected_text(), "Hello there");
  EXPECT_EQ(d.text_source(), "jsonrpc:acp-session-update");
}

TEST(DialogueTest, AnswersToolRequestsByMechanismAndApprovalSetting) {
  // The first two cases take the deny flag from the codex harness itself, which ties its rule to
  // the answer: kAuto must not decline, giving "approved", and kDefault must, giving "denied".
  const HarnessSpec& codex = *by_id("codex");
  struct Case {
    ControlMechanism mechanism;
    bool deny;
    std::string request;
    std::string result;
  };
  // Requests that a mechanism does not know still get an empty result, as with "item/tool/call",
  // or with an ACP permission request sent by an app server. A permission request without usable
  // options is cancelled even when approvals are allowed.
  const std::vector<Case> cases = {
      {ControlMechanism::kCodexAppServer, codex.declines_approvals(PermissionMode::kAuto),
       R"({"id":7,"method":"execCommandApproval","params":{}})", R"({"decision":"approved"})"},
      {ControlMechanism::kCodexAppServer, codex.declines_approvals(PermissionMode::kDefault),
       R"({"id":7,"method":"execCommandApproval","params":{}})", R"({"decision":"denied"})"},
      {ControlMechanism::kCodexAppServer, false,
       R"({"id":7,"method":"item/commandExecution/requestApproval"})",
       R"({"decision":"approved"})"},
      {ControlMechanism::kCodexAppServer, false, R"({"id":7,"method":"item/tool/call"})", "{}"},
      {ControlMechanism::kCodexAppServer, false,
       R"({"id":7,"method":"session/request_permission"})", "{}"},
      {ControlMechanism::kAcpCancel, false, R"({"id":7,"method":"execCommandApproval"})", "{}"},
      {ControlMechanism::kAcpCancel, false,
       R"({"id":7,"method":"session/request_permission","params":{"options":[)"
       R"({"optionId":"r","kind":"reject_once"},{"optionId":"aa","kind":"allow_always"},)"
       R"({"optionId":"a1","kind":"allow_once"}]}})",
       R"({"outcome":{"optionId":"a1","outcome":"selected"}})"},
      {ControlMechanism::kAcpCancel, true,
       R"({"id":7,"method":"session/request_permission","params":{"options":[)"
       R"({"optionId":"a1","kind":"allow_once"}]}})",
       R"({"outcome":{"outcome":"cancelled"}})"},
      {ControlMechanism::kAcpCancel, false, R"({"id":7,"method":"session/request_permission"})",
       R"({"outcome":{"outcome":"cancelled"}})"},
  };
  for (const Case& c : cases) {
    // The mode is kDefault in every case, so the deny flag alone changes the answer. The dialogue
    // is not opened first: a tool's request is answered even before "initialize" has gone out.
    Dialogue d = make(c.mechanism, settings(PermissionMode::kDefault, c.deny));
    EXPECT_EQ(d.on_line(c.request),
              lines({R"({"id":7,"jsonrpc":"2.0","result":)" + c.result + "}\n"}))
        << c.request;
  }
}

TEST(DialogueTest, ChoosesTheAcpOptionToAllow) {
  // Once-only permission wins over a lasting one whatever the order in the list. One malformed
  // option spoils the whole list: a valid "a1" beside an option without an id or with the number 1
  // as its kind gives none. An option may also be written as a pair, ["a1","allow_once"].
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"([{"optionId":"r","kind":"reject_once"},{"optionId":"aa","kind":"allow_always"},)"
       R"({"optionId":"a1","kind":"allow_once"}])",
       "a1"},
      {R"([{"optionId":"aa","kind":"allow_always","name":"Always"}])", "aa"},
      {R"([["r","reject_once"],["a1","allow_once"]])", "a1"},
      {R"([{"optionId":"r","kind":"reject_once"},{"optionId":"rr","kind":"reject_always"}])",
       std::nullopt},
      {R"([{"optionId":"x"},{"optionId":"y","kind":"something_else"}])", std::nullopt},
      {R"([{"optionId":"a1","kind":"allow_once"},{"kind":"allow_once"}])", std::nullopt},
      {R"([{"optionId":"a1","kind":"allow_once"},{"optionId":"b","kind":1}])", std::nullopt},
      {R"([{"optionId":7,"kind":"allow_once"}])", std::nullopt},
      {R"({"optionId":"a1","kind":"allow_once"})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& [options, chosen] : cases) {
    auto value = codec::parse(options);
    ASSERT_TRUE(value.has_value()) << options;
    EXPECT_EQ(acp_allow_option(*value), chosen) << options;
  }
}

TEST(DialogueTest, OptionKindsReadFromText) {
  EXPECT_EQ(option_kind_from("allow_once"), OptionKind::kAllowOnce);
  EXPECT_EQ(option_kind_from("allow_always"), OptionKind::kAllowAlways);
  EXPECT_EQ(option_kind_from("reject_once"), OptionKind::kRejectOnce);
  EXPECT_EQ(option_kind_from("reject_always"), OptionKind::kRejectAlways);
  // Matching is case-sensitive, so a different spelling becomes kOther and is not chosen as an
  // allow option.
  EXPECT_EQ(option_kind_from("Allow_Once"), OptionKind::kOther);
}

TEST(DialogueTest, SeparatesMessageItemsWithOneLineFeed) {
  Dialogue d = app_server_in_turn();
  for (const char* delta : {
           R"({"method":"item/agentMessage/delta","params":{"itemId":"A","delta":"a1"}})",
           R"({"method":"item/agentMessage/delta","params":{"itemId":"A","delta":"a2"}})",
           R"({"method":"item/agentMessage/delta","params":{"itemId":"B","delta":"b"}})",
           R"({"method":"item/agentMessage/delta","params":{"delta":"-none"}})",
           R"({"method":"item/agentMessage/delta","params":{"itemId":"A","delta":7}})",
       }) {
    d.on_line(delta);
  }
  // A line feed comes only where the item id changes from A to B. The delta without an id
  // continues the current item, and the one whose delta is the number 7 adds neither text nor a
  // line feed, although its id differs.
  EXPECT_EQ(d.collected_text(), "a1a2\nb-none");
}

TEST(DialogueTest, RedirectionBecomesTheNextTurn) {
  Dialogue d = app_server_in_turn();
  d.on_line(R"({"method":"item/agentMessage/delta","params":{"itemId":"A","delta":"first"}})");
  // The interrupt is itself a request and takes id 4, so the turn that follows gets 5. The
  // redirection is only queued at this point.
  EXPECT_EQ(d.interrupt("go left"),
            std::vector<std::string>{R"({"id":4,"jsonrpc":"2.0","method":"turn/interrupt",)"
                                     R"("params":{"threadId":"t1","turnId":"u1"}})"
                                     "\n"});
  EXPECT_EQ(d.queued_prompt(), "go left");
  // The tool's answer to the interrupt does not start the next turn. The queued prompt is sent
  // when the running turn reports its end, so two turns do not overlap.
  EXPECT_EQ(d.on_line(R"({"id":4,"result":{}})").kind, Kind::kNothing);
  EXPECT_EQ(d.on_line(R"({"method":"turn/completed"})"),
            lines({R"({"id":5,"jsonrpc":"2.0","method":"turn/start","params":{"approvalPolicy":)"
                   R"("never","cwd":"/w","input":[{"text":"go left","type":"text"}],)"
                   R"("sandboxPolicy":{"type":"readOnly"},"threadId":"t1"}})"
                   "\n"}));
  EXPECT_FALSE(d.queued_prompt().has_value());
  // The new turn has no id yet, so it cannot be interrupted.
  EXPECT_EQ(d.interrupt("again"), std::nullopt);
  // A refused interrupt must not keep its redirection, or "again" would be sent as an unexpected
  // third turn at the next "turn/completed".
  EXPECT_EQ(d.queued_prompt(), std::nullopt);
  d.on_line(R"({"method":"item/agentMessage/delta","params":{"itemId":"A","delta":"second"}})");
  EXPECT_EQ(d.on_line(R"({"method":"turn/completed"})"), DialogueStep::finished());
  // Both deltas carry item id "A", yet a line feed stands between them: a new turn begins a new
  // item even when the tool uses an id again.
  EXPECT_EQ(d.collected_text(), "first\nsecond");
}

TEST(DialogueTest, InterruptWithoutRedirectionEndsTheDialogue) {
  Dialogue d = app_server_in_turn();
  // The answer to the turn request also names the turn, here with another id than the notification
  // did. An interrupt must still be possible afterwards.
  d.on_line(R"({"id":3,"result":{"turn":{"id":"u2"}}})");
  ASSERT_TRUE(d.interrupt(std::nullopt).has_value());
  // With no prompt queued, the end of the interrupted turn is the end of the dialogue, and a later
  // interrupt gives none.
  EXPECT_EQ(d.on_line(R"({"method":"turn/completed"})"), DialogueStep::finished());
  EXPECT_EQ(d.interrupt("late"), std::nullopt);
}

TEST(DialogueTest, InterruptNeedsARunningTurnAndItsIds) {
  Dialogue starting = make(ControlMechanism::kCodexAppServer);
  starting.open();
  EXPECT_EQ(starting.interrupt("x"), std::nullopt);

  // Here the turn request is out and the session is known, but no line has named the turn yet. The
  // interrupt needs both ids, so it is refused and "x" is not queued.
  Dialogue no_turn_id = make(ControlMechanism::kCodexAppServer);
  no_turn_id.open();
  no_turn_id.on_line(R"({"id":1,"result":{}})");
  no_turn_id.on_line(R"({"id":2,"result":{"thread":{"id":"t1"}}})");
  EXPECT_EQ(no_turn_id.interrupt("x"), std::nullopt);
  EXPECT_EQ(no_turn_id.queued_prompt(), std::nullopt);

  // A "turn/started" without an id clears the one known before, so that an interrupt cannot name a
  // turn that is no longer the running one.
  Dialogue cleared = app_server_in_turn();
  cleared.on_line(R"({"method":"turn/started","params":{"turn":{}}})");
  EXPECT_EQ(cleared.interrupt("x"), std::nullopt);
}

TEST(DialogueTest, AcpCancelsAndPromptsAgain) {
  Dialogue d = acp_in_turn();
  // The cancel is a notification and takes no id, so the next prompt gets 4 where the app server's
  // next turn got 5.
  EXPECT_EQ(d.interrupt("stop"),
            std::vector<std::string>{
                R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})"
                "\n"});
  // The cancelled prompt is still answered under its own id 3, and that answer is what releases
  // the queued prompt.
  EXPECT_EQ(d.on_line(R"({"id":3,"result":{"stopReason":"cancelled"}})"),
            lines({R"({"id":4,"jsonrpc":"2.0","method":"session/prompt","params":)"
                   R"({"prompt":[{"text":"stop","type":"text"}],"sessionId":"s1"}})"
                   "\n"}));
  EXPECT_EQ(d.on_line(R"({"id":4,"error":{"code":-1}})"), DialogueStep::finished());
}

TEST(DialogueTest, FailedOrEmptyAnswersEndTheDialogue) {
  struct Case {
    ControlMechanism mechanism;
    std::vector<std::string> answers;  // the last one ends it
  };
  // Covers a refusal at every stage: "initialize", the thread start and the first turn. A
  // successful answer without a usable id also ends it, since no turn can be addressed without
  // one.
  const std::vector<Case> cases = {
      {ControlMechanism::kCodexAppServer, {R"({"id":1,"error":{"message":"no"}})"}},
      {ControlMechanism::kAcpCancel, {R"({"id":1,"error":{}})"}},
      {ControlMechanism::kCodexAppServer, {R"({"id":1,"result":{}})", R"({"id":2,"error":{}})"}},
      {ControlMechanism::kCodexAppServer,
       {R"({"id":1,"result":{}})", R"({"id":2,"result":{"thread":{}}})"}},
      {ControlMechanism::kAcpCancel, {R"({"id":1,"result":{}})", R"({"id":2,"result":{}})"}},
      {ControlMechanism::kAcpCancel,
       {R"({"id":1,"result":{}})", R"({"id":2,"result":{"sessionId":5}})"}},
      {ControlMechanism::kCodexAppServer,
       {R"({"id":1,"result":{}})", R"({"id":2,"result":{"thread":{"id":"t"}}})",
        R"({"id":3,"error":{}})"}},
  };
  for (const Case& c : cases) {
    Dialogue d = make(c.mechanism);
    d.open();
    DialogueStep last;
    for (const std::string& answer : c.answers) last = d.on_line(answer);
    EXPECT_EQ(last, DialogueStep::finished()) << c.answers.back();
    EXPECT_EQ(d.phase(), Dialogue::Phase::kFinished);
    // During the opening this line would start a turn. After the end it must bring no output, and
    // neither may a request from the tool.
    EXPECT_EQ(d.on_line(R"({"id":2,"result":{"thread":{"id":"t"}}})").kind, Kind::kNothing);
    EXPECT_EQ(d.on_line(R"({"id":5,"method":"execCommandApproval"})").kind, Kind::kNothing);
  }
}

TEST(DialogueTest, IgnoresWhatItDoesNotExpect) {
  // An answer counts only when its id is a whole, non-negative number that matches the request now
  // waiting. The string "1" is not the number 1, and id 2 has not been sent yet while "initialize"
  // is open.
  const std::vector<std::string> ignored = {
      "",
      "   ",
      "not json",
      R"({"id":1} trailing)",
      R"({"id":"1","result":{}})",
      R"({"id":-1,"result":{}})",
      R"({"id":1.5,"result":{}})",
      R"({"id":2,"result":{}})",
      R"({"result":{}})",
      R"({"method":"turn/completed"})",  // ACP knows no such notification
      R"([1,2])",
  };
  for (const std::string& text : ignored) {
    Dialogue d = make(ControlMechanism::kAcpCancel);
    d.open();
    EXPECT_EQ(d.on_line(text).kind, Kind::kNothing) << text;
    EXPECT_EQ(d.phase(), Dialogue::Phase::kInitializing) << text;
  }
}

TEST(DialogueTest, AnswersARequestWithItsOwnId) {
  // The tool chooses the ids of its own requests, and they may be strings. The id goes back with
  // its type unchanged, apart from the dialogue's own counter.
  Dialogue d = make(ControlMechanism::kCodexAppServer);
  EXPECT_EQ(d.on_line(R"({"id":"req-1","method":"item/tool/call"})"),
            lines({R"({"id":"req-1","jsonrpc":"2.0","result":{}})"
                   "\n"}));
}

TEST(DialogueTest, AnswerTextIsTrimmed) {
  Dialogue d = acp_in_turn();
  // The raw literal keeps the backslashes, so the JSON holds escapes and the collected text
  // becomes space, line feed, tab, space. All of it is trimmed away, which gives none and not an
  // empty string.
  d.on_line(R"({"method":"session/update","params":{"update":{"sessionUpdate":)"
            R"("agent_message_chunk","content":{"text":" \n\t "}}}})");
  EXPECT_EQ(d.answer_text(), std::nullopt);
}

TEST(DialogueTest, OnlyJsonRpcMechanismsHaveADialogue) {
  EXPECT_FALSE(Dialogue::make(ControlMechanism::kClaudeControlRequest, settings()).has_value());
  EXPECT_FALSE(Dialogue::make(ControlMechanism::kOpencodeHttp, settings()).has_value());
  EXPECT_FALSE(Dialogue::make(ControlMechanism::kCrushHttp, settings()).has_value());
  EXPECT_EQ(make(ControlMechanism::kAcpCancel).mechanism(), ControlMechanism::kAcpCancel);
}

}  // namespace
}  // namespace tessary
