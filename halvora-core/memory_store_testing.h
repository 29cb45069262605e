// A small in-memory store for the supervisor's tests: just what the core's
// roads read and write, with the orders and refusals they rely on, and a knob
// that makes a chosen operation fail. Not a second store: listings, paging,
// images and the filament ledger's rules are left out.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "halvora-core/every_store_testing.h"
#include "halvora-core/store.h"

namespace halvora::test_support {

// Keeps all its records in vectors and maps behind one mutex. Public operations take the lock and
// then call the private helpers, which must not lock again because std::mutex is not recursive.
// Operations that can be made to fail ask failure() before they change anything, so a forced
// failure leaves the records as they were.
class MemoryStore : public EveryStore {
 public:
  // The next call of the named operation ("append_event", "record_action", ...)
  // fails with `error` instead of acting.
  void fail_next(std::string operation, StoreError error) {
    std::lock_guard lock(mutex_);
    // Failures add up: two for the same name make two calls fail. A name that no operation asks
    // for stays queued without effect, and some operations answer to another's name, as
    // open_print_as does to "open_print".
    failures_.emplace(std::move(operation), std::move(error));
  }

  // Runs before each append, outside the store's lock; an error it gives
  // fails the append.
  std::function<std::optional<StoreError>(const EventDraft&)> before_append;

  // How often the due interventions were read: the expiry thread's passes.
  std::atomic<int> due_reads = 0;

