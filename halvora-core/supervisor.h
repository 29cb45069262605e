// The one object of the core. The server builds it once over the ports and
// the stores, installs its turn authority, and from then on calls its
// operations from request handlers, the webhook worker, supervision turns and
// the observation loop, on any thread. Each group of operations lives in a
// source of its own beside this one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "halvora-core/clock.h"
#include "halvora-core/config.h"
#include "halvora-core/error.h"
#include "halvora-core/inbox.h"
#include "halvora-core/store.h"
#include "halvora-core/turn_access.h"
#include "halvora-core/turn_lock.h"
#include "halvora-printer-api/port.h"
#include "halvora-supervisor-api/port.h"
#include "halvora-vision-api/port.h"

namespace halvora {

class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  // Starts the expiry thread, which holds the supervisor only weakly: the
  // supervisor goes when its last other holder lets go, and the thread ends
  // within one interval after.
  static std::shared_ptr<Supervisor> create(CoreConfig config,
                                            std::shared_ptr<PrinterPort> printer, Stores stores,
                                            std::shared_ptr<VisionPort> vision,
                                            std::shared_ptr<SupervisorPort> supervisor_port,
                                            std::shared_ptr<Clock> clock);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  const CoreConfig& config() const { return config_; }

  // --- Turn access. ---
  // Installs the authority once: false, and the given one dropped, when one
  // is installed already.
  bool install_turn_authority(std::shared_ptr<TurnAuthority> authority);
  // The installed authority's turn; without one, a turn whose agent is issued
  // no pass and whose revoke does nothing.
  OpenedTurn open_turn(const PrintId& print_id);

  // --- Per-print records. ---
  void note_seen_running(const PrintId& print_id);
  bool was_seen_running(const PrintId& print_id) const;
  void note_agent_action(const PrintId& print_id, Timestamp at);
  std::optional<Timestamp> last_agent_action(const PrintId& print_id) const;

  // --- Printer reads, given back unchanged and recorded nowhere. ---
  PrinterResult<PrinterSnapshot> read_snapshot();
  PrinterResult<JobSnapshot> read_job();
  PrinterResult<FileFacts> read_file_facts(const FileName& file);

  // --- The expiry thread's passes. ---
  // Restores every intervention that has fallen due.
  CoreResult<void> sweep_expired();
  // Resumes the detector-paused prints whose wait has passed.
  CoreResult<void> resume_due_detector_pauses();

  // Expires once the expiry thread has ended; for tests.
  std::weak_ptr<const void> expiry_thread_token() const { return expiry_; }

 private:
  struct ExpiryDriver;

  Supervisor(CoreConfig config, std::shared_ptr<PrinterPort> printer, Stores stores,
             std::shared_ptr<VisionPort> vision, std::shared_ptr<SupervisorPort> supervisor_port,
             std::shared_ptr<Clock> clock);

  static void run_expiry(std::weak_ptr<Supervisor> weak, std::shared_ptr<ExpiryDriver> driver,
                         std::chrono::milliseconds interval);

  std::shared_ptr<PrinterPort> printer_;
  Stores stores_;
  std::shared_ptr<VisionPort> vision_;
  std::shared_ptr<SupervisorPort> supervisor_port_;
  std::shared_ptr<Clock> clock_;
  CoreConfig config_;

  // The four lock tables, in the order they are taken. The printer-wide and
  // the filament locks are taken only under `own_key_`, an id no print has.
  TurnLocks print_turns_{LockOrder::kPrintTurn};
  TurnLocks printer_turn_{LockOrder::kPrinterTurn};
  PrintId own_key_;
  TurnLocks intervention_turns_{LockOrder::kIntervention};
  TurnLocks filament_turn_{LockOrder::kFilament};

  // Each guarded by its own mutex, held only for the map work.
  mutable std::mutex seen_running_mutex_;
  std::set<PrintId> seen_running_;
  mutable std::mutex agent_actions_mutex_;
  std::map<PrintId, Timestamp> last_agent_actions_;

  Inboxes inboxes_;

  mutable std::mutex authority_mutex_;
  std::shared_ptr<TurnAuthority> turn_authority_;

  std::shared_ptr<ExpiryDriver> expiry_;
};

}  // namespace halvora
