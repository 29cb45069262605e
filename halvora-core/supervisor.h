// The one object of the core. The server builds it once over the ports and
// the stores, installs its turn authority, and from then on calls its
// operations from request handlers, the webhook worker, supervision turns and
// the observation loop, on any thread. Each group of operations lives in a
// source of its own beside this one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "halvora-core/accounting.h"
#include "halvora-core/actions.h"
#include "halvora-core/bounds.h"
#include "halvora-core/clock.h"
#include "halvora-core/config.h"
#include "halvora-core/context.h"
#include "halvora-core/detector.h"
#include "halvora-core/error.h"
#include "halvora-core/events.h"
#include "halvora-core/expiry.h"
#include "halvora-core/inbox.h"
#include "halvora-core/kinds.h"
#include "halvora-core/look.h"
#include "halvora-core/observation.h"
#include "halvora-core/printer_unread.h"
#include "halvora-core/spool_commands.h"
#include "halvora-core/store.h"
#include "halvora-core/turn_access.h"
#include "halvora-core/turn_lock.h"
#include "halvora-core/turn_record.h"
#include "halvora-core/unobserved.h"
#include "halvora-printer-api/port.h"
#include "halvora-supervisor-api/port.h"
#include "halvora-vision-api/port.h"

namespace halvora {

// How one supervision turn ended, for the print's loop.
struct TurnEnd {
  // The printer showed, while the turn's context was gathered, that the print is over.
  struct Ended {
    PrinterState state;
  };
  struct Continue {};
  // No turn ran: the print is unknown or has ended.
  struct Skip {};

  std::variant<Ended, Continue, Skip> end;
  // False after a failed turn, or one whose agent would stop or escalate: no
  // automatic resume follows it.
  bool agent_may_resume = true;
};

// Why the turns the server's stop declines were not run.
inline constexpr std::string_view kTurnsStopped =
    "the server stopped before a supervision turn took this event";

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  // Starts the expiry thread, which holds the supervisor only weakly: the
  // supervisor goes when its last other holder lets go, and waits for the
  // thread to end (unless that holder was the thread's own pass; an orderly
  // end calls `stop_expiry` first, so that nothing outlives it).
  static std::shared_ptr<Supervisor> create(CoreConfig config,
                                            std::shared_ptr<PrinterPort> printer, Stores stores,
                                            std::shared_ptr<VisionPort> vision,
                                            std::shared_ptr<SupervisorPort> supervisor_port,
                                            std::shared_ptr<Clock> clock);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  const CoreConfig& config() const { return config_; }

  // Ends the expiry thread and waits for it, a pass under way included, so
  // that no pass writes after the caller's end and the thread is gone before
  // the process is; interventions due later are left to the next start's
  // reconciliation. Not to be called from a pass.
  void stop_expiry();

  // --- Turn access. ---
  // Installs the authority once: false, and the given one dropped, when one
  // is installed already.
  bool install_turn_authority(std::shared_ptr<TurnAuthority> authority);
  // The installed authority's turn; without one, a turn whose agent is issued
  // no pass and whose revoke does nothing.
  OpenedTurn open_turn(const PrintId& print_id);

  // --- Per-print records. ---
  void note_seen_running(const PrintId& print_id);
  bool was_seen_running(const PrintId& print_id) const;
  void note_agent_action(const PrintId& print_id, Timestamp at);
  std::optional<Timestamp> last_agent_action(const PrintId& print_id) const;

  // Whether a supervision turn holds (or is about to hold) the print.
  bool print_claimed(const PrintId& print_id) const { return inboxes_.is_claimed(print_id); }

  // --- Printer reads, given back unchanged and recorded nowhere. ---
  // A read that answers after a line said the printer could not be read
  // says, once, that it answers again.
  PrinterResult<PrinterSnapshot> read_snapshot();
  PrinterResult<JobSnapshot> read_job();
  // A line other than the core's said the printer could not be read (the
  // server's, at start): the next answer is said as the core's reads say it.
  void printer_said_unreadable() { printer_said_unreadable_ = true; }
  // Says that the printer answers again, when a line said it could not be
  // read and none has said so since.
  void printer_answers();
  PrinterResult<FileFacts> read_file_facts(const FileName& file);
  // Starts from the printer history's last word on whether the printer
  // could be read: one recorded unread gets its answer recorded after a restart.
  CoreResult<void> recall_printer_unread();

