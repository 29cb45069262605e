// The store interfaces the core records everything through, the records it
// hands them and the store's one error. The SQLite store implements all seven
// on one object; the core relies only on what is declared here.
//
// Every operation runs to completion on the calling thread and may be called
// from any thread at once. A writing operation that fails leaves nothing of
// its write behind.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "halvora-core/records/action.h"
#include "halvora-core/records/charge.h"
#include "halvora-core/records/ids.h"
#include "halvora-core/records/image.h"
#include "halvora-core/records/intervention.h"
#include "halvora-core/records/manifest.h"
#include "halvora-core/records/policy.h"
#include "halvora-core/records/print.h"
#include "halvora-core/records/spool.h"
#include "halvora-core/turn_record.h"
#include "halvora-printer-api/adjustable.h"
#include "halvora-printer-api/state.h"
#include "halvora-supervisor-api/session.h"
#include "halvora-types/event.h"
#include "halvora-types/ids.h"
#include "halvora-types/raw.h"
#include "halvora-types/timestamp.h"

namespace halvora {

struct StoreError {
  // A write the store's constraints refused: "sessions.print_id", or "a
  // declared constraint" when the store cannot tell which.
  struct Constraint {
    std::string name;
    friend bool operator==(const Constraint&, const Constraint&) = default;
  };
  // What is missing: "print {id}", "event {id}", "spool {id}".
  struct NotFound {
    std::string what;
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  // More asked for than one read may give.
  struct Limit {
    std::uint32_t asked = 0;
    std::uint32_t limit = 0;
    friend bool operator==(const Limit&, const Limit&) = default;
  };
  struct Database {
    std::string message;
    friend bool operator==(const Database&, const Database&) = default;
  };
  struct Io {
    std::string message;
    friend bool operator==(const Io&, const Io&) = default;
  };
  // The file system the store writes to has no room left: a sentence that
  // names it and says to free space there.
  struct Full {
    std::string message;
    friend bool operator==(const Full&, const Full&) = default;
  };

  std::variant<Constraint, NotFound, Limit, Database, Io, Full> cause;

  static StoreError constraint(std::string name) { return {Constraint{std::move(name)}}; }
  static StoreError not_found(std::string what) { return {NotFound{std::move(what)}}; }
  static StoreError limit(std::uint32_t asked, std::uint32_t limit) { return {Limit{asked, limit}}; }
  static StoreError database(std::string message) { return {Database{std::move(message)}}; }
  static StoreError io(std::string message) { return {Io{std::move(message)}}; }
  static StoreError full(std::string message) { return {Full{std::move(message)}}; }

  // "the constraint {} refused the write", "there is no {}", "{} was asked
  // for, and the limit is {}", "the database failed: {}", "reading or writing
  // failed: {}", and a full file system's sentence as it is.
  std::string message() const;

  friend bool operator==(const StoreError&, const StoreError&) = default;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// Page sizes of every listing read: absent (or, for audit pages, zero) asks
// for the default; more than the largest is refused.
inline constexpr std::uint32_t kDefaultPageSize = 100;
inline constexpr std::uint32_t kLargestPageSize = 1000;

// The page size a read uses, or `Limit` (asked, 1000).
StoreResult<std::uint32_t> page_size(std::optional<std::uint32_t> asked);

// An event before the store gives it an id.
struct EventDraft {
  EventSource source;
  EventBody body;
  std::optional<RawBytes> raw{};  // the post as received; absent for the core's own events
  Timestamp received_at;
  std::optional<PrintId> print_id{};

  // A core event of `payload`'s kind; fails only when the payload's writer does.
  template <EventPayload P>
  static std::expected<EventDraft, WriteError> of(EventSource source, const P& payload,
                                                  Timestamp received_at,
                                                  std::optional<PrintId> print_id) {
    auto body = EventBody::of(payload);
    if (!body) return std::unexpected(std::move(body.error()));
    return EventDraft{std::move(source), std::move(*body), std::nullopt, received_at, print_id};
  }

