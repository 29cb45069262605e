// Notices told at once and off the store, for what the store cannot hold: a
// state directory with no room. Neither queued nor recorded on the
// timeline; each is handed to every target that takes its kind, once, on a
// thread of its own, and a target that fails it is told of in the log.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvora-notify/config.h"
#include "halvora-notify/delivery.h"

namespace halvora::notify {

class AtOnce {
 public:
  explicit AtOnce(std::vector<NotifyTarget> targets, DeliveryLimits limits = {});
  ~AtOnce();
  AtOnce(const AtOnce&) = delete;
  AtOnce& operator=(const AtOnce&) = delete;

  // Queues the notice; told in the order given.
  void tell(halvora::NoticeKind kind, std::string title, std::string message);
  // What is not told yet is not told; a delivery under way ends at its bound.
  void stop();

 private:
  struct Notice {
    halvora::NoticeKind kind;
    std::string title;
    std::string message;
  };
  void run();

  std::vector<NotifyTarget> targets_;
  DeliveryLimits limits_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Notice> queue_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

}  // namespace halvora::notify
