// The catalogue of the event kinds the core raises: one payload type per
// kind, each naming its kind (`kKind`) and writing itself as a JSON object.
// `EventBody::of` turns a payload into an event body, whose value keeps each
// object's members in byte order of their names. Three payloads are read back
// from the timeline, through `EventRecord::payload_as`: a print's start, and
// the requests and executions of its actions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"
#include "codec/source.h"
#include "halvora-core/records/action.h"
#include "halvora-core/records/charge.h"
#include "halvora-core/records/ids.h"
#include "halvora-core/records/intervention.h"
#include "halvora-core/records/policy.h"
#include "halvora-core/records/preflight.h"
#include "halvora-core/records/spool.h"
#include "halvora-core/records/spool_command.h"
#include "halvora-core/turn_record.h"
#include "halvora-printer-api/adjustable.h"
#include "halvora-printer-api/snapshot.h"
#include "halvora-printer-api/state.h"
#include "halvora-supervisor-api/assessment.h"
#include "halvora-types/event.h"
#include "halvora-types/ids.h"
#include "halvora-types/reported.h"
#include "halvora-types/timestamp.h"

namespace halvora {

namespace kinds {
// The source of the events the core raises on its own.
inline EventSource system_source() { return "system"; }
}  // namespace kinds

// --- Prints, actions, supervision and observation. ---------------------------

// Every action request decided, accepted or refused.
struct ActionRequestedPayload {
  static constexpr std::string_view kKind = "action_requested";

  ActionId action_id;
  PrintAction action;
  Actor actor;

  codec::Node to_json() const;
  static codec::Read<ActionRequestedPayload> read(codec::Source& source);

  friend bool operator==(const ActionRequestedPayload&, const ActionRequestedPayload&) = default;
};

struct ActionRejectedPayload {
  static constexpr std::string_view kKind = "action_rejected";

  ActionId action_id;
  PolicyDecision decision;

  codec::Node to_json() const;
};

// The filament preflight run for an accepted start.
struct PreflightCheckedPayload {
  static constexpr std::string_view kKind = "preflight_checked";

  Preflight preflight;
  std::optional<ActionId> action_id{};  // the start request it was run for

  codec::Node to_json() const;
};

// An accepted action issued to the printer.
struct ActionExecutedPayload {
  static constexpr std::string_view kKind = "action_executed";

  ActionId action_id;
  std::optional<InterventionId> intervention_id{};  // the intervention it opened

  codec::Node to_json() const;
  static codec::Read<ActionExecutedPayload> read(codec::Source& source);

  friend bool operator==(const ActionExecutedPayload&, const ActionExecutedPayload&) = default;
};

// A bounded intervention settled.
struct InterventionExpiredPayload {
  static constexpr std::string_view kKind = "intervention_expired";

  InterventionId intervention_id;
  Adjustable adjustable;
  InterventionOutcome outcome;

  codec::Node to_json() const;
};

// One active print on one pass of the periodic observation.
struct PeriodicObservationPayload {
  static constexpr std::string_view kKind = "periodic_observation";

  std::uint64_t interval_s = 0;
  // Each absent when it was not read on this pass.
  std::optional<PrinterSnapshot> printer{};
  std::optional<JobSnapshot> job{};

  // Fails when a snapshot holds a reported figure that is not finite.
  std::expected<codec::Node, WriteError> to_json() const;
};

// The agent's look at a print: what it waited for and what it was handed.
struct CameraLookPayload {
  static constexpr std::string_view kKind = "camera_look";

  std::uint32_t waited_s = 0;
  std::vector<EventId> delivered{};  // written even when empty

  codec::Node to_json() const;
};

struct AgentAssessmentPayload {
  static constexpr std::string_view kKind = "agent_assessment";

  std::string session_name;
  AgentAssessment assessment;