  friend bool operator==(const EventDraft&, const EventDraft&) = default;
};

// One print's events, newest first.
struct HistoryQuery {
  std::vector<EventKind> kinds{};  // empty for every kind
  std::optional<std::uint32_t> limit{};
  PrintId print_id;
  std::optional<Timestamp> since{};  // received at or after
  std::optional<Timestamp> until{};  // received at or before
  // The page cursor: only events older than this one (by receive time, then id).
  std::optional<EventId> before{};
  // Only events written after this one, in the order they were written: what
  // a reader that has seen it has not. The page holds the first `limit` of
  // them, still newest first, so that reading on from its first loses none.
  std::optional<EventId> after{};
};

// The kinds of the printer-wide and spool timeline, in their order.
std::span<const EventKind> timeline_kinds();

// The printer-wide or spool timeline, newest first.
struct TimelineQuery {
  std::vector<EventKind> kinds{};  // empty for every timeline kind; any kind may be named
  std::optional<Timestamp> since{};
  std::optional<Timestamp> until{};
  // Only events whose payload holds this id as a text value anywhere.
  std::optional<SpoolId> spool_id{};
  // Only events of this print.
  std::optional<PrintId> print_id{};
  // The page cursor: only events older than this one (by receive time, then id).
  std::optional<EventId> before{};
  std::optional<std::uint32_t> limit{};

  // Every timeline kind when none is named; otherwise the named kinds as
  // named, repeats included: any kind the store records can be read.
  StoreResult<std::vector<EventKind>> resolved_kinds() const;
};

// A page of one print's audit trail, oldest first.
struct AuditPage {
  std::vector<EventRecord> events;
  // The last event of a full page when more follow: the next page's cursor.
  std::optional<EventId> next{};
};

struct ImageLookup {
  ImageRecord record;
  // The store's image directory joined with the record's relative path, when
  // a regular file is there; absent when the picture's file is missing.
  std::optional<std::filesystem::path> file{};
};

// What settling an intervention did.
struct InterventionSettling {
  // This call settled it; the intervention as now stored.
  struct Settled {
    Intervention intervention;
  };
  // It was settled before (or by a concurrent call); the outcome it holds.
  struct AlreadySettled {
    InterventionOutcome outcome;
  };

  std::variant<Settled, AlreadySettled> result;
};

// What the action road writes before the printer is commanded.
struct RequestedAction {
  ActionRecord record;
  std::vector<EventRecord> events;  // in the order given
};

// The bounded intervention an executed adjustment opens.
struct InterventionOpening {
  InterventionId id;  // minted by the caller, so the road's events can name it
  Adjustable adjustable;
  std::optional<double> prior_value{};
  double applied_value = 0;
  Timestamp applied_at;
  Timestamp expires_at;
  // Still-active interventions it takes over: each is settled as superseded by
  // this one, unless something settled it first.
  std::vector<InterventionId> supersedes{};

  // The still-active intervention it opens for `action`, on the action's print.
  Intervention opened_for(const ActionRecord& action) const;
};

// What the action road writes after the printer answered.
struct ExecutedAction {
  ActionRecord record;  // with its execution
  std::optional<Intervention> intervention{};
  std::vector<EventRecord> events;  // in the order given
};

struct PrintPage {
  std::vector<PrintRecord> prints;
  bool more = false;  // older prints follow
};

// Newest first means by receive (or open, or registration) time descending,
// then by id descending. An operation that reads gives none (or an empty list)
// for what is not there.
class PrintStore {
 public:
  virtual ~PrintStore() = default;

