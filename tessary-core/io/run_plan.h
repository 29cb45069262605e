// Preparing a harness plan on disk: moving an oversized prompt to standard
// input and an oversized system text to a file private to the run, and the
// canonical working directory of a controlled run.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tessary-core/domain/plan.h"
#include "tessary-core/errors.h"
#include "tessary-core/io/posix.h"
#include "tessary-core/io/process.h"

namespace tessary {

// Bytes a prompt or a system text may take on a command line.
inline constexpr std::size_t kArgTextLimit = 65536;

// The run's temporary input files, in a directory only this user can enter,
// created on the first file in `parent` (the temporary directory when none);
// everything is removed when the list goes. Where the jobs run as another
// user (`owner`), the directory and the files are that user's alone.
class TempPromptFiles {
 public:
  explicit TempPromptFiles(std::optional<std::filesystem::path> parent = std::nullopt,
                           std::optional<RunAs> owner = std::nullopt)
      : parent_(std::move(parent)), owner_(std::move(owner)) {}
  TempPromptFiles(const TempPromptFiles&) = delete;
  TempPromptFiles& operator=(const TempPromptFiles&) = delete;
  ~TempPromptFiles();

  // Writes `text` to a new file of mode 0600 named `name`.
  std::expected<std::filesystem::path, std::error_code> write(const std::string& name,
                                                              std::string_view text);
  const std::vector<std::filesystem::path>& files() const { return files_; }

 private:
  std::optional<std::filesystem::path> parent_;
  std::optional<RunAs> owner_;
  std::optional<std::filesystem::path> dir_;
  UniqueFd dir_fd_;
  std::vector<std::filesystem::path> files_;
};

// Moves what cannot travel as an argument off the command line. Answers
// whether the prompt now goes to standard input. A prompt (or a folded system
// text) that begins with "-" goes there too, so that a tool never reads it as
// an option.
std::expected<bool, TessaryError> plan_large_input(PlanRequest& request, std::size_t position,
                                                   TempPromptFiles& files);

// The run's working directory made absolute and canonical.
std::expected<std::filesystem::path, TessaryError> control_cwd(
    const std::optional<std::filesystem::path>& dir);

}  // namespace tessary
