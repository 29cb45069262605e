#include "halvora-types/log.h"
#include "halvora-core/supervisor.h"

#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace halvora {

// Shared by the supervisor and its expiry thread; the supervisor's end wakes
// the thread from its sleep, so it never waits out a whole interval.
struct Supervisor::ExpiryDriver {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
};

Supervisor::Supervisor(CoreConfig config, std::shared_ptr<PrinterPort> printer, Stores stores,
                       std::shared_ptr<VisionPort> vision,
                       std::shared_ptr<SupervisorPort> supervisor_port,
                       std::shared_ptr<Clock> clock)
    : printer_(std::move(printer)),
      stores_(std::move(stores)),
      vision_(std::move(vision)),
      supervisor_port_(std::move(supervisor_port)),
      clock_(std::move(clock)),
      config_(std::move(config)),
      own_key_(PrintId::mint()),
      expiry_(std::make_shared<ExpiryDriver>()) {}

std::shared_ptr<Supervisor> Supervisor::create(CoreConfig config,
                                               std::shared_ptr<PrinterPort> printer,
                                               Stores stores, std::shared_ptr<VisionPort> vision,
                                               std::shared_ptr<SupervisorPort> supervisor_port,
                                               std::shared_ptr<Clock> clock) {
  std::shared_ptr<Supervisor> supervisor(
      new Supervisor(std::move(config), std::move(printer), std::move(stores), std::move(vision),
                     std::move(supervisor_port), std::move(clock)));
  try {
    supervisor->expiry_thread_ =
        std::thread(&Supervisor::run_expiry, std::weak_ptr<Supervisor>(supervisor),
                    supervisor->expiry_, supervisor->config_.expiry_interval);
    // Named here rather than by the thread itself, which may not have run
    // yet on a busy machine when the supervisor is handed out.
    pthread_setname_np(supervisor->expiry_thread_.native_handle(), "halvora-expiry");
  } catch (const std::system_error& e) {
    // Without its expiry, changes would never undo themselves.
    log::error("the expiry driver thread could not start: {}", e.what());
    std::abort();
  }
  return supervisor;
}

Supervisor::~Supervisor() {
  // On the expiry thread itself (its pass held the last reference, no
  // `stop_expiry` came first) the thread cannot wait for itself: it ends by
  // itself when this returns, and must not sleep out another interval first.
  if (expiry_thread_.get_id() == std::this_thread::get_id()) {
    {
      std::lock_guard lock(expiry_->mutex);
      expiry_->stopping = true;
    }
    expiry_thread_.detach();
    return;
  }
  // Anywhere else the expiry thread holds no reference, so it is asleep or
  // about to be, and ends at once.
  stop_expiry();
}

void Supervisor::stop_expiry() {
  {
    std::lock_guard lock(expiry_->mutex);
    expiry_->stopping = true;
  }
  expiry_->wake.notify_all();
  // A second caller waits for the first one's wait to end.
  std::call_once(expiry_joined_, [this] {
    if (expiry_thread_.joinable()) expiry_thread_.join();
  });
}

void Supervisor::run_expiry(std::weak_ptr<Supervisor> weak, std::shared_ptr<ExpiryDriver> driver,
                            std::chrono::milliseconds interval) {
  for (;;) {
    if (auto supervisor = weak.lock()) {
      // A failed pass is dropped; the next one comes after the sleep.
      if (auto swept = supervisor->sweep_expired(); !swept) {
        log::warning("an expiry pass failed and is tried again: {}", swept.error().message());
      }
      supervisor->resume_due_detector_pauses();
    } else {
      return;
    }
    std::unique_lock lock(driver->mutex);
    if (driver->wake.wait_for(lock, interval, [&] { return driver->stopping; })) return;
  }
}

bool Supervisor::install_turn_authority(std::shared_ptr<TurnAuthority> authority) {
  std::lock_guard lock(authority_mutex_);
  if (turn_authority_) return false;
  turn_authority_ = std::move(authority);
  return true;
}