  // A fresh print, state printing, opened now by the store's clock.
  virtual StoreResult<PrintRecord> open_print(std::optional<std::int64_t> provider_print_id,
                                              std::optional<std::string> file_name) = 0;
  virtual StoreResult<std::optional<PrintRecord>> print(PrintId id) = 0;
  // Prints without an end, newest opened first.
  // A print opened under the id its start named, as `open_print` opens one;
  // `Constraint` "prints.id" when a print has that id already.
  virtual StoreResult<PrintRecord> open_print_as(PrintId id, std::optional<std::string> file_name) = 0;
  virtual StoreResult<std::vector<PrintRecord>> open_prints() = 0;
  // Every print, newest opened first.
  virtual StoreResult<std::vector<PrintRecord>> prints() = 0;
  // The newest `limit` prints opened before `until` (any time when none),
  // newest opened first, and whether older ones follow. A page never ends
  // between two prints opened in the same instant, so it may hold more than
  // `limit`, and the next page is those opened before its oldest.
  virtual StoreResult<PrintPage> print_page(std::optional<Timestamp> until, std::uint32_t limit) = 0;
  // Unknown print: `NotFound` "print {}"; a provider id in use: `Constraint`
  // "prints.provider_print_id".
  virtual StoreResult<PrintRecord> attach_obico_print(PrintId id,
                                                      std::int64_t provider_print_id) = 0;
  // Sets the job's start and keeps the larger print time (an absent one never
  // replaces a present one). Unknown print: `NotFound` "print {}".
  virtual StoreResult<PrintRecord> record_job_sighting(PrintId id, Timestamp job_started_at,
                                                       std::optional<std::int64_t> print_time_s) = 0;
  virtual StoreResult<std::optional<PrintRecord>> print_by_provider_id(
      std::int64_t provider_print_id) = 0;
  // Unknown print: `NotFound` "print {}".
  virtual StoreResult<PrintRecord> end_print(PrintId id, const PrinterState& state,
                                             Timestamp ended_at, std::string reason) = 0;
  // Appends one narrowing. Unknown print: `NotFound` "print {}".
  virtual StoreResult<PrintRecord> record_narrowing(PrintId id,
                                                    const ManifestNarrowing& narrowing) = 0;
  // Stores or replaces. Unknown print: `Constraint` "manifests.print_id".
  virtual StoreResult<void> put_manifest(PrintId id, const JobManifest& manifest) = 0;
  virtual StoreResult<std::optional<JobManifest>> manifest(PrintId id) = 0;
};

// Every record given back carries the first picture stored for its event
// (earliest fetch, then smallest id), when there is one.
class EventStore {
 public:
  virtual ~EventStore() = default;

  // A fresh event id. A print the store does not hold: `Constraint`.
  virtual StoreResult<EventRecord> append_event(const EventDraft& draft) = 0;
  // The drafts in their order, in one write: all appended, or none when one
  // is refused (as `append_event` would refuse it alone).
  virtual StoreResult<std::vector<EventRecord>> append_events(
      std::span<const EventDraft> drafts) = 0;
  // Newest first, at most the query's limit (default 100, above 1000 refused).
  // A cursor that names no event of the print: `NotFound` "event {}".
  virtual StoreResult<std::vector<EventRecord>> history(const HistoryQuery& query) = 0;
  // The print's events after `after`, oldest first; a limit of 0 asks for 100,
  // above 1000 is refused. An unknown cursor: `NotFound` "event {}".
  virtual StoreResult<AuditPage> audit_page(PrintId print_id, std::optional<EventId> after,
                                            std::uint32_t limit) = 0;
};

class ImageStore {
 public:
  virtual ~ImageStore() = default;

  // Writes the bytes to a content-addressed file and records them, fetched
  // now. Unknown print or event: `Constraint` "images.print_id" or
  // "images.event_id".
  virtual StoreResult<ImageRecord> put_image(PrintId print_id, EventId event_id,
                                             std::optional<std::string> source_url,
                                             std::string content_type,
                                             std::span<const std::uint8_t> bytes) = 0;
  // Unknown image: `NotFound` "image {}".
  virtual StoreResult<ImageLookup> image(ImageId id) = 0;
};

class ActionStore {
 public:
  virtual ~ActionStore() = default;

