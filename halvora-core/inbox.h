// Per-print inboxes with a busy claim: the first event for an idle print
// claims it and becomes a supervision turn; events that arrive while the claim
// is held queue up for the agent's look or the next turn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "halvora-types/event.h"
#include "halvora-types/ids.h"
#include "halvora-vision-api/alert.h"

namespace halvora {

struct Arrival {
  EventRecord event;  // as recorded, with the reference of its stored picture
  // What the failure-detection provider said of the print; absent for events
  // that come without one.
  std::optional<Detection> detector_verdict{};

  friend bool operator==(const Arrival&, const Arrival&) = default;
};

// The events of a list of arrivals, in the list's order.
std::vector<EventRecord> events_of(const std::vector<Arrival>& arrivals);

class Inboxes {
 public:
  // Claims an idle print: true when this call claimed it.
  bool claim_if_idle(const PrintId& print_id);
  // Claims an idle print and drops `arrival` (the caller turns it into a turn:
  // true), or queues it for the running turn and wakes the waiters (false).
  bool claim_or_hand_over(const PrintId& print_id, Arrival arrival);
  // Waits until the print's queue holds arrivals or `wait` has passed, then
  // takes the whole queue (empty after the wait), leaving the claim in place.
  std::vector<Arrival> wait_and_take(const PrintId& print_id, std::chrono::nanoseconds wait);
  // Waits as `wait_and_take` does, but gives copies and leaves the queue as
  // it is: the operator reads what the turn will still be given.
  std::vector<Arrival> wait_and_read(const PrintId& print_id, std::chrono::nanoseconds wait);
  // The queued arrivals, keeping the claim; with none, the claim ends.
  std::optional<std::vector<Arrival>> next_or_release(const PrintId& print_id);
  // Ends the claim, dropping whatever is queued.
  void release(const PrintId& print_id);
  // Puts taken arrivals back ahead of those queued meanwhile; dropped when
  // the claim has ended.
  void put_back(const PrintId& print_id, std::vector<Arrival> arrivals);

  bool is_claimed(const PrintId& print_id) const;

  // Answers every wait now, and each later one at once, with what is queued.
  void end_waits();

 private:
  struct Inbox {
    std::deque<Arrival> queue;
    bool claimed = false;
  };

  // Waits under `lock` until the print's queue holds arrivals or `deadline`
  // passes; the print's queue then, none when it has no inbox.
  std::deque<Arrival>* await_queue(std::unique_lock<std::mutex>& lock, const PrintId& print_id,
                                   std::chrono::steady_clock::time_point deadline);

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<PrintId, Inbox> map_;
  bool waits_ended_ = false;
};

}  // namespace halvora
