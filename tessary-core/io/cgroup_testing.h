// A scratch control group for tests that confine real children: made below
// this process's own memory group (cgroup v1) or its unified one (cgroup v2),
// and removed with everything in it when the test ends, however it ends.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tessary-core/io/cgroup.h"

namespace tessary {

class ScratchCgroup {
 public:
  // None where this process may make no control group, with why in `why`.
  static std::optional<ScratchCgroup> make(std::string* why, std::string_view name = "scratch") {
    const OwnCgroups own = own_cgroups();
    const std::optional<std::filesystem::path>& parent = own.memory ? own.memory : own.unified;
    if (!parent) {
      *why = "this process is in no memory control group that is mounted here";
      return std::nullopt;
    }
    const std::filesystem::path dir =
        *parent / ("tessary-test-" + std::string(name) + "-" + std::to_string(::getpid()));
    std::error_code error;
    std::filesystem::create_directory(dir, error);
    if (error) {
      *why = "no control group can be made in " + parent->string() + ": " + error.message();
      return std::nullopt;
    }
    return ScratchCgroup(dir);
  }

  ScratchCgroup(ScratchCgroup&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  ScratchCgroup& operator=(ScratchCgroup&&) = delete;
  ~ScratchCgroup() {
    if (dir_.empty()) return;
    const std::filesystem::path dirs[] = {dir_};
    (void)end_cgroups(dirs);
    std::error_code ignored;
    // A group whose last members are still being torn down is busy a moment.
    for (int tries = 0; tries < 200 && ::rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++tries) {
      ::usleep(10'000);
    }
  }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  explicit ScratchCgroup(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace tessary
