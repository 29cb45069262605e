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

CoreResult<std::vector<Charge>> Supervisor::close_segment(const PrintId& print_id,
                                                          std::int64_t tool,
                                                          const SpoolRecord* outgoing,
                                                          const SpoolRecord* incoming,
                                                          Figures& figures,
                                                          const EventSource& source) {
  auto stored = stores_.print->print(print_id);
  if (!stored) return core_error(stored);
  if (!*stored) return std::vector<Charge>{};
  const PrintRecord& print = **stored;
  const auto file = accounting::file_of(print);
  if (!file) return std::vector<Charge>{};

  // A printer that cannot be read leaves the last stored position.
  const auto job = read_job();
  std::optional<FilePosition> position;
  if (job) {
    auto recorded = record_position_from(print, *job, clock_->now());
    if (!recorded) return std::unexpected(recorded.error());
    position = *recorded;
    if (position) note_seen_running(print_id);
  }
  if (!position) {
    auto last = stores_.filament->file_position(print_id);
    if (!last) return core_error(last);
    position = *last;
  }
  if (!position) return std::vector<Charge>{};

  const auto analysis = analysis_of(*file, job ? &*job : nullptr);
  const auto extrusion = extrusion_to(*file, *position, analysis);
  if (!extrusion) return std::vector<Charge>{};
  auto ledger = print_ledger(print_id);
  if (!ledger) return std::unexpected(ledger.error());
  auto feed = accounting::feed_to(print_id, tool, *ledger, *extrusion, position, analysis.lengths);
  if (!feed) return std::vector<Charge>{};

  // The spool that fed, to learn whether a change nobody confirmed came between.
  std::optional<SpoolRecord> fed_by;
  if (outgoing) {
    fed_by = *outgoing;
  } else if (const auto last = ledger->last_spool(tool)) {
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
  auto charge = charge_of(*feed, charged_to, figures, source);
  if (!charge) return std::unexpected(charge.error());
  return std::vector<Charge>{std::move(*charge)};
}

}  // namespace halvora
