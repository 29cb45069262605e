/*
 * Pins down the order of the policy's checks, the values a refusal carries and the wording of each
 * reason. A table of cases goes through one helper, which builds the inputs around a fixed last
 * agent action and flattens the decision to a string. Since only the first refusal comes back, a
 * case that breaks two rules shows which check ran first. The sentences are also tested directly
 * from hand-built reasons, including spool and analysis ones that the decision function does not
 * give.
 */
#include "halvora-core/decision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "halvora-core/core_testing.h"
#include "halvora-core/expiry.h"

namespace halvora {
namespace {

// The text must be a valid timestamp, as the parse result is dereferenced straight away.
Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

const Actor kAgent = Actor::Agent{"halvora-1"};
const Actor kOperator = Actor::Operator{};
const Actor kSystem = Actor::System{};

PrintAction pause(const Actor& actor) { return PrintAction::Pause{"why", actor}; }
PrintAction feedrate(double factor, const Actor& actor) {
  return PrintAction::SetFeedrateFactor{factor, std::nullopt, "why", actor};
}
// The tool number becomes part of the adjustable, so tool 1 is looked up in the bounds as
// tool_target:1, separately from tool 0.
PrintAction tool(std::int64_t n, double c, const Actor& actor) {
  return PrintAction::SetToolTargetC{n, c, std::nullopt, "why", actor};
}

using test_support::everyone_everything;

// A freshly minted event id is enough, because the decision does not look the alert up: whether it
// belongs to the print comes in through alert_of_open_print alone.
PrintAction acknowledge(const Actor& actor) {
  return PrintAction::AcknowledgeFailure{EventId::mint(), AcknowledgementDisposition::kStop, "why", actor};
}

// One request against a running print, the agent last acting at 10:00:00.900
// with a 5-second interval; each case changes one input.
struct Case {
  // The cases below use designated initializers, which C++ accepts only in declaration order, so
  // moving a member here can stop them compiling.
  std::string name;
  PrintAction action;
  // Set to nullopt for a printer that could not be read.
  std::optional<PrinterState> state = PrinterState::printing();
  // Ten whole seconds after the agent's last action, well past the interval, so a case that leaves
  // this alone is not refused for acting too soon.
  Timestamp now = at("2026-03-01T10:00:10Z");
  bool ended = false;
  bool print_known = true;
  bool alert_of_open_print = false;
  // A case that gives an empty map leaves the actor's class without an entry, which refuses the
  // request.
  ActionPermissions permissions = everyone_everything();
  std::string expected;  // "accepted", or the refusal's one-line text
};

// Runs one case and returns the refusal's sentence, or "accepted" when the decision carries no
// rejection.
std::string decided(const Case& c) {
  // Tool 1 is left out on purpose of the lookup: a request for it passes the earlier checks and is
  // then refused as unsupported. Both ends of a range are allowed values.
  const std::map<Adjustable, Range> bounds = {{Adjustable::feedrate(), {0.5, 1.5}},
                                              {Adjustable::tool_target(0), {180, 250}}};
  PrintRecord print{.id = PrintId::mint(), .state = PrinterState::printing(), .opened_at = Timestamp()};
  // The decision asks only whether an end time is present, so its value does not matter here.
  if (c.ended) print.ended_at = c.now;
  // The inputs hold references and pointers, so the bounds, the record and the case must all
  // outlive this call. A null print means no record, and a null state means an unread printer.
  const auto decision = decide({.action = c.action,
                                .actor = c.action.actor(),
                                .bounds = bounds,
                                .permissions = c.permissions,
                                .agent_min_interval_s = 5,
                                .print = c.print_known ? &print : nullptr,
                                .state = c.state ? &*c.state : nullptr,
                                .now = c.now,
                                .last_agent_action = at("2026-03-01T10:00:00.900Z"),
                                .alert_of_open_print = c.alert_of_open_print});
  return decision.rejection ? rejection_detail(*decision.rejection) : "accepted";
}

// The order can be read from the cases that break two rules. An ended print with no permissions is
// refused for the print; an agent's feedrate one second after its last action, with only pause
// permitted, for the permission; a resume while printing after two seconds, for the interval; and
// tool 1 on an operational printer, for the state.
TEST(Decide, TestsInTheirOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The last action at 10:00:00.900 counts as second 0. A pause at 10:00:05 is therefore 5 seconds
  // on and accepted, though only 4.1 have gone by, while one at 09:59:58 gives -2 and is refused.
  // An unread printer cannot be shown to be paused, so the agent's adjustment then waits out the
  // interval like one made while printing.
  const Case cases[] = {
      {.name = "accepted", .action = pause(kAgent), .expected = "accepted"},
      {.name = "ended print before permission", .action = pause(kAgent), .ended = true,
       .permissions = {}, .expected = "there is no active print to act on"},
      {.name = "no record", .action = pause(kOperator), .print_known = false,
       .expected = "there is no active print to act on"},
      {.name = "acknowledgement of its alert on the ended print", .action = acknowledge(kOperator),
       .state = PrinterState::operational(), .ended = true, .alert_of_open_print = true,
       .expected = "accepted"},
      {.name = "acknowledgement of its alert with no print open", .action = acknowledge(kOperator),
       .print_known = false, .alert_of_open_print = true, .expected = "accepted"},
      {.name = "acknowledgement of another alert on the ended print", .action = acknowledge(kOperator),
       .ended = true, .expected = "there is no active print to act on"},
      {.name = "acknowledgement of its alert still asks permission", .action = acknowledge(kOperator),
       .ended = true, .alert_of_open_print = true, .permissions = {},
       .expected = "Operator may not request AcknowledgeFailure"},
      {.name = "a cancel on the ended print, whatever the alert", .action = PrintAction::Cancel{"why", kOperator},
       .ended = true, .alert_of_open_print = true, .expected = "there is no active print to act on"},
      {.name = "no entry for the class", .action = pause(kOperator), .permissions = {},
       .expected = "Operator may not request Pause"},
      {.name = "permission before interval", .action = feedrate(1, kAgent), .now = at("2026-03-01T10:00:01.100Z"),
       .permissions = {{ActorClass::kAgent, {ActionKind::kPause}}},
       .expected = "Agent may not request SetFeedrateFactor"},
      {.name = "whole seconds: .900 to 1.100 is one", .action = pause(kAgent), .now = at("2026-03-01T10:00:01.100Z"),
       .expected = "the agent last acted 1s ago and its minimum interval is 5s"},
      {.name = "exactly the interval passes", .action = pause(kAgent), .now = at("2026-03-01T10:00:05Z"),
       .expected = "accepted"},
      {.name = "a last action in the future", .action = pause(kAgent), .now = at("2026-03-01T09:59:58Z"),
       .expected = "the agent last acted -2s ago and its minimum interval is 5s"},
      {.name = "interval before state", .action = PrintAction::Resume{"why", kAgent},
       .now = at("2026-03-01T10:00:02Z"),
       .expected = "the agent last acted 2s ago and its minimum interval is 5s"},
      {.name = "operator not held back", .action = pause(kOperator), .now = at("2026-03-01T10:00:02Z"),
       .expected = "accepted"},
      {.name = "acknowledgement not held back",
       .action = PrintAction::AcknowledgeFailure{EventId::mint(), AcknowledgementDisposition::kStop, "w", kAgent},
       .now = at("2026-03-01T10:00:02Z"), .expected = "accepted"},
      {.name = "adjustment of a paused print not held back", .action = feedrate(1, kAgent),
       .state = PrinterState::paused(), .now = at("2026-03-01T10:00:02Z"), .expected = "accepted"},
      {.name = "adjustment while printing held back", .action = feedrate(1, kAgent), .now = at("2026-03-01T10:00:02Z"),
       .expected = "the agent last acted 2s ago and its minimum interval is 5s"},
      {.name = "adjustment with no state held back", .action = feedrate(1, kAgent), .state = std::nullopt,
       .now = at("2026-03-01T10:00:02Z"),
       .expected = "the agent last acted 2s ago and its minimum interval is 5s"},
      {.name = "pause of a paused print too soon: the interval before the state",
       .action = pause(kAgent), .state = PrinterState::paused(), .now = at("2026-03-01T10:00:02Z"),
       .expected = "the agent last acted 2s ago and its minimum interval is 5s"},
      {.name = "resume while printing", .action = PrintAction::Resume{"why", kOperator},
       .expected = "this is not valid from Printing"},
      {.name = "start while paused",
       .action = PrintAction::StartPrint{*FileName::make("a.gcode"), {}, false, "why", kOperator},
       .state = PrinterState::paused(), .expected = "this is not valid from Paused"},
      {.name = "cancel from an unknown state", .action = PrintAction::Cancel{"why", kOperator},
       .state = PrinterState::unknown("Booting"),
       .expected = "this is not valid from Unknown(\"Booting\")"},
      {.name = "no snapshot: pause passes", .action = pause(kOperator), .state = std::nullopt, .expected = "accepted"},
      {.name = "state before adjustable", .action = tool(1, 200, kOperator), .state = PrinterState::operational(),
       .expected = "this is not valid from Operational"},
      {.name = "another tool is unsupported", .action = tool(1, 200, kOperator),
       .expected = "this printer has no tool_target:1"},
      {.name = "at min", .action = feedrate(0.5, kOperator), .expected = "accepted"},
      {.name = "at max", .action = feedrate(1.5, kOperator), .expected = "accepted"},
      {.name = "above max", .action = feedrate(1.6, kOperator),
       .expected = "1.6 is outside the 0.5 to 1.5 allowed for feedrate"},
      {.name = "NaN", .action = feedrate(nan, kOperator), .expected = "nan is outside the 0.5 to 1.5 allowed for feedrate"},
      {.name = "system may ask what it is allowed", .action = feedrate(1, kSystem), .state = std::nullopt,
       .expected = "accepted"},
  };
  // A failed expectation does not stop the loop, so one run reports every case that differs, each
  // by its name.
  for (const auto& c : cases) EXPECT_EQ(decided(c), c.expected) << c.name;
}

// Looks at the structured reason itself, which the sentence comparisons above do not reach.
TEST(Decide, CarriesTheRefusedValuesInTheReason) {
  const std::map<Adjustable, Range> bounds = {{Adjustable::feedrate(), {0.5, 1.5}}};
  PrintRecord print{.id = PrintId::mint(), .state = PrinterState::printing(), .opened_at = Timestamp()};
  const auto action = feedrate(std::numeric_limits<double>::quiet_NaN(), kOperator);
  // The state is left null and the actor is an operator, so neither the state check nor the
  // interval can refuse before the bounds are reached.
  const auto decision = decide({.action = action,
                                .actor = kOperator,
                                .bounds = bounds,
                                .permissions = everyone_everything(),
                                .print = &print,
                                .now = Timestamp()});
  // Must stop the test on failure, since the next line dereferences the rejection.
  ASSERT_TRUE(decision.rejection);
  // Yields null when the refusal is of another type, so the assertion below has to come before the
  // fields are read.
  const auto* reason = std::get_if<RejectionReason::OutOfBounds>(&decision.rejection->variant());
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->adjustable, Adjustable::feedrate());
  // NaN is unequal even to itself, so an equality check would fail here on the right value.
  EXPECT_TRUE(std::isnan(reason->requested));
  EXPECT_EQ(reason->allowed, (Range{0.5, 1.5}));
}

// Builds the reasons by hand, so the wording is tested without needing inputs that lead to each
// one.
TEST(RejectionDetail, GivesEachReasonItsLine) {
  using R = RejectionReason;
  // The filament figures are given as needed, buffer, then held: 37.5, 5 and 12.25 come out as a
  // spool holding 12.25g against a need of 37.5g and a 5g buffer. The spool ids are minted anew on
  // each run and cannot appear in the expected text, which names the spool by its label. A refused
  // spool's own sentence passes through unchanged.
  const std::pair<RejectionReason, std::string_view> cases[] = {
      {R::OutOfBounds{Adjustable::feedrate(), 1, {0.5, 0.9}},
       "1 is outside the 0.5 to 0.9 allowed for feedrate"},
      {R::ActorMayNotRequest{ActorClass::kSystem, ActionKind::kSetFeedrateFactor},
       "System may not request SetFeedrateFactor"},
      {R::UnsupportedAdjustable{Adjustable::tool_target(2)}, "this printer has no tool_target:2"},
      {R::InsufficientFilament{0, SpoolId::mint(), "PLA white", 37.5, 5, 12.25, std::nullopt},
       "spool PLA white on tool 0 holds 12.25g, and the print needs 37.5g and a 5g buffer"},
      {R::UnverifiedSpool{1, SpoolId::mint(), "PETG", UnverifiedReason{}},
       "spool PETG on tool 1 is unverified"},
      {R::AnalysisUnavailable{"benchy.gcode", 300}, "benchy.gcode had no analysis after waiting 300s for one"},
      {R::SpoolRefused{"spool 3 is retired"}, "spool 3 is retired"},
  };
  for (const auto& [reason, text] : cases) EXPECT_EQ(rejection_detail(reason), text);
}

}  // namespace
}  // namespace halvora
