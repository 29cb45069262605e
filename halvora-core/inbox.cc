/*
 * Keeps a claim and a bounded queue of arrivals for each print being handled, all guarded by one
 * mutex. The two claiming calls put an inbox in the map and leave it claimed; release, or
 * next_or_release on an empty queue, erases it, so an inbox in the map means a held claim. In
 * between, arrivals handed over join the back of the queue, and a look or the next turn takes them
 * all. What a look took can return to the front through put_back.
 */
#include "halvora-core/inbox.h"

#include <iterator>
#include <utility>

namespace halvora {
namespace {

template <class Queue>
std::vector<Arrival> take_all(Queue& queue) {
  std::vector<Arrival> taken(std::make_move_iterator(queue.begin()),
                             std::make_move_iterator(queue.end()));
  // The moves leave emptied elements behind; without this they would still count towards the bound
  // and be handed out again.
  queue.clear();
  return taken;
}

}  // namespace

Arrival Arrival::of(const EventRecord& event, std::optional<Detection> verdict) {
  return Arrival{.event = EventRecord{.id = event.id,
                                      .print_id = event.print_id,
                                      .source = event.source,
                                      .received_at = event.received_at,
                                      .image = event.image,
                                      .body = event.body,
                                      .raw = event.raw ? std::optional(event.raw->cut_to(
                                                             kArrivalRawBytes))
                                                       : std::nullopt},
                 .detector_verdict = std::move(verdict)};
}

Arrival Backlog::take_newest() {
  Arrival newest = std::move(arrivals.back());
  arrivals.pop_back();
  return newest;
}

void Inboxes::Inbox::keep_bound() {
  while (queue.size() > kQueuedArrivalsKept) {
    // The id is read before the pop destroys its arrival; dropping from the front keeps left_out
    // oldest first.
    left_out.push_back(queue.front().event.id);
    queue.pop_front();
  }
}

std::vector<EventRecord> events_of(const std::vector<Arrival>& arrivals) {
  std::vector<EventRecord> events;
  events.reserve(arrivals.size());
  for (const auto& arrival : arrivals) events.push_back(arrival.event);
  return events;
}

bool Inboxes::claim_if_idle(const PrintId& print_id) {
  std::lock_guard lock(mutex_);
  auto& inbox = map_[print_id];
  if (inbox.claimed) return false;
  inbox.claimed = true;
  return true;
}

bool Inboxes::claim_or_hand_over(const PrintId& print_id, Arrival arrival) {
  std::unique_lock lock(mutex_);
  auto& inbox = map_[print_id];
  if (!inbox.claimed) {
    inbox.claimed = true;
    return true;
  }
  inbox.queue.push_back(std::move(arrival));
  inbox.keep_bound();
  lock.unlock();
  arrived_.notify_all();
  return false;
}

std::deque<Arrival>* Inboxes::await_queue(std::unique_lock<std::mutex>& lock,
                                          const PrintId& print_id,
                                          std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Looked up afresh on each round, as the wait gives up the lock and the inbox may be erased
    // meanwhile.
    if (auto it = map_.find(print_id); it != map_.end() && !it->second.queue.empty()) {
      return &it->second.queue;
    }
    // The flag is tested before sleeping, so a wait begun after end_waits does not sleep at all.
    if (waits_ended_ || arrived_.wait_until(lock, deadline) == std::cv_status::timeout) {
      auto it = map_.find(print_id);
      return it == map_.end() ? nullptr : &it->second.queue;
    }
  }
}

std::vector<Arrival> Inboxes::wait_and_take(const PrintId& print_id,
                                            std::chrono::nanoseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mutex_);
  std::deque<Arrival>* queue = await_queue(lock, print_id, deadline);
  // A look that finds nothing leaves both left-out lists alone, so an earlier look's arrivals can
  // still be put back with theirs.
  if (queue == nullptr || queue->empty()) return {};
  auto& inbox = map_.at(print_id);
  inbox.left_out_before_look = std::exchange(inbox.left_out, {});
  return take_all(*queue);
}

std::vector<Arrival> Inboxes::wait_and_read(const PrintId& print_id,
                                            std::chrono::nanoseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mutex_);
  const std::deque<Arrival>* queue = await_queue(lock, print_id, deadline);
  if (queue == nullptr) return {};
  return {queue->begin(), queue->end()};
}

std::optional<Backlog> Inboxes::next_or_release(const PrintId& print_id) {
  std::lock_guard lock(mutex_);
  auto it = map_.find(print_id);
  if (it == map_.end()) return std::nullopt;
  if (it->second.queue.empty()) {
    // The empty queue is seen and the claim ended under one lock: a concurrent hand-over is either
    // found here or claims the print anew.
    map_.erase(it);
    return std::nullopt;
  }
  it->second.left_out_before_look.clear();
  return Backlog{take_all(it->second.queue), std::exchange(it->second.left_out, {})};
}

void Inboxes::release(const PrintId& print_id) {
  std::lock_guard lock(mutex_);
  map_.erase(print_id);
}

std::vector<Arrival> Inboxes::put_back(const PrintId& print_id, std::vector<Arrival> arrivals) {
  std::unique_lock lock(mutex_);
  auto it = map_.find(print_id);
  if (it == map_.end()) return arrivals;
  Inbox& inbox = it->second;
  // These are older than what left_out gathered since the look, so they go in front.
  inbox.left_out.insert(inbox.left_out.begin(), inbox.left_out_before_look.begin(),
                        inbox.left_out_before_look.end());
  inbox.left_out_before_look.clear();
  if (arrivals.empty()) return {};
  inbox.queue.insert(inbox.queue.begin(), std::make_move_iterator(arrivals.begin()),
                     std::make_move_iterator(arrivals.end()));
  // With 16 put back ahead of 4 queued, the 4 oldest of those put back are left out.
  inbox.keep_bound();
  lock.unlock();
  arrived_.notify_all();
  return {};
}

void Inboxes::end_waits() {
  {
    // Set under the mutex, so no waiter can test the flag, miss the notify and then sleep on to
    // its deadline.
    std::lock_guard lock(mutex_);
    waits_ended_ = true;
  }
  arrived_.notify_all();
}

bool Inboxes::is_claimed(const PrintId& print_id) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(print_id);
  return it != map_.end() && it->second.claimed;
}

}  // namespace halvora