  // --- Recording the core's own events. ---
  // Appends an event of the source "system" for the print, at the clock's reading.
  CoreResult<EventRecord> append_system_event(const PrintId& print_id, EventBody body);
  // On the printer's history, of no print: what concerns every print alike.
  StoreResult<EventRecord> append_printer_event(EventBody body, Timestamp at);
  // A "port_failure" event naming the event being handled; its own failure is
  // dropped. `tool_words`, when `detail` quotes them, are what an agent tool
  // said: the log's line shows a short excerpt of them, the event all.
  void record_port_failure(const PrintId& print_id, const EventId& event_id, PortFailureSite site,
                           std::string detail, std::string_view tool_words = {});
  // The same, only when there is an event to name.
  void record_read_failure(const PrintId& print_id, const std::optional<EventId>& event_id,
                           PortFailureSite site, std::string detail);

  // --- Event intake. ---
  // Records an alert, then follows it up: `record_alert` and `follow_alert`.
  CoreResult<Received> receive_event(const NormalizedAlert& alert);
  // Records an alert against the print it concerns: the printer's current
  // job (adopted when no print stands for it yet), when the alert's file and
  // start agree with it; otherwise against no print. The printer's job is
  // read and the open prints settled against it first.
  CoreResult<RecordedAlert> record_alert(const NormalizedAlert& alert);
  // Records alerts as `record_alert` records each, in their order, reading
  // the printer's job once for them all and appending their events in one
  // write; when that write fails they are appended one at a time, so that
  // an alert the store refuses fails alone. One result per alert, in order.
  std::vector<CoreResult<RecordedAlert>> record_alerts(std::span<const NormalizedAlert> alerts);
  // Stores the recorded alert's picture, books a filament change, and claims
  // the print for a turn or queues the alert for the turn running on it.
  CoreResult<Received> follow_alert(RecordedAlert recorded);

  // --- Supervision turns. ---
  // The print's loop: a turn, then one more for whatever arrived meanwhile,
  // until nothing is queued or the print has ended.
  CoreResult<void> run_supervision(PendingTurn pending);
  // Gives the claim of a pending turn that will not run back, dropping what
  // was queued for it: the next alert or observation supervises the print.
  void release_turn(const PrintId& print_id);
  // Closes the turn a server that ended during it left open: its record ends
  // as interrupted, with `cause` and no usage.
  void close_interrupted_turn(const PrintId& print_id, const EventId& event_id, Timestamp began_at,
                              std::string cause);
  // Why the spending bound keeps a turn from starting, in a sentence; none
  // when the turn may start. Only a turn for an alert may pass the bound,
  // and only when the configuration lets it; `past_the_bound`, when given,
  // says whether it does.
  std::optional<std::string> spending_stops_turn(bool for_an_alert,
                                                 bool* past_the_bound = nullptr);
  // Gives the claim of a pending turn that will not run back, recording the
  // arrivals it holds, and those queued for it since, as not supervised: a
  // "port_failure" of the supervision turn naming each, with `why`.
  void decline_turn(PendingTurn pending, const std::string& why);
  // From now on no supervision turn starts, for the server's stop: a print's
  // loop ends after the turn it runs, declining what is queued for it, and
  // every look, waiting or to come, is answered at once with what it finds.
  void stop_turns();
  bool turns_stopped() const { return turns_stopped_.load(); }
  // Told, on the turn's thread, of a turn whose key the provider refused
  // (true) and of each turn the agent answered (false).
  using TurnListener = std::function<void(const PrintId& print_id, bool key_refused)>;
  void listen_to_turns(TurnListener listener);
  // One turn under the print's turn lock; `left_out` counts the arrivals
  // older than `further` that the print's queue left out.
  CoreResult<TurnEnd> supervise(const PrintRecord& print, const Arrival& arrival,
                                const std::vector<Arrival>& further, std::size_t left_out = 0);
  // The stored file of a picture, when the store has one.
  std::optional<std::filesystem::path> image_path(const ImageRef& image);
  // Ends an open print once: interventions expired, filament settled, record
  // ended, session closed. False when there was nothing to close. The caller
  // holds the print's turn lock. Without a `reason`, the printer's state
  // ended the print, and the reason is worded from the settled outcome.
  CoreResult<bool> close_out_print(const PrinterState& state,
                                   const std::optional<std::string>& reason,
                                   const PrintId& print_id, const ObservedJob* observed);
  // The close-out that follows a printer read: only when no turn holds the print.
  CoreResult<bool> close_out_from_read(const PrinterState& state,
                                       const std::optional<std::string>& reason,
                                       const PrintId& print_id, const ObservedJob* observed);

