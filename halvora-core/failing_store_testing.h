// Wraps a store bundle for the supervisor's tests: every call goes through to
// the wrapped store, unless the test's rule fails it first, so a fault can be
// placed in front of the real store without a second store to trust.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvora-core/every_store_testing.h"
#include "halvora-core/store.h"

namespace halvora::test_support {

// Forwards each store call to a wrapped bundle after asking one replaceable rule whether the call
// should fail. A method hands its operation name and a lambda holding the real call to pass, or to
// pass_all when one write stands for several operations. Both take a snapshot of the rule under
// the mutex, ask it with the mutex released, and run the lambda only if no error comes back, so a
// failed call leaves the wrapped store untouched. Tests set the rule through fail_when or
// fail_next, which share a single slot, so the latest setting replaces the one before. Reads of
// due interventions are counted separately, whatever the rule answers.
class FailingStore final : public EveryStore {
 public:
  // Asked before each call with the operation's name ("append_event", ...);
  // an error fails the call without reaching the wrapped store. May be called
  // from any thread.
  using Rule = std::function<std::optional<StoreError>(std::string_view operation)>;

  // Starts with no rule, so everything goes through until a test sets one. The methods dereference
  // the bundle's members without a check, so each store a test will reach must be present in it.
  explicit FailingStore(Stores inner) : inner_(std::move(inner)) {}

  // Replaces the whole rule rather than adding to it. An empty Rule switches failing off again,
  // because pass and pass_all test the function itself before calling it. A call that already took
  // its snapshot finishes with the old rule.
  void fail_when(Rule rule) {
    std::lock_guard lock(mutex_);
    rule_ = std::make_shared<const Rule>(std::move(rule));
  }
  // The next call of `operation` fails with `error`; later ones go through.
  void fail_next(std::string operation, StoreError error) {
    // The error sits behind a shared pointer because the lambda captures by value and its call
    // operator is const: it can change what the pointer refers to but not its own captures. Copies
    // of the rule also share this one pending error, so it cannot fire once per copy.
    auto pending = std::make_shared<std::optional<StoreError>>(std::move(error));
    // The rule runs outside mutex_, possibly on several threads at once, so the pending error
    // needs a lock of its own. Without it two threads could both take the error.
    auto guard = std::make_shared<std::mutex>();
    // Goes through fail_when and so drops the rule set earlier. After fail_next("history", e) and
    // then fail_next("prints", e), only "prints" is still due to fail.
    fail_when([=](std::string_view op) -> std::optional<StoreError> {
      std::lock_guard lock(*guard);
      // Checked before the error is taken, so calls of other operations do not use it up.
      if (op != operation) return std::nullopt;
      // Hands out the error and leaves nullopt behind in one step. The first matching call gets
      // the error, the second gets nullopt and goes through.
      return std::exchange(*pending, std::nullopt);
    });
  }

  // Calls of due_interventions() so far, counted apart from the rule so a
  // test can set one and still wait for the expiry thread.
  int due_reads() const { return due_reads_; }

  // --- PrintStore ---
  StoreResult<PrintRecord> open_print(std::optional<std::int64_t> provider,
                                      std::optional<std::string> file_name) override {
    // The arguments are moved inside the lambda, so they are given up only once the rule has let
    // the call through. The other forwarding methods follow the same pattern.
    return pass("open_print", [&] { return inner_.print->open_print(provider, std::move(file_name)); });
  }
  StoreResult<std::optional<PrintRecord>> print(PrintId id) override {
    return pass("print", [&] { return inner_.print->print(id); });
  }
  StoreResult<PrintRecord> open_print_as(PrintId id, std::optional<std::string> file_name) override {
    // Asks under "open_print", the same name as the method above, so one rule covers both ways of
    // opening a print. A rule that waits for "open_print_as" would never match.
    return pass("open_print", [&] { return inner_.print->open_print_as(id, std::move(file_name)); });
  }
  StoreResult<std::vector<PrintRecord>> open_prints() override {
    return pass("open_prints", [&] { return inner_.print->open_prints(); });
  }
  StoreResult<std::vector<PrintRecord>> prints() override {
    return pass("prints", [&] { return inner_.print->prints(); });
  }
  StoreResult<PrintPage> print_page(std::optional<Timestamp> until, std::uint32_t limit) override {
    return pass("print_page", [&] { return inner_.print->print_page(until, limit); });
  }
  StoreResult<PrintRecord> attach_obico_print(PrintId id, std::int64_t provider) override {
    return pass("attach_obico_print", [&] { return inner_.print->attach_obico_print(id, provider); });
  }
  StoreResult<PrintRecord> record_job_sighting(PrintId id, Timestamp started,
                                               std::optional<std::int64_t> print_time_s) override {
    return pass("record_job_sighting",
                [&] { return inner_.print->record_job_sighting(id, started, print_time_s); });
  }
  StoreResult<std::optional<PrintRecord>> print_by_provider_id(std::int64_t provider) override {
    return pass("print_by_provider_id", [&] { return inner_.print->print_by_provider_id(provider); });
  }
  StoreResult<PrintRecord> end_print(PrintId id, const PrinterState& state, Timestamp ended_at,
                                     std::string reason) override {
    return pass("end_print",
                [&] { return inner_.print->end_print(id, state, ended_at, std::move(reason)); });
  }
  StoreResult<PrintRecord> record_narrowing(PrintId id, const ManifestNarrowing& narrowing) override {
    return pass("record_narrowing", [&] { return inner_.print->record_narrowing(id, narrowing); });
  }
  StoreResult<void> put_manifest(PrintId id, const JobManifest& manifest) override {
    return pass("put_manifest", [&] { return inner_.print->put_manifest(id, manifest); });
  }
  StoreResult<std::optional<JobManifest>> manifest(PrintId id) override {
    return pass("manifest", [&] { return inner_.print->manifest(id); });
  }