  codec::Node to_json() const;
};

// Which port operation failed.
enum class PortFailureSite {
  kPrinterSnapshot,
  kPrinterJob,
  kImageWrite,  // fetching an event's image, or storing it
  kSupervisionTurn,
  kCameraLook,
  kDetectorAcknowledgement,  // acknowledging the detector's alert on resuming its pause
};

// "printer_snapshot"
std::string_view name(PortFailureSite site);

struct PortFailurePayload {
  static constexpr std::string_view kKind = "port_failure";

  EventId event_id;  // the event being handled when the port failed
  PortFailureSite site = PortFailureSite::kPrinterSnapshot;
  std::string detail;  // the port's error in its own words

  codec::Node to_json() const;
};

// A print found started: after a start the supervisor carried out, or on
// first sighting a job running on the printer.
struct PrintStartedPayload {
  static constexpr std::string_view kKind = "print_started";

  std::optional<std::string> file_name{};  // plain text, not held to file-name rules
  std::optional<ActionId> started_by{};    // absent for a print adopted from the printer
  std::vector<LoadedSpool> loaded{};       // written even when empty
  std::optional<Preflight> preflight{};

  codec::Node to_json() const;
  static codec::Read<PrintStartedPayload> read(codec::Source& source);

  friend bool operator==(const PrintStartedPayload&, const PrintStartedPayload&) = default;
};

struct PrintEndedPayload {
  static constexpr std::string_view kKind = "print_ended";

  PrintOutcome outcome = PrintOutcome::kCompleted;
  PrinterState state;  // when the end was settled
  std::string reason;  // why the print is taken to have ended
  std::optional<FilePosition> last_position{};

  codec::Node to_json() const;
};

// A print already open when spool tracking was installed: nothing is charged.
struct PrintUntrackedPayload {
  static constexpr std::string_view kKind = "print_untracked";

  std::string reason;

  codec::Node to_json() const;
};

// --- Spools and filament. -------------------------------------------------------

struct SpoolRegisteredPayload {
  static constexpr std::string_view kKind = "spool_registered";

  SpoolRecord spool;
  Actor actor;
  std::string reason;

  codec::Node to_json() const;
};

struct SpoolLoadedPayload {
  static constexpr std::string_view kKind = "spool_loaded";

  SpoolId spool_id;
  std::int64_t tool = 0;
  std::optional<SpoolId> replaced{};         // the spool the load swapped out
  std::vector<PendingTaken> took_pending{};  // each left out when empty
  std::vector<ClearedMark> cleared_marks{};
  Actor actor;
  std::string reason;

  codec::Node to_json() const;
};

struct SpoolUnloadedPayload {
  static constexpr std::string_view kKind = "spool_unloaded";

  SpoolId spool_id;
  std::int64_t tool = 0;
  Actor actor;
  std::string reason;

  codec::Node to_json() const;
};

struct SpoolAdjustedPayload {
  static constexpr std::string_view kKind = "spool_adjusted";

  SpoolId spool_id;
  double remaining_before_g = 0;
  double remaining_after_g = 0;
  std::optional<double> gross_g{};           // when the command gave a gross weight
  std::vector<PendingTaken> took_pending{};  // each left out when empty
  std::vector<ClearedMark> cleared_marks{};
  Actor actor;
  std::string reason;

  codec::Node to_json() const;
};

struct SpoolRetiredPayload {
  static constexpr std::string_view kKind = "spool_retired";

  SpoolId spool_id;
  double remaining_g = 0;  // what the ledger held when it was retired
  Actor actor;
  std::string reason;

  codec::Node to_json() const;
};

struct SpoolCommandRejectedPayload {
  static constexpr std::string_view kKind = "spool_command_rejected";

  SpoolCommand command;
  PolicyDecision decision;

  codec::Node to_json() const;
};

struct SpoolUnverifiedPayload {
  static constexpr std::string_view kKind = "spool_unverified";

  SpoolId spool_id;
  UnverifiedReason reason;