  // --- The print's context. ---
  // What a context gathered now carries: the whole document, or only what a
  // status shows (the print, the printer, the job, the interventions in
  // force), which spares the reads of the manifest and the recent events.
  enum class ContextScope { kWhole, kStatus };
  // The document held for the print's running turn, or one gathered now.
  CoreResult<PrintContext> context(const PrintId& print_id);
  // Likewise, for a print its caller has just read; a status is always
  // gathered now.
  CoreResult<PrintContext> context(PrintRecord print, ContextScope scope);
  // Read failures are recorded only when `event_id` names the event being handled.
  CoreResult<PrintContext> gather_context(PrintRecord print, const std::optional<EventId>& event_id,
                                          ContextScope scope = ContextScope::kWhole);
  void hold_context(const PrintId& print_id, PrintContext context);
  std::optional<PrintContext> held_context(const PrintId& print_id) const;
  void drop_context(const PrintId& print_id);

  // --- The agent's look. ---
  // Blocks until arrivals are queued for the print or `wait` has passed;
  // a turn's look takes them, the operator's reads them.
  std::vector<Arrival> await_arrivals(const PrintId& print_id, std::chrono::nanoseconds wait,
                                      Looker looker);
  // Records the look; on failure a turn's arrivals go back to the inbox.
  CoreResult<Look> take_look(const PrintId& print_id, std::vector<Arrival> arrivals,
                             std::chrono::nanoseconds waited, Looker looker);
  // A turn's look whose answer never reached its agent gives its arrivals
  // back, ahead of any queued since; dropped once the print's claim ended,
  // and recorded as not supervised when the server's stop ended it. The
  // operator's look took none, and gives nothing back.
  void return_arrivals(const PrintId& print_id, std::vector<Arrival> arrivals,
                       Looker looker = Looker::kTurn);
  // Fetches and stores a camera frame for the event; a failure is recorded
  // as a "port_failure" and gives none.
  // The frame, or the failure's words, which are recorded as the look's port failure.
  std::expected<ImageRef, std::string> take_frame(const std::string& snapshot_url, const EventRecord& event,
                                     const PrintId& print_id);

  // --- Periodic observation. ---
  // Adopts a job no print stands for, then claims each idle print the printer
  // is busy with, recording what it reports.
  CoreResult<Observed> observe_active_prints();

  // --- The printer's jobs and the open prints. ---
  // The job with the instant it was read; none when it cannot be read.
  std::optional<ObservedJob> observe_job();
  // Closes out the open prints the job shows over or replaced, and finds the
  // one it stands for. The caller holds the printer-wide lock.
  CoreResult<SettledPrints> settle_open_prints(const ObservedJob& observed);
  // The same, adopting an active job of a file that no open print stands
  // for. The caller holds the printer-wide lock.
  CoreResult<SettledPrints> settle_and_adopt(const ObservedJob& observed);
  // A page of the prints (PrintStore::print_page), once the printer's job was
  // read and settled under the printer-wide lock; with no running print when
  // the job cannot be read.
  CoreResult<ListedPrints> list_and_adopt_prints(std::optional<Timestamp> until = std::nullopt,
                                                 std::uint32_t limit = kDefaultPageSize);

  // --- The filament ledger. ---
  // The print's charges and the pending charges that name it.
  CoreResult<accounting::PrintLedger> print_ledger(const PrintId& print_id);
  // The file's analysed lengths, from the job when it runs this file and
  // names them, else from the printer's facts of the file, and those facts;
  // a failed read leaves them out.
  FileAnalysis analysis_of(const FileName& file, const JobSnapshot* job);
  // What each tool fed up to the position, as the printer reads the file's
  // G-code; when it cannot, the analysed lengths scaled by how far into the
  // file the print got; none when neither can be had.
  std::optional<accounting::Extrusion> extrusion_to(const FileName& file,
                                                    const FilePosition& position,
                                                    const FileAnalysis& analysis);
  // The newest open print whose start was recorded and that is not settled:
  // the one a spool command's charges belong to.
  CoreResult<std::optional<PrintRecord>> print_during();

  // --- Start-up: what happened while the server was away. ---
  // Settles the open prints against the printer's current job, under the
  // printer-wide lock; an unreadable job settles nothing. Gives the prints closed.
  CoreResult<std::vector<PrintId>> settle_with_printer();
  // Accounts the prints the printer counts that nobody watched, in one ledger
  // write; the first pass ever only stores the counts. Gives the events written.
  CoreResult<std::vector<EventRecord>> account_unobserved_prints();

