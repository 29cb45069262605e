// Installing one hook into one agent tool's own configuration, merging it
// into what is there and writing only what changed; and snapshots that put
// back every file and directory an installation touched.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "codec/json.h"
#include "tessary-core/domain/harness.h"
#include "tessary-core/domain/hooks.h"
#include "tessary-core/errors.h"

namespace tessary {

// Where to install: a project directory, or the user's own configuration
// found through HOME and XDG_CONFIG_HOME as the caller read them.
struct HookScope {
  std::optional<std::filesystem::path> project;  // none: user-global
  std::optional<std::string> home;
  std::optional<std::string> xdg_config_home;

  static HookScope in_project(std::filesystem::path dir) { return {std::move(dir), {}, {}}; }
};

enum class HookOutcome { kCreated, kUpdated, kUnchanged };

struct HookWrite {
  std::filesystem::path path;
  HookOutcome outcome;

  friend bool operator==(const HookWrite&, const HookWrite&) = default;
};

// The files the hook goes into (two for a plugin directory, manifest first);
// with `plan`, everything is read, parsed and merged, and nothing written.
std::expected<std::vector<HookWrite>, TessaryError> install(const HookScope& scope,
                                                            const HarnessSpec& tool,
                                                            const HookSpec& spec, bool plan);

// `patch` merged into the JSON file at `path`; a new file starts from `seed`
// (or an empty object). A file that does not parse is refused and left alone.
std::expected<HookWrite, TessaryError> merge_json(const std::filesystem::path& path,
                                                  const codec::Value& patch,
                                                  std::optional<std::string_view> seed, bool plan);

// Every file a hook named `name` could be written to in `project` for `tool`,
// whichever of its settings files is there.
std::vector<std::filesystem::path> project_hook_files(const std::filesystem::path& project,
                                                      const HarnessSpec& tool,
                                                      std::string_view name);

struct HookFileResult {
  std::filesystem::path path;
  std::error_code error;
};

// Files as they were (their bytes and permission bits, or that they did not
// exist) and the directories that did not exist, outermost first.
class HookSnapshot {
 public:
  struct File {
    enum class State {
      kAbsent,      // restored by removing what is there
      kBytes,       // its bytes and permission bits are written back
      kLink,        // a symbolic link, put back as the link it was
      kUnreadable,  // there and not readable: left as it is found
    };
    std::filesystem::path path;
    State state = State::kAbsent;
    std::string bytes;  // the content, or a link's target
    mode_t mode = 0;

    friend bool operator==(const File&, const File&) = default;
  };

  static HookSnapshot capture(std::span<const std::filesystem::path> paths);
  // A snapshot as recorded earlier, read back.
  static HookSnapshot from_parts(std::vector<File> files,
                                 std::vector<std::filesystem::path> directories);
  // The other snapshot's files and directories not held yet: a file captured
  // twice keeps its first, earlier state.
  void extend(HookSnapshot other);
  // Files first, in order, then the directories innermost first, each removed
  // when empty. The files that could not be put back, with why.
  std::vector<HookFileResult> restore() const;

  const std::vector<File>& files() const { return files_; }
  const std::vector<std::filesystem::path>& directories() const { return directories_; }
  bool empty() const { return files_.empty() && directories_.empty(); }

 private:
  bool holds_directory(const std::filesystem::path& dir) const;
  bool holds_file(const std::filesystem::path& path) const;

  std::vector<File> files_;
  std::vector<std::filesystem::path> directories_;
};

}  // namespace tessary
