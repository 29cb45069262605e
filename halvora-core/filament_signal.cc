// A filament change the printer signalled during a print: what each loaded
// tool fed up to the signal is charged (or held, when its spool is already in
// doubt), and every loaded spool is marked until someone confirms which spool
// feeds now. Also the read side of the same books, the filament timeline.
#include "halvora-core/supervisor.h"

namespace halvora {

CoreResult<void> Supervisor::handle_signal(const PrintRecord& print, std::string source_kind) {
  if (print.ended_at) return {};
  auto settled = stores_.filament->print_settlement(print.id);
  if (!settled) return core_error(settled);
  if (*settled) return {};
  auto started = print_started_of(print.id);
  if (!started) return std::unexpected(started.error());
  if (!*started) return {};

  auto read = reading_of(print);
  if (!read) return std::unexpected(read.error());
  const PrintReading& reading = *read;
  const UnverifiedReason reason =
      reading.read_now ? UnverifiedReason{UnverifiedReason::FilamentChangeUnconfirmed{print.id}}
                     : UnverifiedReason{UnverifiedReason::FilamentChangeUnconfirmedPosition{print.id}};
  const auto signalled = [&](std::optional<std::int64_t> tool, std::optional<SpoolId> spool_id) {
    return draft_of(print.id, kinds::system_source(),
                    FilamentChangeSignalledPayload{.tool = tool,
                                                   .spool_id = spool_id,
                                                   .source_kind = source_kind,
                                                   .position = reading.position,
                                                   .position_read_at_signal = reading.read_now});
  };

  auto ledger_lock = filament_turn_.acquire(own_key_);
  // A close-out may have settled the print while the printer was read; its
  // books are closed, and a mark now would hold up the next start.
  settled = stores_.filament->print_settlement(print.id);
  if (!settled) return core_error(settled);
  if (*settled) return {};
  auto loaded = stores_.filament->loaded_spools();
  if (!loaded) return core_error(loaded);
  if (loaded->empty()) {
    auto event = signalled(std::nullopt, std::nullopt);
    if (!event) return std::unexpected(event.error());
    if (auto appended = stores_.event->append_event(*event); !appended) return core_error(appended);
    return {};
  }

  auto ledger = print_ledger(print.id);
  if (!ledger) return std::unexpected(ledger.error());
  std::vector<EventDraft> events;
  std::vector<Charge> charges;
  std::vector<Pend> pends;
  std::vector<SpoolMutation> marks;
  Figures figures;
  for (const auto& spool : *loaded) {
    if (!spool.loaded_on_tool) continue;
    const std::int64_t tool = *spool.loaded_on_tool;
    auto event = signalled(tool, spool.id);
    if (!event) return std::unexpected(event.error());
    events.push_back(std::move(*event));
    if (reading.extrusion) {
      if (auto feed = accounting::feed_to(print.id, tool, *ledger, *reading.extrusion,
                                          reading.position, reading.analysis->lengths)) {
        if (accounting::holds_change_mark(spool, print.id)) {
          auto pend = pend_of(*feed, print.id);
          if (!pend) return std::unexpected(pend.error());
          pends.push_back(std::move(*pend));
        } else {
          auto charge = charge_of(*feed, &spool, figures, kinds::system_source());
          if (!charge) return std::unexpected(charge.error());
          charges.push_back(std::move(*charge));
        }
      }
    }
    auto mark = mark_of(spool.id, reason, print.id);
    if (!mark) return std::unexpected(mark.error());
    marks.push_back(std::move(*mark));
  }
  // The signal's events go with the changes they announce, or not at all.
  auto written = stores_.filament->apply_spool_changes(std::move(marks), std::move(charges),
                                                       std::move(pends), std::move(events));
  if (!written) return core_error(written);
  return {};
}

CoreResult<std::vector<EventRecord>> Supervisor::timeline(const TimelineQuery& query) {
  auto events = stores_.timeline->timeline(query);
  if (!events) return core_error(events);
  return std::move(*events);
}

}  // namespace halvora
