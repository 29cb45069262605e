// The charges a spool change settles first: what waited on a tool for a
// spool, and what the tool fed in the running print since its last charge.
// Both only build charges; the spool command writes them with its changes.
#include <fmt/format.h>

#include "halvora-core/supervisor.h"

namespace halvora {
namespace {

constexpr std::string_view kTakenNote =
    "fed after a filament change nobody confirmed, and taken by this spool";
constexpr std::string_view kLoadedAfterNote =
    "fed after a filament change nobody confirmed, and charged to the spool loaded after it";

// `note` first, and the record's own note after it.
std::string with_note(std::string_view note, const std::optional<std::string>& own) {
  if (!own) return std::string(note);
  return fmt::format("{}; {}", note, *own);
}

}  // namespace

CoreResult<Supervisor::TakenPending> Supervisor::take_pending(
    std::span<const PendingCharge> pendings, const SpoolRecord& spool, Figures& figures,
    const EventSource& source) {
  TakenPending taken;
  for (const auto& pending : pendings) {
    // The store drops the pending charge when it writes a charge of its key.
    const Feed feed{.key = pending.charge_key,
                    .length_mm = pending.length_mm,
                    .method = pending.method,
                    .analysed_length_mm = pending.analysed_length_mm,
                    .position = pending.position,
                    .note = with_note(kTakenNote, pending.note)};
    auto charge = charge_of(feed, &spool, figures, source);
    if (!charge) return std::unexpected(charge.error());
    taken.charges.push_back(std::move(*charge));
    taken.taken.push_back(PendingTaken{pending.charge_key, pending.print_id});
  }
  return taken;
}

CoreResult<std::vector<Charge>> Supervisor::close_segment(std::int64_t tool,
                                                          const SpoolRecord* outgoing,
                                                          const SpoolRecord* incoming,
                                                          SpoolCommandRun& run) {
  if (!run.running || !accounting::file_of(*run.running)) return std::vector<Charge>{};
  const PrintId& print_id = run.running->id;
  if (!run.reading) {
    auto read = reading_of(*run.running);
    if (!read) return std::unexpected(read.error());
    run.reading = std::move(*read);
  }
  const PrintReading& reading = *run.reading;
  if (!reading.extrusion) return std::vector<Charge>{};
  if (!run.ledger) {
    auto ledger = print_ledger(print_id);
    if (!ledger) return std::unexpected(ledger.error());
    run.ledger = std::move(*ledger);
  }
  const accounting::PrintLedger& ledger = *run.ledger;
  auto feed = accounting::feed_to(print_id, tool, ledger, *reading.extrusion, reading.position,
                                  reading.analysis->lengths);
  if (!feed) return std::vector<Charge>{};

  // The spool that fed, to learn whether a change nobody confirmed came between.
  std::optional<SpoolRecord> fed_by;
  if (outgoing) {
    fed_by = *outgoing;
  } else if (const auto last = ledger.last_spool(tool)) {
    auto read = stores_.filament->spool(*last);
    if (!read) return core_error(read);
    fed_by = std::move(*read);
  }
  const SpoolRecord* charged_to = outgoing;
  if (fed_by && accounting::holds_change_mark(*fed_by, print_id)) {
    // The feed belongs to whichever spool went on after the change; with
    // none going on, it stays in the open segment.
    if (!incoming) return std::vector<Charge>{};
    feed->note = with_note(kLoadedAfterNote, feed->note);
    charged_to = incoming;
  }
  auto charge = charge_of(*feed, charged_to, run.figures, run.source);
  if (!charge) return std::unexpected(charge.error());
  return std::vector<Charge>{std::move(*charge)};
}

}  // namespace halvora