  // --- The action request road. ---
  // Decides the request under the policy, carries an accepted action out,
  // records it with its events, and opens a bounded intervention for an
  // adjustment with a duration. A print the store does not know is
  // `UnknownPrint`, before anything is written.
  CoreResult<ActionOutcome> request_action(const PrintId& print_id, const PrintAction& action);
  // Whether the print is still the printer's job, once the open prints were
  // settled against a fresh read of it; an unreadable job, or one that tells
  // nothing, leaves the print as the store has it.
  CoreResult<bool> still_the_job(const PrintId& print_id);
  // That the print had ended at the printer before `what` came ("this
  // answer"), with how it ended where that is on record.
  std::string ended_before_sentence(const PrintRecord& print, std::string_view what);
  // Records the decided request against the print and, when it was accepted,
  // sends its one printer command and records how that went.
  CoreResult<Issued> issue_decided_action(const PrintId& print_id, const ActionRequest& request,
                                          const PolicyDecision& decision);
  // The configured bounds, narrowed by the print's stored manifest when there
  // is a record.
  CoreResult<Bounds> bounds_for(const PrintRecord* record, const PrintId& print_id);

  // --- Waiting for a person. ---
  // A print waits for a person from an escalating assessment given while the
  // printer held its job paused or pausing, or after the turn's agent had its
  // pause carried out, until an operator's request on it (an acknowledgement
  // of its alert alone is none), a new failure alert for it, or the printer
  // no longer holding its job paused. Meanwhile its looks are recorded and
  // start no turn.
  //
  // The print's wait, or none: read from its timeline the first time it is
  // asked for, then kept, so that a pass asks the store nothing.
  std::optional<PrintWaitingPayload> waiting_for_person(const PrintId& print_id);
  // Ends the print's wait, when it waits, recording `ending` with the wait's
  // start and length filled in; its own failure is told in the log.
  void end_wait(const PrintId& print_id, PrintWaitEndedPayload ending);

  // --- The spending bound. ---
  // Reads the last 24 hours' spending against the bound, recording once each
  // time the bound is reached and each time it frees; the bound's sentence
  // while it holds, none while it does not or the spending cannot be read.
  std::optional<std::string> spending_bound_holds();

  // --- Filament preflight. ---
  // Whether the loaded spools can feed the file, judged now; an unreadable
  // file is judged without its analysis.
  CoreResult<Preflight> preflight(const FileName& file);

  // --- Spools. ---
  // One spool command, checked by the ledger's rules under the spool ledger
  // lock; a refusal is recorded and answered, not failed.
  CoreResult<SpoolCommandOutcome> request_spool_command(const SpoolCommand& command);
  CoreResult<std::vector<SpoolRecord>> spools(bool include_retired);
  CoreResult<std::vector<PendingCharge>> pending_charges(std::optional<std::int64_t> tool);
  // Books a filament change the printer signalled during the print: each
  // loaded tool's feed charged or held, each loaded spool marked.
  CoreResult<void> handle_signal(const PrintRecord& print, std::string source_kind);
  // The filament and spool events, as the query asks.
  CoreResult<std::vector<EventRecord>> timeline(const TimelineQuery& query);

  // --- Bounded interventions. ---
  // One expiry pass: every due intervention in the store's order, each
  // failure dropped so the next pass tries it again. A print whose
  // intervention lock is held is passed over until the next pass.
  CoreResult<void> sweep_expired();
  // Restores the value one intervention replaced, when it may, and settles it.
  CoreResult<InterventionOutcome> expire_intervention(const Intervention& intervention,
                                                      ExpiryCause cause = ExpiryCause::kDue);
  // Expires every still-active intervention of a print being closed out.
  CoreResult<void> expire_all_active(const PrintId& print_id);
  // Settles once; the settling that took effect raises "intervention_expired".
  CoreResult<InterventionOutcome> settle(const Intervention& intervention,
                                         const InterventionOutcome& outcome);

  // --- Detector pauses. ---
  void note_detector_pause(const PrintId& print_id, const EventId& event_id,
                           const Detection& verdict);
  bool detector_paused(const PrintId& print_id) const;
  // Removes the print's record and gives it.
  std::optional<DetectorPause> forget_detector_pause(const PrintId& print_id);
  // Takes the print's record out when the agent adjusted the paused print,
  // for the caller to resume it.
  std::optional<DetectorPause> take_adjusted_detector_pause(const PrintId& print_id);
  // Withdraws the automatic resume the agent's adjustment armed, keeping the
  // print detector-paused, and says why in a "port_failure" event on the
  // detector's acknowledgement. False when no resume was armed.
  bool withdraw_detector_resume(const PrintId& print_id, std::string_view why);
  // Follows an action the printer carried out on the print.
  void follow_the_detectors_pause(const PrintId& print_id, const PrintAction& action,
                                  const PrinterSnapshot* snapshot);
  // Resumes, in print-id order, the adjusted pauses whose wait has passed.
  void resume_due_detector_pauses();
  // Resumes one print whose record the caller took out of the table, then
  // acknowledges the detection.
  void resume_detector_pause(const PrintId& print_id, DetectorPause pause);