  codec::Node to_json() const;
};

struct FilamentChangeSignalledPayload {
  static constexpr std::string_view kKind = "filament_change_signalled";

  std::optional<std::int64_t> tool{};
  std::optional<SpoolId> spool_id{};  // the spool on that tool
  std::string source_kind;            // the kind of the event that carried the signal
  std::optional<FilePosition> position{};
  bool position_read_at_signal = false;

  codec::Node to_json() const;
};

// Filament fed on a tool, charged.
struct FilamentConsumedPayload {
  static constexpr std::string_view kKind = "filament_consumed";

  ChargeKey charge_key;
  std::int64_t tool = 0;
  std::optional<SpoolId> spool_id{};
  ChargeMethod method = ChargeMethod::kSlicerEstimate;
  double length_mm = 0;
  std::optional<double> grams{};
  // The figures the weight was worked out with.
  std::optional<double> diameter_mm{};
  std::optional<double> density_g_cm3{};
  std::optional<double> analysed_length_mm{};  // what the file's analysis gives for the tool
  std::optional<FilePosition> position{};
  std::optional<double> remaining_before_g{};
  std::optional<double> remaining_after_g{};
  std::optional<std::string> note{};

  codec::Node to_json() const;
};

struct ChargePendedPayload {
  static constexpr std::string_view kKind = "charge_pended";

  PendingCharge pending;

  codec::Node to_json() const;
};

// A print the printer counted and the system did not observe.
struct UnaccountedPrintPayload {
  static constexpr std::string_view kKind = "unaccounted_print";

  std::string file_name;
  std::optional<Timestamp> printed_at{};  // when the printer says
  bool success = false;
  // When false, the spools that could have fed it were marked unverified.
  bool charged = false;

  codec::Node to_json() const;
};

// What became of the prints an old count of a file covered.
enum class RebaselineDisposition {
  kAccounted,   // all accounted for; no spool marked
  kUnverified,  // not all; the spools that could have fed them were marked
};

// "accounted"
std::string_view name(RebaselineDisposition disposition);

// The printer's count of a file's prints went down, so the ledger starts a
// new count.
struct FileTallyRebaselinedPayload {
  static constexpr std::string_view kKind = "file_tally_rebaselined";

  std::string file_name;
  std::string origin;  // the printer storage holding the file
  std::uint32_t old_generation = 0;
  std::uint32_t new_generation = 0;
  std::int64_t old_successes = 0;
  std::int64_t old_failures = 0;
  std::int64_t new_successes = 0;
  std::int64_t new_failures = 0;
  RebaselineDisposition disposition = RebaselineDisposition::kAccounted;

  codec::Node to_json() const;
};

// --- Notifications. --------------------------------------------------------------

// What a person is told of. A target chooses among the first five; a
// reminder of a print that waits and the wait's end go with `escalation`,
// the spending bound's changes and a state directory with no room with
// `not_supervised` (`chosen_as`).
enum class NoticeKind {
  kEscalation,
  kPrintStopped,
  kTurnFailed,
  kPrinterUnread,
  kNotSupervised,
  kTest,
  kReminder,
  kWaitEnded,
  kSpendingBound,
  kNoRoom,
};

// "escalation", "print_stopped", "turn_failed", "printer_unread",
// "not_supervised", "test", "reminder", "wait_ended", "spending_bound", "no_room".
std::string_view name(NoticeKind kind);
std::optional<NoticeKind> notice_kind_named(std::string_view text);
// The kind a target names in its `events` to take notices of this kind.
NoticeKind chosen_as(NoticeKind kind);

// A notice delivered to one target.
struct NotificationSentPayload {
  static constexpr std::string_view kKind = "notification_sent";

  std::string target;
  NoticeKind notice = NoticeKind::kEscalation;
  std::optional<EventId> about_event_id{};
  std::uint32_t attempts = 0;
  std::uint64_t folded = 0;  // written only when some were

