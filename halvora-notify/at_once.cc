/*
 * Tells notices from one worker thread, so that `tell` returns after a push to the queue. The
 * worker takes the notices in order, writes each as one JSON document and hands it to the targets
 * in turn. One mutex guards the queue; the atomic `stopping_` is also read without it, between
 * targets and inside a delivery.
 */
#include "halvora-notify/at_once.h"

#include <fmt/format.h>

#include "codec/json.h"
#include "halvora-notify/notifier.h"
#include "halvora-types/log.h"
#include "halvora-types/timestamp.h"

namespace halvora::notify {

AtOnce::AtOnce(std::vector<NotifyTarget> targets, DeliveryLimits limits)
    : targets_(std::move(targets)), limits_(limits) {
  thread_ = std::thread([this] { run(); });
}

AtOnce::~AtOnce() { stop(); }

void AtOnce::tell(halvora::NoticeKind kind, std::string title, std::string message) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Notice{kind, std::move(title), std::move(message)});
  }
  wake_.notify_all();
}

void AtOnce::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the worker cannot test it, miss the wake and then sleep for good.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void AtOnce::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_.load() || !queue_.empty(); });
    // Comes before the queue is looked at: notices still waiting are dropped.
    if (stopping_) return;
    Notice notice = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked while delivering, or `tell` would wait for slow targets.
    lock.unlock();
    const std::string document = codec::compact(
        codec::Node::object()
            .add("version", std::uint64_t{1})
            .add("kind", std::string(halvora::name(notice.kind)))
            .add("title", notice.title)
            .add("message", notice.message)
            .add("at", halvora::Timestamp::now().to_string()));
    const NoticeLetter letter = letter_of(document, notice.kind, 0);
    for (const NotifyTarget& target : targets_) {
      if (stopping_) break;
      if (!target.takes(notice.kind)) continue;
      const Delivery delivery = deliver(target, letter, limits_, &stopping_);
      if (!delivery.delivered && !delivery.interrupted) {
        halvora::log::warning("the target `{}` was not told \"{}\" ({}); it is not tried again",
                              target.name, notice.title, delivery.words);
      }
    }
    lock.lock();
  }
}

}  // namespace halvora::notify