  // Expires once the expiry thread has ended; for tests.
  std::weak_ptr<const void> expiry_thread_token() const { return expiry_; }
  // Contexts waiting for a shared read of the printer's state, and of its
  // job; for tests.
  struct ReadWaiters {
    int state = 0;
    int job = 0;
  };
  ReadWaiters read_waiters();

 private:
  struct ExpiryDriver;

  Supervisor(CoreConfig config, std::shared_ptr<PrinterPort> printer, Stores stores,
             std::shared_ptr<VisionPort> vision, std::shared_ptr<SupervisorPort> supervisor_port,
             std::shared_ptr<Clock> clock);

  // The steps of the road that only a start takes, and the filament
  // bookkeeping the road relies on.
  struct StartCheck {
    Preflight preflight;
    PolicyDecision decision;
  };
  CoreResult<void> await_analysis(const PrintAction::StartPrint& start);
  // The open print the start acts on; none when no print is open, and the
  // start opens its own once it is accepted.
  CoreResult<std::optional<PrintId>> print_to_start(const PrintId& named,
                                                    const PrintAction::StartPrint& start);
  CoreResult<StartCheck> start_check(const PrintAction::StartPrint& start,
                                     PolicyDecision decision);
  CoreResult<void> attach_manifest(const PrintId& print_id, const PrintAction::StartPrint& start);
  CoreResult<void> follow_the_start(const PrintId& print_id, const PrintAction::StartPrint& start,
                                    const Preflight& preflight, const ActionId& action_id);
  CoreResult<std::optional<PrintStartedPayload>> print_started_of(const PrintId& print_id);
  CoreResult<void> record_print_started(const PrintId& print_id, std::optional<std::string> file,
                                        std::optional<Preflight> preflight,
                                        std::optional<ActionId> started_by);
  // `record_position_from` where a failure is only logged.
  void keep_position(const PrintRecord& record, const JobSnapshot& job, Timestamp at);
  CoreResult<std::optional<FilePosition>> record_position_from(const PrintRecord& record,
                                                               const JobSnapshot& job,
                                                               Timestamp now);
  // Where a running print is in its file, and what its tools fed by then.
  struct PrintReading {
    std::optional<FilePosition> position;
    bool read_now = false;  // from the printer just now, not the last one stored
    std::optional<FileAnalysis> analysis;
    std::optional<accounting::Extrusion> extrusion;
  };
  // The position the printer reports now (the print then seen running), or
  // else the last one stored; with a position and a file, the file's
  // analysis and the extrusion up to it. A printer that cannot be read is no
  // error here.
  CoreResult<PrintReading> reading_of(const PrintRecord& print);

  // The pass over the printer's counts, one file at a time.
  PrinterResult<std::vector<FileFacts>> read_printed_files();
  CoreResult<std::vector<SettledPrint>> settlements_of(std::span<const FileFacts> files);
  CoreResult<void> account_file(const FileFacts& file, const FileTally* stored,
                                std::span<const SettledPrint> entries,
                                std::span<const SpoolRecord> spools, Timestamp now,
                                UnobservedBatch& batch);

