// The state directory belongs to one server at a time: the store holds an
// advisory lock on a file in it for as long as it lives. Two servers on one
// database would each charge filament against spools the other has already
// debited, and nothing in SQLite's own locking would show it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace halvora::sqlite {

inline constexpr std::string_view kLockFile = "halvora.lock";

// Creates `path` and every missing parent with the permission bits 0700:
// the state directory holds the audit trail, raw posts and credentials'
// verifiers. A directory that exists keeps its bits. The error is
// "{path}: {reason}".
std::expected<void, std::string> create_private_directories(const std::filesystem::path& path);

// The state directory is used only when it is the running user's and
// neither its group nor others may write in it: anyone who can would plant
// links and files there. The error is a sentence naming the directory.
std::expected<void, std::string> check_state_directory(const std::filesystem::path& path);

// An open descriptor of a regular file of the running user, never reached
// through a link and never blocking on a FIFO; `flags` as for open(2), a
// file created having the bits 0600. The error is "{path}: {reason}".
std::expected<int, std::string> open_own_file(const std::filesystem::path& path, int flags);

class DirectoryHold {
 public:
  // Takes the lock without waiting. A directory another holder has (this
  // process or another) is refused in a sentence naming it.
  static std::expected<DirectoryHold, std::string> take(const std::filesystem::path& state_dir);

  DirectoryHold(DirectoryHold&& other) noexcept;
  DirectoryHold& operator=(DirectoryHold&& other) noexcept;
  DirectoryHold(const DirectoryHold&) = delete;
  DirectoryHold& operator=(const DirectoryHold&) = delete;
  ~DirectoryHold();  // releases the lock

 private:
  explicit DirectoryHold(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace halvora::sqlite
