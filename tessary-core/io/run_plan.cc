/*
 * Prepares input that should not travel on the command line, and the directory a controlled run
 * works in. plan_large_input moves an oversized system text into a file through TempPromptFiles
 * and switches the prompt to stdin where the harness allows it; otherwise the text stays inline
 * with a warning. TempPromptFiles owns one private directory, made on the first write, and removes
 * its files and then the directory when destroyed, so it must outlive the runs that read them.
 */
#include "tessary-core/io/run_plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>

#include "tessary-core/io/posix.h"
#include "tessary-core/io/warnings.h"

namespace tessary {

TempPromptFiles::~TempPromptFiles() {
  // Files go first because rmdir removes only an empty directory. They are unlinked relative to
  // the held descriptor, so a directory moved elsewhere is still the one cleaned.
  for (const std::filesystem::path& file : files_) {
    ::unlinkat(dir_fd_.get(), file.filename().c_str(), 0);
  }
  if (dir_) ::rmdir(dir_->c_str());
}

std::expected<std::filesystem::path, std::error_code> TempPromptFiles::write(
    const std::string& name, std::string_view text) {
  if (!dir_) {
    std::error_code error;
    const std::filesystem::path parent =
        parent_ ? *parent_ : std::filesystem::temp_directory_path(error);
    if (error) return std::unexpected(error);
    std::string pattern = (parent / "tessary-run-XXXXXX").string();
    // mkdtemp makes the directory 0700: nobody else can plant or read a file in it.
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(last_error());
    // Set before the open below, so that the destructor removes the directory even when opening it
    // fails.
    dir_ = pattern;
    // Held from here: once it is another user's, that user may move it and
    // put a link at its name, which nothing here follows.
    dir_fd_ = UniqueFd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir_fd_.get() < 0) return std::unexpected(last_error());
    if (owner_ && ::fchown(dir_fd_.get(), owner_->uid, owner_->gid) != 0) {
      return std::unexpected(last_error());
    }
  }
  const std::filesystem::path path = *dir_ / name;
  // O_EXCL makes a name usable once: a second write under it fails instead of overwriting the
  // first.
  UniqueFd fd(::openat(dir_fd_.get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(last_error());
  // Recorded as soon as the file exists, so a failed chown or a partial write is still cleaned up.
  files_.push_back(path);
  if (owner_ && ::fchown(fd.get(), owner_->uid, owner_->gid) != 0) {
    return std::unexpected(last_error());
  }
  if (auto written = write_all(fd.get(), text); !written) return std::unexpected(written.error());
  if (auto closed = fd.close(); !closed) return std::unexpected(closed.error());
  return path;
}

// Returns true when the prompt leaves the argv. Moving only the system text to a file still
// returns false.
std::expected<bool, TessaryError> plan_large_input(PlanRequest& request, std::size_t position,
                                                   TempPromptFiles& files) {
  const HarnessSpec& spec = *request.spec;
  const std::size_t prompt_size = request.prompt.size();
  const std::size_t system_size = request.system ? request.system->size() : 0;
  // A leading dash matters at any length, because a command-line parser could take the prompt for
  // an option.
  const bool dash = leading_text(request).starts_with('-');
  if (prompt_size <= kArgTextLimit && system_size <= kArgTextLimit && !dash) return false;

  bool system_in_file = false;
  if (system_size > kArgTextLimit && spec.system_file_flag) {
    // The process id and job position keep names apart: codex at position 1 in process 4242 gives
    // tessary-input-codex-4242-1.txt.
    const std::string name =
        fmt::format("tessary-input-{}-{}-{}.txt", spec.id, ::getpid(), position);
    auto path = files.write(name, *request.system);
    if (!path) {
      return std::unexpected(TessaryError::prompt_file(name, path.error()));
    }
    request.system_file = path->string();
    system_in_file = true;
  }

  bool moved = false;
  const bool system_rides = spec.folds_system_prompt;
  if (spec.stdin_prompt) {
    // A large system text also moves a short prompt to stdin if the harness folds the two
    // together, since they then travel as one text.
    if (prompt_size > kArgTextLimit || dash || (system_size > kArgTextLimit && system_rides)) {
      if (request.delivery != Delivery::kControl) request.delivery = Delivery::kStdin;
      moved = true;
    }
  } else if (prompt_size > kArgTextLimit) {
    warn("the prompt for harness `{}` is {} KiB and cannot be delivered off "
         "the argv (no stdin/file route wired) — it stays inline and may exceed the OS "
         "argument limit (E2BIG) at spawn.",
         spec.id, prompt_size / 1024);
  }
  if (system_size > kArgTextLimit && !system_in_file && (!moved || !system_rides)) {
    warn("the --system prompt for harness `{}` is {} KiB and cannot be "
         "delivered off the argv (no system file flag; its system does not ride the prompt) "
         "— it stays inline and may exceed the OS argument limit (E2BIG) at spawn.",
         spec.id, system_size / 1024);
  }
  return moved;
}

std::expected<std::filesystem::path, TessaryError> control_cwd(
    const std::optional<std::filesystem::path>& dir) {
  std::filesystem::path path = dir.value_or(".");
  if (path.is_relative()) {
    std::error_code error;
    const std::filesystem::path here = std::filesystem::current_path(error);
    if (!error) path = here / path;
  }
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (!error) path = std::move(canonical);
  // Reached with a relative path only if both the current directory lookup and the canonical
  // lookup failed. A directory that does not exist keeps its absolute, unresolved path and passes.
  if (!path.is_absolute()) {
    return std::unexpected(TessaryError::control_socket(
        path.string(), std::make_error_code(std::errc::invalid_argument)));
  }
  return path;
}

}  // namespace tessary