  codec::Node to_json() const;
};

// A notice a target refused, or one given up on.
struct NotificationFailedPayload {
  static constexpr std::string_view kKind = "notification_failed";

  std::string target;
  NoticeKind notice = NoticeKind::kEscalation;
  std::optional<EventId> about_event_id{};
  std::uint32_t attempts = 0;
  std::uint64_t folded = 0;
  std::string error;  // the target's words
  bool gave_up = false;

  codec::Node to_json() const;
};

// --- The printer's reads. ---------------------------------------------------------

// Every read of the printer failed for the server's set time: recorded once,
// on the printer's history, until a read answers again.
struct PrinterUnreadPayload {
  static constexpr std::string_view kKind = "printer_unread";

  Timestamp since;  // the first read that failed
  std::string error;  // the latest failed read's words

  codec::Node to_json() const;
};

// A read answered after `printer_unread` was recorded.
struct PrinterReadAgainPayload {
  static constexpr std::string_view kKind = "printer_read_again";

  Timestamp unread_since;  // the first read that failed
  std::uint64_t unread_s = 0;  // from it to the read that answered

  codec::Node to_json() const;
};

// --- Waiting for a person, and the spending bound. -------------------------------

// The print waits for a person: an assessment escalated while the printer
// held its job paused. Until someone answers, its looks start no turn. Its
// members are also what a waiting print's `waiting_for_person` carries.
struct PrintWaitingPayload {
  static constexpr std::string_view kKind = "print_waiting";

  Timestamp since;  // the escalating assessment's
  EventId assessment_event_id;
  std::string summary;
  std::optional<Confidence> confidence{};

  codec::Node to_json() const;
  // Reads the members `to_json` writes; none when one is missing or malformed.
  static std::optional<PrintWaitingPayload> from_value(const codec::Value& payload);

  friend bool operator==(const PrintWaitingPayload&, const PrintWaitingPayload&) = default;
};

// What ended a wait.
enum class WaitEndCause { kOperator, kFailureAlert, kPrinter };

// "operator", "failure_alert", "printer".
std::string_view name(WaitEndCause cause);

struct PrintWaitEndedPayload {
  static constexpr std::string_view kKind = "print_wait_ended";

  Timestamp since{};  // the wait's start
  std::uint64_t waited_s = 0;
  WaitEndCause cause = WaitEndCause::kOperator;
  std::optional<std::string> request{};      // the operator's answer: "resume" or "cancel"
  std::optional<EventId> alert_event_id{};   // the failure alert that ended it
  std::optional<std::string> job_state{};    // what the printer reports now: "printing", "none", ...
  // For the printer's cause, what happened in words: "the pause never completed: ...".
  std::optional<std::string> reason{};

  codec::Node to_json() const;
};

// The figures of a change of the spending bound's state: what the last 24
// hours' turns spent, and the bound set.
struct SpendingBoundFigures {
  Spending spent;
  SpendingBound bound;

  codec::Node to_json() const;
};

// The last 24 hours' turns reached the spending bound: from now on looks
// start no turn (and alerts none, unless they may pass it).
struct SpendingBoundReachedPayload {
  static constexpr std::string_view kKind = "spending_bound_reached";

  SpendingBoundFigures figures;
  std::string reason;  // the bound's own sentence

  codec::Node to_json() const;
};

// The last 24 hours' turns are below the bound again.
struct SpendingBoundFreedPayload {
  static constexpr std::string_view kKind = "spending_bound_freed";

  SpendingBoundFigures figures;

  codec::Node to_json() const;
};

// A failure alert that the spending bound kept from a turn.
struct AlertNotSupervisedPayload {
  static constexpr std::string_view kKind = "alert_not_supervised";

  EventId alert_event_id;
  std::string reason;  // the server's sentence, naming `supervisor.alerts_past_the_bound`

  codec::Node to_json() const;
};

}  // namespace halvora
