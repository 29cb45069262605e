/*
 * Checks the path of an event from the timeline to a person: notice_of turns a stored event into
 * facts with a JSON document, letter_of makes a letter of that document, deliver hands the letter
 * to a program or a web address, and Notifier runs the whole path on its own threads with a queue,
 * retries and reminders. The first tests call these functions directly on a scratch store, the
 * later ones start a notifier and poll until files or a local server show what was told. Expected
 * texts are compared word for word, so a change of wording shows up here. In the notifier tests
 * the order of appended events is part of what is checked, as are stops and restarts on one and
 * the same store.
 */
#include "halvora-notify/notifier.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "codec/refusal.h"
#include "codec/utf8.h"
#include "halvora-notify/picture_link.h"
#include "halvora-obico/test_server.h"
#include "halvora-store-sqlite/notify_store.h"
#include "halvora-store-sqlite/schema.h"
#include "halvora-store-sqlite/scratch.h"
#include "halvora-supervisor-api/assessment.h"
#include "halvora-types/log_testing.h"

namespace halvora::notify {
namespace {

using halvora::NoticeKind;
using namespace std::chrono_literals;

// Builds an event that comes from the system source and belongs to a print. Events without a print
// cannot be made here: the tests about the printer itself call EventDraft::of directly and pass
// nullopt.
halvora::EventDraft draft(const auto& payload, const halvora::PrintId& print,
                          halvora::Timestamp at = halvora::Timestamp::now()) {
  // The result is dereferenced unchecked, so a payload that EventDraft::of refuses must not be
  // passed in.
  return *halvora::EventDraft::of(halvora::kinds::system_source(), payload, at, print);
}

// An assessment whose texts are fixed, so that only the escalating flag decides whether it makes a
// notice. Several tests below compare messages with these very words, "loose strands beside the
// part" and "paused the print"; a change here has to be carried over to them.
halvora::AgentAssessmentPayload assessment(bool escalating) {
  return {"s-1", halvora::AgentAssessment{"loose strands beside the part", halvora::Confidence::kHigh,
                                          false, "paused the print", "the alert picture shows them",
                                          escalating}};
}

// A file that does not exist yet gives an empty text rather than a failure, since nothing is read
// from a stream that did not open. The polling tests depend on this: they read the file before the
// program has written it for the first time.
std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `text` without `tail`, which it ends with.
std::string before(std::string_view text, std::string_view tail) {
  // The min keeps the subtraction from wrapping around when the tail is longer than the text: 3
  // bytes less a tail of 5 gives an empty string, not a huge length. The tail is cut by length
  // alone, so callers check the ending first.
  return std::string(text.substr(0, text.size() - std::min(text.size(), tail.size())));
}

// The processor time this process has spent, all its threads together: what
// a piece of work costs, which a loaded machine does not stretch as it does
// the clock.
std::chrono::nanoseconds processor_time() {
  // Zeroed first, so that a failed call reads as no time spent instead of as whatever was on the
  // stack.
  timespec spent{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
  // Both parts are joined as nanoseconds: 2 s and 5 ns come to 2,000,000,005 ns. A single value
  // means little; the difference of two readings is what is used.
  return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
}

// Polls a condition on the calling thread until it holds or the bound is over, so the condition
// may use the test's locals without a lock. A passing test goes on within about 20 ms of the
// condition coming true; the whole bound is spent only when it stays false. The steady clock keeps
// a change of the system's time from stretching or cutting the wait.
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds bound = 20s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (holds()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One more look after the bound, because the condition can have come true during the last sleep.
  return holds();
}

// The fixture of the tests that call notice_of without a notifier: one scratch store, one open
// print, and shorthands that append an event and ask for its notice. Each test gets a fixture of
// its own, so no events carry over from one to the next.
class NoticeTest : public ::testing::Test {
 protected:
  // Must stay the first member. The initialisers of stores and print below read it, and members
  // are set up in the order of their declaration and destroyed in reverse.
  halvora::ScratchStore scratch;
  halvora::Stores stores = scratch.stores();
  // The file name is part of the expected messages ("the print of benchy.gcode").
  halvora::PrintId print = scratch->open_print(std::nullopt, std::string("benchy.gcode"))->id;

  // Returns the stored record, not the draft, because the tests compare the notice's event id with
  // the id the store holds.
  halvora::EventRecord append(const halvora::EventDraft& d) { return *scratch->append_event(d); }
  // Gives notice_of a public address but no link key, so the documents made here carry a link and
  // no signed picture address. The tests that need the key call notice_of themselves.
  std::optional<NoticeFacts> notice(const halvora::EventRecord& event) {
    return notice_of(event, stores, {halvora::WebAddress::make("https://h.example/").value()});
  }
  // Appends an event by the name of its kind with a payload written as plain JSON, which lets a
  // test leave members out or choose odd ones. Pass nullopt for an event of the printer as a
  // whole.
  halvora::EventRecord event(std::string_view kind, codec::Value payload,
                             std::optional<halvora::PrintId> on) {
    return append(halvora::draft_of(kind, std::move(payload), halvora::Timestamp::now(), on));
  }
  // A failure alert with its picture, as intake records it.
  std::pair<halvora::EventRecord, halvora::ImageId> alert_with_picture() {
    // The alert goes in first, because the picture is stored under the alert's event id.
    auto alert = event("obico_failure_alert", codec::Value::object({}), print);
    auto image = scratch->put_image(print, alert.id, std::nullopt, "image/png", kPng);
    return {alert, image->id};
  }
  static inline const std::vector<std::uint8_t> kPng = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0};
};

// Builds a table of events that lie on one print's timeline and checks for each whether it makes a
// notice, and which. The events are appended while the table is initialised, from top to bottom,
// and the notices are asked for afterwards, so each is made with the later events already in the
// store.
TEST_F(NoticeTest, OnlyWhatAPersonMustHearMakesANotice) {
  const halvora::Actor agent = halvora::Actor::Agent{"s-1"};
  // Appends a request and its execution and returns the execution. That second record holds
  // nothing but the action's id, so to say who stopped the print and why, the notice has to find
  // the request with the same id.
  const auto requested = [&](halvora::PrintAction action, halvora::Actor who) {
    const halvora::ActionId id = halvora::ActionId::mint();
    append(draft(halvora::ActionRequestedPayload{id, std::move(action), std::move(who)}, print));
    return append(draft(halvora::ActionExecutedPayload{id}, print));
  };
  // Minted and not stored: the failures below name a trigger that is not on the timeline, and
  // their notices have to come out all the same.
  const halvora::EventId trigger = halvora::EventId::mint();
  // An empty kind means that no notice is expected, and in_message is then not looked at.
  struct Case {
    std::string name;
    halvora::EventRecord event;
    std::optional<NoticeKind> kind;
    std::string in_message;
  };
  // A pause or a cancel is told when the agent or the server asked for it; the operator's own
  // pause is not, nor is a resume. Two of the failures share the site kSupervisionTurn and differ
  // by their text alone: one that begins with "this event was not supervised: " becomes
  // kNotSupervised, the other kTurnFailed. From "the tool is not signed in: run ..." the message
  // keeps the part before the colon and points to the page for the rest.
  const std::vector<Case> cases = {
      {"an escalation", append(draft(assessment(true), print)), NoticeKind::kEscalation,
       "Loose strands beside the part (confidence high). What it did: paused the print.\nhttps://h.example/prints/"},
      {"an assessment that does not escalate", append(draft(assessment(false), print)), std::nullopt, ""},
      {"the agent's pause", requested(halvora::PrintAction::Pause{"spaghetti", agent}, agent),
       NoticeKind::kPrintStopped, "The agent paused the print of benchy.gcode: spaghetti"},
      {"the server's cancel",
       requested(halvora::PrintAction::Cancel{"overheated", halvora::Actor::System{}},
                 halvora::Actor::System{}),
       NoticeKind::kPrintStopped, "The server cancelled the print of benchy.gcode: overheated"},
      {"the operator's pause",
       requested(halvora::PrintAction::Pause{"lunch", halvora::Actor::Operator{}},
                 halvora::Actor::Operator{}),
       std::nullopt, ""},
      {"the agent's resume", requested(halvora::PrintAction::Resume{"fine", agent}, agent),
       std::nullopt, ""},
      {"a failed turn",
       append(draft(halvora::PortFailurePayload{trigger, halvora::PortFailureSite::kSupervisionTurn,
                                                "the tool is not signed in: run `halvora sign-in`"},
                    print)),
       NoticeKind::kTurnFailed, "failed: the tool is not signed in. The page says what to do."},
      {"an alert not supervised",
       append(draft(halvora::PortFailurePayload{trigger, halvora::PortFailureSite::kSupervisionTurn,
                                                "this event was not supervised: the server stopped"},
                    print)),
       NoticeKind::kNotSupervised, "started no supervision turn: the server stopped"},
      {"a printer read that failed",
       append(draft(halvora::PortFailurePayload{trigger, halvora::PortFailureSite::kPrinterSnapshot,
                                                "refused"},
                    print)),
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto facts = notice(c.event);
    // Both are present or both absent from here on, which is what makes the later reads of *c.kind
    // sound once the empty case is passed over.
    ASSERT_EQ(facts.has_value(), c.kind.has_value());
    if (!facts) continue;
    EXPECT_EQ(facts->kind, *c.kind);
    auto document = codec::parse(facts->document);
    ASSERT_TRUE(document);
    // Looked for as a part of the message, since the table gives just the telling words and a link
    // with the print's id follows them.
    EXPECT_NE(document->find("message")->as_string().find(c.in_message), std::string::npos)
        << facts->document;
    EXPECT_EQ(document->find("event_id")->as_string(), c.event.id.to_string());
    EXPECT_EQ(document->find("file_name")->as_string(), "benchy.gcode");
    EXPECT_EQ(document->find("link")->as_string(),
              "https://h.example/prints/" + print.to_string());
    // The cause is kept for a failed turn alone. An event that was not supervised has its reason
    // in the message and leaves the cause empty.
    EXPECT_EQ(facts->cause.has_value(), *c.kind == NoticeKind::kTurnFailed);
  }
}

// A failed turn's message says what happened in a few words and sends the
// reader to the page for what to do: the tool's paths and the commands that
// put it right are the page's, and the lead fits a phone.
TEST_F(NoticeTest, AFailedTurnIsToldInAFewWordsWithThePagesLink) {
  // A real failure's text in full, with a command, a path and an exit status in it, none of which
  // may reach the lead.
  const std::string sign_in =
      "the harness is unavailable: the harness failed (Auth): the provider refused the key or "
      "sign-in of `claude-code`. Sign the tool in: run `halvora sign-in --config "
      "/etc/halvora/config.toml` as the service's user. `claude-code` exited with status 1; it "
      "said: Invalid API key \u00b7 Please run /login";
  // The gist is what must follow "failed: " in the lead. It is compared as a beginning, so it may
  // be shorter than what is written.
  struct Case {
    std::string detail;
    std::string gist;
  };
  // The first two texts both say that the provider refused the key or sign-in. They part at what
  // follows: where the text says the server's environment hands the tool its keys, the gist names
  // the variables, otherwise it says the tool is not signed in. The last text has 628 bytes. The
  // words around the gist take 56 before and 27 after it, so of 200 at most 117 are left, and the
  // gist has to be cut.
  const Case cases[] = {
      {sign_in, "the agent tool is not signed in"},
      {"the harness is unavailable: the harness failed (Auth): the provider refused the key or "
       "sign-in of `qwen`. The server's environment hands the tool `OPENAI_API_KEY` and "
       "`DASHSCOPE_API_KEY`, which it uses before any sign-in of its own: give them a key the "
       "provider takes, or remove them, where the server's environment is set (the service unit: "
       "`systemctl edit halvora`), then restart the server with `systemctl restart halvora` where "
       "the package is installed, else `halvora server --config <path>` again. `qwen` exited with "
       "status 1; it said: [API Error: 401 Incorrect API key provided.]",
       "the provider refused OPENAI_API_KEY and DASHSCOPE_API_KEY from the server's environment"},
      {"the turn took too long: `/usr/local/bin/claude` was stopped at the turn's bound of 600 s: "
       "nothing said",
       "the agent ran past the turn's time bound"},
      {"the harness is unavailable: the harness failed (RateLimit): `codex` exited with status 1: "
       "slow down",
       "the agent tool's account reached its rate limit"},
      {"the supervision ledger of print P is unreadable: the file /var/lib/halvora/sessions/P.json "
       "is not JSON. Removing P.json starts this print's sessions over",
       "the supervision ledger of print P is unreadable"},
      {"the harness is unavailable: " + std::string(600, 'w'), "the harness is unavailable: www"},
  };
  for (const Case& c : cases) {
    // Shortened, because one of the texts is over 600 bytes long.
    SCOPED_TRACE(c.detail.substr(0, 60));
    auto facts = notice(append(draft(
        halvora::PortFailurePayload{halvora::EventId::mint(), halvora::PortFailureSite::kSupervisionTurn,
                                    c.detail},
        print)));
    ASSERT_TRUE(facts);
    auto document = codec::parse(facts->document);
    // The link stands on a line of its own, so the line break belongs to what is taken off to get
    // the lead.
    const std::string link = "\nhttps://h.example/prints/" + print.to_string();
    const std::string message(document->find("message")->as_string());
    ASSERT_TRUE(message.ends_with(link)) << message;
    const std::string lead = before(message, link);
    // The bound counts bytes, not characters; a letter outside ASCII uses up more than one.
    EXPECT_LE(lead.size(), 200u) << lead;
    EXPECT_TRUE(lead.starts_with("A supervision turn of the print of benchy.gcode failed: " + c.gist))
        << lead;
    // The closing sentence has to survive the cut, so it is the gist that gives way.
    EXPECT_TRUE(lead.ends_with(". The page says what to do.")) << lead;
    // A backquote would mean that a command was carried over, and a space followed by a slash a
    // path.
    EXPECT_EQ(lead.find('`'), std::string::npos) << lead;
    EXPECT_EQ(lead.find(" /"), std::string::npos) << lead;
    // The whole of it is kept as the cause, which the page shows.
    EXPECT_EQ(facts->cause, c.detail);
  }
}

// The words before the link: the summary and confidence first, then what
// the agent did as the page words it, within what a phone shows whole.
TEST_F(NoticeTest, AnEscalationSaysWhatTheAgentDidInThePagesWordsWithinTheLeadsBound) {
  // 173 bytes long. With 19 for the confidence and 54 for what the agent did, the lead would come
  // to 246, so at least 46 bytes of the summary have to go for it to fit in 200.
  const std::string long_summary =
      "long strands of filament are wound around the nozzle and drag the last layers off the part, "
      "which has come loose from the bed on its left side and tilts towards the fan duct";
  struct Case {
    std::string name;
    std::string summary;
    std::string did;
    std::string lead;  // the message's words before the link, or their start
  };
  // Commands in backquotes are told in the page's words and a repeat is dropped, so the second
  // `halvora context` of the first case leaves no trace. An exit status of 0, or none, tells the
  // thing as done; 3, 4 and 9 each have words of their own and 125 becomes "which failed". A value
  // is shown without its quotes, '40' as (40). A text with no commands in it is quoted after "What
  // it did:", and an empty one adds no sentence. The quoted mebibyte is not a known command and
  // stays out of the message.
  const std::vector<Case> cases = {
      {"commands as the page words them, each once", "spaghetti",
       "ran `halvora context --print-id P`, then `halvora pause --print-id P --reason 'x'`, "
       "which exited 0, and `halvora context --print-id P`",
       "Spaghetti (confidence high). The agent read the print's context, paused the print."},
      {"a setting's value, a command that failed, and one the page has no words for", "too fast",
       "`/usr/local/bin/halvora set-feedrate-factor --print-id P --factor 0.8`, which exited 3; "
       "`halvora frobnicate`",
       "Too fast (confidence high). The agent set the feed rate (0.8), which could not reach the "
       "server, ran frobnicate."},
      {"each failure in words, never a status", "too fast",
       "`halvora status --print-id P`, which exited 4; `halvora look --print-id P`, which exited "
       "9; `halvora prints`, which exited 125",
       "Too fast (confidence high). The agent read the print's status, which the server did not "
       "admit, looked at the camera, which got no fresh picture, listed the prints, which failed."},
      {"words of its own", "loose strands", "paused the print.",
       "Loose strands (confidence high). What it did: paused the print."},
      {"nothing done", "loose strands", "", "Loose strands (confidence high)."},
      {"a value after `=` in quotes, and a quoted text a mebibyte long", "too hot",
       "`halvora set-fan-percent --print-id P --percent='40'`, which exited 0; `" +
           std::string(1 << 20, 'x') + "`",
       "Too hot (confidence high). The agent set the fan (40)."},
      {"a summary too long for a phone", long_summary,
       "`halvora context --print-id P` `halvora pause --print-id P`",
       "Long strands of filament are wound around the nozzle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No requests are recorded on this print, so the exit statuses in the agent's own account are
    // what the words go by. The next test adds the server's records, which then take precedence.
    auto facts = notice(append(draft(
        halvora::AgentAssessmentPayload{
            "s-1", halvora::AgentAssessment{c.summary, halvora::Confidence::kHigh, false, c.did,
                                            "the picture shows it", true}},
        print)));
    ASSERT_TRUE(facts);
    auto document = codec::parse(facts->document);
    const std::string message(document->find("message")->as_string());
    const std::string link = "\nhttps://h.example/prints/" + print.to_string();
    // Checked before the subtraction that follows, which would wrap around on a message shorter
    // than the link.
    ASSERT_TRUE(message.ends_with(link)) << message;
    const std::string lead = message.substr(0, message.size() - link.size());
    EXPECT_TRUE(lead.starts_with(c.lead)) << lead;
    EXPECT_LE(lead.size(), 200u) << lead;
    // Cut to fit, the summary still comes first and the rest is told.
    EXPECT_NE(lead.find("(confidence high)."), std::string::npos) << lead;
    // Here the commands must be told in full even though the summary was cut: the room is taken
    // from the summary, not from what was done.
    if (c.summary == long_summary) {
      EXPECT_TRUE(lead.ends_with("The agent read the print's context, paused the print.")) << lead;
    }
    // The details stay in the document, up to the bound of the agent's texts.
    if (c.did.empty()) {
      // With nothing done the member is left out of the document, not written as an empty string.
      EXPECT_EQ(document->find("did"), nullptr);
    } else if (c.did.size() <= halvora::kAssessmentTextMost) {
      EXPECT_EQ(document->find("did")->as_string(), c.did);
    } else {
      // The mebibyte case comes here. The document then holds the cut text, made by the same
      // function that the expected value is computed with.
      EXPECT_EQ(document->find("did")->as_string(), halvora::cut_assessment_text(c.did));
    }
    EXPECT_EQ(document->find("why")->as_string(), "the picture shows it");
  }
}

// What the agent's requests came to is told from the server's record of its
// turn, whatever exit status the agent's account gives: a pause refused on a
// print already paused, for whatever reason, as finding it paused (by the
// print's own records before it), a refusal with the policy's reason in words.
TEST_F(NoticeTest, AnEscalationTellsTheAgentsRequestsAsTheServerRecordedThem) {
  using R = halvora::RejectionReason;
  using A = halvora::PrintAction;
  // Used both as the actor inside the actions and as the one who asks, so the records name one
  // agent throughout.
  const halvora::Actor agent = halvora::Actor::Agent{"s-1"};
  // How one request of the agent's ended: refused for a reason, carried out,
  // or neither (the printer did not take it).
  struct Asked {
    halvora::PrintAction action;
    std::optional<halvora::RejectionReason> refused;
    // With neither this nor refused set, the timeline holds a request without an ending, and the
    // message says that the printer did not carry it out.
    bool executed = false;
  };
  // One case is a timeline in three parts, written in this order: the records of before, the
  // earlier turn, then the turn that escalates. The message must tell the last part alone, but may
  // draw on the first two to know what state the print was in.
  struct Case {
    std::string name;
    // Left empty, no earlier turn is written at all, not even its start.
    std::vector<Asked> earlier_turn;
    std::vector<Asked> this_turn;
    std::string did;
    std::string done;  // what the message says the agent did
    // The print's records before both turns.
    std::function<void(const halvora::PrintId&)> before{};
  };
  const A pause = A::Pause{"x", agent};
  // Returns a function that writes a request and its execution when it is called. The action is
  // copied into it, because callers pass temporaries that are gone by then; the request's actor is
  // read from the action itself, so the two cannot disagree.
  const auto carried_out = [&](const A& action) {
    return [&, action](const halvora::PrintId& on) {
      const halvora::ActionId id = halvora::ActionId::mint();
      append(draft(halvora::ActionRequestedPayload{id, action, action.actor()}, on));
      append(draft(halvora::ActionExecutedPayload{id}, on));
    };
  };
  // The kind and the JSON are kept as views, which holds because the callers pass string literals.
  const auto recorded = [&](std::string_view kind, std::string_view json) {
    return [this, kind, json](const halvora::PrintId& on) { event(kind, *codec::parse(json), on); };
  };
  // Writes the records in the order they are listed, and that order carries the meaning: a pause
  // followed by a resume leaves the print running.
  const auto in_turn = [](std::vector<std::function<void(const halvora::PrintId&)>> records) {
    return [records](const halvora::PrintId& on) {
      for (const auto& record : records) record(on);
    };
  };
  // The wording for a refused pause that was needless, whatever reason the policy gave for the
  // refusal.
  const std::string found = "The agent found the print was already paused.";
  const std::string refused_soon =
      "The agent asked to pause the print, which the policy refused: the agent had acted 20 s "
      "before, and the policy keeps 30 s between its actions.";
  // The policy's interval comes first and the time since the last action second: 30 and 20 read as
  // "had acted 20 s before, and the policy keeps 30 s". Swapped, the sentence would be wrong
  // without any complaint from the compiler if the types agree.
  const R too_soon = R::MinIntervalNotElapsed{30, 20};
  // Like too_soon, this reason says nothing of the print's state. Whether the print was already
  // paused has to be worked out from the earlier records.
  const R not_the_agents = R::ActorMayNotRequest{halvora::ActorClass::kAgent, halvora::ActionKind::kPause};
  const std::string refused_pause = "`halvora pause --print-id P`, which exited 5";
  const A resume = A::Resume{"x", agent};
  const A slower = A::SetFeedrateFactor{0.5, std::nullopt, "x", agent};
  const std::string context = "`halvora context --print-id P`, ";
  // The case of the long reasons comes to 174 bytes with both refusals told bare; the first reason
  // alone would add 52 and make it 226, past the 200 a phone shows, so the reasons are dropped
  // before any command is. If the commands themselves do not fit, the last ones give way to "and
  // more the page lists". The cases with a refused pause then turn on the latest record of the
  // state: a pause, a paused reading or an alert with print_paused true gives "already paused",
  // while a resume, a cancel or a printing reading after it gives the refusal.
  const std::vector<Case> cases = {
      {"a pause of a print already paused", {},
       {{pause, R::InvalidFromState{halvora::PrinterState::paused()}}},
       context + "`halvora pause --print-id P`, which exited 5",
       "The agent read the print's context, found the print was already paused."},
      {"a change out of bounds", {},
       {{slower, R::OutOfBounds{halvora::Adjustable::feedrate(), 0.5, {0.8, 1.2}}}},
       "`halvora set-feedrate-factor --print-id P --factor 0.5`, which exited 5",
       "The agent asked to set the feed rate (0.5), which the policy refused: 0.5 is not between 0.8 "
       "and 1.2, as the policy allows."},
      {"reasons too long for a phone are left to the page, whole commands kept", {},
       {{A::SetFeedrateFactor{3, std::nullopt, "x", agent},
         R::OutOfBounds{halvora::Adjustable::feedrate(), 3, {0.8, 1.2}}},
        {pause, R::MinIntervalNotElapsed{30, 17}}},
       "`halvora look --print-id P`, `halvora set-feedrate-factor --print-id P --factor 3`, "
       "`halvora pause --print-id P`",
       "The agent looked at the camera, asked to set the feed rate (3), which the policy refused, "
       "asked to pause the print, which the policy refused."},
      {"too many commands: those that fit, each whole", {},
       {{A::SetFeedrateFactor{3, std::nullopt, "x", agent},
         R::OutOfBounds{halvora::Adjustable::feedrate(), 3, {0.8, 1.2}}},
        {pause, R::MinIntervalNotElapsed{30, 17}}},
       "`halvora status --print-id P`, `halvora history --print-id P`, `halvora printer-history`, "
       "`halvora spools`, `halvora look --print-id P`, "
       "`halvora set-feedrate-factor --print-id P --factor 3`, `halvora pause --print-id P`",
       "The agent read the print's status, read the print's timeline, read the printer's history, "
       "read the spools, looked at the camera, and more the page lists."},
      {"a request too soon after the last", {},
       {{resume, R::MinIntervalNotElapsed{60, 12}}},
       "`halvora resume --print-id P`, which exited 5",
       "The agent asked to resume the print, which the policy refused: the agent had acted 12 s "
       "before, and the policy keeps 60 s between its actions."},
      {"a pause the printer did not take", {}, {{pause, std::nullopt}},
       "`halvora pause --print-id P`, which exited 7",
       "The agent asked to pause the print, which the printer did not carry out."},
      {"a pause carried out after one refused", {},
       {{pause, R::MinIntervalNotElapsed{60, 2}}, {pause, std::nullopt, true}},
       "`halvora pause --print-id P`, which exited 5, `halvora pause --print-id P`, which exited 0",
       "The agent paused the print."},
      {"an earlier turn's refusal is not this turn's",
       {{pause, R::InvalidFromState{halvora::PrinterState::paused()}}},
       {{pause, std::nullopt, true}}, "`halvora pause --print-id P`, which exited 0",
       "The agent paused the print."},
      {"a pause under the interval, after the agent's own", {{pause, std::nullopt, true}},
       {{pause, too_soon}}, refused_pause, found},
      {"a pause the agent may not ask for, on a print the operator paused", {},
       {{pause, not_the_agents}}, refused_pause, found,
       carried_out(A::Pause{"x", halvora::Actor::Operator{}})},
      {"a pause under the interval, the print resumed since", {}, {{pause, too_soon}}, refused_pause,
       refused_soon, in_turn({carried_out(pause), carried_out(A::Resume{"x", halvora::Actor::Operator{}})})},
      {"a pause under the interval, after a cancel", {}, {{pause, too_soon}}, refused_pause, refused_soon,
       in_turn({carried_out(pause), carried_out(A::Cancel{"x", halvora::Actor::Operator{}})})},
      {"a look read the printer paused", {}, {{pause, too_soon}}, refused_pause, found,
       recorded("periodic_observation", R"({"interval_s":60,"printer":{"connection":"paused"}})")},
      {"a look read it printing after a pause", {}, {{pause, too_soon}}, refused_pause, refused_soon,
       in_turn({carried_out(pause),
                recorded("periodic_observation", R"({"interval_s":60,"printer":{"connection":"printing"}})")})},
      {"the detector paused it with its alert", {}, {{pause, not_the_agents}}, refused_pause, found,
       recorded("obico_failure_alert", R"({"is_warning":false,"print_paused":true})")},
      {"an alert that paused nothing says nothing", {}, {{pause, not_the_agents}}, refused_pause,
       "The agent asked to pause the print, which the policy refused: the server's configuration "
       "does not let the agent ask for it.",
       recorded("obico_failure_alert", R"({"is_warning":false,"print_paused":false})")},
      {"a resume refused on a paused print is told as refused", {{pause, std::nullopt, true}},
       {{resume, too_soon}}, "`halvora resume --print-id P`, which exited 5",
       "The agent asked to resume the print, which the policy refused: the agent had acted 20 s "
       "before, and the policy keeps 30 s between its actions."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A print of its own for each case, since the state is read from the print's records and a
    // pause left by one case would change the answer of the next.
    const halvora::PrintId on = scratch->open_print(std::nullopt, std::string("benchy.gcode"))->id;
    if (c.before) c.before(on);
    // Writes one turn: its start, then each request with the ending it had, if any. The start
    // marks where the turn begins on the timeline, and without it an earlier turn's refusal could
    // not be told from this one's.
    const auto turn = [&](const std::vector<Asked>& asked) {
      event("turn_started", codec::Value::object({}), on);
      for (const Asked& a : asked) {
        const halvora::ActionId id = halvora::ActionId::mint();
        append(draft(halvora::ActionRequestedPayload{id, a.action, agent}, on));
        // The rejection carries the action's id, by which it belongs to the request just written.
        if (a.refused) {
          append(draft(halvora::ActionRejectedPayload{id, halvora::PolicyDecision::rejected(*a.refused)},
                       on));
        }
        if (a.executed) append(draft(halvora::ActionExecutedPayload{id}, on));
      }
    };
    // The earlier turn has to come before this one; the other way round its requests would count
    // as those of the turn that escalates.
    if (!c.earlier_turn.empty()) turn(c.earlier_turn);
    turn(c.this_turn);
    auto facts = notice(append(draft(
        halvora::AgentAssessmentPayload{
            "s-1", halvora::AgentAssessment{"loose strands", halvora::Confidence::kHigh, false, c.did,
                                            "the picture shows it", true}},
        on)));
    ASSERT_TRUE(facts);
    const std::string message(codec::parse(facts->document)->find("message")->as_string());
    // The line break at the end is part of the comparison. It shows that nothing stands between
    // what was done and the link.
    EXPECT_TRUE(message.starts_with("Loose strands (confidence high). " + c.done + "\n")) << message;
    // The agent's account names exit statuses in nearly all the cases; none of them may come
    // through.
    EXPECT_EQ(message.find("exit"), std::string::npos) << message;
  }
}

TEST_F(NoticeTest, AnEscalationCarriesThePictureOfItsTurnsEvent) {
  // The picture hangs on a record that is not an alert, so the escalation has to find it by the
  // print and not by a kind of event.
  auto alert = append(draft(halvora::PortFailurePayload{halvora::EventId::mint(),
                                                        halvora::PortFailureSite::kImageWrite, "x"},
                            print));
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G'};
  auto image = scratch->put_image(print, alert.id, std::nullopt, "image/png", png);
  ASSERT_TRUE(image);
  // Appended after the picture was stored, as an escalation follows what its turn looked at.
  auto facts = notice(append(draft(assessment(true), print)));
  ASSERT_TRUE(facts);
  EXPECT_EQ(codec::parse(facts->document)->find("image_id")->as_string(), image->id.to_string());
  EXPECT_EQ(codec::parse(facts->document)->find("summary")->as_string(),
            "loose strands beside the part");
}

TEST_F(NoticeTest, AnUnreadPrinterAndItsAnswerAreToldAsThePrintersOwn) {
  // A fixed start, so that the times told depend on the numbers below and not on when the test
  // runs.
  const auto since = *halvora::Timestamp::from_str("2026-03-01T10:00:00Z");
  // Dates the event a number of seconds after since and gives it no print. The shorthand draft()
  // is passed over here because it needs one.
  const auto printer_event = [&](const auto& payload, std::int64_t seconds) {
    return append(*halvora::EventDraft::of(halvora::kinds::system_source(), payload,
                                           *since.plus_seconds(seconds), std::nullopt));
  };
  struct Case {
    halvora::EventRecord event;
    std::string title;
    std::string in_message;
  };
  // The first payload holds only the start, so the time comes from the event's own date: 310 s are
  // 5 min 10 s and are told as 5 minutes, rounded down. The second brings its length along: 3900 s
  // are told as 1 h 5 min.
  const Case cases[] = {
      {printer_event(halvora::PrinterUnreadPayload{since, "the printer is unreachable: refused"}, 310),
       "halvora: the printer could not be read for 5 minutes",
       "The printer could not be read for 5 minutes: the printer is unreachable: refused."},
      {printer_event(halvora::PrinterReadAgainPayload{since, 3900}, 3900),
       "halvora: the printer answers again",
       "The printer answers again, after it could not be read for 1 h 5 min."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto facts = notice(c.event);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->kind, NoticeKind::kPrinterUnread);
    auto document = codec::parse(facts->document);
    EXPECT_EQ(document->find("title")->as_string(), c.title);
    // Compared as a beginning, which leaves the message free to go on after these words.
    EXPECT_TRUE(std::string(document->find("message")->as_string()).starts_with(c.in_message))
        << facts->document;
    EXPECT_EQ(document->find("event_id")->as_string(), c.event.id.to_string());
    // The printer's, not a print's: no print, file or link to it.
    EXPECT_EQ(document->find("print_id"), nullptr);
    // A link would lead to a print's page, and there is none to lead to.
    EXPECT_EQ(document->find("link"), nullptr);
  }
}

// A print that waits is told once, as its escalation; its end is told at
// once, in words that say who ended it and after how long.
TEST_F(NoticeTest, AWaitsEndIsToldAtOnceWithItsCauseAndTheTimeWaited) {
  using codec::Value;
  // The record of a wait's beginning makes no notice of its own. The notifier reads it for the
  // reminders, which a later test follows.
  EXPECT_FALSE(notice(event("print_waiting",
                            Value::object({{"since", "2026-03-01T10:00:00Z"},
                                           {"summary", "loose strands"}}),
                            print)));
  struct Case {
    Value payload;
    std::string message;
  };
  // Lengths are told in the units that suit them: 7800 s as 2 h 10 min, 600 s as 10 minutes, 60 s
  // as 1 minute in the singular, and 40 s as "within a minute". For the cause "printer" the job's
  // state gives the words, "none" being told as no job any more; where the payload has a reason,
  // that is told in place of the state, with a capital first letter.
  const Case cases[] = {
      {Value::object({{"cause", "operator"}, {"request", "resume"}, {"waited_s", 7800}}),
       "The operator resumed it after 2 h 10 min: the print of benchy.gcode waits "
       "for a person no more."},
      {Value::object({{"cause", "failure_alert"}, {"alert_event_id", "x"}, {"waited_s", 40}}),
       "A new failure alert ended the wait within a minute: a supervision turn looks at the "
       "print of benchy.gcode again."},
      {Value::object({{"cause", "printer"}, {"job_state", "cancelled"}, {"waited_s", 600}}),
       "The printer reports it cancelled after 10 minutes: the print of benchy.gcode waits for a "
       "person no more."},
      {Value::object({{"cause", "printer"}, {"job_state", "none"}, {"waited_s", 60}}),
       "The printer reports no job any more after 1 minute: the print of benchy.gcode waits for "
       "a person no more."},
      {Value::object({{"cause", "printer"},
                      {"job_state", "printing"},
                      {"reason", "the pause never completed: the printer went on printing"},
                      {"waited_s", 40}}),
       "The pause never completed: the printer went on printing within a minute: the print of "
       "benchy.gcode waits for a person no more."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto facts = notice(event("print_wait_ended", c.payload, print));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->kind, NoticeKind::kWaitEnded);
    // The flag tells the notifier that this notice is one to be told without waiting.
    EXPECT_TRUE(facts->at_once);
    auto document = codec::parse(facts->document);
    // The words end with the print's page.
    EXPECT_EQ(document->find("message")->as_string(),
              c.message + "\nhttps://h.example/prints/" + print.to_string());
    EXPECT_EQ(document->find("title")->as_string(), "halvora: the print of benchy.gcode waits no more");
    // The document keeps the seconds as the event has them, next to the rounded words of the
    // message.
    EXPECT_EQ(document->find("waited_s")->as_unsigned(), c.payload.find("waited_s")->as_unsigned());
  }
}

TEST_F(NoticeTest, AnAlertTheBoundHeldBackIsToldAtOnceWithItsOwnIdPictureAndReason) {
  // The alert comes first and the look after it, so the latest picture on the print is not the one
  // that is wanted.
  const auto [alert, picture] = alert_with_picture();
  // A later look's picture is not the alert's.
  auto look = event("periodic_observation", codec::Value::object({}), print);
  ASSERT_TRUE(scratch->put_image(print, look.id, std::nullopt, "image/png", kPng));
  // As the core writes money; the notices write it one way.
  const std::string reason =
      "the supervision turns of the last 24 hours cost $0.0853, reaching the bound of $0.05, "
      "and `supervisor.alerts_past_the_bound` is false";
  auto facts = notice(event("alert_not_supervised",
                            codec::Value::object({{"alert_event_id", alert.id.to_string()},
                                                  {"reason", reason}}),
                            print));
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->kind, NoticeKind::kNotSupervised);
  EXPECT_TRUE(facts->at_once);
  // The notice is about the alert and not about the record that says it was held back. The
  // document's event_id follows the same rule, so a reader who looks the id up gets to the alert
  // itself.
  EXPECT_EQ(facts->about, alert.id);
  auto document = codec::parse(facts->document);
  EXPECT_EQ(document->find("title")->as_string(),
            "halvora: a failure alert about benchy.gcode was not supervised");
  EXPECT_EQ(document->find("message")->as_string(),
            "A failure alert about benchy.gcode was not supervised: the supervision turns of the "
            "last 24 hours cost US$0.0853, reaching the bound of US$0.05, and "
            "`supervisor.alerts_past_the_bound` is false\nhttps://h.example/prints/" +
                print.to_string());
  EXPECT_EQ(document->find("event_id")->as_string(), alert.id.to_string());
  // The id must be that of the alert's picture even though the later look has one too.
  EXPECT_EQ(document->find("image_id")->as_string(), picture.to_string());
}

TEST_F(NoticeTest, TheBoundReachedAndFreedAreOneMessageEachWithTheFiguresInOneWayOfWritingMoney) {
  using codec::Value;
  // Amounts are given as numbers here and told with two places: 5.25 as US$5.25, and the bound of
  // 5.0 as US$5.00.
  const Value spent = Value::object({{"cost_usd", 5.25}, {"tokens", 1200}, {"turns", 3}});
  const Value bound = Value::object({{"max_cost_usd_per_day", 5.0}, {"alerts_past_the_bound", false}});
  const Value figures = Value::object({{"spent", spent}, {"bound", bound}});
  // The core's sentence writes "$5.2500": the figures are told instead.
  Value with_reason = figures;
  // A payload with both the figures and the core's sentence. The figures win, which shows in the
  // two places of US$5.25 where the sentence has four.
  with_reason.as_object().insert_or_assign(
      "reason", "the supervision turns of the last 24 hours cost $5.2500, which reaches it");
  // Without figures the sentence is all there is, so it is told with its amount in the notices'
  // way of writing, and the advice can say only "raise the bound", not by how much it was passed.
  const Value reason_alone = Value::object(
      {{"reason", "the supervision turns of the last 24 hours cost $0.0523, which reaches it"}});
  const std::string restart = "To go on, raise `supervisor.max_cost_usd_per_day` and restart the server.";
  struct Case {
    std::string name;
    std::string kind;
    Value payload;
    std::string title;
    std::vector<std::string> said;
  };
  // In the figures alerts_past_the_bound is false, which is why the message adds "nor do alerts".
  // The freed notice is made from the same figures, so the words above and below the bound follow
  // the event's kind and not a comparison of the two amounts.
  const Case cases[] = {
      {"reached", "spending_bound_reached", figures,
       "halvora: the supervision turns reached their spending bound",
       {"Supervision turns spent US$5.25 in 24 hours, reaching the daily bound of US$5.00: looks "
        "start no turn, nor do alerts. " + restart}},
      {"reached, with the core's sentence", "spending_bound_reached", with_reason,
       "halvora: the supervision turns reached their spending bound",
       {"spent US$5.25 in 24 hours", restart}},
      {"reached, with the sentence alone", "spending_bound_reached", reason_alone,
       "halvora: the supervision turns reached their spending bound",
       {"The supervision turns of the last 24 hours cost US$0.0523, which reaches it: "
        "looks start no turn. To go on, raise the bound and restart the server."}},
      {"freed", "spending_bound_freed", figures,
       "halvora: the supervision turns are below their spending bound again",
       {"Supervision turns spent US$5.25 in 24 hours, below the daily bound of US$5.00: looks start "
        "turns again."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Printer-wide: no print.
    auto facts = notice(event(c.kind, c.payload, std::nullopt));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->kind, NoticeKind::kSpendingBound);
    EXPECT_TRUE(facts->at_once);
    auto document = codec::parse(facts->document);
    EXPECT_EQ(document->find("title")->as_string(), c.title);
    // What a phone shows whole, then the page's account of the turns.
    const std::string link = "\nhttps://h.example/";
    ASSERT_TRUE(document->find("message")->as_string().ends_with(link))
        << document->find("message")->as_string();
    // The link is taken off before measuring, since the 200 bytes are for the words.
    const std::string message = before(document->find("message")->as_string(), link);
    EXPECT_LE(message.size(), 200u) << message;
    EXPECT_EQ(document->find("link")->as_string(), "https://h.example/");
    for (const std::string& said : c.said) {
      EXPECT_NE(message.find(said), std::string::npos) << said << "\n" << message;
    }
    // Visits each dollar sign in the message and asks for "US" right before it. The check for at
    // least 2 comes first because a sign at place 0 or 1 would make the subtraction wrap around.
    for (std::size_t at = message.find('$'); at != std::string::npos; at = message.find('$', at + 1)) {
      EXPECT_TRUE(at >= 2 && message.substr(at - 2, 2) == "US") << message;
    }
    EXPECT_EQ(document->find("print_id"), nullptr);
  }
}

TEST_F(NoticeTest, WithAKeyTheDocumentCarriesThePicturesSignedAddress) {
  // Stored before the escalation, so the escalation takes up this alert's picture.
  const auto [alert, picture] = alert_with_picture();
  auto escalation = append(draft(assessment(true), print));
  // As long as kLinkKeyBytes asks; its content does not matter as long as signing and checking use
  // the same key.
  const std::string key(kLinkKeyBytes, 'k');
  auto facts = notice_of(escalation, stores, {halvora::WebAddress::make("https://h.example/").value(), key});
  ASSERT_TRUE(facts);
  const std::string url(codec::parse(facts->document)->find("picture_url")->as_string());
  const std::string prefix = "https://h.example/pictures/" + picture.to_string() + "?";
  // Has to hold before the query is cut out behind the prefix.
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  // The signature is checked by running the real check on the query instead of comparing it with a
  // fixed text, because the address is made for the present time. The check hands back the
  // picture's id, and so proves that key, id and time fit together.
  EXPECT_EQ(check_picture_link(key, picture.to_string(), url.substr(prefix.size()),
                               halvora::Timestamp::now()),
            picture);
  // Without the key, or without `public_url`, no address.
  for (const Addresses& addresses :
       {Addresses{halvora::WebAddress::make("https://h.example/").value()}, Addresses{std::nullopt, key}}) {
    // Asked for the same stored escalation with one of the two parts left out each time: signing
    // needs the key, and an address needs the public one to begin with.
    auto without = notice_of(escalation, stores, addresses);
    EXPECT_EQ(codec::parse(without->document)->find("picture_url"), nullptr);
  }
  // The letter hands it on.
  const NoticeLetter letter = letter_of(facts->document, NoticeKind::kEscalation, 0);
  // The address must arrive unchanged, since its signature covers what stands in it.
  EXPECT_EQ(codec::parse(letter.document)->find("picture_url")->as_string(), url);
}

TEST(ReminderTest, RemindersComeAfterTheGapThenAfterTwiceTheGapBeforeEachTime) {
  using std::chrono::seconds;
  struct Case {
    seconds waited, gap;
    std::uint32_t due;
  };
  // Reminder n falls due at the gap times 2^n - 1: with 3600 s that is 3600, 10800, 25200 and
  // 54000 s, and one second less still counts the one before. 400 days are 9600 gaps, between 2^13
  // - 1 = 8191 and 2^14 - 1 = 16383, so 13 are due. The largest count of seconds must end in a
  // plain 62 and not in an overflow. A gap of 0 means no reminders at all.
  const Case cases[] = {
      {0s, 3600s, 0},      {3599s, 3600s, 0},   {3600s, 3600s, 1},  {10799s, 3600s, 1},
      {10800s, 3600s, 2},  {25200s, 3600s, 3},  {54000s, 3600s, 4}, {seconds(400 * 86400), 3600s, 13},
      {seconds(INT64_MAX), 1s, 62}, {100000s, 0s, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reminders_due(c.waited, c.gap), c.due) << c.waited.count() << " s, gap " << c.gap.count();
  }
}

TEST(PictureTypeTest, APicturesTypeIsReadFromItsBytesElseFromWhatItWasReceivedAs) {
  using namespace std::string_view_literals;
  struct Case {
    // Views and not C strings, because some pictures have zero bytes near their start and a C
    // string would end there.
    std::string_view bytes, received_as;
    std::optional<std::pair<std::string_view, std::string_view>> type;
  };
  // The bytes have the last word: a PNG received as image/jpeg is a PNG. Where they are not
  // recognised, the type it was received as decides, whatever its case and without what follows
  // the semicolon. If neither names a picture there is no type, and so no file ending either.
  const Case cases[] = {
      {"\xFF\xD8\xFF\xE0rest"sv, "application/octet-stream", std::pair{".jpg"sv, "image/jpeg"sv}},
      {"\x89PNG\r\n\x1A\n"sv, "image/jpeg", std::pair{".png"sv, "image/png"sv}},
      {"RIFF\0\0\0\0WEBPVP8"sv, "", std::pair{".webp"sv, "image/webp"sv}},
      {"GIF89a"sv, "", std::pair{".gif"sv, "image/gif"sv}},
      {"????"sv, "Image/JPEG; charset=x", std::pair{".jpg"sv, "image/jpeg"sv}},
      {"<html>"sv, "text/html", std::nullopt},
      {""sv, "application/octet-stream", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(picture_type(c.bytes, c.received_as), c.type) << c.received_as;
  }
}

TEST(LetterTest, WhatWasFoldedIsCountedInTheWordsAndTheDocument) {
  // A document as the queue keeps it, with one member, "extra", that the letter has to leave out.
  const std::string stored =
      R"({"version":1,"kind":"turn_failed","title":"T","message":"M.","print_id":"p","extra":"x"})";
  // With nothing folded in, the words stay as stored and the document has no "folded" member, so a
  // receiver need not expect a zero.
  const NoticeLetter one = letter_of(stored, NoticeKind::kTurnFailed, 0);
  EXPECT_EQ(one.message, "M.");
  EXPECT_EQ(codec::parse(one.document)->find("folded"), nullptr);
  EXPECT_EQ(codec::parse(one.document)->find("extra"), nullptr);  // only documented members
  // The count is of the others and leaves out the one being told: 3 means four notices in one
  // message.
  const NoticeLetter three = letter_of(stored, NoticeKind::kTurnFailed, 3);
  EXPECT_EQ(three.message, "M. (3 more like it since the last message are folded into this one.)");
  EXPECT_EQ(codec::parse(three.document)->find("folded")->as_unsigned(), 3u);
  EXPECT_EQ(three.print_id, "p");
}

TEST(RetryTest, AReceiverBackAfterHalfAMinuteIsToldSoonAfterAndRetriesStopGrowingAtFiveMinutes) {
  const auto waits = NotifierOptions::retry_waits();
  std::chrono::seconds elapsed{0};
  // The wait is looked up by the number of attempts already made, so counting starts at 1, for the
  // attempt that has just failed.
  std::uint32_t attempts = 1;
  while (elapsed < 30s) elapsed += retry_wait(waits, attempts++);
  // The loop stops at the first attempt made 30 s or more after the first one. A receiver that
  // comes back at half a minute is thus told at most 15 s later.
  EXPECT_LE(elapsed, 45s);
  EXPECT_EQ(retry_wait(waits, 1), 1s);
  // However many attempts were made, the wait is still five minutes, so the notice keeps being
  // tried at a steady pace.
  EXPECT_EQ(retry_wait(waits, 100), 300s);
}

// --- Delivery -------------------------------------------------------------------

class CommandTest : public ::testing::Test {
 protected:
  // Holds the script and whatever it writes, and goes away with the fixture.
  tessary::TempDir dir;
  // Writes the given lines as a shell script and returns a target that runs it with a single
  // argument. The file has one fixed name, so a second call replaces the script of the first, and
  // a target must be used before the next one is made.
  NotifyTarget target(std::string script) {
    const auto file = dir.root() / "tell.sh";
    // The stream is a temporary and is closed at the end of this statement. It has to be: a file
    // still open for writing cannot be started as a program on Linux.
    std::ofstream(file) << "#!/bin/sh\n" << script;
    ::chmod(file.c_str(), 0700);
    return NotifyTarget{"t", {}, CommandTarget{file, {"one arg"}}};
  }
  // A letter put together by hand with a different text in each place, so a part that ends up in
  // the wrong variable is noticed. The picture is just a path here; no such file is written.
  NoticeLetter letter() {
    return NoticeLetter{NoticeKind::kEscalation, "the title", "the message", R"({"version":1})",
                        "p-1", "e-1", std::nullopt, dir.root() / "pic.png"};
  }
};

TEST_F(CommandTest, AProgramGetsTheDocumentOnItsInputAndTheWordsInACleanEnvironment) {
  ::setenv("HALVORA_CREDENTIAL", "not-for-the-program", 1);
  ::setenv("SOME_TOKEN", "not-for-the-program", 1);
  // The start of three file names, one for each way the program gets its data: its input, its
  // environment and its argument.
  const auto out = dir.root() / "out";
  const Delivery delivery = deliver(
      target("cat > " + out.string() + ".in\nenv > " + out.string() + ".env\necho \"$1\" > " +
             out.string() + ".arg\n"),
      letter(), {});
  ::unsetenv("HALVORA_CREDENTIAL");
  ::unsetenv("SOME_TOKEN");
  EXPECT_TRUE(delivery.delivered) << delivery.words;
  EXPECT_EQ(slurp(out.string() + ".in"), R"({"version":1})");
  EXPECT_EQ(slurp(out.string() + ".arg"), "one arg\n");
  const std::string env = slurp(out.string() + ".env");
  // Each line is looked for with its line break, so a value with something added at its end would
  // not pass.
  for (std::string_view line : {"HALVORA_TITLE=the title\n", "HALVORA_MESSAGE=the message\n",
                                "HALVORA_PRINT_ID=p-1\n", "HALVORA_EVENT_ID=e-1\n",
                                "HALVORA_NOTICE=escalation\n"}) {
    EXPECT_NE(env.find(line), std::string::npos) << line << env;
  }
  EXPECT_NE(env.find("HALVORA_PICTURE=" + (dir.root() / "pic.png").string()), std::string::npos);
  // Looks for the value shared by the two variables set above, not for their names, and so covers
  // both in one search: the program must not inherit the server's own environment.
  EXPECT_EQ(env.find("not-for-the-program"), std::string::npos) << env;
}

TEST_F(CommandTest, AProgramThatFailsHangsOrFloodsIsRefusedWithinItsBounds) {
  struct Case {
    std::string script;
    std::string words;
  };
  // The time limit of 400 ms is told in whole seconds, hence "within 0 s". The scripts use exec so
  // that sleep and yes take the place of the shell and are themselves the process that gets
  // stopped. The one that floods has to be ended by the limit on its output, before its time is
  // over. In the last, $$ is the shell's own number, so it ends itself by a signal and has no exit
  // status to tell.
  const Case cases[] = {
      {"echo 'no such mailbox' >&2\nexit 1\n", "exited with status 1: no such mailbox"},
      {"exec sleep 600\n", "did not end within 0 s, and was stopped"},
      {"exec yes halvora\n", "wrote more than 64 KiB, and was stopped"},
      {"kill -KILL $$\n", "was ended by signal 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // A short limit for all four, which only the sleeping script is meant to reach.
    const Delivery delivery = deliver(target(c.script), letter(), {.command_timeout = 400ms});
    EXPECT_FALSE(delivery.delivered);
    EXPECT_EQ(delivery.words, c.words);
  }
}

// A program's refusal ends in what to do about it, which is kept whole: its
// lines are, and past the bound only the first ones go.
TEST_F(CommandTest, AProgramsRefusalKeepsItsWholeLines) {
  // Has no single quote in it, as it is put between single quotes in the script below.
  const std::string remedy =
      "halvora-apprise: refused the Apprise configuration /etc/halvora/apprise.yml: its group or others "
      "may read or write it (mode 644), and it holds secrets; make it readable by its owner alone: "
      "chmod 600 /etc/halvora/apprise.yml";
  std::string lines;
  std::string kept;
  for (int i = 1; i <= 30; ++i) {
    const std::string line = fmt::format("line {:02} {}", i, std::string(92, 'x'));
    lines += line + "\n";
    if (i >= 12) kept += (kept.empty() ? "" : " ") + line;
  }
  struct Case {
    std::string script;
    std::string words;
  };
  // Lines are joined by a space, with the blank ones dropped and the spaces around each taken off.
  // The last case is a single line of 2107 bytes, longer than the bound by itself, so there is no
  // whole line to keep: its last 2000 bytes stay, 1993 letters and the 7 of "the end", behind an
  // ellipsis that shows the cut.
  const Case cases[] = {
      {"echo '" + remedy + "' >&2\nexit 2\n", "exited with status 2: " + remedy},
      {"printf 'the first line\\n\\n  chmod 600 /etc/halvora/apprise.yml  \\n' >&2\nexit 1\n",
       "exited with status 1: the first line chmod 600 /etc/halvora/apprise.yml"},
      {"printf '%s' '" + lines + "' >&2\nexit 1\n", "exited with status 1: " + kept},
      {"printf '%s' '" + std::string(2100, 'y') + "the end' >&2\nexit 1\n",
       "exited with status 1: \u2026" + std::string(1993, 'y') + "the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.substr(0, 60));
    const Delivery delivery = deliver(target(c.script), letter(), {});
    EXPECT_FALSE(delivery.delivered);
    EXPECT_EQ(delivery.words, c.words);
  }
}

TEST_F(CommandTest, TheServersStopCutsAProgramShortWithoutAVerdict) {
  // Atomic, because one thread sets it while deliver watches it from another.
  std::atomic<bool> stop = false;
  // Waits a little, so that the program is already running when the stop comes.
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop = true;
  });
  const Delivery delivery = deliver(target("exec sleep 600\n"), letter(), {}, &stop);
  // Joined before the checks, as a thread that is still joinable when it is destroyed ends the
  // whole process.
  stopper.join();
  // Set apart from a refusal, so that a stop of the server need not count as a failed attempt of
  // the target.
  EXPECT_TRUE(delivery.interrupted);
  EXPECT_FALSE(delivery.delivered);
}

using halvora::obico::testing::TestServer;

// A target at the path /hook of a local test server. The name is the same for each call, so a
// notifier with two of these needs one of them renamed.
NotifyTarget url_target(const TestServer& server, NotifyFormat format = NotifyFormat::kJson,
                        std::optional<std::string> token = std::nullopt) {
  return NotifyTarget{"u", {}, UrlTarget{*halvora::WebAddress::make(server.url("/hook")), format, token}};
}

// The same letter is sent in both formats, and the raw requests are compared, header by header.
TEST(UrlTest, TheDocumentIsPostedAsJsonOrAsNtfyTakesItWithTheToken) {
  TestServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
                     {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
  // The line break in the title is there on purpose: in ntfy's format the title travels as a
  // header, and a raw one would end that header early. Its two characters become two spaces, hence
  // "the  title" below.
  NoticeLetter letter{NoticeKind::kEscalation, "the\r\ntitle", "the message", R"({"version":1})",
                      std::nullopt, std::nullopt, std::string("https://h/x")};
  EXPECT_TRUE(deliver(url_target(server, NotifyFormat::kJson, "tok"), letter, {}).delivered);
  EXPECT_TRUE(deliver(url_target(server, NotifyFormat::kNtfy), letter, {}).delivered);
  const auto requests = server.requests();
  // Has to hold before the two requests are read by their index.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("POST /hook HTTP/1.1\r\n"));
  EXPECT_NE(requests[0].find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(requests[0].find("Authorization: Bearer tok\r\n"), std::string::npos);
  // The blank line is part of the comparison, so the body is the document and nothing else.
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\n{\"version\":1}"));
  EXPECT_NE(requests[1].find("Title: the  title\r\n"), std::string::npos);
  EXPECT_NE(requests[1].find("Priority: high\r\n"), std::string::npos);
  EXPECT_NE(requests[1].find("Click: https://h/x\r\n"), std::string::npos);
  // This target was made without a token, and so must send no such header.
  EXPECT_EQ(requests[1].find("Authorization"), std::string::npos);
  // In this format the body is the message alone, and the title, the priority and the link go in
  // the headers.
  EXPECT_TRUE(requests[1].ends_with("\r\n\r\nthe message"));
}

TEST(UrlTest, NtfyGetsThePictureAsItsAttachmentWithTheWordsInItsHeaders) {
  TestServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
  const std::string jpeg = "\xFF\xD8\xFF\xE0 the picture's bytes \x00\x01";
  NoticeLetter letter{NoticeKind::kReminder, "halvora: waited", "Gewartet: 2 Stunden\nlang", "{}"};
  // With a picture attached the body is taken up by its bytes, so the message has to move to a
  // header as well, where its line break turns into a space.
  letter.attached = Picture{jpeg, "0193.jpg", "image/jpeg"};
  EXPECT_TRUE(deliver(url_target(server, NotifyFormat::kNtfy), letter, {}).delivered);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  for (std::string_view header : {"Content-Type: image/jpeg\r\n", "Filename: 0193.jpg\r\n",
                                  "Title: halvora: waited\r\n",
                                  "Message: Gewartet: 2 Stunden lang\r\n"}) {
    EXPECT_NE(requests[0].find(header), std::string::npos) << header << requests[0];
  }
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\n" + jpeg));
}

TEST(UrlTest, AReceiverThatRefusesClosesOrFloodsIsToldInItsWords) {
  // Ten mebibytes, far more than is worth reading for an error's words.
  const std::string flood(10 << 20, 'x');
  struct Case {
    std::string name;
    std::string reply;
    std::string words;
  };
  // An answer that is an error is told by its status and the start of its body. A connection
  // closed without a reply is told as not reached, and the flood by its first letters. Only the
  // beginnings are compared, as what follows depends on the system's own words or on where the cut
  // falls.
  const Case cases[] = {
      {"500", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 14\r\n\r\ndisk is full\r\n",
       "answered 500 Internal Server Error: disk is full"},
      {"closed at once", "", "could not be reached: "},
      {"10 MiB", "HTTP/1.1 413 Payload Too Large\r\nContent-Length: " +
                     std::to_string(flood.size()) + "\r\n\r\n" + flood,
       "answered with an error: xxxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server({{c.reply}});
    const NoticeLetter letter{NoticeKind::kTest, "t", "m", "{}"};
    const Delivery delivery = deliver(url_target(server), letter, {.url_timeout = 5s});
    EXPECT_FALSE(delivery.delivered);
    EXPECT_TRUE(delivery.words.starts_with(c.words)) << delivery.words;
    // Holds for the flood too: what a receiver sends back cannot swell the record of the failure.
    EXPECT_LT(delivery.words.size(), 300u);
  }
}

// A program that appends each document it is handed, and a line break, to `told`.
std::filesystem::path appending_script(const std::filesystem::path& dir, std::string_view name,
                                       const std::filesystem::path& told) {
  // The name has to differ between targets that share a directory, or the second script would
  // overwrite the first.
  const auto script = dir / name;
  // The echo ends the line, since the document comes without a line break of its own. One document
  // to a line is what documents() and the line counts below are built on.
  std::ofstream(script) << "#!/bin/sh\ncat >> " << told.string() << "\necho >> " << told.string()
                        << "\n";
  ::chmod(script.c_str(), 0700);
  return script;
}

// --- The notifier ------------------------------------------------------------------

TEST(NotifierTest, AnEventIsToldOnceAndItsOutcomeRecordedAndACrashBeforeTheTellingLosesNothing) {
  halvora::ScratchStore scratch;
  const auto print = scratch->open_print(std::nullopt, std::string("benchy.gcode"))->id;
  const auto told = scratch.dir() / "told";
  const auto script = appending_script(scratch.dir(), "tell.sh", told);
  // This target takes escalations alone. The look every 20 ms, in place of the usual 200 ms, keeps
  // the tests short.
  NotifierOptions options{.targets = {NotifyTarget{"log", {NoticeKind::kEscalation},
                                                   CommandTarget{script, {}}}},
                          .state_dir = scratch.dir(),
                          .look_every = 20ms};
  // One store for both notifiers: it holds the cursor and the queue, which is how the second one
  // knows what was told already.
  auto store = std::make_shared<halvora::SqliteNotifyStore>(scratch.store());

  // Written while nothing told: the next notifier finds it from the cursor.
  const auto escalation = *scratch->append_event(draft(assessment(true), print));
  // An assessment that does not escalate lies behind the escalation, so the notifier has to read
  // past it without telling it.
  ASSERT_TRUE(scratch->append_event(draft(assessment(false), print)));
  auto notifier = Notifier::start(options, store, scratch.stores());
  // Counts the line breaks, one for each time the program was run to its end.
  const auto lines = [&] {
    std::string text = slurp(told);
    return std::count(text.begin(), text.end(), '\n');
  };
  ASSERT_TRUE(eventually([&] { return lines() == 1; }));
  halvora::HistoryQuery sent{.kinds = {*halvora::EventKind::from_str("notification_sent")},
                             .print_id = print};
  // A second wait, because the outcome is written after the program has ended: the line can be in
  // the file before the record is in the store. Stopping in between would make the test uncertain.
  ASSERT_TRUE(eventually([&] { return scratch->history(sent)->size() == 1; }));
  notifier->stop();
  notifier = Notifier::start(options, store, scratch.stores());
  std::this_thread::sleep_for(200ms);  // time enough to tell it again, which it must not
  notifier->stop();
  EXPECT_EQ(lines(), 1);
  const auto outcome = scratch->history(sent)->front();
  // The whole payload is compared, so a member that is added or missing is noticed. The target
  // appears by its name.
  EXPECT_EQ(codec::compact(outcome.body.payload),
            R"({"about_event_id":")" + escalation.id.to_string() +
                R"(","attempts":1,"notice":"escalation","target":"log"})");
  EXPECT_NE(slurp(told).find(R"("summary":"loose strands beside the part")"), std::string::npos);
}

TEST(NotifierTest, AFailedAttemptIsRecordedAndRetriedUntilItIsGivenUp) {
  halvora::ScratchStore scratch;
  const auto print = scratch->open_print(std::nullopt, std::nullopt)->id;
  const auto script = scratch.dir() / "fail.sh";
  // Slow to fail: its first failure ends in the second after the one it was due in.
  std::ofstream(script) << "#!/bin/sh\nsleep 0.2\necho 'mailbox full' >&2\nexit 1\n";
  ::chmod(script.c_str(), 0700);
  // No wait between attempts and one second until giving up, so that several attempts fit into the
  // test.
  NotifierOptions options{.targets = {NotifyTarget{"mail", {}, CommandTarget{script, {}}}},
                          .state_dir = scratch.dir(),
                          .look_every = 20ms,
                          .backoff = {0s},
                          .give_up_after = 1s};
  auto notifier = Notifier::start(options, std::make_shared<halvora::SqliteNotifyStore>(scratch.store()),
                                  scratch.stores());
  // Due just before a second ends.
  while (std::chrono::system_clock::now().time_since_epoch() % 1s < 900ms) {
    // Short steps, so that the last tenth of a second is not slept through.
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(scratch->append_event(draft(assessment(true), print)));
  halvora::HistoryQuery failed{.kinds = {*halvora::EventKind::from_str("notification_failed")},
                               .print_id = print};
  // Two records for any number of attempts: the first failure and the giving up. The attempts in
  // between leave none, or an outage would fill the timeline.
  ASSERT_TRUE(eventually([&] { return scratch->history(failed)->size() == 2; }));
  notifier->stop();
  const auto records = *scratch->history(failed);
  // Newest first: the giving up, then the first failure.
  EXPECT_EQ(records[0].body.payload.find("gave_up")->as_bool(), true);
  // The count in the last record shows that it was tried again before it was given up.
  EXPECT_GT(records[0].body.payload.find("attempts")->as_unsigned(), 1u);
  EXPECT_EQ(records[1].body.payload.find("gave_up")->as_bool(), false);
  EXPECT_EQ(records[1].body.payload.find("error")->as_string(), "exited with status 1: mailbox full");
}


// The documents a command target was handed, one a line, of one kind.
std::vector<codec::Value> documents(const std::filesystem::path& told, std::string_view kind) {
  // Reads the file anew on each call, so a test can poll it while programs are still appending to
  // it.
  std::vector<codec::Value> found;
  std::istringstream lines(slurp(told));
  for (std::string line; std::getline(lines, line);) {
    // A line that does not parse is passed over. That matters while a program is halfway through
    // writing: the unfinished document does not count yet and is found on a later call.
    auto document = codec::parse(line);
    if (document && document->find("kind") && document->find("kind")->as_string() == kind) {
      found.push_back(std::move(*document));
    }
  }
  return found;
}

// A print that waits is reminded of after the gap, then after twice the gap
// before each time, with the time waited and the latest picture; a restart
// neither repeats a reminder nor loses one; the wait's end stops them.
TEST(NotifierTest, AWaitIsRemindedOfAtDoublingGapsUntilItEnds) {
  halvora::ScratchStore scratch;
  const auto print = scratch->open_print(std::nullopt, std::string("benchy.gcode"))->id;
  const auto told = scratch.dir() / "told";
  const auto script = appending_script(scratch.dir(), "tell.sh", told);
  // Asks for escalations only, yet is reminded and told of the wait's end as well, for both belong
  // to the escalation it was sent.
  NotifyTarget target{"log", {NoticeKind::kEscalation}, CommandTarget{script, {}}};
  target.remind_after = 1s;
  const auto told_never = scratch.dir() / "told-never";
  NotifyTarget never{"never", {}, CommandTarget{appending_script(scratch.dir(), "tell-never.sh", told_never), {}}};
  // A gap of zero switches the reminders off for this target and leaves its other notices as they
  // are.
  never.remind_after = 0s;
  NotifierOptions options{.targets = {target, never}, .state_dir = scratch.dir(), .look_every = 20ms};
  auto store = std::make_shared<halvora::SqliteNotifyStore>(scratch.store());

  // One instant for the look, the escalation and the wait, so that the times waited can be worked
  // out from it.
  const auto since = halvora::Timestamp::now();
  auto look = scratch->append_event(
      halvora::draft_of("periodic_observation", codec::Value::object({}), since, print));
  // The picture that the reminders should name, as it is the latest on this print.
  auto picture = scratch->put_image(print, look->id, std::nullopt, "image/png",
                                    std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'});
  const auto escalation = *scratch->append_event(draft(assessment(true), print, since));
  // The wait points to its escalation by id, which is where a reminder can find what was said at
  // the time.
  const auto waiting = *scratch->append_event(halvora::draft_of(
      "print_waiting",
      codec::Value::object({{"since", since.to_string()},
                            {"assessment_event_id", escalation.id.to_string()},
                            {"summary", "loose strands beside the part"},
                            {"confidence", "high"}}),
      since, print));
  auto notifier = Notifier::start(options, store, scratch.stores());
  const auto reminders = [&] { return documents(told, "reminder"); };
  // With a gap of 1 s the first two fall due at 1 s and 3 s.
  ASSERT_TRUE(eventually([&] { return reminders().size() == 2; }, 10s));
  notifier->stop();
  // Started again before the third is due. The reminders already given are counted in the store,
  // so the new notifier goes on with the third and does not begin anew.
  notifier = Notifier::start(options, store, scratch.stores());
  ASSERT_TRUE(eventually([&] { return reminders().size() == 3; }, 10s));
  const auto all = reminders();
  // In seconds from the start of the wait: 1, then 2 more, then 4 more.
  const std::uint64_t expected[] = {1, 3, 7};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::uint64_t waited = all[i].find("waited_s")->as_unsigned();
    EXPECT_GE(waited, expected[i]);
    // Up to two seconds of leeway for the notifier's looks, the program's start and the rounding
    // to whole seconds.
    EXPECT_LT(waited, expected[i] + 2);
    EXPECT_EQ(all[i].find("event_id")->as_string(), waiting.id.to_string());
    EXPECT_EQ(all[i].find("image_id")->as_string(), picture->id.to_string());
    // What the escalation said, told again.
    EXPECT_EQ(all[i].find("message")->as_string(),
              "Still waiting for a person, less than a minute now. Loose strands beside the part "
              "(confidence high). What it did: paused the print.")
        << codec::compact(all[i]);
    EXPECT_EQ(all[i].find("title")->as_string(),
              "halvora: the print of benchy.gcode has waited less than a minute for a person");
    // Asserted before the read in the next line, which would otherwise follow a null pointer.
    ASSERT_NE(all[i].find("confidence"), nullptr) << codec::compact(all[i]);
    EXPECT_EQ(all[i].find("confidence")->as_string(), "high");
  }
  ASSERT_TRUE(scratch->append_event(halvora::draft_of(
      "print_wait_ended",
      codec::Value::object({{"since", since.to_string()}, {"waited_s", 8}, {"cause", "operator"},
                            {"request", "resume"}}),
      halvora::Timestamp::now(), print)));
  // Told to both targets: the one that is never reminded hears the end too.
  ASSERT_TRUE(eventually([&] {
    return documents(told, "wait_ended").size() == 1 && documents(told_never, "wait_ended").size() == 1;
  }, 10s));
  notifier->stop();
  // Nothing was added after the wait's end. The fourth would have been due at 15 s.
  EXPECT_EQ(reminders().size(), 3u);
  EXPECT_TRUE(documents(told_never, "reminder").empty());
}

// The agent's pause and its turn's escalation are one message to a target
// that takes both, even when the turn ends well after the pause; a target
// of stops alone still hears the stop, and a turn that does not escalate
// leaves its stop told on its own.
TEST(NotifierTest, AStopAndTheEscalationOfItsTurnAreOneMessage) {
  halvora::ScratchStore scratch;
  const auto escalated = scratch->open_print(std::nullopt, std::string("benchy.gcode"))->id;
  const auto carried_on = scratch->open_print(std::nullopt, std::string("cube.gcode"))->id;
  const auto told_all = scratch.dir() / "told-all";
  const auto told_stops = scratch.dir() / "told-stops";
  // Two targets that differ in what they take: an empty set stands for all kinds, so the first
  // gets escalations and stops, the second gets stops alone. A single event can therefore lead to
  // different messages for each.
  NotifierOptions options{
      .targets = {NotifyTarget{"all", {}, CommandTarget{appending_script(scratch.dir(), "all.sh", told_all), {}}},
                  NotifyTarget{"stops", {NoticeKind::kPrintStopped},
                               CommandTarget{appending_script(scratch.dir(), "stops.sh", told_stops), {}}}},
      .public_url = halvora::WebAddress::make("https://h.example/").value(),
      .state_dir = scratch.dir(),
      .look_every = 20ms};
  auto notifier = Notifier::start(options, std::make_shared<halvora::SqliteNotifyStore>(scratch.store()),
                                  scratch.stores());
  const halvora::Actor agent = halvora::Actor::Agent{"s-1"};
  // Writes the agent's pause as request and execution. An ASSERT inside a lambda leaves only the
  // lambda, which is why the calls are wrapped in ASSERT_NO_FATAL_FAILURE.
  const auto pause = [&](const halvora::PrintId& print) {
    const halvora::ActionId id = halvora::ActionId::mint();
    ASSERT_TRUE(scratch->append_event(draft(
        halvora::ActionRequestedPayload{id, halvora::PrintAction::Pause{"loose strands", agent}, agent},
        print)));
    ASSERT_TRUE(scratch->append_event(draft(halvora::ActionExecutedPayload{id}, print)));
  };
  // Writes the end of a turn that gave an answer. This is what a held stop waits for, and the
  // assessment is appended right after it.
  const auto turn_answered = [&](const halvora::PrintId& print) {
    const halvora::TurnStartedPayload started{.trigger = "alert", .tool = "claude-code",
                                              .started_at = halvora::Timestamp::now()};
    ASSERT_TRUE(scratch->append_event(draft(
        halvora::TurnEndedPayload::of(started, halvora::Timestamp::now(),
                                      halvora::TurnEnding::kAnswered, std::nullopt),
        print)));
  };
  // Counts both kinds together: if the pause and its escalation were told apart, the sum would be
  // 2 and not 1.
  const auto all = [&] { return documents(told_all, "escalation").size() + documents(told_all, "print_stopped").size(); };

  ASSERT_NO_FATAL_FAILURE(pause(escalated));
  // The turn goes on: its stop waits for it.
  std::this_thread::sleep_for(300ms);
  // 300 ms are about fifteen looks, so the stop was seen and is being held, not merely not read
  // yet.
  EXPECT_EQ(all(), 0u);
  ASSERT_NO_FATAL_FAILURE(turn_answered(escalated));
  // Its "did" leaves the pause out: the stop's own words tell it.
  const auto escalation = *scratch->append_event(draft(
      halvora::AgentAssessmentPayload{
          "s-1", halvora::AgentAssessment{"loose strands beside the part", halvora::Confidence::kHigh,
                                          false, "ran `halvora context --print-id P`, which exited 0",
                                          "the picture shows them", true}},
      escalated));
  // The same pause reaches the two targets in different ways: inside the escalation for the first,
  // as a stop of its own for the second.
  ASSERT_TRUE(eventually([&] { return all() == 1 && documents(told_stops, "print_stopped").size() == 1; }));

  ASSERT_NO_FATAL_FAILURE(pause(carried_on));
  ASSERT_NO_FATAL_FAILURE(turn_answered(carried_on));
  // The turn ends without an escalation, so there is nothing to tell the stop with, and it goes
  // out by itself.
  ASSERT_TRUE(scratch->append_event(draft(assessment(false), carried_on)));
  ASSERT_TRUE(eventually([&] { return all() == 2 && documents(told_stops, "print_stopped").size() == 2; }));
  std::this_thread::sleep_for(200ms);  // time enough for a second message, which must not come
  notifier->stop();

  const auto escalations = documents(told_all, "escalation");
  ASSERT_EQ(escalations.size(), 1u);
  const codec::Value& one = escalations[0];
  // The two members come from the stop and are not part of a plain escalation, so their presence
  // shows that the two were joined.
  ASSERT_TRUE(one.find("action") && one.find("actor")) << codec::compact(one);
  EXPECT_EQ(one.find("event_id")->as_string(), escalation.id.to_string());
  EXPECT_EQ(one.find("action")->as_string(), "pause");
  EXPECT_EQ(one.find("actor")->as_string(), "agent");
  // The agent's account names the context alone. That the print was paused is added from the stop,
  // in the same words a command in the account would have got.
  EXPECT_EQ(one.find("message")->as_string(),
            "Loose strands beside the part (confidence high). The agent read the print's context, "
            "paused the print.\nhttps://h.example/prints/" + escalated.to_string());
  const auto stopped = documents(told_all, "print_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].find("print_id")->as_string(), carried_on.to_string());
  EXPECT_EQ(stopped[0].find("message")->as_string(),
            "The agent paused the print of cube.gcode: loose strands\nhttps://h.example/prints/" +
                carried_on.to_string());
}

// Two open prints, the first to be stopped, and one target that appends
// what it is told to `told`.
struct TwoPrintsTold {
  // The member order is fixed by two_prints_told, which fills the struct by position, and by the
  // tests that unpack it into four names.
  halvora::PrintId stopped;
  halvora::PrintId other;
  std::filesystem::path told;
  NotifierOptions options;
};

TwoPrintsTold two_prints_told(halvora::ScratchStore& scratch) {
  // The options stay empty at first, because the script they name has to be given the path that is
  // stored in this very struct.
  TwoPrintsTold made{scratch->open_print(std::nullopt, std::string("benchy.gcode"))->id,
                     scratch->open_print(std::nullopt, std::string("cube.gcode"))->id,
                     scratch.dir() / "told", {}};
  made.options = NotifierOptions{
      .targets = {NotifyTarget{"all", {}, CommandTarget{appending_script(scratch.dir(), "all.sh", made.told), {}}}},
      .state_dir = scratch.dir(),
      .look_every = 20ms};
  return made;
}

// The agent's stop waits for its turn's end, to be told with its
// escalation; it holds back no other notice meanwhile, of its print or
// another, and a restart while it waits neither loses it nor tells again
// what was told past it.
TEST(NotifierTest, AStopWaitingForItsTurnsEndHoldsBackNoOtherNotice) {
  halvora::ScratchStore scratch;
  const auto [stopped, other, told, options] = two_prints_told(scratch);
  // Kept outside the notifier, as the test stops one and starts another on it and also looks into
  // its queue.
  auto store = std::make_shared<halvora::SqliteNotifyStore>(scratch.store());
  auto notifier = Notifier::start(options, store, scratch.stores());
  const halvora::Actor agent = halvora::Actor::Agent{"s-1"};
  const halvora::ActionId id = halvora::ActionId::mint();
  ASSERT_TRUE(scratch->append_event(draft(
      halvora::ActionRequestedPayload{id, halvora::PrintAction::Pause{"loose strands", agent}, agent},
      stopped)));
  // The pause is carried out and its turn has not ended, so from here on the stop is being held.
  ASSERT_TRUE(scratch->append_event(draft(halvora::ActionExecutedPayload{id}, stopped)));
  // While its turn goes on: another print's escalation, and the printer
  // unread, which concerns every print.
  ASSERT_TRUE(scratch->append_event(draft(assessment(true), other)));
  // An event of the printer as a whole, with no print.
  ASSERT_TRUE(scratch->append_event(*halvora::EventDraft::of(
      halvora::kinds::system_source(),
      halvora::PrinterUnreadPayload{halvora::Timestamp::now(), "refused"}, halvora::Timestamp::now(),
      std::nullopt)));
  const auto count = [&](std::string_view kind) { return documents(told, kind).size(); };
  // Within a few looks, not the minute the stop may wait.
  EXPECT_TRUE(eventually([&] { return count("escalation") == 1 && count("printer_unread") == 1; }, 3s));
  // Still held, although two later events were told past it. The cursor alone cannot express that,
  // which is what the restart below puts to the test.
  EXPECT_EQ(count("print_stopped"), 0u);

  notifier->stop();
  // The new notifier has to read the held stop again and, on the way, the two later events as
  // well. It must recognise those as told.
  notifier = Notifier::start(options, store, scratch.stores());
  std::this_thread::sleep_for(300ms);  // time enough to tell them again, which it must not
  EXPECT_EQ(count("escalation"), 1u);
  EXPECT_EQ(count("printer_unread"), 1u);
  // Nor queued again, for when the minute since they were told is over.
  EXPECT_TRUE(store->queued_notices("all")->empty());

  // The turn ends with its escalation: the stop is told in it, once.
  const halvora::TurnStartedPayload started{.trigger = "alert", .tool = "claude-code",
                                            .started_at = halvora::Timestamp::now()};
  ASSERT_TRUE(scratch->append_event(draft(
      halvora::TurnEndedPayload::of(started, halvora::Timestamp::now(),
                                    halvora::TurnEnding::kAnswered, std::nullopt),
      stopped)));
  ASSERT_TRUE(scratch->append_event(draft(assessment(true), stopped)));
  // The second escalation is the one that carries the stop.
  ASSERT_TRUE(eventually([&] { return count("escalation") == 2; }));
  std::this_thread::sleep_for(300ms);
  notifier->stop();
  const auto escalations = documents(told, "escalation");
  ASSERT_EQ(escalations.size(), 2u);
  // The file is in the order of telling, so the other print's escalation, which did not have to
  // wait, comes first.
  EXPECT_EQ(escalations[0].find("print_id")->as_string(), other.to_string());
  EXPECT_EQ(escalations[1].find("print_id")->as_string(), stopped.to_string());
  ASSERT_TRUE(escalations[1].find("action")) << codec::compact(escalations[1]);
  EXPECT_EQ(escalations[1].find("action")->as_string(), "pause");
  // Told inside the escalation, and so not a second time on its own.
  EXPECT_EQ(count("print_stopped"), 0u);
  EXPECT_EQ(count("printer_unread"), 1u);
}

// An event whose stored payload cannot be read back is passed over with one
// warning, however often it is read again (here behind a stop that waits for
// its turn's end), and what was written after it is told.
TEST(NotifierTest, AnEventThatCannotBeReadBackIsPassedOverWithOneWarning) {
  halvora::ScratchStore scratch;
  const auto [stopped, other, told, options] = two_prints_told(scratch);
  const halvora::Actor agent = halvora::Actor::Agent{"s-1"};
  const halvora::ActionId id = halvora::ActionId::mint();
  ASSERT_TRUE(scratch->append_event(draft(
      halvora::ActionRequestedPayload{id, halvora::PrintAction::Pause{"loose strands", agent}, agent},
      stopped)));
  ASSERT_TRUE(scratch->append_event(draft(halvora::ActionExecutedPayload{id}, stopped)));
  // Two escalations on the other print, one after the other: the first has its payload spoiled
  // below, the second must be told in spite of it.
  const auto broken = *scratch->append_event(draft(assessment(true), other));
  const auto after = *scratch->append_event(draft(assessment(true), other));
  {
    // Cut short, with a line break and an escape in what is left.
    auto db = halvora::sqlite::schema::connect(scratch->state_dir() /
                                               halvora::sqlite::schema::kDatabaseFile);
    // The connection is opened in a block of its own, so it is closed before the notifier begins
    // to work on the same file.
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->run("UPDATE events SET payload = ?1 WHERE id = ?2",
                        std::string("{\"kind\":\"agent_assessment\",\"payload\":{\"summary\":\"a\n\x1b[2J"),
                        broken.id.to_string()));
  }
  // Made before the notifier is started, so that a warning from its very first look is caught too.
  const log::CapturedLog captured;
  // Keeps the lines that name the broken event and ignores other output, so the count below is of
  // this event's warnings alone.
  const auto warnings = [&] {
    std::vector<std::string> found;
    for (const std::string& line : captured.lines()) {
      if (line.find(broken.id.to_string()) != std::string::npos) found.push_back(line);
    }
    return found;
  };
  auto notifier = Notifier::start(options, std::make_shared<halvora::SqliteNotifyStore>(scratch.store()),
                                  scratch.stores());
  const auto count = [&](std::string_view kind) { return documents(told, kind).size(); };
  ASSERT_TRUE(eventually([&] { return count("escalation") == 1; }, 5s));
  // Told after the first: the reader has looked past the stop, and so at the
  // event that cannot be read, again since.
  ASSERT_TRUE(scratch->append_event(*halvora::EventDraft::of(
      halvora::kinds::system_source(),
      halvora::PrinterUnreadPayload{halvora::Timestamp::now(), "refused"}, halvora::Timestamp::now(),
      std::nullopt)));
  // Once this is told, the reader has gone over the timeline at least twice, and a warning at each
  // reading would have shown up as a second line.
  ASSERT_TRUE(eventually([&] { return count("printer_unread") == 1; }, 5s));
  notifier->stop();
  const auto escalations = documents(told, "escalation");
  ASSERT_EQ(escalations.size(), 1u);
  EXPECT_EQ(escalations[0].find("event_id")->as_string(), after.id.to_string());
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("warning: the event " + broken.id.to_string() +
                                   " (agent_assessment) on the timeline cannot be read back"))
      << lines[0];
  // The warning may quote from the stored text, but a raw line break in it would look like a
  // second entry, and a raw escape would reach the terminal that shows the log.
  EXPECT_EQ(lines[0].find_first_of("\n\x1b"), std::string::npos) << lines[0];
}

// Whatever the agent wrote, its escalation is told at the notifier's usual
// pace and once, in a bounded document: 200,000 distinct commands in `did`
// (a record kept before intake cut its texts, 7 MB) cost a minute's work at
// every reading when each repeat was looked for among the items kept, and
// the receiver was handed the whole of it.
TEST(NotifierTest, TwoHundredThousandCommandsInDidAreToldOnceWithinTheUsualDelay) {
  halvora::ScratchStore scratch;
  const auto print = scratch->open_print(std::nullopt, std::string("benchy.gcode"))->id;
  // Four answers are ready though one request is expected, so that a notice told twice is answered
  // and counted, not lost on a server with nothing more to say.
  TestServer receiver(std::vector<TestServer::Reply>(
      4, TestServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}));
  NotifierOptions options{.targets = {url_target(receiver)},
                          .public_url = halvora::WebAddress::make("https://h.example/").value(),
                          .state_dir = scratch.dir()};
  // Guards the premise of the time limits below: they are meant for the default pace, not for the
  // 20 ms of the other tests.
  ASSERT_EQ(options.look_every, 200ms);  // as the server runs it
  std::string did;
  for (int i = 0; i < 200'000; ++i) {
    // The number makes each command different, so none can be dropped as a repeat and the search
    // for repeats has its worst case.
    did += fmt::format("{}`halvora set-fan-percent --print-id P --percent {}`", i ? ", " : "", i);
  }
  ASSERT_GT(did.size(), 6'000'000u);
  // Started before the event is written, so the time measured is that of reading and telling and
  // leaves out the start.
  auto notifier = Notifier::start(options, std::make_shared<halvora::SqliteNotifyStore>(scratch.store()),
                                  scratch.stores());
  ASSERT_TRUE(scratch->append_event(draft(
      halvora::AgentAssessmentPayload{
          "s-1", halvora::AgentAssessment{"loose strands", halvora::Confidence::kHigh, false, did,
                                          "the picture shows them", true}},
      print)));
  // From the record's writing on, the notifier's own delay: its next look
  // (every 200 ms), its reading of 7 MB and its post. The reading is bounded
  // in processor time, which load does not stretch: 1.8 to 2.7 s with the
  // sanitizers, so that one a few times slower fails (the scan of the items
  // kept took minutes). The clock's bound leaves a loaded machine its waits
  // for a processor: 3 to 11 s there.
  const auto appended = std::chrono::steady_clock::now();
  // Taken just before the wait. The difference covers all threads of this process, the test's own
  // polling and the local server included, so it is an upper limit for what the notifier used.
  const auto spent_before = processor_time();
  ASSERT_TRUE(eventually([&] { return !receiver.requests().empty(); }, 30s));
  const auto took = std::chrono::steady_clock::now() - appended;
  const auto spent = processor_time() - spent_before;
  EXPECT_LT(spent, 5s) << "the notice cost " << spent / 1ms << " ms of processor time";
  EXPECT_LT(took, 15s) << "the notice came " << took / 1ms << " ms after the record";
  halvora::HistoryQuery sent{.kinds = {*halvora::EventKind::from_str("notification_sent")},
                             .print_id = print};
  // The outcome is awaited before the pause that follows, so that a second telling could not be
  // put down to a first one that was still unfinished.
  ASSERT_TRUE(eventually([&] { return scratch->history(sent)->size() == 1; }));
  std::this_thread::sleep_for(1s);  // time enough to tell it again, which it must not
  notifier->stop();
  const auto requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Bounds the whole request, headers included, where the agent's text runs to millions of bytes.
  EXPECT_LT(requests[0].size(), std::size_t{64} << 10);
  // The body starts behind the blank line, 4 bytes after the place where the search finds it.
  auto document = codec::parse(requests[0].substr(requests[0].find("\r\n\r\n") + 4));
  ASSERT_TRUE(document) << requests[0].substr(0, 2000);
  const std::string kept(document->find("did")->as_string());
  EXPECT_TRUE(kept.starts_with(did.substr(0, 1000))) << kept.substr(0, 1000);
  // The note gives the original length and the length kept, so a reader can tell that something is
  // missing and how much.
  EXPECT_TRUE(kept.ends_with(fmt::format("[cut: the agent wrote {} characters, of which the first "
                                         "{} are kept]",
                                         did.size(), halvora::kAssessmentTextMost)))
      << kept.substr(kept.size() - std::min<std::size_t>(kept.size(), 200));
  // The message still says what the agent did, as the page words it.
  EXPECT_TRUE(document->find("message")->as_string().starts_with(
      "Loose strands (confidence high). The agent set the fan (0), set the fan (1)"))
      << document->find("message")->as_string();
}

// What an agent, a printer or a file's name may carry that a terminal or a
// phone acts on rather than shows.
struct ControlKind {
  // Names the kind in a failed check, where the raw text itself would be of little use.
  std::string_view name;
  std::string_view raw;
  std::string_view shown;  // as a message shows it
};
// The first entry has a special part: a message that is cut to fit is checked for this one alone,
// so it must stay in front. NUL is given with its length, as a C string would end at it. The C1
// entry is written as two literals because a hex escape would otherwise take the digits "31" into
// itself. Carriage return, line feed and NUL have short escapes of their own, the rest are shown
// by their code in braces.
constexpr ControlKind kControls[] = {
    {"an ESC sequence (a window title, then a screen clear)", "\x1b]0;owned\x07\x1b[2J", "\\u{1b}]0;owned\\u{7}\\u{1b}[2J"},
    {"CR LF", "one\r\ntwo", "one\\r\\ntwo"},
    {"NUL", std::string_view("a\0b", 3), "a\\0b"},
    {"BEL", "ring\a", "ring\\u{7}"},
    {"BS", "back\b\b", "back\\u{8}\\u{8}"},
    {"DEL", "del\x7f", "del\\u{7f}"},
    {"a C1 control (CSI)", "c1\xc2\x9b" "31m", "c1\\u{9b}31m"},
    {"LINE SEPARATOR", "line\u2028sep", "line\\u{2028}sep"},
    {"RIGHT-TO-LEFT OVERRIDE", "exe.\u202Etxt", "exe.\\u{202e}txt"},
};

// Whether `text` holds a character a terminal or a phone acts on.
bool acts_on(std::string_view text) {
  // There is no step in the loop's head: next_code_point moves i forward itself, and the loop ends
  // only because it does.
  for (std::size_t i = 0; i < text.size();) {
    // Bytes that are not valid UTF-8 are taken as the replacement character, which falls in none
    // of the ranges below.
    const char32_t c = codec::next_code_point(text, i).value_or(0xFFFD);
    // The ranges are the C0 controls, DEL with the C1 controls, the line and paragraph separators,
    // and the marks that embed, override or isolate the direction of text. A plain line feed is
    // among them, so a message with a link on its second line would count as acting.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
        (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
      return true;
    }
  }
  return false;
}

// An escalation of the agent's whose every text carries each kind, on a
// print whose file's name carries them too, told through `targets`.
void tell_controls(halvora::ScratchStore& scratch, std::vector<NotifyTarget> targets,
                   const std::function<bool()>& all_told) {
  std::string tail;
  // Each kind follows a space, so that two neighbours cannot run together into another sequence.
  for (const ControlKind& kind : kControls) tail += " " + std::string(kind.raw);
  const auto print = scratch->open_print(std::nullopt, "benchy" + tail + ".gcode")->id;
  // No public address is set, and that is needed: a link would bring its own line break into the
  // message, and acts_on would report it.
  NotifierOptions options{.targets = std::move(targets), .state_dir = scratch.dir(), .look_every = 20ms};
  auto notifier = Notifier::start(options, std::make_shared<halvora::SqliteNotifyStore>(scratch.store()),
                                  scratch.stores());
  ASSERT_TRUE(scratch->append_event(draft(
      halvora::AgentAssessmentPayload{
          "s-1", halvora::AgentAssessment{"loose strands" + tail, halvora::Confidence::kHigh, false,
                                          "paused it" + tail, "the picture" + tail, true}},
      print)));
  // An EXPECT and not an ASSERT, so that the notifier is stopped even when the wait fails.
  EXPECT_TRUE(eventually(all_told));
  // After this the targets get nothing more, and the callers can read files and requests without
  // racing against a delivery.
  notifier->stop();
}

// A text a target was handed holds no raw character of any kind, and shows
// them escaped as the server's warnings escape them: every kind, in a text
// told whole (a title, a document's member), or the first, in a message
// cut to what a phone shows.
void expect_shown(std::string_view where, std::string_view text, bool whole) {
  SCOPED_TRACE(where);
  // The text is quoted in the failure's output, so a raw control in it does not act on the
  // terminal of whoever reads the result.
  EXPECT_FALSE(acts_on(text)) << codec::quote_literal(text.substr(0, 400));
  for (const ControlKind& kind : kControls) {
    EXPECT_NE(text.find(kind.shown), std::string_view::npos) << kind.name << "\n" << text.substr(0, 600);
    // A cut message need not reach the later kinds, so the loop ends after the first.
    if (!whole) break;
  }
}

// Every text member of a JSON document, as a receiver reads it.
void expect_document_shown(std::string_view where, std::string_view body) {
  auto document = codec::parse(body);
  ASSERT_TRUE(document && document->is_object()) << body.substr(0, 400);
  // Goes over all members and not just the known ones, so a text member that is added later is
  // checked as well.
  for (const auto& [name, value] : document->as_object()) {
    if (value.is_string()) {
      EXPECT_FALSE(acts_on(value.as_string())) << where << ": " << name;
    }
  }
  // These five carry the agent's texts or the file's name and must be present: the result of find
  // is followed without a check.
  for (const std::string_view name : {"title", "summary", "did", "why", "file_name"}) {
    expect_shown(fmt::format("{}: {}", where, name), document->find(name)->as_string(), true);
  }
  expect_shown(std::string(where) + ": message", document->find("message")->as_string(), false);
}

TEST(NotifierTest, ControlsAndOverridesReachEveryTargetAsText) {
  halvora::ScratchStore scratch;
  TestServer json({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
  TestServer ntfy({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
  const auto dir = scratch.dir();
  const auto script = dir / "keep.sh";
  // The document is written under another name and then moved into place. The test waits for the
  // final name, and by then the title and the message, written earlier in the script, are complete
  // too. printf is used because echo would add a line break.
  std::ofstream(script) << "#!/bin/sh\nprintf %s \"$HALVORA_TITLE\" > " << (dir / "title").string()
                        << "\nprintf %s \"$HALVORA_MESSAGE\" > " << (dir / "message").string()
                        << "\ncat > " << (dir / "document.part").string() << " && mv "
                        << (dir / "document.part").string() << " " << (dir / "document").string() << "\n";
  ::chmod(script.c_str(), 0700);
  NotifyTarget as_ntfy = url_target(ntfy, NotifyFormat::kNtfy);
  // Both web targets come from url_target with the same name, and the queue is kept by target
  // name, so one of them has to be called something else.
  as_ntfy.name = "ntfy";
  ASSERT_NO_FATAL_FAILURE(tell_controls(
      scratch, {NotifyTarget{"program", {}, CommandTarget{script, {}}}, url_target(json), as_ntfy},
      [&] {
        return std::filesystem::exists(dir / "document") && !json.requests().empty() &&
               !ntfy.requests().empty();
      }));

  expect_shown("the program's HALVORA_TITLE", slurp(dir / "title"), true);
  expect_shown("the program's HALVORA_MESSAGE", slurp(dir / "message"), false);
  expect_document_shown("the program's document", slurp(dir / "document"));
  ASSERT_EQ(json.requests().size(), 1u);
  // Taken by value and cut at the blank line, so only the posted body is parsed.
  const std::string posted = json.requests()[0];
  expect_document_shown("the JSON target", posted.substr(posted.find("\r\n\r\n") + 4));
  ASSERT_EQ(ntfy.requests().size(), 1u);
  const std::string request = ntfy.requests()[0];
  const std::size_t head_end = request.find("\r\n\r\n");
  // With no picture attached, ntfy gets the message as its body, which is cut to fit and therefore
  // checked for the first kind only.
  expect_shown("ntfy's body", request.substr(head_end + 4), false);
  const std::string head = request.substr(0, head_end);
  // Looked for together with the line break before it, so that the word inside another header's
  // value is not taken for the header.
  const std::size_t title = head.find("\r\nTitle: ");
  ASSERT_NE(title, std::string::npos) << head;
  // Cut out without its line break, which acts_on would report. If the title were the last header,
  // the search would find nothing and substr would take the rest of the head.
  const std::string title_line = head.substr(title + 2, head.find("\r\n", title + 2) - title - 2);
  EXPECT_FALSE(acts_on(title_line)) << codec::quote_literal(title_line);
  // The override is the last kind in the table, so finding it shows that the title was not cut
  // short.
  EXPECT_NE(title_line.find("\\u{202e}"), std::string::npos) << title_line;
}

// The Apprise recipe (the contrib script, and Apprise itself) hands on the
// words as text too.
TEST(NotifierTest, ControlsAndOverridesReachAppriseAsText) {
  // Needs a program that is not part of the build, and is skipped where that is not installed.
  if (::access("/usr/bin/apprise", X_OK) != 0) GTEST_SKIP() << "apprise is not installed";
  halvora::ScratchStore scratch;
  TestServer receiver({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"}});
  const auto config = scratch.dir() / "apprise.conf";
  std::ofstream(config) << "json://" << receiver.url("/apprise").substr(7) << "\n";
  ::chmod(config.c_str(), 0600);
  ::chmod(scratch.dir().c_str(), 0700);
  // The recipe is run from the source tree, found by a path that the build defines, so the script
  // is checked as it is and not a copy.
  const std::filesystem::path recipe = std::filesystem::path(HALVORA_NOTIFY_CONTRIB_DIR) / "halvora-apprise";
  ASSERT_NO_FATAL_FAILURE(tell_controls(
      scratch, {NotifyTarget{"apprise", {}, CommandTarget{recipe, {"--config", config.string()}}}},
      [&] { return !receiver.requests().empty(); }));
  ASSERT_EQ(receiver.requests().size(), 1u);
  const std::string request = receiver.requests()[0];
  auto document = codec::parse(request.substr(request.find("\r\n\r\n") + 4));
  ASSERT_TRUE(document && document->is_object()) << request.substr(0, 600);
  // These are the names under which Apprise itself posts the texts, not members of the notifier's
  // own document.
  expect_shown("Apprise's title", document->find("title")->as_string(), true);
  expect_shown("Apprise's message", document->find("message")->as_string(), false);
}

// Each target is handed its notices by a thread of its own: one that hangs
// holds back no other's.
TEST(NotifierTest, ATargetThatHangsDelaysNoOther) {
  halvora::ScratchStore scratch;
  const auto hangs = scratch.dir() / "hangs.sh";
  // With exec the sleeping program is the started process itself, so stopping the notifier ends it
  // and leaves no child behind.
  std::ofstream(hangs) << "#!/bin/sh\nexec sleep 60\n";
  ::chmod(hangs.c_str(), 0700);
  const auto told = scratch.dir() / "told";
  // The time limit of 120 s outlasts the test, so the hanging program is not simply stopped in
  // time to let the other one go ahead.
  NotifierOptions options{
      .targets = {NotifyTarget{"hangs", {}, CommandTarget{hangs, {}}},
                  NotifyTarget{"log", {}, CommandTarget{appending_script(scratch.dir(), "log.sh", told), {}}}},
      .state_dir = scratch.dir(),
      .limits = DeliveryLimits{.command_timeout = 120s},
      .look_every = 20ms};
  auto notifier = Notifier::start(options, std::make_shared<halvora::SqliteNotifyStore>(scratch.store()),
                                  scratch.stores());
  // One print each, none held back for the minute of another's.
  for (int i = 0; i < 3; ++i) {
    const auto print = scratch->open_print(std::nullopt, fmt::format("part-{}.gcode", i))->id;
    ASSERT_TRUE(scratch->append_event(draft(assessment(true), print)));
  }
  // Read after the events are written, so the time is that of the telling.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return documents(told, "escalation").size() == 3; }, 10s));
  // Well under the 60 s the other program sleeps: had the two shared a thread, the first telling
  // could not have come so early.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  notifier->stop();  // ends the one that hangs
}

// A cause that keeps every turn from starting (a tool missing, a skill
// unreadable) is a state: told when it begins, not at every look, and when
// a turn starts again; it is told again when it comes back.
TEST(NotifierTest, ACauseThatHoldsEveryTurnBackIsToldWhenItBeginsAndWhenTurnsStartAgain) {
  halvora::ScratchStore scratch;
  const auto print = scratch->open_print(std::nullopt, std::string("benchy.gcode"))->id;
  const auto told = scratch.dir() / "told";
  // Takes a single kind, which covers both the beginning of the trouble and the news that turns
  // start again.
  NotifierOptions options{
      .targets = {NotifyTarget{"log", {NoticeKind::kNotSupervised},
                               CommandTarget{appending_script(scratch.dir(), "log.sh", told), {}}}},
      .state_dir = scratch.dir(),
      .look_every = 20ms};
  auto notifier = Notifier::start(options, std::make_shared<halvora::SqliteNotifyStore>(scratch.store()),
                                  scratch.stores());
  // Each call mints a new trigger, so the records differ in their id and agree in the cause. It is
  // by the cause that they must be seen as one.
  const auto held_back = [&](std::string_view why) {
    ASSERT_TRUE(scratch->append_event(draft(
        halvora::PortFailurePayload{halvora::EventId::mint(), halvora::PortFailureSite::kSupervisionTurn,
                                    fmt::format("this event was not supervised: {}", why)},
        print)));
  };
  // A turn that starts is the sign that the trouble is over; no other event says so.
  const auto turn_starts = [&] {
    ASSERT_TRUE(scratch->append_event(draft(
        halvora::TurnStartedPayload{.trigger = "look", .tool = "claude-code",
                                    .started_at = halvora::Timestamp::now()},
        print)));
  };
  // Gives the messages in the order they were told, which the checks at the end go by.
  const auto messages = [&] {
    std::vector<std::string> said;
    for (const codec::Value& document : documents(told, "not_supervised")) {
      said.emplace_back(document.find("message")->as_string());
    }
    return said;
  };
  constexpr std::string_view kMissing = "the agent tool `claude` is not on the server's PATH";
  // Five in a row with the same cause stand for five looks.
  for (int look = 0; look < 5; ++look) ASSERT_NO_FATAL_FAILURE(held_back(kMissing));
  ASSERT_TRUE(eventually([&] { return messages().size() == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(messages().size(), 1u) << "told once, not at every look";
  ASSERT_NO_FATAL_FAILURE(turn_starts());
  // The second start must not be told: by then the trouble is already known to be over.
  ASSERT_NO_FATAL_FAILURE(turn_starts());
  ASSERT_TRUE(eventually([&] { return messages().size() == 2; }));
  // A new beginning after turns had started again, and so told again, here with another cause. Its
  // repeat in the next line stays silent like those before.
  ASSERT_NO_FATAL_FAILURE(held_back("the skill `halvora` cannot be read"));
  ASSERT_NO_FATAL_FAILURE(held_back("the skill `halvora` cannot be read"));
  ASSERT_TRUE(eventually([&] { return messages().size() == 3; }));
  std::this_thread::sleep_for(200ms);
  notifier->stop();
  const auto said = messages();
  // One for the beginning, one for the end and one for the new beginning, out of nine events.
  ASSERT_EQ(said.size(), 3u);
  EXPECT_TRUE(said[0].starts_with(fmt::format(
      "An event of the print of benchy.gcode started no supervision turn: {}. No failure alert or "
      "look is supervised until that is put right",
      kMissing)))
      << said[0];
  EXPECT_TRUE(said[1].starts_with("A supervision turn of the print of benchy.gcode started: what "
                                  "held every turn back is put right"))
      << said[1];
  EXPECT_NE(said[2].find("the skill `halvora` cannot be read"), std::string::npos) << said[2];
}

// A store that refuses the first writes of a notice's outcome or of its
// retry, as one on a full file system does.
class RefusingStore final : public halvora::NotifyStore {
 public:
  // Wraps a real store and passes all calls on to it; just the two writes that follow a delivery
  // can be made to fail. Reading, queueing and reminders work as usual, so whatever goes wrong is
  // due to those two.
  explicit RefusingStore(std::shared_ptr<halvora::NotifyStore> inner) : inner_(std::move(inner)) {}
  // How many of the coming writes to refuse. Atomic, like the two below, since the notifier's
  // threads call the store while the test sets and reads the counts.
  std::atomic<int> settles_refused = 0;
  std::atomic<int> retries_refused = 0;
  // Counts the retries that the inner store has taken, so that the test can tell when a refused
  // write was made up for.
  std::atomic<int> retries_written = 0;

  halvora::StoreResult<std::int64_t> notify_cursor() override { return inner_->notify_cursor(); }
  halvora::StoreResult<std::vector<halvora::PlacedEvent>> events_after(
      std::int64_t place, std::span<const halvora::EventKind> kinds, std::uint32_t limit,
      std::int64_t& scanned, std::vector<halvora::UnreadEvent>& unread) override {
    // The place scanned and the unreadable events come back through references, which are handed
    // on as they are.
    return inner_->events_after(place, kinds, limit, scanned, unread);
  }
  halvora::StoreResult<void> queue_notices(std::span<const halvora::NoticeDraft> drafts,
                                           std::int64_t place, halvora::Timestamp now,
                                           const halvora::NotifyRules& rules) override {
    return inner_->queue_notices(drafts, place, now, rules);
  }
  halvora::StoreResult<std::vector<halvora::QueuedNotice>> queued_notices(
      std::string_view target) override {
    return inner_->queued_notices(target);
  }
  halvora::StoreResult<void> retry_notice(std::int64_t id, std::uint32_t attempts,
                                          halvora::Timestamp due) override {
    // fetch_sub gives the value before it takes one off: set to 2, the first two calls see 2 and 1
    // and are refused, the third sees 0 and goes through. After that the count runs below zero and
    // refuses nothing more.
    if (retries_refused.fetch_sub(1) > 0) return std::unexpected(kFull);
    auto done = inner_->retry_notice(id, attempts, due);
    // Counted only when the inner store succeeded, so a real failure does not look like a write
    // that was made.
    if (done) ++retries_written;
    return done;
  }
  halvora::StoreResult<halvora::EventRecord> settle_notice(
      const halvora::QueuedNotice& sent, const halvora::EventDraft& outcome, halvora::Timestamp now,
      const halvora::NotifyRules& rules) override {
    // Refused before the inner store is touched, so that nothing of the outcome is written by
    // half.
    if (settles_refused.fetch_sub(1) > 0) return std::unexpected(kFull);
    return inner_->settle_notice(sent, outcome, now, rules);
  }
  halvora::StoreResult<std::uint32_t> reminders_given(std::string_view target,
                                                      const halvora::EventId& wait) override {
    return inner_->reminders_given(target, wait);
  }
  halvora::StoreResult<bool> queue_reminder(const halvora::NoticeDraft& draft,
                                            const halvora::EventId& wait, std::uint32_t number,
                                            halvora::Timestamp now) override {
    return inner_->queue_reminder(draft, wait, number, now);
  }

 private:
  inline static const halvora::StoreError kFull = halvora::StoreError::full("no room left");
  std::shared_ptr<halvora::NotifyStore> inner_;
};

// An outcome the store would not take is written again, and the notice is
// neither told again nor tried again before its wait meanwhile.
TEST(NotifierTest, AnOutcomeTheStoreRefusedIsWrittenAgainWithoutTellingItAgain) {
  struct Case {
    std::string name;
    std::string script;
    int settles_refused;
    int retries_refused;
    // The kind of record that the outcome leaves, which differs between a telling that worked and
    // one that did not.
    std::string_view recorded;
  };
  // A delivered notice is closed by settle_notice, while one that failed for the first time is put
  // back by retry_notice. Each case refuses the write of its own path twice and leaves the other
  // alone.
  const Case cases[] = {
      {"delivered", "exit 0\n", 2, 0, "notification_sent"},
      {"refused", "exit 1\n", 0, 2, "notification_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    halvora::ScratchStore scratch;
    const auto print = scratch->open_print(std::nullopt, std::nullopt)->id;
    const auto told = scratch.dir() / "told";
    const auto script = scratch.dir() / "tell.sh";
    // Leaves one empty line for each run, before the script ends with its status, so failed runs
    // are counted too.
    std::ofstream(script) << "#!/bin/sh\necho >> " << told.string() << "\n" << c.script;
    ::chmod(script.c_str(), 0700);
    // With an hour until the next attempt, a second run of the program during the test can only be
    // a mistake.
    NotifierOptions options{.targets = {NotifyTarget{"log", {}, CommandTarget{script, {}}}},
                            .state_dir = scratch.dir(),
                            .look_every = 20ms,
                            .backoff = {3600s}};
    auto store = std::make_shared<RefusingStore>(
        std::make_shared<halvora::SqliteNotifyStore>(scratch.store()));
    // Set before the notifier is started, so the very first write meets the refusal.
    store->settles_refused = c.settles_refused;
    store->retries_refused = c.retries_refused;
    auto notifier = Notifier::start(options, store, scratch.stores());
    ASSERT_TRUE(scratch->append_event(draft(assessment(true), print)));
    halvora::HistoryQuery recorded{.kinds = {*halvora::EventKind::from_str(c.recorded)},
                                   .print_id = print};
    // Until the refused writes have been made after all.
    ASSERT_TRUE(eventually([&] {
      // The failed case waits for the retry and not for the record: a record alone would not show
      // that the refused write has been made up for.
      return c.retries_refused > 0 ? store->retries_written > 0
                                   : !scratch->history(recorded)->empty();
    }));
    notifier->stop();
    const std::string text = slurp(told);
    // One run of the program in spite of two refused writes: the outcome was remembered and
    // written again, and the telling was not repeated to get it.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    // Writing again must not leave a second record of the same outcome either.
    EXPECT_EQ(scratch->history(recorded)->size(), 1u);
  }
}

}  // namespace
}  // namespace halvora::notify
