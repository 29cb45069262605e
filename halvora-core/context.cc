#include "halvora-core/context.h"

#include <algorithm>

#include <fmt/format.h>

#include "halvora-core/bounds.h"
#include "halvora-core/supervisor.h"

namespace halvora {

void add_printers_state(codec::Node& print_node, const PrintRecord& print,
                        const std::optional<JobSnapshot>& job) {
  using K = PrinterState::Kind;
  if (print.ended_at || !job || !job->file_name || print.file_name != job->file_name) return;
  const K kind = job->state.kind();
  if (kind != K::kPrinting && kind != K::kPaused && kind != K::kCancelling) return;
  std::erase_if(print_node.as_object(), [](const auto& member) { return member.first == "state"; });
  if (auto passing = passing_word(job->state, job->state_text)) {
    print_node.add("state", std::string(*passing));
  } else {
    print_node.add("state", job->state.to_json());
  }
  if (job->state_text) print_node.add("job_state", *job->state_text);
}

std::expected<void, WriteError> add_job(codec::Node& node, const std::optional<JobSnapshot>& job) {
  if (!job) return {};
  auto written = job->to_json();
  if (!written) return std::unexpected(written.error());
  if (auto passing = passing_word(job->state, job->state_text)) {
    for (auto& [name, value] : written->as_object()) {
      if (name == "state") value = codec::Node(std::string(*passing));
    }
  }
  node.add("job", std::move(*written));
  return {};
}

std::optional<std::string> PrintContext::unread_sentence() const {
  if (!printer_unread) return std::nullopt;
  return fmt::format("the printer could not be read: {}", *printer_unread);
}

std::expected<codec::Node, WriteError> PrintContext::to_json() const {
  codec::Node node = codec::Node::object();
  codec::Node print_node = print.to_json();
  add_printers_state(print_node, print, job);
  if (waiting_for_person) print_node.add("waiting_for_person", waiting_for_person->to_json());
  node.add("print", std::move(print_node));
  if (auto added = add_written(node, "printer", printer); !added) return std::unexpected(added.error());
  if (auto added = add_job(node, job); !added) return std::unexpected(added.error());
  if (auto unread = unread_sentence()) node.add("printer_unread", std::move(*unread));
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

CoreResult<PrintContext> Supervisor::context(PrintRecord print, ContextScope scope) {
  // A status tells where the printer is now: a turn's document is as old as the turn.
  if (scope == ContextScope::kWhole) {
    if (auto held = held_context(print.id)) return std::move(*held);
  }
  return gather_context(std::move(print), std::nullopt, scope);
}

std::optional<JobSnapshot> Supervisor::await_shared_job_read(std::uint64_t arrived) {
  std::unique_lock lock(job_reads_.mutex);
  while (true) {
    if (job_reads_.settled && job_reads_.settled->number > arrived) {
      // Copied after the lock: those woken together do not queue for it
      // while each copies the job.
      const std::shared_ptr<const SettledRead> settled = job_reads_.settled;
      lock.unlock();
      return settled->job;
    }
    const bool under_way_since = job_reads_.begun > job_reads_.last_ended &&
                                 job_reads_.begun > arrived;
    if (!job_reads_.next_claimed && !under_way_since) {
      job_reads_.next_claimed = true;
      return std::nullopt;
    }
    // A read that begins, or began, after this context arrived: its job is
    // shared once it settles; one that ends unsettled leaves the next to a
    // waiter.
    ++job_reads_.waiting;
    job_reads_.ended.wait(lock);
    --job_reads_.waiting;
  }
}

PrinterResult<PrinterSnapshot> Supervisor::shared_state_read() {
  std::uint64_t number = 0;
  {
    std::unique_lock lock(state_reads_.mutex);
    const std::uint64_t arrived = state_reads_.begun;
    bool claimed = false;  // this context is to begin the read after the one under way
    while (true) {
      if (state_reads_.latest && state_reads_.latest->number > arrived) {
        const std::shared_ptr<const StateRead> latest = state_reads_.latest;
        lock.unlock();
        return latest->result;
      }
      if (!state_reads_.under_way) break;
      // The read under way serves this context only when it began after it
      // came; otherwise the next does, begun by the first to claim it.
      std::uint64_t awaited = state_reads_.begun;
      if (awaited == arrived) {
        if (!claimed && !state_reads_.next_claimed) claimed = state_reads_.next_claimed = true;
        if (!claimed) ++awaited;
      }
      ++state_reads_.waiting;
      state_reads_.ended[awaited % 2].wait(lock);
      --state_reads_.waiting;
    }
    state_reads_.under_way = true;
    state_reads_.next_claimed = false;
    number = ++state_reads_.begun;
  }
  // Whatever way the read leaves, it is no longer under way and those
  // waiting for it look again; one that left without a result leaves the
  // next read to them.
  struct Reading {
    StateReads& reads;
    std::uint64_t number;
    std::shared_ptr<const StateRead> result;
    ~Reading() {
      {
        std::lock_guard lock(reads.mutex);
        if (result) reads.latest = std::move(result);
        reads.under_way = false;
      }
      reads.ended[number % 2].notify_all();
    }
  } reading{state_reads_, number, nullptr};
  auto read = std::make_shared<const StateRead>(StateRead{number, read_snapshot()});
  reading.result = read;
  return read->result;
}

Supervisor::ReadWaiters Supervisor::read_waiters() {
  std::scoped_lock lock(state_reads_.mutex, job_reads_.mutex);
  return {.state = state_reads_.waiting, .job = job_reads_.waiting};
}

CoreResult<PrintContext> Supervisor::gather_context(PrintRecord print,
                                                    const std::optional<EventId>& event_id,
                                                    ContextScope scope) {
  // A job read begun after this instant is as fresh as one this context would
  // make: contexts that come while a read is under way share the next one
  // instead of each asking the printer.
  const std::uint64_t arrived = [&] {
    std::lock_guard lock(job_reads_.mutex);
    return job_reads_.begun;
  }();
  std::optional<PrinterSnapshot> snapshot;
  std::optional<std::string> unread;
  if (auto read = shared_state_read()) {
    snapshot = std::move(*read);
  } else {
    unread = read.error().message();
    record_read_failure(print.id, event_id, PortFailureSite::kPrinterSnapshot,
                        read.error().message());
  }

  std::optional<JobSnapshot> job;
  if (auto shared = await_shared_job_read(arrived)) {
    job = std::move(*shared);
    if (!print.ended_at) {
      auto reread = stores_.print->print(print.id);
      if (!reread) return core_error(reread);
      if (*reread) print = std::move(**reread);
    }
  } else {
    // This context claimed the next read; whatever way it leaves, the read
    // ends and those waiting for it look again.
    struct Reading {
      JobReads& reads;
      std::uint64_t number = 0;
      ~Reading() {
        std::lock_guard lock(reads.mutex);
        if (number == 0) reads.next_claimed = false;
        reads.last_ended = std::max(reads.last_ended, number);
        reads.ended.notify_all();
      }
    } reading{job_reads_};
    auto printer_turn = printer_turn_.acquire(own_key_);
    {
      std::lock_guard lock(job_reads_.mutex);
      job_reads_.next_claimed = false;
      reading.number = ++job_reads_.begun;
    }
    if (auto read = read_job()) {
      job = std::move(*read);
    } else {
      if (!unread) unread = read.error().message();
      record_read_failure(print.id, event_id, PortFailureSite::kPrinterJob,
                          read.error().message());
    }
    if (job && !print.ended_at) {
      auto settled = settle_open_prints(ObservedJob{*job, clock_->now()});
      // With no room to record what the printer shows, the print is as stored.
      if (!settled && !settled.error().is_full()) return std::unexpected(settled.error());
      if (settled) {
        {
          auto shared = std::make_shared<const SettledRead>(SettledRead{reading.number, *job});
          std::lock_guard lock(job_reads_.mutex);
          job_reads_.settled = std::move(shared);
        }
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

  auto interventions = stores_.action->active_interventions(print.id);
  if (!interventions) return core_error(interventions);
  PrintContext gathered{.print = std::move(print),
                        .printer = std::move(snapshot),
                        .job = std::move(job),
                        .printer_unread = std::move(unread),
                        .manifest = std::nullopt,
                        .bounds = {},
                        .interventions = std::move(*interventions),
                        .recent_events = {},
                        .latest_image = std::nullopt};
  if (!gathered.print.ended_at) gathered.waiting_for_person = waiting_for_person(gathered.print.id);
  // An open print's record keeps the state it opened in; one that waits is
  // held paused, or on its way there.
  if (gathered.waiting_for_person) gathered.print.state = PrinterState::paused();
  if (scope == ContextScope::kStatus) return gathered;

  const PrintId& id = gathered.print.id;
  auto manifest = stores_.print->manifest(id);
  if (!manifest) return core_error(manifest);
  auto events = stores_.event->history(
      HistoryQuery{.kinds = {}, .limit = config_.recent_events, .print_id = id});
  if (!events) return core_error(events);
  for (const auto& event : *events) {
    if (event.image) {
      gathered.latest_image = event.image;
      break;
    }
  }
  gathered.bounds =
      EffectiveBounds{effective_bounds(config_.bounds, *manifest ? &**manifest : nullptr).allowed};
  gathered.manifest = std::move(*manifest);
  gathered.recent_events = std::move(*events);
  return gathered;
}

}  // namespace halvora
