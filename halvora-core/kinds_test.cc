/*
 * Pins the stored form of event payloads: the kind name each one is filed under, the exact compact
 * JSON of its body, and what the readers accept or refuse. Fixtures built from fixed identifiers
 * and times go through EventBody::of, and the resulting text is compared with goldens in which
 * short marks stand for the identifiers. Later tests run the other way, from stored text back to a
 * payload, and check both equality and the wording of refusals. The comparisons are on exact text,
 * so a renamed key, a reordered field or a changed number spelling shows up as a failure here.
 */
#include "halvora-core/kinds.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"

namespace halvora {
namespace {

// The identifiers differ from one another, so a payload that puts one id under another's key
// cannot match its golden. They are in the lowercase hyphenated spelling of 36 characters that the
// refusal for a bad InterventionId, further down, says is expected.
constexpr std::string_view kAction = "01954a3c-8a00-7c22-b5d1-3e9f0a4b6c70";
constexpr std::string_view kIntervention = "01954a3c-8a10-7c22-b5d1-3e9f0a4b6c71";
constexpr std::string_view kEvent = "01954a3c-8a20-7c22-b5d1-3e9f0a4b6c72";
constexpr std::string_view kSpool = "01954a3c-8a30-7c22-b5d1-3e9f0a4b6c73";
constexpr std::string_view kPrint = "01954a31-2f6b-7e05-8d4a-c17e93b2a058";

// These helpers dereference the parse result without checking it, so the constants above must be
// texts that from_str accepts. A malformed constant would break the helpers before any expectation
// could report it.
ActionId action_id() { return *ActionId::from_str(kAction); }
InterventionId intervention_id() { return *InterventionId::from_str(kIntervention); }
EventId event_id() { return *EventId::from_str(kEvent); }
SpoolId spool_id() { return *SpoolId::from_str(kSpool); }
PrintId print_id() { return *PrintId::from_str(kPrint); }
// Takes only texts that Timestamp::from_str accepts, since the result is dereferenced unchecked.
// The goldens expect the same spelling back, with whole seconds and a trailing Z, so a time such
// as 2026-03-01T10:00:00Z can be copied from fixture to golden.
Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

// Texts stand in for the identifiers in the goldens below: "<A>" the action,
// "<I>" the intervention, "<E>" the event, "<S>" the spool, "<P>" the print.
std::string with_ids(std::string text) {
  // A new identifier constant needs a mark here before a golden can use it. A mark with no entry
  // in this list would stay in the text as it is and the comparison would fail.
  const std::pair<std::string_view, std::string_view> ids[] = {
      {"<A>", kAction}, {"<I>", kIntervention}, {"<E>", kEvent}, {"<S>", kSpool}, {"<P>", kPrint}};
  for (const auto& [mark, id] : ids) {
    // Searches from the start again after each replacement, so a mark that occurs several times is
    // replaced everywhere, as "<S>" is in the spool_loaded golden, which names the spool three
    // times. The loop ends because an identifier contains no angle brackets and so can never bring
    // a mark back. Text without marks comes out unchanged.
    for (auto pos = text.find(mark); pos != std::string::npos; pos = text.find(mark)) {
      text.replace(pos, mark.size(), id);
    }
  }
  return text;
}

// An event body's kind and its payload as the store keeps it.
struct Written {
  // Holds "unwritable" instead of a kind name when the payload could not be turned into a body.
  std::string kind;
  // Holds the error message instead of JSON when the kind is "unwritable".
  std::string payload;
};

// Turns a payload into the pair of texts that the goldens are compared with. A refusal is returned
// as data, not raised as a test failure, so one helper serves both the table of good payloads and
// the test that expects a refusal.
template <EventPayload P>
Written written(const P& payload) {
  auto body = EventBody::of(payload);
  if (!body) return {"unwritable", body.error().message()};
  // The compact form has no spaces, and the goldens list the keys of each object in alphabetical
  // order, whatever order the struct declares its fields in. A new golden has to follow the same
  // layout.
  return {body->kind.name(), codec::compact(body->payload)};
}

// The tool entry is filled by position: tool 0, the spool and its name, then 12.5 g required, a 5
// g buffer and 80 g remaining. The three weights differ, so exchanging two of them would change
// the JSON. The verdicts are given by hand and not worked out from the weights, although 12.5 + 5
// = 17.5 g does fit within 80 g. The empty braces leave an optional field unset, and it adds no
// key to the golden.
Preflight preflight() {
  return {"cube.gcode",
          {{0, spool_id(), "Galaxy Black", 12.5, 5, 80, {}, PreflightVerdict::kPassed}},
          PreflightVerdict::kPassed,
          at("2026-03-01T10:00:00Z")};
}

// The feedrate is a parameter so that one test can pass an ordinary 1.0 and another a NaN while
// the rest of the snapshot stays the same.
PrinterSnapshot printer(double feedrate) {
  // Fields not named here keep their defaults and do not appear in the golden. Each Reported value
  // is written as an object with its value and an out_of_range flag, which is false for the values
  // given here.
  return {.connection = PrinterState::printing(),
          .tools = {{.actual_c = Reported{214.5}, .target_c = Reported{215}}},
          .feedrate_factor = Reported{feedrate},
          .observed_at = at("2026-03-01T10:00:00Z")};
}

// Filled by position, so the order has to follow the struct: diameter 1.75 mm, density 1.24 g/cm3,
// then initial and remaining weight, both 1000 g. Nothing here sets the trust, yet the
// spool_registered golden contains {"state":"verified"}: a record whose trust is left at its
// default is written as verified. The other empty fields add no key.
SpoolRecord spool() {
  return {spool_id(),
          "Galaxy Black",
          "PLA",
          {},
          1.75,
          1.24,
          1000,
          1000,
          {},
          {},
          {},
          at("2026-03-01T09:00:00Z"),
          at("2026-03-01T09:00:00Z"),
          {}};
}

// Written as a flat object in which the "reason" key names the alternative, "uncharged_print",
// next to that alternative's own print_id.
UnverifiedReason uncharged() { return {UnverifiedReason::UnchargedPrint{print_id()}}; }

// The last two numbers are the tool, 0, and the segment, 1. They differ on purpose in the goldens'
// terms: if they were exchanged, the written key would read "segment":0,"tool":1 and no longer
// match.
ChargeKey print_key() { return {ChargeKey::Print{print_id(), 0, 1}}; }

// Byte 1024 of a file of 4096 bytes. The time is five minutes after the one used by the preflight
// and printer fixtures, so a payload that holds both shows which time went where.
FilePosition position() { return {1024, 4096, at("2026-03-01T10:05:00Z")}; }

// Many payloads appear twice, once with their optional fields set and once without, because
// absence has its own written form. An unset optional drops its key and is not written as null.
// Lists are not uniform: an empty "loaded" or "delivered" is still written as [], while empty
// "took_pending" and "cleared_marks" are left out. Empty strings are kept, as the print_waiting
// row with "summary":"" shows. Keep both rows of a pair when a payload gains a field.
TEST(EventCatalogueTest, EveryKindGivesItsNameAndPayload) {
  const Actor agent = Actor::Agent{"s-1"};
  const struct {
    // Computed while the table is being built, so all payloads have been written before the first
    // comparison runs.
    Written written;
    // Kept apart from the payload text because the kind is not part of the JSON body; the two are
    // compared separately.
    std::string kind;
    // Numbers keep their type in the text: a weight of 1000 held as floating point is written
    // 1000.0, while an integer such as waited_s 7800 has no decimal point. Some values are
    // converted or derived: cost_micros 250000 becomes "cost_usd":0.25, and 4000 input tokens with
    // no other tokens set also give "tokens":4000. Defaults can show as well: the
    // spending_bound_freed row never sets alerts_past_the_bound, and it is written as true. The
    // generations 4294967294 and 4294967295 reach the top of the unsigned 32-bit range and would
    // turn negative in a signed 32-bit field.
    std::string payload;
  } cases[] = {
      {written(ActionRequestedPayload{action_id(), PrintAction::Pause{"r", agent}, agent}),
       "action_requested",
       R"({"action":{"action":"pause","actor":{"agent":{"session_name":"s-1"}},"reason":"r"},)"
       R"("action_id":"<A>","actor":{"agent":{"session_name":"s-1"}}})"},
      {written(
           ActionRejectedPayload{action_id(), PolicyDecision::rejected(RejectionReason::OutOfBounds{
                                                  Adjustable::fan(), 120, {0, 100}})}),
       "action_rejected",
       R"({"action_id":"<A>","decision":{"rejected":{"out_of_bounds":{"adjustable":"fan",)"
       R"("allowed":{"max":100.0,"min":0.0},"requested":120.0}}}})"},
      {written(PreflightCheckedPayload{preflight(), action_id()}), "preflight_checked",
       R"({"action_id":"<A>","preflight":{"checked_at":"2026-03-01T10:00:00Z",)"
       R"("file_name":"cube.gcode","tools":[{"buffer_g":5.0,"remaining_g":80.0,)"
       R"("required_g":12.5,"spool_id":"<S>","spool_name":"Galaxy Black","tool":0,)"
       R"("verdict":"passed"}],"verdict":"passed"}})"},
      {written(PreflightCheckedPayload{preflight()}), "preflight_checked",
       R"({"preflight":{"checked_at":"2026-03-01T10:00:00Z","file_name":"cube.gcode",)"
       R"("tools":[{"buffer_g":5.0,"remaining_g":80.0,"required_g":12.5,"spool_id":"<S>",)"
       R"("spool_name":"Galaxy Black","tool":0,"verdict":"passed"}],"verdict":"passed"}})"},
      {written(ActionExecutedPayload{action_id(), intervention_id()}), "action_executed",
       R"({"action_id":"<A>","intervention_id":"<I>"})"},
      {written(ActionExecutedPayload{action_id()}), "action_executed", R"({"action_id":"<A>"})"},
      {written(InterventionExpiredPayload{intervention_id(), Adjustable::tool_target(1),
                                          InterventionOutcome::RestoreFailed{"no"}}),
       "intervention_expired",
       R"({"adjustable":"tool_target:1","intervention_id":"<I>",)"
       R"("outcome":{"restore_failed":{"reason":"no"}}})"},
      {written(PeriodicObservationPayload{
           30, printer(1.0),
           JobSnapshot{.file_name = "cube.gcode", .state = PrinterState::printing()}}),
       "periodic_observation",
       R"({"interval_s":30,"job":{"file_name":"cube.gcode","state":"printing"},)"
       R"("printer":{"connection":"printing","feedrate_factor":{"out_of_range":false,)"
       R"("value":1.0},"observed_at":"2026-03-01T10:00:00Z",)"
       R"("tools":[{"actual_c":{"out_of_range":false,"value":214.5},)"
       R"("target_c":{"out_of_range":false,"value":215.0}}]}})"},
      {written(PeriodicObservationPayload{30}), "periodic_observation", R"({"interval_s":30})"},
      {written(CameraLookPayload{20, {event_id()}}), "camera_look",
       R"({"delivered":["<E>"],"waited_s":20})"},
      {written(CameraLookPayload{0}), "camera_look", R"({"delivered":[],"waited_s":0})"},
      {written(AgentAssessmentPayload{
           "s-1", {"first layer fine", Confidence::kHigh, true, "watched", "clean", false}}),
       "agent_assessment",
       R"({"assessment":{"confidence":"high","did":"watched","escalating":false,)"
       R"("should_continue":true,"summary":"first layer fine","why":"clean"},)"
       R"("session_name":"s-1"})"},
      {written(
           PortFailurePayload{event_id(), PortFailureSite::kDetectorAcknowledgement, "refused"}),
       "port_failure",
       R"({"detail":"refused","event_id":"<E>","site":"detector_acknowledgement"})"},
      {written(PrintStartedPayload{"cube.gcode", action_id(), {{1, spool_id()}}, preflight()}),
       "print_started",
       R"({"file_name":"cube.gcode","loaded":[{"spool_id":"<S>","tool":1}],)"
       R"("preflight":{"checked_at":"2026-03-01T10:00:00Z","file_name":"cube.gcode",)"
       R"("tools":[{"buffer_g":5.0,"remaining_g":80.0,"required_g":12.5,"spool_id":"<S>",)"
       R"("spool_name":"Galaxy Black","tool":0,"verdict":"passed"}],"verdict":"passed"},)"
       R"("started_by":"<A>"})"},
      {written(PrintStartedPayload{}), "print_started", R"({"loaded":[]})"},
      {written(PrintEndedPayload{PrintOutcome::kCancelled, PrinterState::operational(),
                                 "cancelled by the operator", position()}),
       "print_ended",
       R"({"last_position":{"bytes":1024,"observed_at":"2026-03-01T10:05:00Z",)"
       R"("size_bytes":4096},"outcome":"cancelled","reason":"cancelled by the operator",)"
       R"("state":"operational"})"},
      {written(PrintUntrackedPayload{
           "the print was already open when spool tracking was installed, so it is not charged"}),
       "print_untracked",
       R"({"reason":"the print was already open when spool tracking was installed, )"
       R"(so it is not charged"})"},
      {written(SpoolRegisteredPayload{spool(), Actor::Operator{}, "new roll"}), "spool_registered",
       R"({"actor":"operator","reason":"new roll","spool":{"density_g_cm3":1.24,)"
       R"("diameter_mm":1.75,"id":"<S>","initial_g":1000.0,"material":"PLA",)"
       R"("name":"Galaxy Black","registered_at":"2026-03-01T09:00:00Z","remaining_g":1000.0,)"
       R"("trust":{"state":"verified"},"updated_at":"2026-03-01T09:00:00Z"}})"},
      {written(SpoolLoadedPayload{spool_id(),
                                  0,
                                  spool_id(),
                                  {{print_key(), print_id()}},
                                  {{spool_id(), uncharged()}},
                                  agent,
                                  "swap"}),
       "spool_loaded",
       R"({"actor":{"agent":{"session_name":"s-1"}},)"
       R"("cleared_marks":[{"reason":{"print_id":"<P>","reason":"uncharged_print"},)"
       R"("spool_id":"<S>"}],"reason":"swap","replaced":"<S>","spool_id":"<S>",)"
       R"("took_pending":[{"charge_key":{"key":"print","print_id":"<P>","segment":1,"tool":0},)"
       R"("print_id":"<P>"}],"tool":0})"},
      {written(
           SpoolLoadedPayload{.spool_id = spool_id(), .tool = 0, .actor = agent, .reason = "load"}),
       "spool_loaded",
       R"({"actor":{"agent":{"session_name":"s-1"}},"reason":"load","spool_id":"<S>","tool":0})"},
      {written(SpoolUnloadedPayload{spool_id(), 2, Actor::Operator{}, "empty"}), "spool_unloaded",
       R"({"actor":"operator","reason":"empty","spool_id":"<S>","tool":2})"},
      {written(SpoolAdjustedPayload{spool_id(),
                                    500,
                                    450.5,
                                    700,
                                    {{print_key(), print_id()}},
                                    {{spool_id(), uncharged()}},
                                    Actor::Operator{},
                                    "weighed"}),
       "spool_adjusted",
       R"({"actor":"operator","cleared_marks":[{"reason":{"print_id":"<P>",)"
       R"("reason":"uncharged_print"},"spool_id":"<S>"}],"gross_g":700.0,"reason":"weighed",)"
       R"("remaining_after_g":450.5,"remaining_before_g":500.0,"spool_id":"<S>",)"
       R"("took_pending":[{"charge_key":{"key":"print","print_id":"<P>","segment":1,"tool":0},)"
       R"("print_id":"<P>"}]})"},
      {written(SpoolAdjustedPayload{.spool_id = spool_id(),
                                    .remaining_before_g = 500,
                                    .remaining_after_g = 450,
                                    .actor = Actor::Operator{},
                                    .reason = "weighed"}),
       "spool_adjusted",
       R"({"actor":"operator","reason":"weighed","remaining_after_g":450.0,)"
       R"("remaining_before_g":500.0,"spool_id":"<S>"})"},
      {written(SpoolRetiredPayload{spool_id(), 3.5, Actor::Operator{}, "done"}), "spool_retired",
       R"({"actor":"operator","reason":"done","remaining_g":3.5,"spool_id":"<S>"})"},
      {written(SpoolCommandRejectedPayload{
           SpoolCommand::RetireSpool{spool_id(), "done", Actor::Operator{}},
           PolicyDecision::rejected(RejectionReason::SpoolRefused{"already retired"})}),
       "spool_command_rejected",
       R"({"command":{"actor":"operator","command":"retire_spool","reason":"done",)"
       R"("spool_id":"<S>"},)"
       R"("decision":{"rejected":{"spool_refused":{"detail":"already retired"}}}})"},
      {written(SpoolUnverifiedPayload{spool_id(), uncharged()}), "spool_unverified",
       R"({"reason":{"print_id":"<P>","reason":"uncharged_print"},"spool_id":"<S>"})"},
      {written(
           FilamentChangeSignalledPayload{1, spool_id(), "obico_failure_alert", position(), true}),
       "filament_change_signalled",
       R"({"position":{"bytes":1024,"observed_at":"2026-03-01T10:05:00Z","size_bytes":4096},)"
       R"("position_read_at_signal":true,"source_kind":"obico_failure_alert","spool_id":"<S>",)"
       R"("tool":1})"},
      {written(FilamentChangeSignalledPayload{.source_kind = "obico_failure_alert"}),
       "filament_change_signalled",
       R"({"position_read_at_signal":false,"source_kind":"obico_failure_alert"})"},
      {written(FilamentConsumedPayload{print_key(), 0, spool_id(), ChargeMethod::kGcodeExtrusion,
                                       1000, 2.98, 1.75, 1.24, 1100, position(), 500, 497.02,
                                       "charged at close"}),
       "filament_consumed",
       R"({"analysed_length_mm":1100.0,"charge_key":{"key":"print","print_id":"<P>",)"
       R"("segment":1,"tool":0},"density_g_cm3":1.24,"diameter_mm":1.75,"grams":2.98,)"
       R"("length_mm":1000.0,"method":"gcode_extrusion","note":"charged at close",)"
       R"("position":{"bytes":1024,"observed_at":"2026-03-01T10:05:00Z","size_bytes":4096},)"
       R"("remaining_after_g":497.02,"remaining_before_g":500.0,"spool_id":"<S>","tool":0})"},
      {written(FilamentConsumedPayload{.charge_key = print_key(),
                                       .tool = 0,
                                       .method = ChargeMethod::kSlicerEstimate,
                                       .length_mm = 1000}),
       "filament_consumed",
       R"({"charge_key":{"key":"print","print_id":"<P>","segment":1,"tool":0},)"
       R"("length_mm":1000.0,"method":"slicer_estimate","tool":0})"},
      {written(ChargePendedPayload{{print_key(),
                                    print_id(),
                                    0,
                                    1000,
                                    ChargeMethod::kFileFraction,
                                    {},
                                    {},
                                    {},
                                    at("2026-03-01T10:06:00Z")}}),
       "charge_pended",
       R"({"pending":{"charge_key":{"key":"print","print_id":"<P>","segment":1,"tool":0},)"
       R"("length_mm":1000.0,"method":"file_fraction","pended_at":"2026-03-01T10:06:00Z",)"
       R"("print_id":"<P>","tool":0}})"},
      {written(UnaccountedPrintPayload{"cube.gcode", at("2026-02-28T18:00:00Z"), true, false}),
       "unaccounted_print",
       R"({"charged":false,"file_name":"cube.gcode","printed_at":"2026-02-28T18:00:00Z",)"
       R"("success":true})"},
      {written(UnaccountedPrintPayload{"cube.gcode", {}, false, true}), "unaccounted_print",
       R"({"charged":true,"file_name":"cube.gcode","success":false})"},
      {written(FileTallyRebaselinedPayload{"cube.gcode", "local", 4294967294u, 4294967295u, 5, 2, 1,
                                           0, RebaselineDisposition::kUnverified}),
       "file_tally_rebaselined",
       R"({"disposition":"unverified","file_name":"cube.gcode","new_failures":0,)"
       R"("new_generation":4294967295,"new_successes":1,"old_failures":2,)"
       R"("old_generation":4294967294,"old_successes":5,"origin":"local"})"},
      {written(NotificationSentPayload{"phone", NoticeKind::kEscalation, std::nullopt, 1, 0}),
       "notification_sent", R"({"attempts":1,"notice":"escalation","target":"phone"})"},
      {written(NotificationFailedPayload{"mail", NoticeKind::kTurnFailed, std::nullopt, 7, 3,
                                         "500 Internal Server Error", true}),
       "notification_failed",
       R"({"attempts":7,"error":"500 Internal Server Error","folded":3,"gave_up":true,)"
       R"("notice":"turn_failed","target":"mail"})"},
      {written(PrinterUnreadPayload{at("2026-03-01T10:00:00Z"), "the printer is unreachable: refused"}),
       "printer_unread",
       R"({"error":"the printer is unreachable: refused","since":"2026-03-01T10:00:00Z"})"},
      {written(PrinterReadAgainPayload{at("2026-03-01T10:00:00Z"), 420}), "printer_read_again",
       R"({"unread_s":420,"unread_since":"2026-03-01T10:00:00Z"})"},
      {written(PrintWaitingPayload{at("2026-03-01T10:00:00Z"), event_id(), "loose strands",
                                   Confidence::kHigh}),
       "print_waiting",
       R"({"assessment_event_id":"<E>","confidence":"high","since":"2026-03-01T10:00:00Z",)"
       R"("summary":"loose strands"})"},
      {written(PrintWaitingPayload{at("2026-03-01T10:00:00Z"), event_id(), "", std::nullopt}),
       "print_waiting",
       R"({"assessment_event_id":"<E>","since":"2026-03-01T10:00:00Z","summary":""})"},
      {written(PrintWaitEndedPayload{.since = at("2026-03-01T10:00:00Z"),
                                     .waited_s = 7800,
                                     .cause = WaitEndCause::kOperator,
                                     .request = "resume"}),
       "print_wait_ended",
       R"({"cause":"operator","request":"resume","since":"2026-03-01T10:00:00Z","waited_s":7800})"},
      {written(PrintWaitEndedPayload{.since = at("2026-03-01T10:00:00Z"),
                                     .waited_s = 3,
                                     .cause = WaitEndCause::kFailureAlert,
                                     .alert_event_id = event_id()}),
       "print_wait_ended",
       R"({"alert_event_id":"<E>","cause":"failure_alert","since":"2026-03-01T10:00:00Z",)"
       R"("waited_s":3})"},
      {written(PrintWaitEndedPayload{.since = at("2026-03-01T10:00:00Z"),
                                     .waited_s = 0,
                                     .cause = WaitEndCause::kPrinter,
                                     .job_state = "printing"}),
       "print_wait_ended",
       R"({"cause":"printer","job_state":"printing","since":"2026-03-01T10:00:00Z","waited_s":0})"},
      {written(PrintWaitEndedPayload{.since = at("2026-03-01T10:00:00Z"),
                                     .waited_s = 9,
                                     .cause = WaitEndCause::kPrinter,
                                     .job_state = "error",
                                     .reason = "the pause never completed: the printer reports the job error"}),
       "print_wait_ended",
       R"({"cause":"printer","job_state":"error",)"
       R"("reason":"the pause never completed: the printer reports the job error",)"
       R"("since":"2026-03-01T10:00:00Z","waited_s":9})"},
      {written(SpendingBoundReachedPayload{
           {Spending{.turns = 3, .input_tokens = 4000, .cost_micros = 250000},
            SpendingBound{.max_cost_usd_per_day = 0.2, .alerts_past_the_bound = false}},
           "the turns cost too much"}),
       "spending_bound_reached",
       R"({"bound":{"alerts_past_the_bound":false,"max_cost_usd_per_day":0.2},)"
       R"("reason":"the turns cost too much",)"
       R"("spent":{"cost_usd":0.25,"input_tokens":4000,"tokens":4000,"turns":3}})"},
      {written(SpendingBoundFreedPayload{
           {Spending{.turns = 0}, SpendingBound{.max_tokens_per_day = 5000}}}),
       "spending_bound_freed",
       R"({"bound":{"alerts_past_the_bound":true,"max_tokens_per_day":5000},"spent":{"turns":0}})"},
      {written(AlertNotSupervisedPayload{event_id(), "the bound holds"}), "alert_not_supervised",
       R"({"alert_event_id":"<E>","reason":"the bound holds"})"},
  };
  for (const auto& c : cases) {
    // Several rows share a kind, so the trace narrows a failure to a kind and the payload text in
    // the message tells the rows apart.
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(c.written.kind, c.kind);
    // Checks that the name is also known to is_kind_name. Without this, a payload could be written
    // under a name that the lookup does not recognise and the golden would still match.
    EXPECT_TRUE(is_kind_name(c.written.kind));
    // The marks are replaced only here, in the expected text. The written text already holds the
    // real identifiers.
    EXPECT_EQ(c.written.payload, with_ids(c.payload));
  }
}