  // A fresh action id, recorded against `print_id`, the print the request was
  // made for. Unknown print: `NotFound` "print {}", and nothing is written.
  virtual StoreResult<ActionRecord> record_action(PrintId print_id, const ActionRequest& request,
                                                  const PolicyDecision& decision) = 0;
  // One per action, stamped with the store's time. Unknown action:
  // `Constraint` "executions.action_id".
  virtual StoreResult<ActionRecord> record_execution(ActionId id,
                                                     const ExecutionOutcome& outcome) = 0;
  // The action under the caller's fresh `id` with the events its request
  // raises, in one transaction. Unknown print: `NotFound` "print {}", and
  // nothing is written.
  virtual StoreResult<RequestedAction> record_requested_action(
      ActionId id, PrintId print_id, const ActionRequest& request, const PolicyDecision& decision,
      std::span<const EventDraft> events) = 0;
  // The recorded action's execution (stamped with the store's time), the
  // intervention it opens with the settling of those it supersedes, and the
  // events, in one transaction. Unknown or already executed action:
  // `Constraint` "executions.action_id".
  virtual StoreResult<ExecutedAction> record_executed_action(
      const ActionRecord& action, const ExecutionOutcome& outcome,
      const std::optional<InterventionOpening>& opening, std::span<const EventDraft> events) = 0;
  // A fresh intervention on the action's print, still active.
  virtual StoreResult<Intervention> open_intervention(ActionId action_id, Adjustable adjustable,
                                                      std::optional<double> prior_value,
                                                      double applied_value, Timestamp applied_at,
                                                      Timestamp expires_at) = 0;
  // Moves a still-active intervention to `outcome` (a restore stamps
  // `restored_at` with the store's time), once. Unknown: `NotFound`
  // "intervention {}".
  virtual StoreResult<InterventionSettling> settle_intervention(
      InterventionId id, const InterventionOutcome& outcome) = 0;
  // Still active and expiring at or before `now`, by `expires_at`, then id.
  virtual StoreResult<std::vector<Intervention>> due_interventions(Timestamp now) = 0;
  // The print's still-active ones, by `applied_at`, then id.
  virtual StoreResult<std::vector<Intervention>> active_interventions(PrintId print_id) = 0;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // Stores or replaces the print's one session. Unknown print: `Constraint`
  // "sessions.print_id".
  virtual StoreResult<void> put_session(const SupervisionSession& session) = 0;
  virtual StoreResult<std::optional<SupervisionSession>> session(PrintId print_id) = 0;
};

// A timeline page for writing out, and whether older events follow it.
struct TimelineTextPage {
  std::vector<EventText> events;
  // Only a full page can be followed.
  bool more = false;
};

// The list of turns: whose, and which span of their ends, both bounds
// included. A turn ended when its record's `ended_at` says; one whose end is
// unknown, when its record was written.
struct TurnQuery {
  std::optional<PrintId> print_id{};
  std::optional<Timestamp> since{};
  // None also lists the turns under way, which have no end yet.
  std::optional<Timestamp> until{};
  std::optional<std::uint32_t> limit{};  // of the ended turns
};

// One turn as the list of turns gives it.
struct TurnListing {
  std::optional<PrintId> print_id;
  // Its end's record, or its start's while it runs, and when it was written.
  EventId event_id;
  Timestamp recorded_at;
  // The start's members alone while it runs; or why the record does not read.
  std::expected<TurnEndedPayload, std::string> record;
};

// A page of the list of turns.
struct TurnPage {
  std::vector<TurnListing> running;  // newest started first
  std::vector<TurnListing> ended;    // newest ended first
  // When older turns follow, the `until` that lists them: just before the
  // oldest listed. A page never parts the turns that ended at one instant,
  // and holds them all, past its limit, where they alone would fill it.
  std::optional<Timestamp> next_until{};
};

class TimelineStore {
 public:
  virtual ~TimelineStore() = default;

  // Events of the resolved kinds, of every print and of none (of the one
  // print alone when the query names it), newest first.
  // A limit above 1000 is refused before the kinds are resolved.
  virtual StoreResult<std::vector<EventRecord>> timeline(const TimelineQuery& query) = 0;

  // `timeline`'s page with each payload as text, and whether an event
  // follows the page's last. This one asks `timeline` for the page and then
  // for one event before its last; a store that keeps payloads as text
  // answers both from one read.
  virtual StoreResult<TimelineTextPage> timeline_text(const TimelineQuery& query);

