// Whether the state directory's file system has room: known full at the
// first write refused for want of it, and looked at on a beat of its own
// (statvfs, nothing written). Each change is said once: a line in the log,
// and to whoever listens (the webhook's intake, the notify targets, the
// service manager's status line).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halvora-server/loops/tasks.h"

namespace halvora_server {

// The free and whole size of a file system, in bytes (root's blocks not counted free).
struct Space {
  std::uint64_t free = 0;
  std::uint64_t size = 0;
};

// Below this much free, the operator is warned before the file system is
// full: 64 MiB, or a tenth of a smaller file system.
std::uint64_t room_margin(std::uint64_t size);

// What the status of an open print says while there is no room.
inline constexpr std::string_view kNotSupervisedForRoom =
    "the file system of the state directory is full: this print is not supervised until there is "
    "room again (see README, \"A full disk\")";

class Room {
 public:
  struct Options {
    std::chrono::milliseconds interval{10'000};
    // Where the space is read from; statvfs of the state directory unless given.
    std::function<std::optional<Space>()> look;
    // The start found it full and said so: nothing more is said in the log
    // until that ends (the start's own wait says so).
    bool full_at_start = false;
  };
  // Called on each change, `true` once there is no room, in order, on the
  // watch's thread.
  using Listener = std::function<void(bool full)>;

  static std::unique_ptr<Room> start(std::filesystem::path state_dir, Options options,
                                     const ThreadMaker& make = make_thread);
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // Known to have no room now.
  bool full() const;
  // A write was refused for want of room: full from now until the file
  // system has gained room since.
  void refused();
  // Adds a listener; true when there was no room as it was added, which it
  // is not told of then.
  bool listen(Listener listener);
  void stop();

 private:
  Room(std::filesystem::path state_dir, Options options);
  void run();
  std::optional<Space> look() const;

  std::filesystem::path state_dir_;
  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool full_ = false;
  bool told_full_ = false;  // what the listeners were last told
  bool refused_ = false;    // a refusal not yet looked at
  // The free space when a write was last refused: room comes back only
  // once there is more than that.
  std::optional<std::uint64_t> free_at_refusal_;
  bool margin_told_ = false;
  bool quiet_ = false;  // the start's episode, said by the start
  bool stopping_ = false;
  std::vector<Listener> listeners_;
  std::shared_ptr<void> watch_;
  std::thread thread_;
};

}  // namespace halvora_server