OpenedTurn Supervisor::open_turn(const PrintId& print_id) {
  std::shared_ptr<TurnAuthority> authority;
  {
    std::lock_guard lock(authority_mutex_);
    authority = turn_authority_;
  }
  if (authority) return authority->open(print_id);
  return OpenedTurn(std::make_shared<NoAccess>(), [] {});
}

void Supervisor::note_seen_running(const PrintId& print_id) {
  std::lock_guard lock(seen_running_mutex_);
  seen_running_.insert(print_id);
}

bool Supervisor::was_seen_running(const PrintId& print_id) const {
  std::lock_guard lock(seen_running_mutex_);
  return seen_running_.contains(print_id);
}

void Supervisor::note_agent_action(const PrintId& print_id, Timestamp at) {
  std::lock_guard lock(agent_actions_mutex_);
  last_agent_actions_[print_id] = at;
}

std::optional<Timestamp> Supervisor::last_agent_action(const PrintId& print_id) const {
  std::lock_guard lock(agent_actions_mutex_);
  auto it = last_agent_actions_.find(print_id);
  if (it == last_agent_actions_.end()) return std::nullopt;
  return it->second;
}

PrinterResult<PrinterSnapshot> Supervisor::read_snapshot() {
  auto read = printer_->snapshot();
  note_printer_read(read ? nullptr : &read.error());
  if (read) printer_answers();
  return read;
}

PrinterResult<JobSnapshot> Supervisor::read_job() {
  auto read = printer_->job();
  note_printer_read(read ? nullptr : &read.error());
  if (read) printer_answers();
  return read;
}

StoreResult<EventRecord> Supervisor::append_printer_event(EventBody body, Timestamp at) {
  return stores_.event->append_event(EventDraft{.source = kinds::system_source(),
                                                .body = std::move(body),
                                                .raw = std::nullopt,
                                                .received_at = at,
                                                .print_id = std::nullopt});
}

void Supervisor::note_printer_read(const PrinterError* error) {
  std::lock_guard lock(unread_mutex_);
  const Timestamp now = clock_->now();
  // On the printer's history: a printer unread concerns no print more than another.
  const auto record = [&](const auto& payload, std::string_view what) {
    auto body = EventBody::of(payload);
    if (!body) return;
    if (auto recorded = append_printer_event(std::move(*body), now); !recorded) {
      log::warning("that the printer {} could not be recorded: {}", what,
                   recorded.error().message());
    }
  };
  if (!error) {
    if (auto again = unread_.answered(now)) record(*again, "answers again");
    return;
  }
  auto unread = unread_.failed(now, error->message());
  if (!unread) return;
  log::warning("the printer could not be read for {} s ({}); it is read again, and a line says "
               "when it answers",
               config_.printer_unread_after.count(), unread->error);
  // The read that answers again says so, as after any failure said.
  printer_said_unreadable();
  record(*unread, "could not be read");
}

CoreResult<void> Supervisor::recall_printer_unread() {
  TimelineQuery query{.kinds = {*EventKind::from_str(PrinterUnreadPayload::kKind),
                                *EventKind::from_str(PrinterReadAgainPayload::kKind)},
                      .limit = 1};
  if (!stores_.timeline) return {};
  auto last = stores_.timeline->timeline(query);
  if (!last) return core_error(last);
  if (last->empty() || last->front().body.kind.name() != PrinterUnreadPayload::kKind) return {};
  const codec::Value* since = last->front().body.payload.find("since");
  auto at = since && since->is_string() ? Timestamp::from_str(since->as_string())
                                        : Timestamp::from_str("");
  std::lock_guard lock(unread_mutex_);
  unread_.recorded_unread(at.value_or(last->front().received_at));
  return {};
}

void Supervisor::printer_answers() {
  // The warnings said it was down; without this line nothing says it is back.
  if (printer_said_unreadable_.load(std::memory_order_relaxed) &&
      printer_said_unreadable_.exchange(false)) {
    log::notice("the printer answers again after it could not be read");
  }
}

PrinterResult<FileFacts> Supervisor::read_file_facts(const FileName& file) {
  return printer_->file_facts(file);
}

}  // namespace halvora