  // What the turns that ended at or after `since` spent, of every print. This
  // one reads their records page by page; a store that can sum them where
  // they are kept answers from one read.
  virtual StoreResult<Spending> turn_spending(Timestamp since);

  // The turns ended within the query's span, of every print (of the one
  // print alone when the query names it), newest ended first, a page of them; and
  // without an `until`, the turns started and not yet ended (their start
  // received at or after `since`, among as many of the newest starts as the
  // page holds). A limit above 1000 is refused.
  virtual StoreResult<TurnPage> turns(const TurnQuery& query) = 0;
};

// --- The filament ledger. ----------------------------------------------------

// A spool to register; the store gives it its id.
struct NewSpool {
  std::string name;
  std::string material;
  std::optional<std::string> color{};
  double diameter_mm = 0;
  double density_g_cm3 = 0;
  double initial_g = 0;
  double remaining_g = 0;
  std::optional<double> tare_g{};
  std::optional<std::int64_t> loaded_on_tool{};  // a registration gives none
  SpoolTrust trust;
  Timestamp registered_at;

  friend bool operator==(const NewSpool&, const NewSpool&) = default;
};

// What one mutation does to a stored spool.
struct SpoolChange {
  struct Load {
    std::int64_t tool = 0;
    friend bool operator==(const Load&, const Load&) = default;
  };
  struct Unload {
    friend bool operator==(const Unload&, const Unload&) = default;
  };
  // Sets the remaining weight; the spool becomes verified.
  struct Adjust {
    double remaining_g = 0;
    friend bool operator==(const Adjust&, const Adjust&) = default;
  };
  // Adds an unverified mark, unless one with an equal reason is there.
  struct Mark {
    UnverifiedReason reason;
    friend bool operator==(const Mark&, const Mark&) = default;
  };
  // Removes the marks of these reason kinds; its event is not appended.
  struct Clear {
    std::vector<UnverifiedReasonKind> kinds;
    friend bool operator==(const Clear&, const Clear&) = default;
  };
  struct Retire {
    friend bool operator==(const Retire&, const Retire&) = default;
  };

  std::variant<Load, Unload, Adjust, Mark, Clear, Retire> detail;

  friend bool operator==(const SpoolChange&, const SpoolChange&) = default;
};

// One spool change, written together with the event that reports it.
struct SpoolMutation {
  EventDraft event;
  SpoolChange change;
  SpoolId spool_id;
  Timestamp at;

  friend bool operator==(const SpoolMutation&, const SpoolMutation&) = default;
};

// Filament put on the books, to a spool or to none, with its
// "filament_consumed" event.
struct Charge {
  ChargeKey charge_key;
  std::int64_t tool = 0;
  double length_mm = 0;
  std::optional<double> grams{};
  Timestamp charged_at;
  std::optional<PrintId> print_id{};
  std::optional<SpoolId> spool_id{};
  EventDraft event;

  friend bool operator==(const Charge&, const Charge&) = default;
};

// Filament that waits for a spool, with its "charge_pended" event.
struct Pend {
  PendingCharge pending;
  EventDraft event;

  friend bool operator==(const Pend&, const Pend&) = default;
};

// The printer's count of prints of one file from one origin.
struct FileTally {
  std::string file_name;
  std::string origin;
  std::uint32_t generation = 0;
  std::int64_t successes = 0;
  std::int64_t failures = 0;
  Timestamp observed_at;

  friend bool operator==(const FileTally&, const FileTally&) = default;
};

// A stored charge read back.
struct ChargeRecord {
  ChargeKey charge_key;
  std::int64_t tool = 0;
  std::optional<PrintId> print_id{};
  std::optional<SpoolId> spool_id{};
  double length_mm = 0;
  std::optional<double> grams{};
  Timestamp charged_at;
  EventId event_id;