// Covers from_value, which answers with an empty optional on bad input and gives no reason, unlike
// the readers tested at the end, whose refusals carry a text.
TEST(EventCatalogueTest, AWaitIsReadBackAsWrittenAndNotFromAMalformedPayload) {
  const PrintWaitingPayload wait{at("2026-03-01T10:00:00Z"), event_id(), "loose strands",
                                 Confidence::kMedium};
  auto body = EventBody::of(wait);
  ASSERT_TRUE(body);
  // Comparing the optional directly with the payload covers both points at once: an empty result
  // is unequal to any payload.
  EXPECT_EQ(PrintWaitingPayload::from_value(body->payload), wait);
  PrintWaitingPayload without = wait;
  // With the confidence unset its key is not written at all, so this checks that a missing key
  // reads back as no confidence and not as a malformed payload.
  without.confidence.reset();
  auto bare = EventBody::of(without);
  ASSERT_TRUE(bare);
  EXPECT_EQ(PrintWaitingPayload::from_value(bare->payload), without);
  // Each text has one defect: no "since", an event id that does not parse, a time that does not
  // parse, a number where the summary text belongs, and an array in place of the object. None of
  // them has a confidence, but the case above has shown that this alone is accepted, so the
  // refusal must come from the defect.
  for (std::string_view text :
       {R"({"assessment_event_id":"<E>","summary":"s"})",
        R"({"assessment_event_id":"x","since":"2026-03-01T10:00:00Z","summary":"s"})",
        R"({"assessment_event_id":"<E>","since":"yesterday","summary":"s"})",
        R"({"assessment_event_id":"<E>","since":"2026-03-01T10:00:00Z","summary":3})", "[]"}) {
    auto value = codec::parse(with_ids(std::string(text)));
    // The text must be valid JSON, or the case would test the parser and not from_value.
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(PrintWaitingPayload::from_value(*value), std::nullopt) << text;
  }
}