  // The print each alert names, as `record_alert` finds it, from one reading
  // of the printer's job.
  std::vector<CoreResult<std::optional<PrintRecord>>> resolve_prints(
      std::span<const NormalizedAlert> alerts);
  // The print an alert of `correlation` names, given the print the printer's
  // job stands for; `running` takes the alert's Obico print when it attaches one.
  CoreResult<std::optional<PrintRecord>> match_running(std::optional<PrintRecord>& running,
                                                       const Correlation& correlation);
  // One result per draft, in order: one write for them all, or, when it
  // fails, one each.
  std::vector<CoreResult<EventRecord>> append_in_order(std::span<const EventDraft> drafts);
  std::expected<ImageRef, std::string> store_picture(const PrintId& print_id, const EventId& event_id,
                                        const WebAddress& address, PortFailureSite site);
  CoreResult<std::optional<PendingTurn>> observe(const PrintRecord& print);
  // After each turn: resume an adjusted detector pause, or withdraw it.
  void follow_the_turn(const PrintId& print_id, bool agent_may_resume);
  TurnEndedPayload turn_ended_of(const TurnStartedPayload& started,
                                 const SupervisorResult<TurnOutcome>& outcome);
  static void with_spend(TurnEndedPayload& ended, const TurnSpend& spent);
  // Records the turn's arrivals as not supervised, `why`, leaving the
  // print's queue as it is.
  void decline_for(const PrintId& print_id, const Arrival& arrival,
                   const std::vector<Arrival>& further, const std::string& why);
  // A turn's record; its failure is told in the log, and the turn goes on.
  template <class P>
  void record_turn_event(const PrintId& print_id, const P& payload);
  CoreResult<PrintRecord> open_running_print(const ObservedJob& observed);
  CoreResult<PrintRecord> record_sighting(const PrintRecord& print, const ObservedJob& observed);
  CoreResult<std::optional<FilePosition>> note_running(const PrintRecord& print,
                                                       const ObservedJob& observed);
  // The filament ledger's writes, each with its event, at the clock's reading.
  template <EventPayload P>
  CoreResult<EventDraft> draft_of(std::optional<PrintId> print_id, EventSource source,
                                  const P& payload) {
    return accounting::draft_at(clock_->now(), std::move(print_id), std::move(source), payload);
  }
  CoreResult<Charge> charge_of(const Feed& feed, const SpoolRecord* spool, Figures& figures,
                               const EventSource& source) {
    return accounting::charge_of(*clock_, feed, spool, figures, source);
  }
  CoreResult<Pend> pend_of(const Feed& feed, const PrintId& print_id) {
    return accounting::pend_of(*clock_, feed, print_id);
  }
  CoreResult<SpoolMutation> mark_of(const SpoolId& spool_id, UnverifiedReason reason,
                                    std::optional<PrintId> print_id) {
    return accounting::mark_of(*clock_, spool_id, std::move(reason), std::move(print_id));
  }

  // The steps of a settlement: a print whose start was not recorded is
  // settled without charges; the readings a tracked one closes on.
  // Each gives the outcome settled, none when nothing was.
  CoreResult<std::optional<PrintOutcome>> settle_untracked(const PrintRecord& print,
                                                           const PrinterState& state,
                                                           const std::optional<std::string>& reason,
                                                           const JobSnapshot* job);
  CoreResult<accounting::Closing> closing(const PrintRecord& print,
                                          const PrintStartedPayload& started,
                                          const PrinterState& state, const JobSnapshot* job);
  // Whether a cancel of the print was carried out.
  CoreResult<bool> cancelled_here(const PrintId& print_id);

  // Filled by the filament ledger.
  CoreResult<std::optional<PrintOutcome>> settle_filament(const PrintRecord& print,
                                                          const PrinterState& state,
                                                          const std::optional<std::string>& reason,
                                                          const ObservedJob* observed);

  // A spool command's steps. A step's refusal is the ledger's answer, not a failure.
  using Ruling = std::expected<SpoolCommandOutcome, RejectionReason>;
  using LiveSpool = std::expected<SpoolRecord, RejectionReason>;
  struct SpoolCommandRun {
    std::optional<PrintRecord> running;  // the print running now
    std::optional<PrintId> print;        // its id, which the events name
    EventSource source;
    Figures figures;
    // Read by the first segment the command closes and kept for the next:
    // the whole command runs under the ledger lock.
    std::optional<PrintReading> reading{};
    std::optional<accounting::PrintLedger> ledger{};
  };
  struct LedgerWrite {
    std::vector<SpoolMutation> mutations;
    std::vector<Charge> charges;
  };
  struct TakenPending {
    std::vector<Charge> charges;
    std::vector<PendingTaken> taken;
  };
  CoreResult<Ruling> register_new(const SpoolCommand::RegisterSpool& command, SpoolCommandRun& run);
  CoreResult<Ruling> load(const SpoolCommand::LoadSpool& command, SpoolCommandRun& run);
  CoreResult<Ruling> unload(const SpoolCommand::UnloadSpool& command, SpoolCommandRun& run);
  CoreResult<Ruling> adjust(const SpoolCommand::AdjustSpool& command, SpoolCommandRun& run);
  CoreResult<Ruling> retire(const SpoolCommand::RetireSpool& command, SpoolCommandRun& run);
  // The named spool, unless it is unknown or retired.
  CoreResult<LiveSpool> live_spool(const SpoolId& id);
  // Applies the command's changes; a constraint of the ledger refuses them.
  CoreResult<Ruling> written(LedgerWrite write, const SpoolId& named);
  // Records the refusal as a "spool_command_rejected" event naming `print`.
  CoreResult<SpoolCommandOutcome> refuse(const SpoolCommand& command, RejectionReason reason,
                                         const std::optional<PrintId>& print);
  // The tool's pending charges, charged to the spool that takes them.
  CoreResult<TakenPending> take_pending(std::span<const PendingCharge> pendings,
                                        const SpoolRecord& spool, Figures& figures,
                                        const EventSource& source);
  // What the tool fed in the running print since its last charge, charged
  // before a spool comes off it: at most one charge.
  CoreResult<std::vector<Charge>> close_segment(std::int64_t tool, const SpoolRecord* outgoing,
                                                const SpoolRecord* incoming, SpoolCommandRun& run);

