/*
 * Reads and writes the server's own files below its state directory. Both ways open the directory
 * first and then work on a name relative to its descriptor. Writing gives a file mode 0600, and
 * reading refuses one with the wrong owner or with write permission for others before taking any
 * content. Faults of the tessary library are turned into FileFault codes, whose category supplies
 * the words that warnings quote; system errors pass through as they are.
 */
#include "halvora-server/start/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tessary-core/io/atomic.h"

namespace halvora_server {
namespace {

// Must run before any other call that could change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

class FileFaultCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "halvora.file"; }
  std::string message(int fault) const override {
    switch (static_cast<FileFault>(fault)) {
      case FileFault::kLink:
        return "it is a symbolic link, and the server follows none in its state directory";
      case FileFault::kNotRegular: return "it is not a regular file";
      case FileFault::kForeignOwner: return "it belongs to another user";
      case FileFault::kOpenToOthers: return "its group or others may write to it";
      case FileFault::kTooLarge:
        return "it is larger than the 1 MiB the server reads of such a file";
    }
    // An error_code can carry any integer, so a value outside the enumeration still needs an
    // answer.
    return "it cannot be used";
  }
};

// The library's faults in this server's words.
std::error_code in_own_words(std::error_code error) {
  if (error == tessary::FileFault::kLink) return FileFault::kLink;
  if (error == tessary::FileFault::kNotRegular) return FileFault::kNotRegular;
  if (error == tessary::FileFault::kForeignOwner) return FileFault::kForeignOwner;
  if (error == tessary::FileFault::kOpenToOthers) return FileFault::kOpenToOthers;
  if (error == std::errc::file_too_large) return FileFault::kTooLarge;
  // ENOENT and the like stay unchanged, because callers compare with no_such_file_or_directory to
  // tell a missing file from a refused one.
  return error;
}

}  // namespace

std::error_code make_error_code(FileFault fault) {
  // Error codes refer to their category and compare it by address, so there must be one instance
  // that outlives them.
  static const FileFaultCategory category;
  return {static_cast<int>(fault), category};
}

// Works from the top down by recursion: for /a/b/c where only /a exists, it makes /a/b and then
// /a/b/c, each with mode 0700. Directories already there keep their mode.
std::expected<void, std::error_code> make_private_directories(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return {};
  const std::filesystem::path parent = path.parent_path();
  // Ends the recursion at the root, which is its own parent, and at a relative path of one name,
  // whose parent is empty.
  if (!parent.empty() && parent != path) {
    if (auto made = make_private_directories(parent); !made) return made;
  }
  // EEXIST may mean that another process has just made the directory, or that a file has the name;
  // the check below tells them apart.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  if (!std::filesystem::is_directory(path, error)) {
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  return {};
}

std::expected<tessary::UniqueFd, std::error_code> private_directory(
    const std::filesystem::path& state_dir, const std::filesystem::path& relative) {
  auto dir = tessary::open_directory_below(state_dir, relative, true);
  if (!dir) return std::unexpected(in_own_words(dir.error()));
  return dir;
}

std::expected<void, std::error_code> write_private_file(const std::filesystem::path& state_dir,
                                                        const std::filesystem::path& relative,
                                                        std::string_view bytes) {
  // For a plain name such as "api-credential.verifier" the parent path is empty, and the directory
  // is the state directory itself.
  auto dir = private_directory(state_dir, relative.parent_path());
  if (!dir) return std::unexpected(dir.error());
  auto written = tessary::replace_file_at(dir->get(), relative.filename().native(), bytes, 0600);
  if (!written) return std::unexpected(in_own_words(written.error()));
  return {};
}

std::expected<std::string, std::error_code> read_private_file(const std::filesystem::path& state_dir,
                                                              const std::filesystem::path& relative,
                                                              std::size_t limit) {
  auto dir = tessary::open_directory_below(state_dir, relative.parent_path(), false);
  if (!dir) return std::unexpected(in_own_words(dir.error()));
  const std::string name = relative.filename().native();
  auto fd = tessary::open_regular_at(dir->get(), name, O_RDONLY);
  if (!fd) {
    // The second look only chooses the wording, a link or some other irregular file; the refusal
    // stands either way.
    struct stat info {};
    if (fd.error() == tessary::FileFault::kNotRegular &&
        ::fstatat(dir->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
      return std::unexpected(make_error_code(FileFault::kLink));
    }
    return std::unexpected(in_own_words(fd.error()));
  }
  struct stat info {};
  // Asks the open descriptor, not the path, so the file checked is the file read even if the name
  // is replaced meanwhile.
  if (::fstat(fd->get(), &info) != 0) return std::unexpected(last_error());
  if (info.st_uid != ::geteuid()) return std::unexpected(make_error_code(FileFault::kForeignOwner));
  // Only write permission counts: 0640 passes, 0620 is refused. A caller that must also rule out
  // other readers checks that itself.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(make_error_code(FileFault::kOpenToOthers));
  }
  auto content = tessary::read_all(fd->get(), limit);
  if (!content) return std::unexpected(in_own_words(content.error()));
  return content;
}

}  // namespace halvora_server