TEST(EventCatalogueTest, NoticeKindsAreReadBackByTheirNamesAndNothingElse) {
  // The list is written out by hand, so a kind added to the enum is covered only once it is added
  // here too.
  for (NoticeKind kind : {NoticeKind::kEscalation, NoticeKind::kPrintStopped,
                          NoticeKind::kTurnFailed, NoticeKind::kPrinterUnread,
                          NoticeKind::kNotSupervised, NoticeKind::kTest, NoticeKind::kReminder,
                          NoticeKind::kWaitEnded, NoticeKind::kSpendingBound, NoticeKind::kNoRoom}) {
    // Going from kind to name and back also catches two kinds that share a name, since the lookup
    // could return only one of them.
    EXPECT_EQ(notice_kind_named(name(kind)), kind) << name(kind);
  }
  // The lookup is an exact match. The empty text, a capital letter, a trailing space and a hyphen
  // in place of an underscore are all refused, with no trimming or case folding.
  for (std::string_view other : {"", "Escalation", "escalation ", "print-stopped"}) {
    EXPECT_EQ(notice_kind_named(other), std::nullopt) << other;
  }
}

TEST(EventCatalogueTest, AnUnwritableSnapshotFailsTheObservation) {
  // The NaN sits deep in the payload, in the printer's feedrate, while the interval and the other
  // readings are fine. The refusal still has to reach EventBody::of and stop the whole body,
  // because JSON has no number for NaN and a null in its place would read as a value the source
  // never reported.
  const Written observed = written(PeriodicObservationPayload{
      30, printer(std::numeric_limits<double>::quiet_NaN()), std::nullopt});
  EXPECT_EQ(observed.kind, "unwritable");
  // The message is pinned word for word, so rewording it in the codec means changing it here as
  // well.
  EXPECT_EQ(observed.payload,
            "a non-finite reported value (NaN) has no JSON number spelling, and emitting it as "
            "`null` would parse back as a field the source did not report");
  // The same text that stored_event puts into its records below.
  EXPECT_EQ(kinds::system_source(), "system");
}

