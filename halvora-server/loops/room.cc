/*
 * Keeps one answer to whether the state directory has room, fed from two sides: a refused write
 * marks it full at once, and a thread measures the space at each interval or when a refusal wakes
 * it. Only that thread decides that room has come back, writes the log lines and calls the
 * listeners. The mutex guards the shared state and is released while the space is read and while
 * listeners run.
 */
#include "halvora-server/loops/room.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "halvora-store-sqlite/db.h"
#include "halvora-store-sqlite/schema.h"
#include "halvora-types/log.h"

namespace halvora_server {

// The tenth applies below 640 MiB: a file system of 320 MiB warns under 32 MiB.
std::uint64_t room_margin(std::uint64_t size) {
  return std::min<std::uint64_t>(64ull << 20, size / 10);
}

std::unique_ptr<Room> Room::start(std::filesystem::path state_dir, Options options,
                                  const ThreadMaker& make) {
  std::unique_ptr<Room> room(new Room(std::move(state_dir), std::move(options)));
  room->thread_ = make([raw = room.get()] { raw->run(); });
  return room;
}

Room::Room(std::filesystem::path state_dir, Options options)
    : state_dir_(std::move(state_dir)), options_(std::move(options)) {
  // Starting with both flags equal means a file system found full at the start is not announced as
  // a change.
  full_ = told_full_ = quiet_ = options_.full_at_start;
  std::error_code ignored;
  watch_ = halvora::sqlite::watch_refusals(std::filesystem::absolute(state_dir_, ignored),
                                           [this] { refused(); });
}

Room::~Room() { stop(); }

bool Room::full() const {
  std::lock_guard lock(mutex_);
  return full_;
}

void Room::refused() {
  {
    std::lock_guard lock(mutex_);
    full_ = true;
    refused_ = true;
  }
  wake_.notify_all();
}

bool Room::listen(Listener listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
  return told_full_;
}

void Room::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A listener runs on the watch's own thread, and a thread cannot join itself, so a `stop` from
  // there only sets the flag.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  watch_.reset();
}

std::optional<Space> Room::look() const {
  if (options_.look) return options_.look();
  struct statvfs info {};
  if (::statvfs(state_dir_.c_str(), &info) != 0) return std::nullopt;
  return Space{static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize,
               static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize};
}

void Room::run() {
  using halvora::sqlite::schema::kLeastRoom;
  const std::string shown = state_dir_.string();
  std::unique_lock lock(mutex_);
  bool first = true;
  while (!stopping_) {
    // The first look is at once, so that a start close to full is warned of.
    if (!first) wake_.wait_for(lock, options_.interval, [&] { return stopping_ || refused_; });
    first = false;
    if (stopping_) return;
    lock.unlock();
    const auto space = look();
    lock.lock();
    if (refused_) {
      refused_ = false;
      // When the space cannot be read, 0 is kept as the free space at the refusal.
      free_at_refusal_ = space ? space->free : 0;
    }
    if (space) {
      bool full = space->free < kLeastRoom;
      // After a refusal with F bytes free, it stays full until more than F + `kLeastRoom` are
      // free, even if F was itself above `kLeastRoom`.
      if (full_ && free_at_refusal_ && space->free <= *free_at_refusal_ + kLeastRoom) full = true;
      if (!full) free_at_refusal_.reset();
      full_ = full;
      const bool low = !full && space->free < room_margin(space->size);
      if (low && !margin_told_) {
        halvora::log::warning(
            "the file system of the state directory {} has {} MiB left: once it is full, no print "
            "is supervised; see README, \"A full disk\"",
            shown, space->free >> 20);
      }
      // Kept through a full spell too, so going from full back to low gives no second warning;
      // only rising above the margin allows a new one.
      margin_told_ = low || full;
    }
    if (full_ == told_full_) continue;
    const bool full = told_full_ = full_;
    if (!quiet_ && full) {
      halvora::log::warning(
          "the file system of the state directory {} is full: no print is supervised and alerts "
          "are refused until there is room; see README, \"A full disk\"",
          shown);
    } else if (!quiet_) {
      halvora::log::notice(
          "there is room again on the file system of the state directory {}: supervision "
          "resumes, and the alerts kept meanwhile are recorded",
          shown);
    }
    if (!full) quiet_ = false;
    // Listeners are called from a copy and without the lock, so one may call `full` or `listen`
    // without a deadlock.
    const auto listeners = listeners_;
    lock.unlock();
    for (const auto& listener : listeners) {
      // The watch's thread must outlive what a listener throws.
      try {
        listener(full);
      } catch (const std::exception& e) {
        halvora::log::warning("telling that the state directory's room changed failed: {}",
                              e.what());
      }
    }
    lock.lock();
  }
}

}  // namespace halvora_server
