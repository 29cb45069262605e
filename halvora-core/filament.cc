// A print's filament: what the ledger, the printer and the file's analysis
// say it fed, and its settlement against the spools when it ends.
#include <fmt/format.h>

#include <algorithm>

#include "halvora-core/supervisor.h"

namespace halvora {
namespace {

// Works out how much filament a print has fed and writes its settlement when it ends. For a print
// in progress, reading_of records the current file position and turns it into lengths through
// analysis_of and extrusion_to. At the end, settle_filament returns an existing settlement's
// outcome, or else branches on whether the print has a started record: with one, closing gathers
// the figures and they are combined with the ledger; without one, settle_untracked settles it with
// no charges. A failed store call ends the method with an error, while a failed read of the
// printer's job or of the file only leaves less to work from.
constexpr std::string_view kUntrackedReason =
    "the print was already open when spool tracking was installed, so it is not charged";

}  // namespace

// Pending charges are requested without a tool and cover other prints too, so those are filtered
// out here. The two reads are separate: a caller that needs them to agree must hold the filament
// turn, as settle_filament does.
CoreResult<accounting::PrintLedger> Supervisor::print_ledger(const PrintId& print_id) {
  auto charges = stores_.filament->charges(print_id);
  if (!charges) return core_error(charges);
  auto pending = stores_.filament->pending_charges(std::nullopt);
  if (!pending) return core_error(pending);
  std::erase_if(*pending, [&](const PendingCharge& p) { return p.print_id != print_id; });
  return accounting::PrintLedger{std::move(*charges), std::move(*pending)};
}

// Never fails: whatever cannot be read stays unset, and the callers check for that. The job may be
// null.
FileAnalysis Supervisor::analysis_of(const FileName& file, const JobSnapshot* job) {
  FileAnalysis analysis;
  // Read even when the job names the lengths: the settlement wants the
  // file's size and last print.
  if (auto facts = read_file_facts(file)) analysis.facts = std::move(*facts);
  // The job's lengths count only if it names this very file, since the printer may already hold a
  // different job. Otherwise the lengths come from the file's own facts, if it has them.
  if (job && job->file_name == file.text() && !job->filament.empty()) {
    analysis.lengths = accounting::lengths_of(job->filament);
  } else if (analysis.facts && analysis.facts->filament) {
    analysis.lengths = accounting::lengths_of(*analysis.facts->filament);
  }
  return analysis;
}

// Prefers the printer's figure for the bytes up to the position and falls back to scaling the
// analysed lengths. Gives nullopt when the fallback lacks lengths or a usable size.
std::optional<accounting::Extrusion> Supervisor::extrusion_to(const FileName& file,
                                                              const FilePosition& position,
                                                              const FileAnalysis& analysis) {
  // A negative position is raised to 0 first; cast directly to unsigned, -1 would become a huge
  // offset.
  auto extruded =
      printer_->extruded_to(file, static_cast<std::uint64_t>(std::max<std::int64_t>(position.bytes, 0)));
  if (extruded) {
    return accounting::Extrusion{accounting::lengths_of(*extruded), ChargeMethod::kGcodeExtrusion};
  }
  auto size = position.size_bytes;
  if (!size && analysis.facts) size = analysis.facts->size_bytes;
  // Rejecting a size of zero or less also keeps the division below from dividing by zero.
  if (!analysis.lengths || !size || *size <= 0) return std::nullopt;
  // Byte 250 of 1000 gives 0.25. A position past the end, such as 1200 of 1000, counts as 1.0, so
  // no more than the analysed length is reported.
  const double fraction =
      std::clamp(static_cast<double>(position.bytes) / static_cast<double>(*size), 0.0, 1.0);
  accounting::Extrusion scaled{
      {},
      ChargeMethod::kFileFraction,
      fmt::format("the file could not be read ({}), so the analysed length was scaled by how far "
                  "into the file the print got",
                  extruded.error().message())};
  // Every tool gets the same fraction: at 0.25, lengths of 80 and 40 become 20 and 10, whichever
  // tool really ran first.
  for (const auto& [tool, length] : *analysis.lengths) scaled.lengths[tool] = length * fraction;
  return scaled;
}

// A job that cannot be read is no error here, but a position that cannot be stored is.
CoreResult<Supervisor::PrintReading> Supervisor::reading_of(const PrintRecord& print) {
  PrintReading reading;
  const auto job = read_job();
  if (job) {
    auto recorded = record_position_from(print, *job, clock_->now());
    if (!recorded) return std::unexpected(recorded.error());
    // Only a position taken from the job just now sets read_now and marks the print as seen
    // running. That mark matters later, when closing decides whether an unfinished print is
    // charged.
    if (*recorded) {
      reading.position = *recorded;
      reading.read_now = true;
      note_seen_running(print.id);
    }
  }
  if (!reading.position) {
    auto last = stores_.filament->file_position(print.id);
    if (!last) return core_error(last);
    reading.position = *last;
  }
  const auto file = accounting::file_of(print);
  // Without a file or a position there is nothing to measure, so the reading goes back with
  // analysis and extrusion unset.
  if (!file || !reading.position) return reading;
  reading.analysis = analysis_of(*file, job ? &*job : nullptr);
  reading.extrusion = extrusion_to(*file, *reading.position, *reading.analysis);
  return reading;
}

// Returns the first open print, in the store's order, that has a started record and no settlement,
// or nullopt if there is none.
CoreResult<std::optional<PrintRecord>> Supervisor::print_during() {
  auto open = stores_.print->open_prints();
  if (!open) return core_error(open);
  for (auto& print : *open) {
    auto settled = stores_.filament->print_settlement(print.id);
    if (!settled) return core_error(settled);
    if (*settled) continue;
    auto started = print_started_of(print.id);
    if (!started) return std::unexpected(started.error());
    if (*started) return std::move(print);
  }
  return std::nullopt;
}

CoreResult<std::optional<PrintOutcome>> Supervisor::settle_filament(
    const PrintRecord& print, const PrinterState& state, const std::optional<std::string>& reason,
    const ObservedJob* observed) {
  auto settled = stores_.filament->print_settlement(print.id);
  if (!settled) return core_error(settled);
  // Makes a repeated call harmless: it returns the stored outcome and writes nothing.
  if (*settled) return (*settled)->outcome;
  auto started = print_started_of(print.id);
  if (!started) return std::unexpected(started.error());
  const JobSnapshot* job = observed ? &observed->job : nullptr;
  if (!*started) return settle_untracked(print, state, reason, job);

  // Reads the printer and the file before the filament turn is taken, so spool commands do not
  // wait for them. The this-> is needed because the new variable hides the method's name.
  auto closing = this->closing(print, **started, state, job);
  if (!closing) return std::unexpected(closing.error());
  auto ended = draft_of(print.id, kinds::system_source(),
                        PrintEndedPayload{closing->outcome, state,
                                          reason.value_or(listing::ended_reason(closing->outcome, state)),
                                          closing->position});
  if (!ended) return std::unexpected(ended.error());

  // No spool command runs between the spools read and the settlement's write.
  auto ledger_turn = filament_turn_.acquire(own_key_);
  auto spools = stores_.filament->spools(true);
  if (!spools) return core_error(spools);
  auto ledger = print_ledger(print.id);
  if (!ledger) return std::unexpected(ledger.error());
  // Joins the tools in the ledger with those loaded at the start: ledger {1, 2} and loaded {0, 1}
  // give {0, 1, 2}. A tool with no charges yet is thus still considered.
  auto tools = ledger->tools();
  for (const auto& loaded : (*started)->loaded) tools.insert(loaded.tool);
  auto writes =
      accounting::closing_writes(*clock_, print.id, std::move(tools), *closing, *spools, *ledger);
  if (!writes) return std::unexpected(writes.error());
  // The ended event goes in with the charges. If this fails the error is returned, and a later
  // call works everything out again.
  auto written = stores_.filament->settle_print(print.id, closing->outcome, *ended,
                                                std::move(writes->charges),
                                                std::move(writes->pends),
                                                std::move(writes->mutations));
  if (!written) return core_error(written);
  return closing->outcome;
}

CoreResult<std::optional<PrintOutcome>> Supervisor::settle_untracked(
    const PrintRecord& print, const PrinterState& state, const std::optional<std::string>& reason,
    const JobSnapshot* job) {
  // The printer never reported a job for it: there is nothing to settle.
  if (!print.provider_print_id && !print.job_started_at && !print.job_print_time_s) {
    // An empty result tells the caller that no settlement was written, as opposed to an outcome.
    return std::nullopt;
  }
  const auto outcome = accounting::Ending{.state = state,
                                          .job = job ? std::optional(*job) : std::nullopt,
                                          .file = accounting::file_of(print)}
                           .outcome();

  // Written once, also when a settlement is tried again.
  auto untracked = stores_.event->history(HistoryQuery{
      .kinds = {payload_kind<PrintUntrackedPayload>()}, .limit = 1, .print_id = print.id});
  if (!untracked) return core_error(untracked);
  // This note and the settlement below are separate writes. If the second fails, the retry finds
  // the note and does not append another.
  if (untracked->empty()) {
    auto draft = draft_of(print.id, kinds::system_source(),
                          PrintUntrackedPayload{std::string(kUntrackedReason)});
    if (!draft) return std::unexpected(draft.error());
    if (auto appended = stores_.event->append_event(*draft); !appended) return core_error(appended);
  }

  auto ended = draft_of(print.id, kinds::system_source(),
                        PrintEndedPayload{outcome, state,
                                          reason.value_or(listing::ended_reason(outcome, state)),
                                          std::nullopt});
  if (!ended) return std::unexpected(ended.error());
  // The empty lists leave the spools alone, yet the print now has a settlement, so later calls
  // stop at that check.
  auto written = stores_.filament->settle_print(print.id, outcome, *ended, {}, {}, {});
  if (!written) return core_error(written);
  return outcome;
}

CoreResult<accounting::Closing> Supervisor::closing(const PrintRecord& print,
                                                    const PrintStartedPayload& started,
                                                    const PrinterState& state,
                                                    const JobSnapshot* job) {
  std::optional<JobSnapshot> read;
  if (!job) {
    // A job that cannot be read counts as none.
    if (auto j = read_job()) read = std::move(*j);
  }
  // The observed job wins over a fresh read. The pointer may refer into read, which must therefore
  // live as long as it is used.
  const JobSnapshot* current = job ? job : (read ? &*read : nullptr);

  std::optional<FileName> file = accounting::file_of(print);
  // The started record's name is used only when the print has none; a name that FileName::make
  // rejects changes nothing.
  if (!print.file_name && started.file_name) {
    if (auto named = FileName::make(*started.file_name)) file = std::move(*named);
  }
  const FileAnalysis analysis = file ? analysis_of(*file, current) : FileAnalysis{};

  auto position = stores_.filament->file_position(print.id);
  if (!position) return core_error(position);

  const auto& last = analysis.facts ? analysis.facts->last_print : std::nullopt;
  // The file may have been printed before. A success at 09:00 says nothing about a print opened at
  // 10:00, so only one at or after the opening counts.
  const bool printer_recorded_finish = last && last->succeeded && last->at >= print.opened_at;
  auto cancelled = cancelled_here(print.id);
  if (!cancelled) return std::unexpected(cancelled.error());

  accounting::Closing closing{.analysed = analysis.lengths, .position = *position};
  closing.outcome =
      accounting::Ending{.size_bytes = analysis.facts ? analysis.facts->size_bytes : std::nullopt,
                         .state = state,
                         .job = current ? std::optional(*current) : std::nullopt,
                         .file = file,
                         .position = *position,
                         .printer_recorded_finish = printer_recorded_finish,
                         .cancelled = *cancelled}
          .outcome();
  // A completed print takes the full analysed lengths, whatever position was last stored. Any
  // other outcome is measured only up to that position.
  if (closing.outcome == PrintOutcome::kCompleted) {
    if (analysis.lengths) {
      closing.figures = accounting::Extrusion{*analysis.lengths, ChargeMethod::kSlicerEstimate};
    }
  } else if (file && *position) {
    closing.figures = extrusion_to(*file, **position, analysis);
  }
  // Seen running and then cancelled is charged; never seen running and not completed is not. A
  // completed print is charged either way.
  closing.uncharged = !was_seen_running(print.id) && closing.outcome != PrintOutcome::kCompleted;
  return closing;
}

// True if a cancel requested for this print was also executed. A request alone is not enough: with
// cancel 7 requested and only action 8 executed, the answer is false.
CoreResult<bool> Supervisor::cancelled_here(const PrintId& print_id) {
  auto events = stores_.event->history(
      HistoryQuery{.kinds = {payload_kind<ActionRequestedPayload>(),
                             payload_kind<ActionExecutedPayload>()},
                   .limit = kLargestPageSize,
                   .print_id = print_id});
  if (!events) return core_error(events);
  // Payloads that do not read are passed over.
  std::set<ActionId> executed;
  // Collecting the executed ids in a first pass means the match does not depend on the order in
  // which history returns the events.
  for (const auto& event : *events) {
    auto payload = event.payload_as<ActionExecutedPayload>();
    if (payload && *payload) executed.insert((*payload)->action_id);
  }
  return std::ranges::any_of(*events, [&](const EventRecord& event) {
    auto payload = event.payload_as<ActionRequestedPayload>();
    return payload && *payload && (*payload)->action.kind() == ActionKind::kCancel &&
           executed.contains((*payload)->action_id);
  });
}

}  // namespace halvora