TEST(EventCatalogueTest, SitesAndDispositionsAreWrittenByName) {
  // Each site is tested through a whole port_failure payload, so the name is checked as it is
  // stored and not only as a lookup result. A site added to the enum needs a row here.
  const std::vector<std::pair<PortFailureSite, std::string>> sites = {
      {PortFailureSite::kPrinterSnapshot, "printer_snapshot"},
      {PortFailureSite::kPrinterJob, "printer_job"},
      {PortFailureSite::kImageWrite, "image_write"},
      {PortFailureSite::kSupervisionTurn, "supervision_turn"},
      {PortFailureSite::kCameraLook, "camera_look"},
      {PortFailureSite::kDetectorAcknowledgement, "detector_acknowledgement"},
  };
  for (const auto& [site, text] : sites) {
    // The golden is joined from three pieces around the site name, and with_ids then fills in the
    // event id. The empty detail is still written, as "detail":"".
    EXPECT_EQ(written(PortFailurePayload{event_id(), site, ""}).payload,
              with_ids(R"({"detail":"","event_id":"<E>","site":")" + text + R"("})"));
  }
  // The names are checked directly here because the table of goldens has a payload only for the
  // unverified disposition.
  EXPECT_EQ(name(RebaselineDisposition::kAccounted), "accounted");
  EXPECT_EQ(name(RebaselineDisposition::kUnverified), "unverified");
}

