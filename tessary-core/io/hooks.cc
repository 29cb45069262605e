/*
 * Works out which file or files a hook belongs in, merges or writes it there, and can record and
 * undo the effect on disk. install() resolves a target from the scope and the mapping's form,
 * checks the directories on the way when the scope is a project, then goes through merge_json()
 * for JSON or write_module() for a script. Both compare with what is there first and stop short of
 * writing under `plan`. HookSnapshot stands apart from that path: capture() has to run before the
 * install it is meant to undo, and restore() then works from the recorded state alone.
 */
#include "tessary-core/io/hooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "codec/source.h"
#include "tessary-core/domain/sync.h"
#include "tessary-core/io/atomic.h"
#include "tessary-core/io/files.h"
#include "tessary-core/io/posix.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// Puts the name in place of each `{name}` in a template path: `hooks/{name}.json` with `demo`
// gives `hooks/demo.json`. Text without the marker comes back unchanged.
std::string filled(std::string_view text, std::string_view name) {
  std::string out(text);
  // The search resumes after the inserted name, so a name that itself contains `{name}` is not
  // expanded again and cannot keep the loop running.
  for (std::size_t at = out.find("{name}"); at != std::string::npos;
       at = out.find("{name}", at + name.size())) {
    // 6 is the length of the marker `{name}`; the two have to change together.
    out.replace(at, 6, name);
  }
  return out;
}

// The error_code overload turns a failed lookup into false instead of an exception. Links are
// followed, so a link to a regular file counts as one.
bool is_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// The file (or plugin root) the hook goes into.
std::expected<fs::path, TessaryError> target_of(const HookScope& scope, const HarnessSpec& tool,
                                                const HookMapping& mapping, std::string_view name) {
  // Without a project, the tool's global hook alone decides the path and the mapping's form is not
  // consulted here. A tool that has no global hook is an error.
  if (!scope.project) {
    if (!tool.global_hook) return std::unexpected(TessaryError::hook_global_unsupported(std::string(tool.id)));
    fs::path base;
    if (tool.global_hook->base == GlobalHook::Base::kHome) {
      if (!scope.home) {
        return std::unexpected(TessaryError::hook_global_dir_missing(std::string(tool.id), "HOME"));
      }
      base = *scope.home;
    } else if (scope.xdg_config_home) {
      // XDG_CONFIG_HOME wins over HOME. With only HOME set, to `/home/u`, the base becomes
      // `/home/u/.config`; with neither, the error names both variables.
      base = *scope.xdg_config_home;
    } else if (scope.home) {
      base = fs::path(*scope.home) / ".config";
    } else {
      return std::unexpected(
          TessaryError::hook_global_dir_missing(std::string(tool.id), "XDG_CONFIG_HOME or HOME"));
    }
    return base / filled(tool.global_hook->path, name);
  }
  const fs::path& project = *scope.project;
  switch (mapping.form) {
    case HookMapping::Form::kSettingsFile:
      // The first alternate that exists as a file wins over the usual settings file, so the hook
      // joins the file the user already has instead of starting a second one beside it.
      for (std::string_view alternate : tool.sync_file_alternates) {
        if (is_file(project / alternate)) return project / alternate;
      }
      return project / tool.sync_file.value_or("");
    case HookMapping::Form::kHooksFile: return project / filled(mapping.path, name);
    case HookMapping::Form::kPluginDirectory: return project / mapping.path / name;
    case HookMapping::Form::kScriptPlugin:
      return project / mapping.path / (std::string(name) + ".js");
  }
  return project;
}