  // --- EventStore ---
  StoreResult<EventRecord> append_event(const EventDraft& draft) override {
    return pass("append_event", [&] { return inner_.event->append_event(draft); });
  }
  // Asks the rule for "append_events", then for each single append it stands for.
  StoreResult<std::vector<EventRecord>> append_events(std::span<const EventDraft> drafts) override {
    // The views point at string literals, which outlive the vector, so the names can be passed on
    // without copying them.
    std::vector<std::string_view> parts{"append_events"};
    // Three drafts give four questions: "append_events", then "append_event" three times. An empty
    // span gives just the first, and the call is still forwarded.
    parts.insert(parts.end(), drafts.size(), "append_event");
    // Forwards the batch as one call, not as single appends, so the wrapped store keeps its own
    // handling of a batch. A fault on any one draft is raised before the batch is sent.
    return pass_all(parts, [&] { return inner_.event->append_events(drafts); });
  }
  StoreResult<std::vector<EventRecord>> history(const HistoryQuery& query) override {
    return pass("history", [&] { return inner_.event->history(query); });
  }
  StoreResult<AuditPage> audit_page(PrintId print_id, std::optional<EventId> after,
                                    std::uint32_t limit) override {
    return pass("audit_page", [&] { return inner_.event->audit_page(print_id, after, limit); });
  }

  // --- ImageStore ---
  StoreResult<ImageRecord> put_image(PrintId print_id, EventId event_id,
                                     std::optional<std::string> source_url, std::string content_type,
                                     std::span<const std::uint8_t> bytes) override {
    // The image bytes are a view owned by the caller and are passed along uncopied, so they must
    // stay valid until this call returns.
    return pass("put_image", [&] {
      return inner_.image->put_image(print_id, event_id, std::move(source_url),
                                     std::move(content_type), bytes);
    });
  }
  StoreResult<ImageLookup> image(ImageId id) override {
    return pass("image", [&] { return inner_.image->image(id); });
  }