// --- The payloads read back. ----------------------------------------------------------

// An event of the payload's kind, stored and read back from its text.
template <EventPayload P>
EventRecord stored_event(const P& payload) {
  // Goes through the text and does not hand the first body over, so what the readers get is what
  // survives being written and parsed again. Callers must pass a payload that can be written.
  auto body = EventBody::of(payload);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used in
  // a function that returns one.
  EXPECT_TRUE(body.has_value());
  auto reread = EventBody::from_text(body->to_text());
  EXPECT_TRUE(reread.has_value());
  // The identifiers, source and time are fixed, since the reading tests depend only on the body:
  // its kind decides whether the payload type applies, and its JSON supplies the fields.
  return EventRecord{event_id(), print_id(), "system", at("2026-03-01T10:00:00Z"), {}, *reread, {}};
}

// Asserts that writing a payload, storing it as text and reading it gives an equal payload. It
// returns void, which is what allows the ASSERT checks before each dereference.
template <ReadablePayload P>
void expect_reads_back(const P& payload) {
  const EventRecord event = stored_event(payload);
  // The result has two layers. The outer one is a refusal when the body cannot be read as P; the
  // inner one is empty when the record is of another kind. Both have to hold a value before the
  // payload can be compared.
  auto read = event.payload_as<P>();
  ASSERT_TRUE(read.has_value()) << read.error().text();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, payload);
}