// The directories between the project and the hook's file that are there:
// a link planted at one (a `.codex` pointing elsewhere), another user's or
// one others may write is refused, so the hook lands nowhere but the project.
std::expected<void, TessaryError> check_project_directories(const fs::path& project,
                                                            const fs::path& innermost,
                                                            const fs::path& target) {
  // A relative path keeps the walk inside the project: for `.codex/hooks.json` the only step is
  // `.codex`. When the file sits directly in the project the relative path is `.`, and the one
  // step checks the project directory itself.
  const fs::path relative = innermost.lexically_relative(project);
  fs::path dir = project;
  for (const fs::path& part : relative) {
    dir /= part;
    // lstat looks at the link itself and not at what it points to, so a dangling link still counts
    // as present and goes on to the check.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) break;  // missing from here on
    if (auto checked = check_private_directory(dir); !checked) {
      return std::unexpected(TessaryError::harness_config_write(target.string(), checked.error()));
    }
  }
  return {};
}

// The existing text, none when there is no file.
std::expected<std::optional<std::string>, TessaryError> read_existing(const fs::path& path) {
  // There are three results: text, no file, or an error. Only "no such file" becomes nullopt; any
  // other failure has to stay an error, or the callers would take an existing file they could not
  // read for a new one and replace it.
  auto text = read_text_file(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  return std::unexpected(TessaryError::harness_config_read(path.string(), text.error()));
}

// The hook's rendered JSON, nested under the mapping's key path and ready to be a merge patch.
// `shape` is dereferenced unchecked, so each mapping of a JSON form must have one; script plugins
// do not come through here.
codec::Value hook_document(const HookMapping& mapping, const HookSpec& spec) {
  return wrap(mapping.key_path, render(spec, *mapping.shape));
}

// Script text is not merged: the whole file either equals the rendered module or is replaced by
// it, including edits made by hand.
std::expected<HookWrite, TessaryError> write_module(const fs::path& path, const std::string& text,
                                                    bool plan) {
  auto existing = read_existing(path);
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (*existing && **existing == text) return HookWrite{path, HookOutcome::kUnchanged};
  // The outcome is fixed before the `plan` return, so a plan reports the same result that a real
  // run would.
  const HookWrite write{path, *existing ? HookOutcome::kUpdated : HookOutcome::kCreated};
  if (plan) return write;
  if (auto done = replace_file(path, text, staging_path(path)); !done) {
    return std::unexpected(TessaryError::harness_config_write(path.string(), done.error()));
  }
  return write;
}

}  // namespace

