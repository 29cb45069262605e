/*
 * Turns measured filament lengths into the records and events of the ledger. For each tool,
 * feed_to subtracts what the PrintLedger already books from the measured length, and any remainder
 * becomes a Charge or a Pend, each carrying its drafted event. closing_writes runs this over all
 * tools of a print and adds spool marks where they are due. The only state kept between calls is
 * Figures, so one pass has to hand the same instance to each charge_of call. Failures travel back
 * as CoreResult, and closing_writes returns the first one in place of a partial batch.
 */
#include "halvora-core/accounting.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "halvora-core/kinds.h"

namespace halvora {
namespace {

// Null for a key of another kind, which callers use to skip such keys. The pointer aims into
// `key`, so it is good only while that key lives.
const ChargeKey::Print* print_key(const ChargeKey& key) {
  return std::get_if<ChargeKey::Print>(&key.detail);
}

// The generic lambda compiles only while every kind of key has a `tool` member, so a new kind
// without one is caught at build time.
std::int64_t tool_of(const ChargeKey& key) {
  return std::visit([](const auto& k) { return k.tool; }, key.detail);
}

// A null `print_id` accepts a change mark of any print; otherwise the mark has to name that very
// print.
bool is_change_mark(const UnverifiedReason& reason, const PrintId* print_id) {
  using R = UnverifiedReason;
  const PrintId* named = nullptr;
  if (const auto* r = std::get_if<R::FilamentChangeUnconfirmed>(&reason.detail)) {
    named = &r->print_id;
  } else if (const auto* r = std::get_if<R::FilamentChangeUnconfirmedPosition>(&reason.detail)) {
    named = &r->print_id;
  }
  // `named` stays null for other reasons, so an UnchargedPrint mark is no change mark even when
  // any print would do.
  return named && (!print_id || *named == *print_id);
}

}  // namespace

double Figures::now(const SpoolRecord& spool) const {
  auto it = running_.find(spool.id);
  return it == running_.end() ? spool.remaining_g : it->second;
}

std::pair<double, double> Figures::debit(const SpoolRecord& spool, double grams) {
  const double before = now(spool);
  const double after = before - grams;
  // Keyed by spool id and overwritten each time, so debits chain: 500 g debited by 3 g twice
  // returns {500, 497} and then {497, 494}.
  running_.insert_or_assign(spool.id, after);
  return {before, after};
}

namespace accounting {

std::set<std::int64_t> PrintLedger::tools() const {
  std::set<std::int64_t> tools;
  for (const auto& charge : charges) tools.insert(charge.tool);
  for (const auto& pend : pending) tools.insert(pend.tool);
  return tools;
}

std::uint32_t PrintLedger::open_segment(std::int64_t tool) const {
  // Kept optional because segment 0 is a real segment: a highest of 0 opens 1, while no print key
  // at all opens 0.
  std::optional<std::uint32_t> highest;
  const auto consider = [&](const ChargeKey& key, std::int64_t on) {
    const auto* k = print_key(key);
    if (!k || on != tool) return;
    highest = std::max(highest.value_or(0), k->segment);
  };
  for (const auto& charge : charges) consider(charge.charge_key, charge.tool);
  // Pending charges hold segments too; leaving them out would hand out a key that a waiting feed
  // already uses.
  for (const auto& pend : pending) consider(pend.charge_key, pend.tool);
  return highest ? *highest + 1 : 0;
}

std::optional<SpoolId> PrintLedger::last_spool(std::int64_t tool) const {
  const ChargeRecord* current = nullptr;
  for (const auto& charge : charges) {
    if (charge.tool != tool) continue;
    const auto* later = print_key(charge.charge_key);
    // The order of these tests matters: the second one settles that `current` has a print key
    // before the third dereferences it. A charge without a print key is therefore replaced by
    // whatever follows it on the tool, but never replaces a print-keyed one. On equal segments the
    // later charge wins.
    if (!current || !print_key(current->charge_key) ||
        (later && later->segment >= print_key(current->charge_key)->segment)) {
      current = &charge;
    }
  }
  // When the latest segment was charged to no spool the result is empty; the search does not fall
  // back to an earlier segment's spool.
  return current ? current->spool_id : std::nullopt;
}

double PrintLedger::booked_mm(std::int64_t tool) const {
  double booked = 0.0;
  for (const auto& charge : charges) {
    if (charge.tool == tool) booked += charge.length_mm;
  }
  // Pended millimetres count as booked, or the same length would be fed a second time while it
  // waits.
  for (const auto& pend : pending) {
    if (pend.tool == tool) booked += pend.length_mm;
  }
  return booked;
}

ToolLengths lengths_of(std::span<const ToolFilament> filament) {
  ToolLengths sums;
  for (const auto& entry : filament) {
    // Tested per entry, so one NaN or infinite length costs only itself and not the tool's other
    // entries.
    if (entry.tool < 0 || !std::isfinite(entry.length_mm) || entry.length_mm < 0) continue;
    // -0.0 passes the test above and adds as 0.
    sums[entry.tool] += entry.length_mm;
  }
  // Finite entries can still add up to infinity. The sweep comes after the loop because erasing
  // earlier would let a later entry restart the tool from 0 and pass off a partial sum as the
  // whole.
  std::erase_if(sums, [](const auto& sum) { return !std::isfinite(sum.second); });
  return sums;
}

std::optional<FilePosition> position_from(const JobSnapshot& job, const PrintRecord& print,
                                          Timestamp observed_at) {
  using K = PrinterState::Kind;
  if (job.state.kind() != K::kPrinting && job.state.kind() != K::kPaused) return std::nullopt;
  // A job that reports no file name differs from a print that has one, so it is turned away here
  // as well.
  if (print.file_name && job.file_name != print.file_name) return std::nullopt;
  if (!job.file_position_bytes || *job.file_position_bytes < 0) return std::nullopt;
  // A present size of 0 would keep Ending::outcome from falling back to the size in the printer's
  // facts; an absent one lets it.
  return FilePosition{
      .bytes = *job.file_position_bytes,
      .size_bytes = job.size_bytes && *job.size_bytes > 0 ? job.size_bytes : std::nullopt,
      .observed_at = observed_at};
}

std::optional<FileName> file_of(const PrintRecord& print) {
  if (!print.file_name) return std::nullopt;
  auto file = FileName::make(*print.file_name);
  if (!file) return std::nullopt;
  return std::move(*file);
}

// The result points into `spools`, or is null when no spool names the tool, so the span's storage
// has to outlive it.
const SpoolRecord* spool_on_tool(std::span<const SpoolRecord> spools, std::int64_t tool) {
  const SpoolRecord* retired = nullptr;
  for (const auto& spool : spools) {
    // `loaded_on_tool` is optional, and an empty one equals no tool number, so unloaded spools
    // drop out here.
    if (spool.loaded_on_tool != tool) continue;
    if (!spool.retired_at) return &spool;
    if (!retired || spool.updated_at >= retired->updated_at) retired = &spool;
  }
  return retired;
}

std::vector<UnverifiedReason> marks_of(const SpoolTrust& trust) {
  std::vector<UnverifiedReason> reasons;
  for (const auto& mark : trust.marks()) reasons.push_back(mark.reason);
  return reasons;
}

bool holds_change_mark(const SpoolRecord& spool, const PrintId& print_id) {
  return std::ranges::any_of(spool.trust.marks(), [&](const UnverifiedMark& mark) {
    return is_change_mark(mark.reason, &print_id);
  });
}

bool holds_any_change_mark(const SpoolRecord& spool) {
  return std::ranges::any_of(spool.trust.marks(), [](const UnverifiedMark& mark) {
    return is_change_mark(mark.reason, nullptr);
  });
}

std::optional<Feed> feed_to(const PrintId& print_id, std::int64_t tool, const PrintLedger& ledger,
                            const Extrusion& extrusion, const std::optional<FilePosition>& position,
                            const std::optional<ToolLengths>& analysed) {
  const auto measured = extrusion.lengths.find(tool);
  // A tool the extrusion does not name counts as 0 mm, so with bookings the difference turns
  // negative and yields no feed.
  const double fed =
      (measured == extrusion.lengths.end() ? 0.0 : measured->second) - ledger.booked_mm(tool);
  // Written as a negated comparison so that a NaN difference is refused too.
  if (!(fed > kFedThresholdMm)) return std::nullopt;
  std::optional<double> analysed_mm;
  if (analysed) {
    const auto it = analysed->find(tool);
    // An empty value means there was no analysis, while 0 means the analysis exists but does not
    // name this tool.
    analysed_mm = it == analysed->end() ? 0.0 : it->second;
  }
  return Feed{.key = ChargeKey{ChargeKey::Print{print_id, tool, ledger.open_segment(tool)}},
              .length_mm = fed,
              .method = extrusion.method,
              .analysed_length_mm = analysed_mm,
              .position = position,
              .note = extrusion.note};
}

PrintOutcome Ending::outcome() const {
  if (position) {
    // The position's own size takes precedence over the one from the facts. With neither, or with
    // a size of 0, the position proves nothing and the next signals decide.
    const auto size = position->size_bytes ? position->size_bytes : size_bytes;
    if (size && *size > 0 && position->bytes >= *size) return PrintOutcome::kCompleted;
  }
  // Without a print file the job of any file is accepted. With one, a whole job of another file
  // must not complete this print.
  if (job && (!file || job->file_name == file->text()) && job->completion &&
      job->completion->value >= 1.0) {
    return PrintOutcome::kCompleted;
  }
  if (printer_recorded_finish) return PrintOutcome::kCompleted;
  // Tested after the completion signals and before the state, so a cancelled print whose printer
  // then reports an error counts as cancelled, not failed.
  if (cancelled) return PrintOutcome::kCancelled;
  using K = PrinterState::Kind;
  if (state.kind() == K::kError || state.kind() == K::kOffline) return PrintOutcome::kFailed;
  return PrintOutcome::kCancelled;
}

CoreResult<ClosingWrites> closing_writes(Clock& clock, const PrintId& print_id,
                                         std::set<std::int64_t> tools, const Closing& closing,
                                         std::span<const SpoolRecord> spools,
                                         const PrintLedger& ledger) {
  ClosingWrites writes;
  Figures figures;
  const UnverifiedReason uncharged{UnverifiedReason::UnchargedPrint{print_id}};
  // Queues one UnchargedPrint mark for a spool. Both branches below use it, so the marks they
  // write are alike.
  const auto mark = [&](const SpoolRecord& spool) -> CoreResult<void> {
    auto marked = mark_of(clock, spool.id, uncharged, print_id);
    if (!marked) return std::unexpected(std::move(marked.error()));
    writes.mutations.push_back(std::move(*marked));
    return {};
  };
  // Without figures there is no length to compare with the ledger, so marks are all that can be
  // written. Tools without a spool are passed over.
  if (!closing.figures) {
    for (const auto tool : tools) {
      const auto* spool = spool_on_tool(spools, tool);
      if (!spool) continue;
      if (auto marked = mark(*spool); !marked) return std::unexpected(std::move(marked.error()));
    }
    return writes;
  }
  // `tools` is the function's own copy, so it can take in the figures' tools. Being a set, it also
  // visits each tool once and in ascending order, which gives the writes their order.
  for (const auto& [tool, length] : closing.figures->lengths) tools.insert(tool);
  for (const auto tool : tools) {
    const auto* spool = spool_on_tool(spools, tool);
    // Comes before the feed is worked out, because a tool with nothing left to charge still has to
    // have its spool marked.
    if (closing.uncharged && spool) {
      if (auto marked = mark(*spool); !marked) return std::unexpected(std::move(marked.error()));
    }
    auto feed = feed_to(print_id, tool, ledger, *closing.figures, closing.position,
                        closing.analysed);
    if (!feed) continue;
    // Which spool fed since an unconfirmed change is unknown: the feed waits.
    bool waits = false;
    // A spool on the tool is judged by its own marks alone. The ledger's last spool is asked only
    // when the tool has none, and if that one is missing from `spools` the feed does not wait.
    if (spool) {
      waits = holds_change_mark(*spool, print_id);
    } else if (const auto last = ledger.last_spool(tool)) {
      const auto fed_last = std::ranges::find(spools, *last, &SpoolRecord::id);
      waits = fed_last != spools.end() && holds_change_mark(*fed_last, print_id);
    }
    if (waits) {
      auto pend = pend_of(clock, *feed, print_id);
      if (!pend) return std::unexpected(std::move(pend.error()));
      writes.pends.push_back(std::move(*pend));
    } else {
      // `spool` may be null here, which books the length without a weight.
      auto charge = charge_of(clock, *feed, spool, figures, kinds::system_source());
      if (!charge) return std::unexpected(std::move(charge.error()));
      writes.charges.push_back(std::move(*charge));
    }
  }
  return writes;
}

// Cross-section in mm² times length in mm gives mm³, and dividing by 1000 gives cm³ for the
// density. With 1.75 mm, 1000 mm and 1.24 g/cm³ that is about 2.405 cm³, or 2.98 g. Keep the order
// of operations: regrouping may change the last bits, and the result is compared exactly
// elsewhere.
double grams_of(const SpoolRecord& spool, double length_mm) {
  const double d = spool.diameter_mm;
  return std::numbers::pi * (d * 0.5) * (d * 0.5) * length_mm / 1000.0 * spool.density_g_cm3;
}

CoreResult<Charge> charge_of(Clock& clock, const Feed& feed, const SpoolRecord* spool,
                             Figures& figures, const EventSource& source) {
  const auto* key = print_key(feed.key);
  const std::optional<PrintId> print_id =
      key ? std::optional(key->print_id) : std::nullopt;
  FilamentConsumedPayload payload{.charge_key = feed.key,
                                  .tool = tool_of(feed.key),
                                  .method = feed.method,
                                  .length_mm = feed.length_mm,
                                  .analysed_length_mm = feed.analysed_length_mm,
                                  .position = feed.position,
                                  .note = feed.note};
  // Weight, diameter, density and both remaining figures are filled in together or not at all.
  // Diameter and density are recorded with the charge, so its grams can be worked out again from
  // the event.
  if (spool) {
    const double grams = grams_of(*spool, feed.length_mm);
    const auto [before, after] = figures.debit(*spool, grams);
    payload.spool_id = spool->id;
    payload.grams = grams;
    payload.diameter_mm = spool->diameter_mm;
    payload.density_g_cm3 = spool->density_g_cm3;
    payload.remaining_before_g = before;
    payload.remaining_after_g = after;
  }
  // Read once, so that the record and its event carry the same instant.
  const Timestamp now = clock.now();
  auto event = draft_at(now, print_id, source, payload);
  if (!event) return std::unexpected(std::move(event.error()));
  return Charge{.charge_key = feed.key,
                .tool = payload.tool,
                .length_mm = feed.length_mm,
                .grams = payload.grams,
                .charged_at = now,
                .print_id = print_id,
                .spool_id = payload.spool_id,
                .event = std::move(*event)};
}

CoreResult<Pend> pend_of(Clock& clock, const Feed& feed, const PrintId& print_id) {
  const Timestamp now = clock.now();
  PendingCharge pending{.charge_key = feed.key,
                        .print_id = print_id,
                        .tool = tool_of(feed.key),
                        .length_mm = feed.length_mm,
                        .method = feed.method,
                        .analysed_length_mm = feed.analysed_length_mm,
                        .position = feed.position,
                        .note = feed.note,
                        .pended_at = now};
  // The event's payload takes a copy of `pending`, which leaves the original free to be moved into
  // the result.
  auto event = draft_at(now, print_id, kinds::system_source(), ChargePendedPayload{pending});
  if (!event) return std::unexpected(std::move(event.error()));
  return Pend{std::move(pending), std::move(*event)};
}

CoreResult<SpoolMutation> mark_of(Clock& clock, const SpoolId& spool_id, UnverifiedReason reason,
                                  std::optional<PrintId> print_id) {
  const Timestamp now = clock.now();
  // `reason` is copied here and moved only below, since the event and the change both need it.
  auto event = draft_at(now, std::move(print_id), kinds::system_source(),
                        SpoolUnverifiedPayload{spool_id, reason});
  if (!event) return std::unexpected(std::move(event.error()));
  return SpoolMutation{.event = std::move(*event),
                       .change = SpoolChange{SpoolChange::Mark{std::move(reason)}},
                       .spool_id = spool_id,
                       .at = now};
}

}  // namespace accounting
}  // namespace halvora
