// Matching the printer's job to the open prints. The filament ledger's
// accounting hangs off these steps; here they keep the print records in line
// with the printer.
#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "halvora-core/events.h"
#include "halvora-core/supervisor.h"

namespace halvora {

// A paused job still counts as active, so a pause neither ends the open print nor keeps
// settle_and_adopt from adopting the job.
bool ObservedJob::is_active() const {
  return job.state.kind() == PrinterState::Kind::kPrinting ||
         job.state.kind() == PrinterState::Kind::kPaused;
}

namespace {
// A printing time the printer reported and that can be one.
std::optional<std::int64_t> known_time(const JobSnapshot& job) {
  // Zero passes, as for a job that has only just begun. A negative time counts as not reported, so
  // no start in the future is worked out from it.
  if (!job.print_time_s || *job.print_time_s < 0) return std::nullopt;
  return job.print_time_s;
}
}  // namespace

std::optional<std::int64_t> ObservedJob::printing_time_s() const {
  // Only a printing job gives a time here. A paused one gives none, so record_sighting leaves the
  // stored printing time alone, while started_at and may_be_same_job still use the raw reading.
  if (job.state.kind() != PrinterState::Kind::kPrinting) return std::nullopt;
  return known_time(job);
}

std::optional<Timestamp> ObservedJob::started_at() const {
  if (!known_time(job)) return std::nullopt;
  // The start is worked out backwards: a job seen at 12:00:00 with 600 s behind it started at
  // 11:50:00. When the subtraction gives no timestamp, the start is unknown.
  auto started = observed_at.plus_seconds(-*job.print_time_s);
  if (!started) return std::nullopt;
  return *started;
}

bool listing::may_have_started_it(const PrintRecord& print,
                                  const std::optional<Timestamp>& started) {
  // An unknown start on either side rules nothing out. No absolute value is taken below, unlike in
  // record_sighting, so a negative gap of any size passes.
  if (!print.job_started_at || !started) return true;
  return clock::seconds_between(*print.job_started_at, *started) <= 120;
}

std::string listing::reached_reason(const PrinterState& state) {
  return fmt::format("the print reached {}", state.debug());
}

std::string listing::ended_reason(const std::optional<PrintOutcome>& outcome,
                                  const PrinterState& state) {
  if (!outcome) return reached_reason(state);
  switch (*outcome) {
    case PrintOutcome::kCompleted: return "the printer finished the print";
    case PrintOutcome::kCancelled: return "the print was cancelled";
    // A failure leaves the switch for the return below, because its text needs the printer's
    // state.
    case PrintOutcome::kFailed: break;
  }
  return fmt::format("the print failed: the printer reached {}", state.debug());
}

// A job's printing time only grows, so a reading well below the stored one belongs to a later job.
// With 3600 s stored, a reading of 3480 s still matches (3480 + 120 = 3600), and 3479 s does not.
// An unknown time on either side counts as a match.
bool listing::may_be_same_job(const PrintRecord& print, const ObservedJob& observed) {
  const auto known = known_time(observed.job);
  if (!print.job_print_time_s || !known) return true;
  const auto time = *known;
  // The sum stops at the largest value, since adding 120 to a time near the limit would overflow a
  // signed integer, which is undefined.
  const auto allowed = time > std::numeric_limits<std::int64_t>::max() - 120
                           ? std::numeric_limits<std::int64_t>::max()
                           : time + 120;
  return allowed >= *print.job_print_time_s;
}

std::optional<ObservedJob> Supervisor::observe_job() {
  auto job = read_job();
  if (!job) return std::nullopt;
  // The clock is read after the job, and the two travel together because started_at subtracts the
  // job's time from this moment.
  return ObservedJob{std::move(*job), clock_->now()};
}

std::optional<listing::Ending> listing::ending_of(const PrintRecord& print,
                                                 const ObservedJob& observed) {
  const auto& state = observed.job.state;
  using K = PrinterState::Kind;
  // A printer still cancelling has not ended the print: what is asked of it
  // meanwhile (the acknowledgement that goes with a cancel) is still its own.
  if (state.kind() == K::kOperational || state.kind() == K::kError ||
      state.kind() == K::kOffline) {
    // The reading still speaks of this print, so `with_job` is true and settle_open_prints hands
    // the job to the close. The endings by replacement set it to false, or another job's figures
    // would go with the old print.
    return Ending{state, std::nullopt, true};
  }
  // Without a named, active job nothing proves the print over, so it stays open.
  if (!observed.job.file_name || !observed.is_active()) return std::nullopt;
  // A print stored without a file name also differs from any named job, and so ends here.
  if (print.file_name != observed.job.file_name) {
    // The printer runs one job: a print of another file is over, however it ended.
    return Ending{PrinterState::operational(), "a job of another file replaced it", false};
  }
  if (may_be_same_job(print, observed)) return std::nullopt;
  return Ending{PrinterState::operational(), "a later job of the same file replaced it", false};
}

// Goes through the open prints in the store's order, closes those that are over and takes the
// first one left as the running print. An error stops the walk, and prints closed before it stay
// closed.
CoreResult<SettledPrints> Supervisor::settle_open_prints(const ObservedJob& observed) {
  SettledPrints settled;
  auto open = stores_.print->open_prints();
  if (!open) return core_error(open);
  for (const auto& print : *open) {
    if (auto ending = listing::ending_of(print, observed)) {
      auto closed = close_out_from_read(ending->state, ending->reason, print.id,
                                        ending->with_job ? &observed : nullptr);
      if (!closed) return std::unexpected(closed.error());
      // False means the print's turn was busy: the print stays open, is not listed as closed and
      // is not taken as running either.
      if (*closed) settled.closed.push_back(print.id);
      continue;
    }
    // A later open print that may also be this job is left as it is.
    if (settled.running || !observed.job.file_name || !observed.is_active()) continue;
    // The sighting comes first, so that the position is recorded against the updated record.
    auto sighted = record_sighting(print, observed);
    if (!sighted) return std::unexpected(sighted.error());
    if (auto noted = note_running(*sighted, observed); !noted) return std::unexpected(noted.error());
    settled.running = std::move(*sighted);
  }
  return settled;
}

CoreResult<SettledPrints> Supervisor::settle_and_adopt(const ObservedJob& observed) {
  auto settled = settle_open_prints(observed);
  if (!settled) return settled;
  // Adopting only when no open print claimed the job keeps repeated listings from opening a second
  // print for it. A replaced print whose close was put off does not count as running, so the new
  // job is still adopted beside it.
  if (!settled->running && observed.job.file_name && observed.is_active()) {
    auto adopted = open_running_print(observed);
    if (!adopted) return std::unexpected(adopted.error());
    settled->running = std::move(*adopted);
  }
  return settled;
}

CoreResult<ListedPrints> Supervisor::list_and_adopt_prints(std::optional<Timestamp> until,
                                                           std::uint32_t limit) {
  // Held to the end, so the reading, the settling and the page belong to one pass.
  auto printer_turn = printer_turn_.acquire(own_key_);
  std::optional<PrintRecord> running;
  std::optional<JobSnapshot> job;
  if (auto observed = observe_job()) {
    job = observed->job;
    auto settled = settle_and_adopt(*observed);
    // With no room to record what the printer shows, the listing is what is stored.
    if (!settled && !settled.error().is_full()) return std::unexpected(settled.error());
    if (settled) running = std::move(settled->running);
  }
  // Read after settling, so the page already shows the prints just closed or adopted.
  auto page = stores_.print->print_page(until, limit);
  if (!page) return core_error(page);
  return ListedPrints{std::move(page->prints), std::move(running), page->more, std::move(job)};
}

CoreResult<PrintRecord> Supervisor::open_running_print(const ObservedJob& observed) {
  // The print is stored before the steps that need its id. Nothing here takes it back if a later
  // step fails; it stays open, and a later settling can match it by file name.
  auto opened = stores_.print->open_print(std::nullopt, observed.job.file_name);
  if (!opened) return core_error(opened);
  auto sighted = record_sighting(*opened, observed);
  if (!sighted) return std::unexpected(sighted.error());
  if (auto started = record_print_started(sighted->id, observed.job.file_name, std::nullopt,
                                          std::nullopt);
      !started) {
    return std::unexpected(started.error());
  }
  if (auto noted = note_running(*sighted, observed); !noted) return std::unexpected(noted.error());
  return std::move(*sighted);
}

CoreResult<PrintRecord> Supervisor::record_sighting(const PrintRecord& print,
                                                    const ObservedJob& observed) {
  auto started = observed.started_at();
  if (!started) return print;
  // A start read again within two minutes is the same start.
  if (print.job_started_at && std::abs(clock::seconds_between(*print.job_started_at, *started)) <= 120) {
    started = print.job_started_at;
  }
  const auto time = observed.printing_time_s();
  const bool longer = time && (!print.job_print_time_s || *print.job_print_time_s < *time);
  // Nothing is written unless the start moved or the printing time grew. With 11:50:00 stored, a
  // start read as 11:50:45 is put back to 11:50:00 above, so an unchanged time costs no write.
  if (started == print.job_started_at && !longer) return print;
  auto sighted = stores_.print->record_job_sighting(print.id, *started, time);
  if (!sighted) return core_error(sighted);
  return std::move(*sighted);
}

CoreResult<std::optional<FilePosition>> Supervisor::note_running(const PrintRecord& print,
                                                                 const ObservedJob& observed) {
  note_seen_running(print.id);
  return record_position_from(print, observed.job, observed.observed_at);
}

CoreResult<bool> Supervisor::close_out_from_read(const PrinterState& state,
                                                 const std::optional<std::string>& reason,
                                                 const PrintId& print_id,
                                                 const ObservedJob* observed) {
  // Tried, never awaited: the caller holds the printer-wide lock, which
  // comes after a print's turn lock.
  auto turn = print_turns_.try_acquire(print_id);
  if (!turn) return false;
  return close_out_print(state, reason, print_id, observed);
}

}  // namespace halvora