TEST(EventCatalogueTest, ThreePayloadsReadBackFromTheTimeline) {
  // The first two cases differ only in the intervention id, so both the absent and the present
  // optional make the round trip.
  expect_reads_back(ActionExecutedPayload{action_id()});
  expect_reads_back(ActionExecutedPayload{action_id(), intervention_id()});
  expect_reads_back(ActionRequestedPayload{
      action_id(), PrintAction::SetFanPercent{40, 600, "bridging", Actor::Agent{"s-1"}},
      Actor::Agent{"s-1"}});
  // A payload with nothing set is a valid record: the file name, the starter and the preflight are
  // all absent and the loaded list is empty.
  expect_reads_back(PrintStartedPayload{});
  // Two tools name the same spool, and both entries must come back in order; the reader does not
  // merge or reject the duplicate.
  expect_reads_back(PrintStartedPayload{
      "cube.gcode", action_id(), {{0, spool_id()}, {1, spool_id()}}, preflight()});

  // A record of another kind gives nothing, not a refusal.
  const EventRecord executed = stored_event(ActionExecutedPayload{action_id()});
  auto other = executed.payload_as<PrintStartedPayload>();
  // The outer value is present and the inner one is empty. This lets a caller walk a mixed
  // timeline and skip other kinds without treating them as read errors.
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->has_value());
}