std::expected<HookWrite, TessaryError> merge_json(const fs::path& path, const codec::Value& patch,
                                                  std::optional<std::string_view> seed, bool plan) {
  auto existing = read_existing(path);
  if (!existing) return std::unexpected(std::move(existing.error()));
  codec::Value merged;
  HookOutcome outcome = HookOutcome::kCreated;
  if (*existing) {
    auto parsed = codec::parse(**existing);
    if (!parsed) {
      return std::unexpected(TessaryError::harness_config_unmergeable(
          path.string(),
          "not valid JSON (" + parsed.error().text() + "); fix or remove it and re-run"));
    }
    // The comparison is between parsed values, not text. A file that already holds the hook but is
    // formatted differently counts as unchanged and keeps its formatting.
    merged = deep_merge(*parsed, patch);
    outcome = merged == *parsed ? HookOutcome::kUnchanged : HookOutcome::kUpdated;
  } else {
    // The registry's seeds are valid JSON.
    codec::Value base = codec::Value(codec::Value::Object{});
    // The seed only matters for a file that does not exist yet; an existing file is merged as it
    // stands, without the seed's keys being added.
    if (seed) base = codec::parse(*seed).value_or(base);
    merged = deep_merge(base, patch);
  }
  // Reading, parsing and merging have all happened by now, so a plan still reports a file that
  // cannot be read or merged.
  if (outcome != HookOutcome::kUnchanged && !plan) {
    if (auto written = write_atomically(path, merged); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  return HookWrite{path, outcome};
}

std::expected<std::vector<HookWrite>, TessaryError> install(const HookScope& scope,
                                                            const HarnessSpec& tool,
                                                            const HookSpec& spec, bool plan) {
  if (!tool.hook) return std::unexpected(TessaryError::hook_unsupported(std::string(tool.id)));
  const HookMapping& mapping = *tool.hook;
  // The steps run from resolving to checking to writing, so a refusal in the first two leaves the
  // disk untouched. The directory check also runs for a plan.
  auto target = target_of(scope, tool, mapping, spec.name());
  if (!target) return std::unexpected(std::move(target.error()));

  if (scope.project) {
    // A plugin's files go two levels below its root; any other hook is the file itself.
    const fs::path innermost = mapping.form == HookMapping::Form::kPluginDirectory
                                   ? *target / "hooks"
                                   : target->parent_path();
    if (auto checked = check_project_directories(*scope.project, innermost, *target); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }

  std::vector<HookWrite> writes;
  const auto add = [&](std::expected<HookWrite, TessaryError> write) -> bool {
    if (!write) return false;
    writes.push_back(std::move(*write));
    return true;
  };
  switch (mapping.form) {
    case HookMapping::Form::kSettingsFile: {
      auto write = merge_json(*target, hook_document(mapping, spec), std::nullopt, plan);
      if (!write) return std::unexpected(std::move(write.error()));
      add(std::move(write));
      break;
    }
    case HookMapping::Form::kHooksFile: {
      auto write = merge_json(*target, hook_document(mapping, spec), mapping.seed, plan);
      if (!write) return std::unexpected(std::move(write.error()));
      add(std::move(write));
      break;
    }
    case HookMapping::Form::kPluginDirectory: {
      // The registry's manifest templates are valid JSON.
      const codec::Value manifest =
          render_manifest(mapping.template_text, spec).value_or(codec::Value::Object{});
      // The manifest goes first and hooks.json second, the order callers see in the result. An
      // error from the second write returns after the first has been done.
      auto written = merge_json(*target / "plugin.json", manifest, std::nullopt, plan);
      if (!written) return std::unexpected(std::move(written.error()));
      add(std::move(written));
      auto hooks = merge_json(*target / "hooks" / "hooks.json", hook_document(mapping, spec),
                              std::nullopt, plan);
      if (!hooks) return std::unexpected(std::move(hooks.error()));
      add(std::move(hooks));
      break;
    }
    case HookMapping::Form::kScriptPlugin: {
      auto write = write_module(*target, render_module(mapping.template_text, spec), plan);
      if (!write) return std::unexpected(std::move(write.error()));
      add(std::move(write));
      break;
    }
  }
  return writes;
}

// Has to agree with the paths target_of() and install() choose for a project; a new form or layout
// needs a change in both places. It does not touch the disk, so the listed files need not exist.
std::vector<fs::path> project_hook_files(const fs::path& project, const HarnessSpec& tool,
                                        std::string_view name) {
  if (!tool.hook) return {};
  const HookMapping& mapping = *tool.hook;
  switch (mapping.form) {
    case HookMapping::Form::kSettingsFile: {
      std::vector<fs::path> files;
      // All alternates are listed, not just the one present, because which of them exists can
      // differ between an install and a later look.
      for (std::string_view alternate : tool.sync_file_alternates) files.push_back(project / alternate);
      if (tool.sync_file) files.push_back(project / *tool.sync_file);
      return files;
    }
    case HookMapping::Form::kHooksFile: return {project / filled(mapping.path, name)};
    case HookMapping::Form::kPluginDirectory: {
      const fs::path root = project / mapping.path / name;
      return {root / "plugin.json", root / "hooks" / "hooks.json"};
    }
    case HookMapping::Form::kScriptPlugin:
      return {project / mapping.path / (std::string(name) + ".js")};
  }
  return {};
}

// Files are recorded once per given path, in order, while a missing directory shared by several
// paths is recorded once.
HookSnapshot HookSnapshot::capture(std::span<const fs::path> paths) {
  HookSnapshot snapshot;
  for (const fs::path& path : paths) {
    File file{path, File::State::kAbsent, {}, 0};
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      // Something is there, so the state starts as unreadable and improves only once the link
      // target or the bytes are in hand. A failure in between therefore leaves a state that
      // restore() does not touch, instead of an empty file it would write back.
      file.state = File::State::kUnreadable;
      file.mode = st.st_mode & 07777;
      std::error_code error;
      if (S_ISLNK(st.st_mode)) {
        const fs::path target = fs::read_symlink(path, error);
        if (!error) file = File{path, File::State::kLink, target.string(), file.mode};
      } else if (auto fd = open_regular(path, O_RDONLY)) {
        if (auto bytes = read_all(fd->get())) {
          file = File{path, File::State::kBytes, std::move(*bytes), file.mode};
        }
      }
    }
    snapshot.files_.push_back(std::move(file));

    std::vector<fs::path> missing;
    std::error_code error;
    // Climbs from the file's parent to the first directory that exists. The walk ends at an empty
    // path for relative paths, and at the root, which is its own parent.
    for (fs::path dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (fs::exists(fs::symlink_status(dir, error))) break;
      missing.push_back(dir);
      if (dir == dir.parent_path()) break;
    }
    // The climb found the innermost first; reversing it stores parents before children. For a
    // plugin, plugin.json adds `.agents`, `.agents/plugins` and the plugin root, and hooks.json
    // then adds only `hooks`.
    for (auto dir = missing.rbegin(); dir != missing.rend(); ++dir) {
      if (!snapshot.holds_directory(*dir)) snapshot.directories_.push_back(*dir);
    }
  }
  return snapshot;
}

// The parts are taken as given. Directories must be listed with parents before children, since
// restore() removes them in reverse.
HookSnapshot HookSnapshot::from_parts(std::vector<File> files, std::vector<fs::path> directories) {
  HookSnapshot snapshot;
  snapshot.files_ = std::move(files);
  snapshot.directories_ = std::move(directories);
  return snapshot;
}

bool HookSnapshot::holds_directory(const fs::path& dir) const {
  return std::ranges::find(directories_, dir) != directories_.end();
}

bool HookSnapshot::holds_file(const fs::path& path) const {
  return std::ranges::any_of(files_, [&](const File& file) { return file.path == path; });
}

// Entries already held win, so extending an earlier snapshot with a later one does not replace the
// original state with an already modified one.
void HookSnapshot::extend(HookSnapshot other) {
  for (File& file : other.files_) {
    if (!holds_file(file.path)) files_.push_back(std::move(file));
  }
  for (fs::path& dir : other.directories_) {
    if (!holds_directory(dir)) directories_.push_back(std::move(dir));
  }
}

// One failure does not stop the rest; each is collected and the loop goes on. The snapshot is not
// changed, so it can be restored again.
std::vector<HookFileResult> HookSnapshot::restore() const {
  std::vector<HookFileResult> failures;
  for (const File& file : files_) {
    const auto failed = [&] { failures.push_back({file.path, last_error()}); };
    switch (file.state) {
      case File::State::kUnreadable: break;
      case File::State::kAbsent:
        // A file that is already gone is the wanted state, so ENOENT is not a failure.
        if (::unlink(file.path.c_str()) != 0 && errno != ENOENT) failed();
        break;
      case File::State::kLink:
        // symlink() fails when the name is taken, so whatever is there has to go first. If that
        // removal fails, the link is not attempted.
        if ((::unlink(file.path.c_str()) != 0 && errno != ENOENT) ||
            ::symlink(file.bytes.c_str(), file.path.c_str()) != 0) {
          failed();
        }
        break;
      case File::State::kBytes: {
        // Staged like any rewrite, with the permission bits it had.
        auto written = replace_file(file.path, file.bytes, staging_path(file.path), file.mode);
        if (!written) {
          failures.push_back({file.path, written.error()});
        } else if (::chmod(file.path.c_str(), file.mode) != 0) {
          failed();
        }
        break;
      }
    }
  }
  // Runs after the files, since a directory can only go once they are out of it, and in reverse so
  // that `hooks` goes before its plugin root. A failed rmdir is not reported.
  for (auto dir = directories_.rbegin(); dir != directories_.rend(); ++dir) {
    ::rmdir(dir->c_str());  // only when empty; one that holds files stays
  }
  return failures;
}

}  // namespace tessary
