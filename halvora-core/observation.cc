#include "halvora-core/observation.h"

#include "halvora-core/supervisor.h"

namespace halvora {
CoreResult<Observed> Supervisor::observe_active_prints() {
  // Which print the printer runs: none read means every open print is looked at.
  std::optional<std::optional<PrintId>> running;
  {
    auto printer_turn = printer_turn_.acquire(own_key_);
    if (auto observed = observe_job()) {
      auto settled = settle_and_adopt(*observed);
      if (!settled) return std::unexpected(settled.error());
      running = settled->running ? std::optional(settled->running->id) : std::nullopt;
    }
  }
  // A bound that holds is read each pass, so that its freeing is told with
  // no print to look at.
  if (config_.spending.set()) {
    std::unique_lock lock(bound_mutex_);
    const bool held = bound_reached_.value_or(false);
    lock.unlock();
    if (held) (void)spending_bound_holds();
  }
  auto open = stores_.print->open_prints();
  if (!open) return core_error(open);

  Observed observed;
  for (const auto& print : *open) {
    if (running && *running != print.id) continue;
    auto result = observe(print);
    if (!result) {
      observed.failures.emplace_back(print.id, std::move(result.error()));
    } else if (*result) {
      observed.turns.push_back(std::move(**result));
    }
  }
  return observed;
}

CoreResult<std::optional<PendingTurn>> Supervisor::observe(const PrintRecord& print) {
  auto snapshot = read_snapshot();
  if (snapshot && events::shows_ended(snapshot->connection)) return std::nullopt;
  auto job = read_job();
  if (!inboxes_.claim_if_idle(print.id)) return std::nullopt;

  // Alerts queued meanwhile take the claim over; otherwise it ends.
  const auto hand_over = [&]() -> std::optional<PendingTurn> {
    auto queued = inboxes_.next_or_release(print.id);
    if (!queued) return std::nullopt;
    Arrival newest = queued->take_newest();
    return PendingTurn{print, std::move(newest), std::move(queued->arrivals),
                       std::move(queued->left_out)};
  };
  const auto written = [&]() -> CoreResult<EventRecord> {
    PeriodicObservationPayload payload{
        .interval_s = static_cast<std::uint64_t>(config_.observation_interval.count()),
        .printer = snapshot ? std::optional(*snapshot) : std::nullopt,
        .job = job ? std::optional(*job) : std::nullopt};
    auto body = EventBody::of(payload);
    if (!body) return std::unexpected(CoreError(body.error()));
    return append_system_event(print.id, std::move(*body));
  }();
  if (!written) {
    if (auto handed = hand_over()) return std::move(*handed);
    return std::unexpected(written.error());
  }

  EventRecord event = *written;
  if (!snapshot) {
    record_port_failure(print.id, event.id, PortFailureSite::kPrinterSnapshot,
                        snapshot.error().message());
  }
  if (!job) record_port_failure(print.id, event.id, PortFailureSite::kPrinterJob, job.error().message());
  if (config_.camera_snapshot_url) {
    if (auto frame = take_frame(*config_.camera_snapshot_url, event, print.id)) event.image = *frame;
  }
  // A print that waits for a person, or a bound that holds, keeps the look
  // to what it saw: no turn, nothing spent.
  if (look_held_back(print.id, job)) return hand_over();
  return PendingTurn{print, Arrival{std::move(event), std::nullopt}, {}};
}

}  // namespace halvora
