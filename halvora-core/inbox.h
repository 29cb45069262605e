// Per-print inboxes with a busy claim: the first event for an idle print
// claims it and becomes a supervision turn; events that arrive while the claim
// is held queue up for the agent's look or the next turn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "halvora-types/event.h"
#include "halvora-types/ids.h"
#include "halvora-vision-api/alert.h"

namespace halvora {

// A print's queue keeps this many arrivals, the newest: a turn is told how
// many older ones were left out, and the timeline keeps every one. Their
// events are kept, so that a stop can record them as not supervised.
inline constexpr std::size_t kQueuedArrivalsKept = 16;
// The bytes of an outside post a turn is shown: 4 KiB of Base64, whole groups.
inline constexpr std::size_t kArrivalRawBytes = 4096 / 4 * 3;

struct Arrival {
  EventRecord event;  // as recorded, with the reference of its stored picture
  // What the failure-detection provider said of the print; absent for events
  // that come without one.
  std::optional<Detection> detector_verdict{};

  // A recorded event as a turn is given it, its post cut to
  // `kArrivalRawBytes`: a queued arrival keeps no more of a post than the
  // turn shows.
  static Arrival of(const EventRecord& event, std::optional<Detection> verdict);

  friend bool operator==(const Arrival&, const Arrival&) = default;
};

// A print's queue as its next turn takes it: the arrivals, oldest first, and
// the events of the older ones the queue left out to keep to its bound.
struct Backlog {
  std::vector<Arrival> arrivals;
  std::vector<EventId> left_out;

  // Removes and gives the newest arrival, which drives the turn; there is
  // one, as a backlog is never empty.
  Arrival take_newest();
};

// The events of a list of arrivals, in the list's order.
std::vector<EventRecord> events_of(const std::vector<Arrival>& arrivals);

class Inboxes {
 public:
  // Claims an idle print: true when this call claimed it.
  bool claim_if_idle(const PrintId& print_id);
  // Claims an idle print and drops `arrival` (the caller turns it into a turn:
  // true), or queues it for the running turn and wakes the waiters (false);
  // a queue past its bound leaves out its oldest arrival.
  bool claim_or_hand_over(const PrintId& print_id, Arrival arrival);
  // Waits until the print's queue holds arrivals or `wait` has passed, then
  // takes the whole queue (empty after the wait), leaving the claim in place.
  // Those left out before it are no longer the next turn's to be told of:
  // they are older than what the look delivers.
  std::vector<Arrival> wait_and_take(const PrintId& print_id, std::chrono::nanoseconds wait);
  // Waits as `wait_and_take` does, but gives copies and leaves the queue as
  // it is: the operator reads what the turn will still be given.
  std::vector<Arrival> wait_and_read(const PrintId& print_id, std::chrono::nanoseconds wait);
  // The queued arrivals and those left out since the queue was last taken,
  // keeping the claim; with none queued, the claim ends.
  std::optional<Backlog> next_or_release(const PrintId& print_id);
  // Ends the claim, dropping whatever is queued.
  void release(const PrintId& print_id);
  // Puts a look's taken arrivals back ahead of those queued meanwhile, the
  // ones left out before them with them, as far as the bound lets (the
  // rest are left out). Gives them back, none kept, when the claim has ended.
  std::vector<Arrival> put_back(const PrintId& print_id, std::vector<Arrival> arrivals);

  bool is_claimed(const PrintId& print_id) const;

  // Answers every wait now, and each later one at once, with what is queued.
  void end_waits();

 private:
  struct Inbox {
    std::deque<Arrival> queue;
    std::vector<EventId> left_out;  // since the queue was last taken
    // Those left out before what the last look took: given back with it.
    std::vector<EventId> left_out_before_look;
    bool claimed = false;

    // Leaves out the oldest arrivals past the bound.
    void keep_bound();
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