  // Appends an event for the print, received at the clock's reading.
  CoreResult<EventRecord> append_event(const PrintId& print_id, EventSource source, EventBody body);
  // For an acknowledgement on a print no longer open: whether the alert it
  // names is one of the print's own that arrived before the print ended.
  CoreResult<bool> alert_came_while_open(const PrintRecord& print, const EventId& alert);
  // Under the print's intervention lock: the road from the decision on. A
  // print that is no longer the printer's job is refused as not active. A
  // start that `opens_print` is decided on the print it would open, which is
  // stored only once the start is accepted; refused, it leaves its events on
  // the printer's timeline and no print.
  CoreResult<ActionOutcome> decide_and_issue(const PrintId& named, const PrintAction& action,
                                             bool the_printers_job, bool opens_print = false);
  // The bounded intervention an executed adjustment opens, and the active
  // ones of the same value it takes over; none without a duration.
  CoreResult<std::optional<InterventionOpening>> plan_intervention(
      const PrintId& print_id, const PrintAction& action, const PrinterSnapshot* snapshot,
      Timestamp now);
  // Under the print's intervention lock: expires the intervention when the
  // store still holds it active, else gives the outcome it holds.
  CoreResult<InterventionOutcome> expire_held(const Intervention& intervention, ExpiryCause cause);
  // The outcome stored for an intervention no longer active.
  CoreResult<InterventionOutcome> stored_outcome(const Intervention& intervention);
  // Under the intervention lock: what an expiry of a still-active intervention settles on.
  CoreResult<InterventionOutcome> restore(const Intervention& intervention, ExpiryCause cause);

  static void run_expiry(std::weak_ptr<Supervisor> weak, std::shared_ptr<ExpiryDriver> driver,
                         std::chrono::milliseconds interval);

  std::shared_ptr<PrinterPort> printer_;
  Stores stores_;
  std::shared_ptr<VisionPort> vision_;
  std::shared_ptr<SupervisorPort> supervisor_port_;
  std::shared_ptr<Clock> clock_;
  CoreConfig config_;

  // The four lock tables, in the order they are taken. The printer-wide and
  // the filament locks are taken only under `own_key_`, an id no print has.
  TurnLocks print_turns_{LockOrder::kPrintTurn};
  TurnLocks printer_turn_{LockOrder::kPrinterTurn};
  PrintId own_key_;
  TurnLocks intervention_turns_{LockOrder::kIntervention};
  TurnLocks filament_turn_{LockOrder::kFilament};

  // Each guarded by its own mutex, held only for the map work.
  mutable std::mutex seen_running_mutex_;
  std::set<PrintId> seen_running_;
  mutable std::mutex agent_actions_mutex_;
  std::map<PrintId, Timestamp> last_agent_actions_;

  mutable std::mutex contexts_mutex_;
  std::map<PrintId, PrintContext> held_contexts_;

  // The job reads contexts settle the open prints with, numbered in the
  // order they began (one at a time, under the printer-wide lock). A context
  // that arrived before a read began takes that read's job instead of asking
  // the printer again, and waits for it here rather than in the printer-wide
  // lock's queue, where each waiter would hold the lock in turn.
  struct SettledRead {
    std::uint64_t number = 0;
    JobSnapshot job;
  };
  struct JobReads {
    std::mutex mutex;
    std::condition_variable ended;
    std::uint64_t begun = 0;
    std::uint64_t last_ended = 0;  // the newest read that ended, settled or not
    bool next_claimed = false;     // a context waits for the lock to begin the next read
    std::shared_ptr<const SettledRead> settled;
    int waiting = 0;  // contexts in `ended.wait`, seen by tests
  };
  JobReads job_reads_;
  // The job of a read begun after `arrived`, once it settled; none when this
  // context is to make the next read itself (it then holds the claim).
  std::optional<JobSnapshot> await_shared_job_read(std::uint64_t arrived);