// Reads a payload from a stored text: "ok: " and the payload written back, or
// the refusal.
template <ReadablePayload P>
std::string read_back(std::string_view text) {
  // Marks are replaced before parsing, so the input texts can use them in the same way as the
  // goldens.
  auto value = codec::parse(with_ids(std::string(text)));
  // The prefix keeps broken JSON apart from a refusal by the reader. No expected text below starts
  // with it, so a typing mistake in a case cannot pass as a refusal.
  if (!value) return "unparsed: " + value.error().text();
  auto read = codec::from_value(*value, &P::read);
  if (!read) return read.error().text();
  // Writing the payload back shows what the reader understood, in normal form: nulls are dropped,
  // positional arrays become objects, and keys are sorted. The output can therefore differ from
  // the input and still be right.
  return "ok: " + codec::compact(codec::to_value(read->to_json()));
}

// The refusals are compared in full, so the reader's wording and the order in which it lists field
// names are part of what is fixed here. The tables mix accepted and refused texts, which shows
// where the border lies for each payload.
TEST(EventCatalogueTest, ReadBackRefusalsInTheReadersWords) {
  // An explicit null reads as an absent optional. A struct may also be given as an array in field
  // order, but then every position must be filled: ["<A>",null] is accepted, ["<A>"] is refused
  // for length 1, and three elements are refused with a different message. A bad id reports the
  // length it found, 1 character in "x" against the 36 expected.
  const std::vector<std::pair<std::string, std::string>> executed = {
      {R"({"action_id":"<A>","intervention_id":null})", R"(ok: {"action_id":"<A>"})"},
      {R"(["<A>",null])", R"(ok: {"action_id":"<A>"})"},
      {R"({"intervention_id":"<I>"})", "missing field `action_id`"},
      {R"({"action_id":"<A>","extra":1})",
       "unknown field `extra`, expected `action_id` or `intervention_id`"},
      {R"({"action_id":"<A>","intervention_id":"x"})",
       "InterventionId is not valid: expected the lowercase hyphenated spelling of 36 "
       R"(characters, found 1 characters in "x")"},
      {R"(["<A>"])", "invalid length 1, expected struct ActionExecutedPayload with 2 elements"},
      {R"(["<A>",null,1])", "invalid length 3, expected fewer elements in array"},
      {R"("<A>")", R"(invalid type: string "<A>", expected struct ActionExecutedPayload)"},
  };
  for (const auto& [text, expected] : executed) {
    // The expected text is passed through with_ids too, because both the written payload and some
    // refusals quote an identifier.
    EXPECT_EQ(read_back<ActionExecutedPayload>(text), with_ids(expected)) << text;
  }

  // The keys are already in sorted order, so the same fragment can serve as input and as part of
  // the expected output.
  const std::string pause = R"({"action":"pause","actor":"operator","reason":"r"})";
  // With three fields the unknown-field message says "expected one of" and lists them, where the
  // two-field payload above says "expected ... or ...". The names come in the order action_id,
  // action, actor, not sorted. Errors inside the nested action or actor come out with no path in
  // front, so "unknown variant `halt`" does not say which field held it.
  const std::vector<std::pair<std::string, std::string>> requested = {
      {R"({"action_id":"<A>","action":)" + pause + R"(,"actor":"operator"})",
       R"(ok: {"action":)" + pause + R"(,"action_id":"<A>","actor":"operator"})"},
      {R"({"action_id":"<A>","action":)" + pause + R"(,"actor":"operator","note":"x"})",
       "unknown field `note`, expected one of `action_id`, `action`, `actor`"},
      {R"({"action_id":"<A>","actor":"operator"})", "missing field `action`"},
      {R"({"action_id":"<A>","action":)" + pause + "}", "missing field `actor`"},
      {R"({"action_id":"<A>","action":)" + pause + R"(,"actor":{"agent":["s"]}})",
       "invalid type: sequence, expected struct variant"},
      {R"({"action_id":"<A>","action":{"action":"halt"},"actor":"operator"})",
       "unknown variant `halt`, expected one of `pause`, `resume`, `cancel`, `start_print`, "
       "`set_feedrate_factor`, `set_flowrate_factor`, `set_tool_target_c`, `set_bed_target_c`, "
       "`set_fan_percent`, `acknowledge_failure`"},
      {R"(["<A>",)" + pause + "]",
       "invalid length 2, expected struct ActionRequestedPayload with 3 elements"},
      {R"(null)", "invalid type: null, expected struct ActionRequestedPayload"},
  };
  for (const auto& [text, expected] : requested) {
    EXPECT_EQ(read_back<ActionRequestedPayload>(text), with_ids(expected)) << text;
  }

  // "loaded" is the one required field: it may be an empty list, but leaving it out is refused,
  // while the other three may be null or missing. In the array form the order is file_name,
  // started_by, loaded, preflight, and a null preflight still needs its place, so [null,null,[]]
  // is refused for length 3. The reader checks shape and not meaning: the file name "a/../b" and
  // tool -1 come back unchanged. Unknown keys are refused inside a loaded entry as well as at the
  // top level.
  const std::vector<std::pair<std::string, std::string>> started = {
      {R"({"loaded":[],"file_name":null,"started_by":null,"preflight":null})",
       R"(ok: {"loaded":[]})"},
      {R"({"file_name":"a/../b","loaded":[{"spool_id":"<S>","tool":-1}]})",
       R"(ok: {"file_name":"a/../b","loaded":[{"spool_id":"<S>","tool":-1}]})"},
      {R"({})", "missing field `loaded`"},
      {R"({"file_name":"cube.gcode"})", "missing field `loaded`"},
      {R"({"loaded":[{"tool":0,"spool_id":"<S>","at":1}]})",
       "unknown field `at`, expected `tool` or `spool_id`"},
      {R"({"loaded":[{"tool":0}]})", "missing field `spool_id`"},
      {R"({"loaded":{}})", "invalid type: map, expected a sequence"},
      {R"({"loaded":[],"preflight":{"file_name":"a","tools":[],"verdict":"fine",)"
       R"("checked_at":"2026-03-01T10:00:00Z"}})",
       "unknown variant `fine`, expected one of `passed`, `unchecked`, `insufficient`, "
       "`unverified_spool`, `no_analysis`, `overridden`, `warned`"},
      {R"({"loaded":[],"started_at":"2026-03-01T10:00:00Z"})",
       "unknown field `started_at`, expected one of `file_name`, `started_by`, `loaded`, "
       "`preflight`"},
      {R"([null,null,[]])",
       "invalid length 3, expected struct PrintStartedPayload with 4 elements"},
      {R"([null,null,[],null])", R"(ok: {"loaded":[]})"},
      {R"(5)", "invalid type: integer `5`, expected struct PrintStartedPayload"},
  };
  for (const auto& [text, expected] : started) {
    // The input text is added to the message because many cases share a payload type and some
    // expect the same refusal, such as the two with no "loaded".
    EXPECT_EQ(read_back<PrintStartedPayload>(text), with_ids(expected)) << text;
  }
}

}  // namespace
}  // namespace halvora