  // Every event appended, in order.
  std::vector<EventRecord> events() const {
    std::lock_guard lock(mutex_);
    // A copy made under the lock, so a test can go through it while other threads go on appending.
    return events_;
  }
  std::vector<std::string> kinds_of(const PrintId& print_id) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> kinds;
    for (const auto& e : events_) {
      // Events that belong to no print match no id and are left out.
      if (e.print_id == print_id) kinds.push_back(e.body.kind.name());
    }
    return kinds;
  }
  std::vector<ActionRecord> actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
  }
  std::vector<Intervention> interventions() const {
    std::lock_guard lock(mutex_);
    return interventions_;
  }
  void load_spool(SpoolRecord spool) {
    std::lock_guard lock(mutex_);
    // No check for duplicates; spools() and loaded_spools() both return this list in loading
    // order.
    spools_.push_back(std::move(spool));
  }
  std::map<PrintId, FilePosition> positions() const {
    std::lock_guard lock(mutex_);
    return positions_;
  }

  // --- PrintStore ---
  StoreResult<PrintRecord> open_print(std::optional<std::int64_t> provider,
                                      std::optional<std::string> file_name) override {
    std::lock_guard lock(mutex_);
    if (auto e = failure("open_print")) return std::unexpected(*e);
    // The print starts out as printing, with no end and no job sighting, so open_prints lists it
    // at once and the first sighting fills in its start.
    PrintRecord record{.id = PrintId::mint(),
                       .provider_print_id = provider,
                       .file_name = std::move(file_name),
                       .state = PrinterState::printing(),
                       .opened_at = Timestamp::now()};
    // Appending keeps `prints_` in opening order, which the newest-first listings rely on when
    // they walk it backwards.
    prints_.push_back(record);
    return record;
  }
  StoreResult<PrintRecord> open_print_as(PrintId id, std::optional<std::string> file_name) override {
    std::lock_guard lock(mutex_);
    if (auto e = failure("open_print")) return std::unexpected(*e);
    // The caller chooses the id here, so a duplicate is possible and is refused as a constraint on
    // the id; open_print mints its own and needs no such check.
    if (find_print(id)) return std::unexpected(StoreError::constraint("prints.id"));
    PrintRecord record{.id = id,
                       .provider_print_id = std::nullopt,
                       .file_name = std::move(file_name),
                       .state = PrinterState::printing(),
                       .opened_at = Timestamp::now()};
    prints_.push_back(record);
    return record;
  }
  StoreResult<std::optional<PrintRecord>> print(PrintId id) override {
    std::lock_guard lock(mutex_);
    if (auto e = failure("print")) return std::unexpected(*e);
    auto* found = find_print(id);
    // An unknown id is an empty result and not an error, unlike in the operations that change a
    // print. Callers such as take_look turn it into their own error.
    return found ? std::optional(*found) : std::nullopt;
  }
  StoreResult<std::vector<PrintRecord>> open_prints() override {
    std::lock_guard lock(mutex_);
    if (auto e = failure("open_prints")) return std::unexpected(*e);
    std::vector<PrintRecord> open;
    // Newest first. The order matters to settle_open_prints, which takes the first print that fits
    // the job as the running one.
    for (auto it = prints_.rbegin(); it != prints_.rend(); ++it) {
      if (!it->ended_at) open.push_back(*it);
    }
    return open;
  }
  StoreResult<std::vector<PrintRecord>> prints() override {
    std::lock_guard lock(mutex_);
    // Newest first and including ended prints. No forced failure is asked for here.
    return std::vector<PrintRecord>(prints_.rbegin(), prints_.rend());
  }
  StoreResult<PrintPage> print_page(std::optional<Timestamp> until, std::uint32_t limit) override {
    std::lock_guard lock(mutex_);
    if (auto e = failure("print_page")) return std::unexpected(*e);
    PrintPage page;
    for (const PrintRecord& print : prints_) {
      // The bound is exclusive: a caller passing the last opening time it saw gets only older
      // prints.
      if (!until || print.opened_at < *until) page.prints.push_back(print);
    }
    // Sorted by opening time and then id, both descending, so prints opened at the same moment
    // have a fixed order.
    std::ranges::sort(page.prints, std::greater{},
                      [](const PrintRecord& p) { return std::pair(p.opened_at, p.id); });
    std::size_t end = std::min<std::size_t>(limit, page.prints.size());
    // The page grows past the limit rather than split prints with the same opening time, because
    // the exclusive bound of the next page would skip the rest of them. With times 10, 9, 9, 8 and
    // a limit of 2, the end moves from 2 to 3, and `more` is true for the 8. A limit of 0 gives an
    // empty page, with `more` set if anything matched.
    while (end > 0 && end < page.prints.size() &&
           page.prints[end].opened_at == page.prints[end - 1].opened_at) {
      ++end;
    }
    page.more = end < page.prints.size();
    page.prints.erase(page.prints.begin() + static_cast<std::ptrdiff_t>(end), page.prints.end());
    return page;
  }
  StoreResult<PrintRecord> attach_obico_print(PrintId id, std::int64_t provider) override {
    std::lock_guard lock(mutex_);
    auto* found = find_print(id);
    if (!found) return std::unexpected(StoreError::not_found("print " + id.to_string()));
    // Overwrites any id attached before. Other prints are not searched for the same one.
    found->provider_print_id = provider;
    return *found;
  }
  StoreResult<PrintRecord> record_job_sighting(PrintId id, Timestamp started,
                                               std::optional<std::int64_t> time_s) override {
    std::lock_guard lock(mutex_);
    auto* found = find_print(id);
    if (!found) return std::unexpected(StoreError::not_found("print " + id.to_string()));
    found->job_started_at = started;
    // The start is replaced as given, but the printing time never goes down: with 600 stored, 500
    // leaves 600 and 700 raises it. The first time given is stored as it is, and without one the
    // stored time stays.
    if (time_s) found->job_print_time_s = std::max(found->job_print_time_s.value_or(*time_s), *time_s);
    return *found;
  }
  StoreResult<std::optional<PrintRecord>> print_by_provider_id(std::int64_t provider) override {
    std::lock_guard lock(mutex_);
    for (const auto& p : prints_) {
      // The earliest opened print wins if several share the id. A print with no provider id never
      // matches.
      if (p.provider_print_id == provider) return std::optional(p);
    }
    return std::optional<PrintRecord>();
  }
  StoreResult<PrintRecord> end_print(PrintId id, const PrinterState& state, Timestamp at,
                                     std::string reason) override {
    std::lock_guard lock(mutex_);
    if (auto e = failure("end_print")) return std::unexpected(*e);
    auto* found = find_print(id);
    if (!found) return std::unexpected(StoreError::not_found("print " + id.to_string()));
    found->state = state;
    // Setting the end time is what takes the print out of open_prints.
    found->ended_at = at;
    found->end_reason = std::move(reason);
    return *found;
  }
  StoreResult<PrintRecord> record_narrowing(PrintId id, const ManifestNarrowing& n) override {
    std::lock_guard lock(mutex_);
    auto* found = find_print(id);
    if (!found) return std::unexpected(StoreError::not_found("print " + id.to_string()));
    // Narrowings pile up in the order recorded; earlier ones are kept.
    found->narrowings.push_back(n);
    return *found;
  }
  StoreResult<void> put_manifest(PrintId id, const JobManifest& manifest) override {
    std::lock_guard lock(mutex_);
    // A row that refers to a missing print is refused as a constraint, while changing a missing
    // print itself gives not_found. Callers can tell the two apart.
    if (!find_print(id)) return std::unexpected(StoreError::constraint("manifests.print_id"));
    // A second manifest for the same print replaces the first.
    manifests_.insert_or_assign(id, manifest);
    return {};
  }
  StoreResult<std::optional<JobManifest>> manifest(PrintId id) override {
    std::lock_guard lock(mutex_);
    if (auto e = failure("manifest")) return std::unexpected(*e);
    auto it = manifests_.find(id);
    return it == manifests_.end() ? std::nullopt : std::optional(it->second);
  }

  // --- EventStore ---
  StoreResult<EventRecord> append_event(const EventDraft& draft) override {
    // Run before the lock is taken, so the hook may itself call the store without deadlocking. A
    // refusal here returns before failure() is asked, so a queued failure waits for a later call.
    if (before_append) {
      if (auto refused = before_append(draft)) return std::unexpected(*refused);
    }
    std::lock_guard lock(mutex_);
    if (auto e = failure("append_event")) return std::unexpected(*e);
    // Only a draft that names a print is checked; an event without one is accepted.
    if (draft.print_id && !find_print(*draft.print_id)) {
      return std::unexpected(StoreError::constraint("events.print_id"));
    }
    return keep_event(draft);
  }
  StoreResult<std::vector<EventRecord>> append_events(std::span<const EventDraft> drafts) override {
    if (auto refused = refused_append(drafts)) return std::unexpected(*refused);
    std::lock_guard lock(mutex_);
    // The batch answers to its own name first and then, through failed_appends, to "append_event"
    // for each draft. All checks come before the first event is kept, so a refused batch adds
    // nothing.
    if (auto e = failure("append_events")) return std::unexpected(*e);
    if (auto e = failed_appends(drafts)) return std::unexpected(*e);
    std::vector<EventRecord> kept;
    for (const auto& draft : drafts) kept.push_back(keep_event(draft));
    return kept;
  }
  StoreResult<std::vector<EventRecord>> history(const HistoryQuery& query) override {
    std::lock_guard lock(mutex_);
    if (auto e = failure("history")) return std::unexpected(*e);
    // A limit that page_size refuses is returned as its error, before any event is read.
    auto limit = page_size(query.limit);
    if (!limit) return std::unexpected(limit.error());
    std::vector<EventRecord> found;
    // Newest first. The limit counts the events found and not those passed over, so filtered
    // events take no room on the page.
    for (auto it = events_.rbegin(); it != events_.rend() && found.size() < *limit; ++it) {
      if (it->print_id != query.print_id) continue;
      // An empty list of kinds lets every kind through.
      if (!query.kinds.empty() && std::ranges::find(query.kinds, it->body.kind) == query.kinds.end()) {
        continue;
      }
      found.push_back(*it);
    }
    return found;
  }
  StoreResult<AuditPage> audit_page(PrintId, std::optional<EventId>, std::uint32_t) override {
    // An error rather than an empty page, so a test that strays here does not take it for a print
    // without events.
    return std::unexpected(StoreError::database("not kept in memory"));
  }

  // --- ImageStore ---
  StoreResult<ImageRecord> put_image(PrintId, EventId, std::optional<std::string>, std::string,
                                     std::span<const std::uint8_t>) override {
    return std::unexpected(StoreError::io("not kept in memory"));
  }
  StoreResult<ImageLookup> image(ImageId id) override {
    // No image is ever kept, so each id is unknown, and Supervisor::image_path gives no path with
    // this store.
    return std::unexpected(StoreError::not_found("image " + id.to_string()));
  }

  // --- ActionStore ---
  StoreResult<ActionRecord> record_action(PrintId print_id, const ActionRequest& request,
                                          const PolicyDecision& decision) override {
    std::lock_guard lock(mutex_);
    if (auto e = failure("record_action")) return std::unexpected(*e);
    // The print must exist before the action is added, so `actions_` holds no action without a
    // print.
    if (!find_print(print_id)) return std::unexpected(StoreError::not_found("print " + print_id.to_string()));
    // The two empty fields are the execution time and the outcome, which record_execution fills in
    // later.
    actions_.push_back(ActionRecord{ActionId::mint(), print_id, request, decision, std::nullopt, std::nullopt});
    return actions_.back();
  }
  StoreResult<ActionRecord> record_execution(ActionId id, const ExecutionOutcome& outcome) override {
    std::lock_guard lock(mutex_);
    if (auto e = failure("record_execution")) return std::unexpected(*e);
    for (auto& a : actions_) {
      if (a.id != id) continue;
      // An action is executed once. A second outcome is refused with the same constraint as an
      // unknown action, and the first one stays.
      if (a.outcome) return std::unexpected(StoreError::constraint("executions.action_id"));
      a.executed_at = Timestamp::now();
      a.outcome = outcome;
      return a;
    }
    return std::unexpected(StoreError::constraint("executions.action_id"));
  }
  // Each part fails as its single operation would, and a failure writes nothing.
  StoreResult<RequestedAction> record_requested_action(ActionId id, PrintId print_id,
                                                       const ActionRequest& request,
                                                       const PolicyDecision& decision,
                                                       std::span<const EventDraft> events) override {
    // The hook sees every draft before the lock is taken and before anything is written, so its
    // refusal also leaves the action unrecorded.
    if (auto refused = refused_append(events)) return std::unexpected(*refused);
    std::lock_guard lock(mutex_);
    if (auto e = failure("record_action")) return std::unexpected(*e);
    if (auto e = failed_appends(events)) return std::unexpected(*e);
    if (!find_print(print_id)) return std::unexpected(StoreError::not_found("print " + print_id.to_string()));
    // The id comes from the caller and is not minted here, so the event drafts can already refer
    // to the action.
    RequestedAction written{ActionRecord{id, print_id, request, decision, std::nullopt, std::nullopt}, {}};
    actions_.push_back(written.record);
    for (const auto& draft : events) written.events.push_back(keep_event(draft));
    return written;
  }
  StoreResult<ExecutedAction> record_executed_action(const ActionRecord& action,
                                                     const ExecutionOutcome& outcome,
                                                     const std::optional<InterventionOpening>& opening,
                                                     std::span<const EventDraft> events) override {
    if (auto refused = refused_append(events)) return std::unexpected(*refused);
    std::lock_guard lock(mutex_);
    if (auto e = failure("record_execution")) return std::unexpected(*e);
    if (opening) {
      if (auto e = failure("open_intervention")) return std::unexpected(*e);
      // Uses up one queued failure per superseded intervention, as the same work done by single
      // calls would. The loop only asks and changes nothing yet.
      for (std::size_t i = 0; i < opening->supersedes.size(); ++i) {
        if (auto e = failure("settle_intervention")) return std::unexpected(*e);
      }
    }
    if (auto e = failed_appends(events)) return std::unexpected(*e);
    auto stored = std::ranges::find(actions_, action.id, &ActionRecord::id);
    // An unknown action and one already executed are refused alike, as in record_execution. This
    // is the last check; writing starts below it.
    if (stored == actions_.end() || stored->outcome) {
      return std::unexpected(StoreError::constraint("executions.action_id"));
    }
    stored->executed_at = Timestamp::now();
    stored->outcome = outcome;
    // Copied after the time and outcome are set, so the returned record carries both.
    ExecutedAction written{*stored, std::nullopt, {}};
    if (opening) {
      interventions_.push_back(opening->opened_for(*stored));
      written.intervention = interventions_.back();
      for (auto& i : interventions_) {
        // Only interventions that are still active are marked as superseded. One that was restored
        // or settled earlier keeps its outcome even when its id is on the list.
        if (active(i) && std::ranges::find(opening->supersedes, i.id) != opening->supersedes.end()) {
          i.outcome = InterventionOutcome::Superseded{opening->id};
        }
      }
    }
    for (const auto& draft : events) written.events.push_back(keep_event(draft));
    return written;
  }
  StoreResult<Intervention> open_intervention(ActionId action_id, Adjustable adjustable,
                                              std::optional<double> prior, double applied,
                                              Timestamp applied_at, Timestamp expires_at) override {
    std::lock_guard lock(mutex_);
    if (auto e = failure("open_intervention")) return std::unexpected(*e);
    // The print is taken from the action, so the action must be there first; the caller never
    // names the print itself.
    auto action = std::ranges::find(actions_, action_id, &ActionRecord::id);
    if (action == actions_.end()) return std::unexpected(StoreError::constraint("interventions.action_id"));
    interventions_.push_back(Intervention{.id = InterventionId::mint(),
                                          .print_id = action->print_id,
                                          .action_id = action_id,
                                          .adjustable = adjustable,
                                          .prior_value = prior,
                                          .applied_value = applied,
                                          .applied_at = applied_at,
                                          .expires_at = expires_at,
                                          .restored_at = std::nullopt,
                                          .outcome = {}});
    return interventions_.back();
  }
  StoreResult<InterventionSettling> settle_intervention(InterventionId id,
                                                        const InterventionOutcome& outcome) override {
    std::lock_guard lock(mutex_);
    if (auto e = failure("settle_intervention")) return std::unexpected(*e);
    auto it = std::ranges::find(interventions_, id, &Intervention::id);
    if (it == interventions_.end()) return std::unexpected(StoreError::not_found("intervention " + id.to_string()));
    // Settling twice is not an error: the caller gets the outcome already stored, and the new one
    // is dropped. If two callers race to settle the same intervention, the lock lets just one of
    // them win.
    if (!active(*it)) return InterventionSettling{InterventionSettling::AlreadySettled{it->outcome}};
    it->outcome = outcome;
    // Only a restoration stamps the time; other outcomes leave `restored_at` empty.
    if (std::holds_alternative<InterventionOutcome::Restored>(outcome.variant())) {
      it->restored_at = Timestamp::now();
    }
    return InterventionSettling{InterventionSettling::Settled{*it}};
  }
  StoreResult<std::vector<Intervention>> due_interventions(Timestamp now) override {
    std::lock_guard lock(mutex_);
    // Counted before the forced failure is asked for, so a failing read counts as a pass too.
    // Being atomic, the counter can be read by a test without the lock.
    ++due_reads;
    if (auto e = failure("due_interventions")) return std::unexpected(*e);
    std::vector<Intervention> due;
    for (const auto& i : interventions_) {
      // The bound is inclusive: an intervention that expires exactly now is due.
      if (active(i) && i.expires_at <= now) due.push_back(i);
    }
    // Earliest expiry first, with the id deciding ties, so the result does not depend on the order
    // of insertion.
    std::ranges::sort(due, [](const Intervention& a, const Intervention& b) {
      return std::tie(a.expires_at, a.id) < std::tie(b.expires_at, b.id);
    });
    return due;
  }
  StoreResult<std::vector<Intervention>> active_interventions(PrintId print_id) override {
    std::lock_guard lock(mutex_);
    if (auto e = failure("active_interventions")) return std::unexpected(*e);
    std::vector<Intervention> found;
    for (const auto& i : interventions_) {
      if (active(i) && i.print_id == print_id) found.push_back(i);
    }
    // Oldest applied first, with the id deciding ties.
    std::ranges::sort(found, [](const Intervention& a, const Intervention& b) {
      return std::tie(a.applied_at, a.id) < std::tie(b.applied_at, b.id);
    });
    return found;
  }

  // --- SessionStore ---
  StoreResult<void> put_session(const SupervisionSession& session) override {
    std::lock_guard lock(mutex_);
    if (auto e = failure("put_session")) return std::unexpected(*e);
    if (!find_print(session.print_id)) return std::unexpected(StoreError::constraint("sessions.print_id"));
    // One session per print: a later one replaces the earlier.
    sessions_.insert_or_assign(session.print_id, session);
    return {};
  }
  StoreResult<std::optional<SupervisionSession>> session(PrintId print_id) override {
    std::lock_guard lock(mutex_);
    if (auto e = failure("session")) return std::unexpected(*e);
    auto it = sessions_.find(print_id);
    return it == sessions_.end() ? std::nullopt : std::optional(it->second);
  }

  // --- FilamentStore: loaded spools and file positions only. ---
  StoreResult<RegisteredSpool> register_spool(const NewSpool&, const Actor&, std::string,
                                              EventSource) override {
    // Writes to the filament ledger are refused with an error, while its reads below answer as an
    // empty ledger would. Code that only looks things up can run, and code that charges filament
    // sees the failure.
    return std::unexpected(StoreError::database("not kept in memory"));
  }
  StoreResult<SpoolWrite> apply_spool_changes(std::vector<SpoolMutation>, std::vector<Charge>,
                                              std::vector<Pend>, std::vector<EventDraft>) override {
    return std::unexpected(StoreError::database("not kept in memory"));
  }
  StoreResult<Settlement> settle_print(PrintId, PrintOutcome, const EventDraft&,
                                       std::vector<Charge>, std::vector<Pend>,
                                       std::vector<SpoolMutation>) override {
    return std::unexpected(StoreError::database("not kept in memory"));
  }
  StoreResult<std::optional<PrintSettlement>> print_settlement(PrintId) override {
    // No print is ever settled here, so the answer is empty for any id, known or not.
    return std::optional<PrintSettlement>();
  }
  StoreResult<std::vector<ChargeRecord>> charges(PrintId) override {
    return std::vector<ChargeRecord>{};
  }
  StoreResult<std::vector<PendingCharge>> pending_charges(std::optional<std::int64_t>) override {
    return std::vector<PendingCharge>{};
  }
  StoreResult<std::optional<SpoolRecord>> spool(SpoolId) override {
    // Empty even for a spool added with load_spool; those are found only through the two lists.
    return std::optional<SpoolRecord>();
  }
  StoreResult<std::vector<SpoolRecord>> spools(bool) override {
    std::lock_guard lock(mutex_);
    // The flag is ignored: the loaded spools are returned either way.
    return spools_;
  }
  StoreResult<std::vector<SpoolRecord>> loaded_spools() override {
    std::lock_guard lock(mutex_);
    if (auto e = failure("loaded_spools")) return std::unexpected(*e);
    return spools_;
  }
  StoreResult<void> record_file_position(PrintId print_id, const FilePosition& position) override {
    std::lock_guard lock(mutex_);
    if (auto e = failure("record_file_position")) return std::unexpected(*e);
    if (!find_print(print_id)) return std::unexpected(StoreError::not_found("print " + print_id.to_string()));
    // Only the latest position of each print is kept.
    positions_.insert_or_assign(print_id, position);
    return {};
  }
  StoreResult<std::optional<FilePosition>> file_position(PrintId print_id) override {
    std::lock_guard lock(mutex_);
    auto it = positions_.find(print_id);
    return it == positions_.end() ? std::nullopt : std::optional(it->second);
  }
  StoreResult<std::vector<FileTally>> file_tallies() override { return std::vector<FileTally>{}; }
  StoreResult<std::vector<EventRecord>> account_tallies(std::vector<FileTally>, std::vector<Charge>,
                                                        std::vector<SpoolMutation>,
                                                        std::vector<EventDraft>) override {
    return std::unexpected(StoreError::database("not kept in memory"));
  }

  // --- TimelineStore ---
  StoreResult<std::vector<EventRecord>> timeline(const TimelineQuery&) override {
    return std::unexpected(StoreError::database("not kept in memory"));
  }
  StoreResult<TurnPage> turns(const TurnQuery&) override {
    return std::unexpected(StoreError::database("not kept in memory"));
  }

 private:
  static bool active(const Intervention& i) {
    // The outcome alone decides this, not the expiry time: an overdue intervention stays active
    // until it is settled or superseded.
    return std::holds_alternative<InterventionOutcome::StillActive>(i.outcome.variant());
  }
  // The caller must hold the lock. The pointer leads into `prints_` and is good only until the
  // next print is added, which may move the records. Null means there is no such print.
  PrintRecord* find_print(const PrintId& id) {
    auto it = std::ranges::find(prints_, id, &PrintRecord::id);
    return it == prints_.end() ? nullptr : &*it;
  }
  // Outside the lock, as append_event runs it.
  std::optional<StoreError> refused_append(std::span<const EventDraft> drafts) {
    if (!before_append) return std::nullopt;
    for (const auto& draft : drafts) {
      // Stops at the first refusal, so the hook does not see the drafts after it.
      if (auto refused = before_append(draft)) return refused;
    }
    return std::nullopt;
  }
  // Under the lock: what appending the drafts one by one would fail with.
  std::optional<StoreError> failed_appends(std::span<const EventDraft> drafts) {
    for (const auto& draft : drafts) {
      // One queued failure is enough to refuse the batch, and any others stay for later calls. An
      // empty batch asks for none and passes.
      if (auto e = failure("append_event")) return e;
      if (draft.print_id && !find_print(*draft.print_id)) {
        return StoreError::constraint("events.print_id");
      }
    }
    return std::nullopt;
  }
  // Under the lock.
  EventRecord keep_event(const EventDraft& draft) {
    // The id is minted here, but the time of receipt is the draft's own. The print is not checked,
    // so callers must have done that already. The image is left empty, as no picture is stored.
    events_.push_back(EventRecord{.id = EventId::mint(),
                                  .print_id = draft.print_id,
                                  .source = draft.source,
                                  .received_at = draft.received_at,
                                  .image = std::nullopt,
                                  .body = draft.body,
                                  .raw = draft.raw});
    return events_.back();
  }
  // Under the lock.
  std::optional<StoreError> failure(const std::string& operation) {
    auto it = failures_.find(operation);
    if (it == failures_.end()) return std::nullopt;
    // Moved out before the erase destroys the entry. Erasing makes each failure count once, so a
    // retry of the same operation goes through unless another was queued.
    StoreError error = std::move(it->second);
    failures_.erase(it);
    return error;
  }

  // Mutable so that the const accessors can lock it.
  mutable std::mutex mutex_;
  // A multimap, so that several failures can wait under one name.
  std::multimap<std::string, StoreError> failures_;
  std::vector<PrintRecord> prints_;
  std::map<PrintId, JobManifest> manifests_;
  // In the order appended, for all prints together; history walks it backwards.
  std::vector<EventRecord> events_;
  std::vector<ActionRecord> actions_;
  std::vector<Intervention> interventions_;
  std::map<PrintId, SupervisionSession> sessions_;
  std::vector<SpoolRecord> spools_;
  std::map<PrintId, FilePosition> positions_;
};

}  // namespace halvora::test_support