  // The printer state reads contexts begin with, numbered in the order they
  // began, one under way at a time and under none of the turn locks.
  // Contexts that arrive while one is under way share the next instead of
  // each opening its own connection to the printer; one begun before a
  // context arrived may miss what it was asked about, so it is never shared
  // with that context.
  struct StateRead {
    std::uint64_t number = 0;
    PrinterResult<PrinterSnapshot> result;
  };
  // Those waiting for read n wait on `ended[n % 2]`: the end of one read
  // wakes only the contexts it serves and the one that claimed the next,
  // never those waiting for the next one, and each context wakes once.
  struct StateReads {
    std::mutex mutex;
    std::condition_variable ended[2];
    std::uint64_t begun = 0;
    bool under_way = false;
    bool next_claimed = false;  // a waiter starts the next read once this one ends
    // The newest read that ended, a failure as well; taken under the lock
    // and copied out after it.
    std::shared_ptr<const StateRead> latest;
    int waiting = 0;  // contexts waiting for a read, seen by tests
  };
  StateReads state_reads_;
  // The result of a state read begun after the call: shared, or made here.
  PrinterResult<PrinterSnapshot> shared_state_read();

  Inboxes inboxes_;
  std::atomic<bool> turns_stopped_{false};
  std::mutex turn_listener_mutex_;
  TurnListener turn_listener_;
  void tell_turn_ended(const PrintId& print_id, bool key_refused);
  // A line said the printer could not be read, and none since that it answers.
  std::atomic<bool> printer_said_unreadable_{false};
  // The reads' outcomes, and what is recorded of them on the printer's
  // history, in the order they came (under the mutex).
  std::mutex unread_mutex_;
  UnreadPrinter unread_{config_.printer_unread_after};
  void note_printer_read(const PrinterError* error);
  // Records each arrival, and each event left out before them, as not
  // supervised, then those queued for the print until its claim ends.
  void decline_arrivals(const PrintId& print_id, const Arrival& arrival,
                        const std::vector<Arrival>& further, const std::vector<EventId>& left_out,
                        const std::string& why);
  // Records a look's arrivals that came back after the stop had ended the
  // print's claim as not supervised.
  void decline_returned(const PrintId& print_id, const std::vector<Arrival>& arrivals);

  // Each print's wait as last recorded: absent when not read yet, empty when
  // it waits for nobody.
  std::mutex waits_mutex_;
  std::map<PrintId, std::optional<PrintWaitingPayload>> waits_;
  // Waits whose printer has not yet been read paused: begun from the agent's
  // pause while the job still read printing. Under `waits_mutex_`.
  std::set<PrintId> pause_unseen_;
  // When each print's agent last had a pause carried out. Under `waits_mutex_`.
  std::map<PrintId, Timestamp> agent_pauses_;
  void note_agent_pause(const PrintId& print_id, Timestamp at);
  // A resume the agent had carried out, or the print's end, undoes its pause.
  void forget_agent_pause(const PrintId& print_id);
  // Starts the wait an escalating assessment leaves, when the printer holds
  // the job paused, or the turn begun at `turn_started` had its pause carried
  // out and the job may still be on its way there.
  void begin_wait(const PrintId& print_id, const EventRecord& assessment_event,
                  const AgentAssessment& assessment, Timestamp turn_started);
  // Records `wait` as the print's, unless it waits already.
  void record_wait(const PrintId& print_id, PrintWaitingPayload wait, bool pause_seen);
  // Begins, on a look that finds the print paused, the wait its latest
  // assessment asked for and no person has answered; whether it did.
  bool begin_missed_wait(const PrintId& print_id);
  // Whether the look only records what it saw: the print waits for a person
  // (and its job is still paused), or the spending bound holds.
  bool look_held_back(const PrintId& print_id, const PrinterResult<JobSnapshot>& job);
  // Records the arrivals the spending bound held back: an alert as not
  // supervised, with `why` and a line in the log; a look as nothing more.
  void hold_back(const PrintId& print_id, const Arrival& arrival,
                 const std::vector<Arrival>& further, const std::string& why);
  // Whether the last record of the bound says it holds: absent until read.
  std::mutex bound_mutex_;
  std::optional<bool> bound_reached_;

  mutable std::mutex detector_mutex_;
  std::map<PrintId, DetectorPause> detector_pause_table_;

  mutable std::mutex authority_mutex_;
  std::shared_ptr<TurnAuthority> turn_authority_;

  std::shared_ptr<ExpiryDriver> expiry_;
  std::thread expiry_thread_;
  std::once_flag expiry_joined_;
};

}  // namespace halvora