  // --- ActionStore ---
  StoreResult<ActionRecord> record_action(PrintId print_id, const ActionRequest& request,
                                          const PolicyDecision& decision) override {
    return pass("record_action", [&] { return inner_.action->record_action(print_id, request, decision); });
  }
  StoreResult<ActionRecord> record_execution(ActionId id, const ExecutionOutcome& outcome) override {
    return pass("record_execution", [&] { return inner_.action->record_execution(id, outcome); });
  }
  // The rule is asked for each single operation the write stands for, in
  // order, so a fault placed on any of them fails the whole write.
  StoreResult<RequestedAction> record_requested_action(ActionId id, PrintId print_id,
                                                       const ActionRequest& request,
                                                       const PolicyDecision& decision,
                                                       std::span<const EventDraft> events) override {
    // The combined write is never asked about under its own name. A rule written for
    // "record_action" therefore catches both this method and the plain record_action.
    std::vector<std::string_view> parts{"record_action"};
    // With two events the rule sees "record_action", "append_event", "append_event". A rule that
    // counts calls must count these and not the single write.
    parts.insert(parts.end(), events.size(), "append_event");
    return pass_all(parts, [&] {
      return inner_.action->record_requested_action(id, print_id, request, decision, events);
    });
  }
  StoreResult<ExecutedAction> record_executed_action(const ActionRecord& action,
                                                     const ExecutionOutcome& outcome,
                                                     const std::optional<InterventionOpening>& opening,
                                                     std::span<const EventDraft> events) override {
    // As with the requested action, the questions use the names of the single operations, here
    // starting with "record_execution".
    std::vector<std::string_view> parts{"record_execution"};
    // Only an execution that opens an intervention asks about opening and settling. Without an
    // opening the list goes straight from "record_execution" to the events.
    if (opening) {
      parts.push_back("open_intervention");
      // One question for each intervention the new one replaces. An opening that supersedes two,
      // with one event, gives five in all: "record_execution", "open_intervention",
      // "settle_intervention" twice, "append_event".
      parts.insert(parts.end(), opening->supersedes.size(), "settle_intervention");
    }
    parts.insert(parts.end(), events.size(), "append_event");
    // Reached with the full list built, since pass_all has to clear every name before the one
    // forwarded call may run.
    return pass_all(parts, [&] {
      return inner_.action->record_executed_action(action, outcome, opening, events);
    });
  }
  StoreResult<Intervention> open_intervention(ActionId action_id, Adjustable adjustable,
                                              std::optional<double> prior, double applied,
                                              Timestamp applied_at, Timestamp expires_at) override {
    return pass("open_intervention", [&] {
      return inner_.action->open_intervention(action_id, adjustable, prior, applied, applied_at,
                                              expires_at);
    });
  }
  StoreResult<InterventionSettling> settle_intervention(InterventionId id,
                                                        const InterventionOutcome& outcome) override {
    return pass("settle_intervention", [&] { return inner_.action->settle_intervention(id, outcome); });
  }
  StoreResult<std::vector<Intervention>> due_interventions(Timestamp now) override {
    // Counted before the rule is asked, so a read that the rule fails, or holds up, still counts.
    // A test can therefore see that the read was attempted even when it never reaches the wrapped
    // store.
    ++due_reads_;
    return pass("due_interventions", [&] { return inner_.action->due_interventions(now); });
  }
  StoreResult<std::vector<Intervention>> active_interventions(PrintId print_id) override {
    return pass("active_interventions", [&] { return inner_.action->active_interventions(print_id); });
  }

  // --- SessionStore ---
  StoreResult<void> put_session(const SupervisionSession& session) override {
    return pass("put_session", [&] { return inner_.session->put_session(session); });
  }
  StoreResult<std::optional<SupervisionSession>> session(PrintId print_id) override {
    return pass("session", [&] { return inner_.session->session(print_id); });
  }