  friend bool operator==(const ChargeRecord&, const ChargeRecord&) = default;
};

struct RegisteredSpool {
  SpoolRecord spool;
  EventRecord event;  // its "spool_registered" event
};

// What one batch of spool changes wrote.
struct SpoolWrite {
  std::vector<SpoolRecord> spools;  // every spool touched, once, in the order first touched
  std::vector<EventRecord> events;  // in the order appended
  std::vector<ChargeRecord> charges;  // one per charge given, as now on the books
  std::vector<PendingCharge> pending;
};

// A print's stored settlement.
struct PrintSettlement {
  Timestamp settled_at;
  PrintOutcome outcome = PrintOutcome::kCompleted;

  friend bool operator==(const PrintSettlement&, const PrintSettlement&) = default;
};

// What settling a print did: a print is settled once.
struct Settlement {
  struct Settled {
    std::vector<EventRecord> events;  // the ledger's, then the settlement's own
    Timestamp settled_at;
  };
  struct AlreadySettled {
    PrintSettlement earlier;
  };

  std::variant<Settled, AlreadySettled> result;
};

// Each writing operation is one transaction: every record and event it is
// given is written, or none is.
class FilamentStore {
 public:
  virtual ~FilamentStore() = default;

  // A fresh spool id and one "spool_registered" event with the payload
  // `spool`, `actor`, `reason`.
  virtual StoreResult<RegisteredSpool> register_spool(const NewSpool& spool, const Actor& actor,
                                                      std::string reason, EventSource source) = 0;
  // In the lists' order, after `events`, which announce the batch as a
  // whole. A mutation or charge naming an unknown spool: `NotFound` "spool {}".
  virtual StoreResult<SpoolWrite> apply_spool_changes(std::vector<SpoolMutation> mutations,
                                                      std::vector<Charge> charges,
                                                      std::vector<Pend> pends,
                                                      std::vector<EventDraft> events) = 0;
  // Unknown print: `NotFound` "print {}"; a settled print is not settled again.
  virtual StoreResult<Settlement> settle_print(PrintId print_id, PrintOutcome outcome,
                                               const EventDraft& settlement_event,
                                               std::vector<Charge> charges,
                                               std::vector<Pend> pends,
                                               std::vector<SpoolMutation> mutations) = 0;
  virtual StoreResult<std::optional<PrintSettlement>> print_settlement(PrintId print_id) = 0;
  virtual StoreResult<std::vector<ChargeRecord>> charges(PrintId print_id) = 0;
  // All, or the tool's; oldest pended first, then by charge key.
  virtual StoreResult<std::vector<PendingCharge>> pending_charges(
      std::optional<std::int64_t> tool) = 0;
  virtual StoreResult<std::optional<SpoolRecord>> spool(SpoolId id) = 0;
  // Newest registered first.
  virtual StoreResult<std::vector<SpoolRecord>> spools(bool include_retired) = 0;
  // Loaded on a tool and not retired, by tool ascending.
  virtual StoreResult<std::vector<SpoolRecord>> loaded_spools() = 0;
  // Keeps the later-observed position. Unknown print: `NotFound` "print {}".
  virtual StoreResult<void> record_file_position(PrintId print_id,
                                                 const FilePosition& position) = 0;
  virtual StoreResult<std::optional<FilePosition>> file_position(PrintId print_id) = 0;
  // By file name, then origin.
  virtual StoreResult<std::vector<FileTally>> file_tallies() = 0;
  // Stores the tallies (one per file and origin), applies the charges and
  // mutations and appends the events.
  virtual StoreResult<std::vector<EventRecord>> account_tallies(
      std::vector<FileTally> tallies, std::vector<Charge> charges,
      std::vector<SpoolMutation> mutations, std::vector<EventDraft> events) = 0;
};

// The seven interfaces the supervisor holds; the server fills all seven with
// one store object.
struct Stores {
  std::shared_ptr<PrintStore> print;
  std::shared_ptr<EventStore> event;
  std::shared_ptr<ImageStore> image;
  std::shared_ptr<ActionStore> action;
  std::shared_ptr<SessionStore> session;
  std::shared_ptr<FilamentStore> filament;
  std::shared_ptr<TimelineStore> timeline;

  // All seven from one object that implements them.
  template <class S>
  static Stores of(const std::shared_ptr<S>& store) {
    return Stores{store, store, store, store, store, store, store};
  }
};

}  // namespace halvora
