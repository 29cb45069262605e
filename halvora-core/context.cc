#include "halvora-core/context.h"

#include <algorithm>

#include "halvora-core/supervisor.h"

namespace halvora {

std::expected<codec::Node, WriteError> PrintContext::to_json() const {
  codec::Node node = codec::Node::object();
  node.add("print", print.to_json());
  if (auto added = add_written(node, "printer", printer); !added) return std::unexpected(added.error());
  if (auto added = add_written(node, "job", job); !added) return std::unexpected(added.error());
  if (manifest) node.add("manifest", manifest->to_json());
  node.add("bounds", bounds.to_json());
  codec::Node interventions_node = codec::Node::array();
  for (const auto& i : interventions) interventions_node.push(i.to_json());
  node.add("interventions", std::move(interventions_node));
  codec::Node events = codec::Node::array();
  for (const auto& e : recent_events) events.push(e.to_json());
  node.add("recent_events", std::move(events));
  if (latest_image) node.add("latest_image", latest_image->to_json());
  return node;
}

void Supervisor::hold_context(const PrintId& print_id, PrintContext context) {
  std::lock_guard lock(contexts_mutex_);
  held_contexts_.insert_or_assign(print_id, std::move(context));
}

std::optional<PrintContext> Supervisor::held_context(const PrintId& print_id) const {
  std::lock_guard lock(contexts_mutex_);
  auto it = held_contexts_.find(print_id);
  if (it == held_contexts_.end()) return std::nullopt;
  return it->second;
}

void Supervisor::drop_context(const PrintId& print_id) {
  std::lock_guard lock(contexts_mutex_);
  held_contexts_.erase(print_id);
}

CoreResult<PrintContext> Supervisor::context(const PrintId& print_id) {
  if (auto held = held_context(print_id)) return std::move(*held);
  auto stored = stores_.print->print(print_id);
  if (!stored) return core_error(stored);
  if (!*stored) return std::unexpected(CoreError(CoreError::UnknownPrint{print_id}));
  return gather_context(**stored, std::nullopt);
}

CoreResult<PrintContext> Supervisor::gather_context(PrintRecord print,
                                                    const std::optional<EventId>& event_id) {
  // A read begun after this instant is as fresh as one this context would
  // make: contexts queued behind the printer-wide lock share the next read
  // instead of each holding the lock for a printer round trip.
  const std::uint64_t arrived = settled_reads_begun_.load();
  std::optional<PrinterSnapshot> snapshot;
  if (auto read = read_snapshot()) {
    snapshot = std::move(*read);
  } else {
    record_read_failure(print.id, event_id, PortFailureSite::kPrinterSnapshot,
                        read.error().message());
  }

  std::optional<JobSnapshot> job;
  {
    auto printer_turn = printer_turn_.acquire(own_key_);
    if (last_settled_read_ && last_settled_read_->number > arrived) {
      job = last_settled_read_->job;
      if (!print.ended_at) {
        auto reread = stores_.print->print(print.id);
        if (!reread) return core_error(reread);
        if (*reread) print = std::move(**reread);
      }
    } else {
      const std::uint64_t number = ++settled_reads_begun_;
      if (auto read = read_job()) {
        job = std::move(*read);
      } else {
        record_read_failure(print.id, event_id, PortFailureSite::kPrinterJob,
                            read.error().message());
      }
      if (job && !print.ended_at) {
        auto settled = settle_open_prints(ObservedJob{*job, clock_->now()});
        if (!settled) return std::unexpected(settled.error());
        last_settled_read_ = SettledRead{number, *job};
        if (settled->running && settled->running->id == print.id) {
          print = std::move(*settled->running);
        } else if (std::ranges::find(settled->closed, print.id) != settled->closed.end()) {
          auto reread = stores_.print->print(print.id);
          if (!reread) return core_error(reread);
          if (*reread) print = std::move(**reread);
        }
      }
    }
  }

  auto manifest = stores_.print->manifest(print.id);
  if (!manifest) return core_error(manifest);
  auto bounds = bounds_for(&print, print.id);
  if (!bounds) return std::unexpected(bounds.error());
  auto interventions = stores_.action->active_interventions(print.id);
  if (!interventions) return core_error(interventions);
  auto events = stores_.event->history(
      HistoryQuery{.kinds = {}, .limit = config_.recent_events, .print_id = print.id});
  if (!events) return core_error(events);

  std::optional<ImageRef> latest_image;
  for (const auto& event : *events) {
    if (event.image) {
      latest_image = event.image;
      break;
    }
  }
  return PrintContext{.print = std::move(print),
                      .printer = std::move(snapshot),
                      .job = std::move(job),
                      .manifest = std::move(*manifest),
                      .bounds = EffectiveBounds{std::move(bounds->allowed)},
                      .interventions = std::move(*interventions),
                      .recent_events = std::move(*events),
                      .latest_image = std::move(latest_image)};
}

}  // namespace halvora