  // --- FilamentStore ---
  StoreResult<RegisteredSpool> register_spool(const NewSpool& spool, const Actor& actor,
                                              std::string reason, EventSource source) override {
    // Asked about once, under its own name. Unlike the combined action writes, the filament writes
    // do not ask about parts, so a rule for "append_event" does not stop them.
    return pass("register_spool", [&] {
      return inner_.filament->register_spool(spool, actor, std::move(reason), std::move(source));
    });
  }
  StoreResult<SpoolWrite> apply_spool_changes(std::vector<SpoolMutation> mutations,
                                              std::vector<Charge> charges,
                                              std::vector<Pend> pends,
                                              std::vector<EventDraft> events) override {
    // However many mutations, charges, pends and events are passed, the rule gets a single
    // question. To fail any part of this write a test must name "apply_spool_changes".
    return pass("apply_spool_changes", [&] {
      return inner_.filament->apply_spool_changes(std::move(mutations), std::move(charges),
                                                  std::move(pends), std::move(events));
    });
  }
  StoreResult<Settlement> settle_print(PrintId print_id, PrintOutcome outcome,
                                       const EventDraft& settlement_event,
                                       std::vector<Charge> charges, std::vector<Pend> pends,
                                       std::vector<SpoolMutation> mutations) override {
    // The settlement event travels inside this call, so failing "append_event" leaves settling
    // unaffected; the name to fail is "settle_print".
    return pass("settle_print", [&] {
      return inner_.filament->settle_print(print_id, outcome, settlement_event, std::move(charges),
                                           std::move(pends), std::move(mutations));
    });
  }
  StoreResult<std::optional<PrintSettlement>> print_settlement(PrintId print_id) override {
    return pass("print_settlement", [&] { return inner_.filament->print_settlement(print_id); });
  }
  StoreResult<std::vector<ChargeRecord>> charges(PrintId print_id) override {
    return pass("charges", [&] { return inner_.filament->charges(print_id); });
  }
  StoreResult<std::vector<PendingCharge>> pending_charges(std::optional<std::int64_t> tool) override {
    return pass("pending_charges", [&] { return inner_.filament->pending_charges(tool); });
  }
  StoreResult<std::optional<SpoolRecord>> spool(SpoolId id) override {
    return pass("spool", [&] { return inner_.filament->spool(id); });
  }
  StoreResult<std::vector<SpoolRecord>> spools(bool include_retired) override {
    return pass("spools", [&] { return inner_.filament->spools(include_retired); });
  }
  StoreResult<std::vector<SpoolRecord>> loaded_spools() override {
    return pass("loaded_spools", [&] { return inner_.filament->loaded_spools(); });
  }
  StoreResult<void> record_file_position(PrintId print_id, const FilePosition& position) override {
    return pass("record_file_position",
                [&] { return inner_.filament->record_file_position(print_id, position); });
  }
  StoreResult<std::optional<FilePosition>> file_position(PrintId print_id) override {
    return pass("file_position", [&] { return inner_.filament->file_position(print_id); });
  }
  StoreResult<std::vector<FileTally>> file_tallies() override {
    return pass("file_tallies", [&] { return inner_.filament->file_tallies(); });
  }
  StoreResult<std::vector<EventRecord>> account_tallies(std::vector<FileTally> tallies,
                                                        std::vector<Charge> charges,
                                                        std::vector<SpoolMutation> mutations,
                                                        std::vector<EventDraft> events) override {
    // Also a single question for the whole write, including the events it carries.
    return pass("account_tallies", [&] {
      return inner_.filament->account_tallies(std::move(tallies), std::move(charges),
                                              std::move(mutations), std::move(events));
    });
  }

  // --- TimelineStore ---
  StoreResult<std::vector<EventRecord>> timeline(const TimelineQuery& query) override {
    return pass("timeline", [&] { return inner_.timeline->timeline(query); });
  }
  StoreResult<Spending> turn_spending(Timestamp since) override {
    return pass("turn_spending", [&] { return inner_.timeline->turn_spending(since); });
  }
  StoreResult<TurnPage> turns(const TurnQuery& query) override {
    return pass("turns", [&] { return inner_.timeline->turns(query); });
  }

 private:
  // The return type is whatever the lambda returns, so one template serves every result type. An
  // error converts into that type through std::unexpected.
  template <class Call>
  auto pass(std::string_view operation, Call&& call) -> decltype(call()) {
    // Holding a shared pointer keeps the rule alive while it runs, even if another thread replaces
    // it through fail_when in the meantime.
    std::shared_ptr<const Rule> rule;
    {
      std::lock_guard lock(mutex_);
      rule = rule_;
    }
    // Outside the lock: a rule may block or call back into the store.
    if (rule && *rule) {
      // Returns before the lambda is invoked. A rule that calls back through this wrapper is asked
      // about that inner call too, so it has to let its own calls through or it would recurse.
      if (auto error = (*rule)(operation)) return std::unexpected(std::move(*error));
    }
    // Runs without mutex_ held, so calls from several threads reach the wrapped store side by
    // side. Ordering them is left to that store.
    return call();
  }

  // Like pass, but with several names for one call. The snapshot is taken once, so all the names
  // are put to the same rule even if it is replaced halfway.
  template <class Call>
  auto pass_all(std::span<const std::string_view> operations, Call&& call) -> decltype(call()) {
    std::shared_ptr<const Rule> rule;
    {
      std::lock_guard lock(mutex_);
      rule = rule_;
    }
    if (rule && *rule) {
      for (const auto operation : operations) {
        // The first error ends the questions, and the names after it are not asked. If the second
        // of four fails, the rule has been called twice and the wrapped store not at all.
        if (auto error = (*rule)(operation)) return std::unexpected(std::move(*error));
      }
    }
    // Called once, however many names were asked about.
    return call();
  }

  Stores inner_;
  // Guards rule_ alone; it is not held while a rule or a store call runs.
  std::mutex mutex_;
  // Null until the first fail_when. The Rule it points to is const and is swapped as a whole,
  // never edited, so a snapshot stays valid without the lock.
  std::shared_ptr<const Rule> rule_;
  // Atomic because a test reads it while another thread may be adding to it; it is not covered by
  // mutex_.
  std::atomic<int> due_reads_ = 0;
};

}  // namespace halvora::test_support
