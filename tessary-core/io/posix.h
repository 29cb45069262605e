// Small wrappers over file descriptors shared by the writers of history and
// staged files.
#pragma once

#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace tessary {

// A failed input/output step as the library hands it to its caller: the
// system's code and the sentence a warning shows.
struct IoError {
  std::error_code code;
  std::string text;

  static IoError of(std::error_code code) { return {code, code.message()}; }
  const std::string& message() const { return text; }

  friend bool operator==(const IoError&, const IoError&) = default;
};

// errno as an error code.
std::error_code last_error();

// Why a file or directory found at a path is not used.
enum class FileFault {
  kNotRegular = 1,  // a link, FIFO, directory or device where a file belongs
  kForeignOwner,    // owned by another user
  kOpenToOthers,    // writable by its group or by others
  kLink,            // a symbolic link where a directory belongs
};
std::error_code make_error_code(FileFault fault);

// What kind of failure a step of the tool-server layer met, where the system
// reported none of its own.
enum class IoKind {
  kInvalidInput = 1,
  kInvalidData,
  kUnexpectedEof,
  kUnsupported,
  kOther,
};
std::error_code make_error_code(IoKind kind);

// An open file descriptor, closed when the handle goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  // `open(2)` with O_CLOEXEC added.
  static std::expected<UniqueFd, std::error_code> open(const std::filesystem::path& path, int flags,
                                                       int mode = 0666);

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, reporting the failure a destructor would drop.
  std::expected<void, std::error_code> close();

 private:
  int fd_ = -1;
};

// A regular file opened with `flags`, created with `mode` when O_CREAT is
// among them. It is never reached through a symbolic link and never blocks
// on a FIFO: whatever else is at the path is refused as not regular.
std::expected<UniqueFd, std::error_code> open_regular(const std::filesystem::path& path, int flags,
                                                      int mode = 0600);

// The same for the file `name` in the open directory `dir`; anything else
// there is FileFault::kNotRegular.
std::expected<UniqueFd, std::error_code> open_regular_at(int dir, std::string_view name, int flags,
                                                         int mode = 0600);

// Creates the directory and its missing parents, each with mode 0700.
std::expected<void, std::error_code> create_private_directories(const std::filesystem::path& dir);

// Only the running user can change what the directory holds: it is ours, not
// writable by its group or by others, and not reached through a link at its
// own name.
std::expected<void, std::error_code> check_private_directory(const std::filesystem::path& dir);

// Writes all of `bytes`, retrying interrupted and partial writes.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// The whole file from its start; `std::errc::file_too_large` when it holds
// more than `limit` bytes.
std::expected<std::string, std::error_code> read_all(
    int fd, std::size_t limit = std::numeric_limits<std::size_t>::max());

// An exclusive `flock` on the whole file, waiting until it is granted.
std::expected<void, std::error_code> lock_exclusive(int fd);
std::expected<void, std::error_code> unlock(int fd);

// Every child of every thread of this process, as /proc lists them: each
// thread is the parent of what it started, and the kernel hands an orphan to
// any of them.
std::vector<pid_t> children_of_this_process();
// The same of another process; nothing when it is gone.
std::vector<pid_t> children_of(pid_t pid);

}  // namespace tessary

template <>
struct std::is_error_code_enum<tessary::FileFault> : std::true_type {};
template <>
struct std::is_error_code_enum<tessary::IoKind> : std::true_type {};
