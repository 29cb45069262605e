/*
 * Installs the hooks of a mocked run and puts everything back afterwards. setup_mock checks the
 * request against the selected tools, plans each tool's hook, snapshots the project files it will
 * touch and records that snapshot in a marker file before it installs anything. The MockWiring it
 * returns owns what must be undone: finish() or the destructor restores the files, then removes
 * the temporary settings and the marker. If the process is killed in between, the marker stays,
 * and the next setup_mock for that project, or restore_abandoned_mock, restores from it once the
 * recorded process is gone.
 */
#include "tessary-core/io/mock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "codec/source.h"
#include "codec/utf8.h"
#include "tessary-core/domain/hooks.h"
#include "tessary-core/domain/mock.h"
#include "tessary-core/io/atomic.h"
#include "tessary-core/io/files.h"
#include "tessary-core/io/posix.h"
#include "tessary-core/io/state.h"
#include "tessary-core/io/warnings.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// Passed both to the installer and to Restorable, so the files a marker may name are worked out
// under the same plugin name as the files installed.
constexpr std::string_view kPluginName = "tessary-mock";
constexpr std::string_view kBypassHookTrust = "--dangerously-bypass-hook-trust";

std::string_view unsupported_reason(std::string_view base_id) {
  if (base_id == "qwen") {
    return "its hooks fire only at user scope headlessly (project hooks sit behind folder trust) "
           "— sync a [[hooks]] mock with --global into a redirected HOME instead (see the README)";
  }
  return "its hooks never fire in a headless run (probe-refuted), so no delivery could make the "
         "CLI honor them";
}

// The first action of `rules` the tool cannot express. Every registry row
// has a deny form; rewriting and stubbing need a rewrite form.
std::optional<std::string_view> inexpressible(const HarnessSpec& tool, const MockRules& rules) {
  // A tool with a rewrite form takes any rule, so the rules matter only without one. For a deny
  // rule followed by one of another kind, the second one's name is returned and ends up in
  // setup_mock's error.
  if (tool.mock_rewrite) return std::nullopt;
  for (const MockRule& rule : rules.rules) {
    if (rule.action.kind != MockAction::Kind::kDeny) return rule.action.name();
  }
  return std::nullopt;
}

// Shared by write_temporary_settings and is_own_temporary: a settings file listed in a marker is
// removed only if its name still starts with this.
constexpr std::string_view kTemporaryPrefix = "tessary-mock-";

// The marker holds the user's files as they were, so it is private.
std::expected<void, TessaryError> write_marker(const fs::path& path, const codec::Value& document) {
  const auto refuse = [&](std::error_code code) {
    return std::unexpected(TessaryError::harness_config_write(path.string(), code));
  };
  // The directory is made and checked before anything is written into it. The mode 0600 below has
  // to agree with read_marker, which ignores a marker that has any group or other permission bit.
  if (auto made = create_private_directories(path.parent_path()); !made) return refuse(made.error());
  if (auto checked = check_private_directory(path.parent_path()); !checked) {
    return refuse(checked.error());
  }
  auto written = replace_file(path, codec::pretty(document) + "\n", staging_path(path), 0600);
  if (!written) return std::unexpected(TessaryError::harness_config_write(path.string(), written.error()));
  return {};
}

// A path as the hook command carries it; refused when it holds white space,
// at which some tools split hook commands.
std::expected<std::string, TessaryError> command_text(const fs::path& path) {
  std::string text = codec::decode_lossy(path.native());
  // The loop has no step of its own: next_code_point moves `i` forward. Looking at code points
  // rather than bytes also catches white space that is encoded in several bytes.
  for (std::size_t i = 0; i < text.size();) {
    auto c = codec::next_code_point(text, i);
    if (c && codec::is_unicode_space(*c)) {
      return std::unexpected(TessaryError::mock_path_whitespace(std::move(text)));
    }
  }
  return text;
}

// An empty path is refused even if fs::absolute reports no error for it; the error is then filled
// in as invalid_argument so that the message has a cause. `option` is the command-line option
// named in that message.
std::expected<fs::path, TessaryError> absolute(const fs::path& path, std::string_view option) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error || path.empty()) {
    if (!error) error = std::make_error_code(std::errc::invalid_argument);
    return std::unexpected(
        TessaryError::mock_setup(fmt::format("could not absolutize {}: {}", option, error.message())));
  }
  return absolute;
}

// A private file of its own in the temporary directory: created 0600 under a
// name nobody could have prepared.
std::expected<fs::path, TessaryError> write_temporary_settings(std::string_view base_id,
                                                               std::string_view document) {
  std::error_code error;
  const fs::path dir = fs::temp_directory_path(error);
  std::string name =
      (dir / fmt::format("{}{}-{}-XXXXXX.json", kTemporaryPrefix, base_id, ::getpid())).string();
  // mkstemps replaces the XXXXXX inside `name` itself, so afterwards `name` is the path of the
  // real file and can be returned. The 5 is the length of the suffix ".json" and has to change
  // with it.
  const int fd = ::mkstemps(name.data(), 5);
  const auto refuse = [&](std::error_code code) {
    return std::unexpected(TessaryError::mock_setup(
        fmt::format("could not write temp settings `{}`: {}", name, code.message())));
  };
  if (error) return refuse(error);
  if (fd < 0) return refuse(last_error());
  UniqueFd file(fd);
  // The caller learns the path only on success and could not remove a partly written file, so it
  // is unlinked here.
  if (auto written = write_all(file.get(), document); !written) {
    ::unlink(name.c_str());
    return refuse(written.error());
  }
  return fs::path(name);
}

// The groups under the hooks file's "hooks" member that are not `ours`.
bool holds_foreign_hooks(const codec::Value& document, const codec::Value& ours) {
  const codec::Value* hooks = document.find("hooks");
  if (!hooks || !hooks->is_object()) return false;
  const codec::Value* our_hooks = ours.find("hooks");
  for (const auto& [event, groups] : hooks->as_object()) {
    const codec::Value* our_groups = our_hooks ? our_hooks->find(event) : nullptr;
    // An event whose value is not an array cannot be compared with ours, so it counts as foreign.
    if (!groups.is_array()) return true;
    for (const codec::Value& group : groups.as_array()) {
      // Groups are compared as whole values. If ours holds group A under an event and the file
      // holds A and B, A is found and B makes the answer true. An event that ours lacks is foreign
      // from its first group on, while an empty array under it is not.
      if (!our_groups || !our_groups->is_array() ||
          std::ranges::find(our_groups->as_array(), group) == our_groups->as_array().end()) {
        return true;
      }
    }
  }
  return false;
}

// --- The marker ---------------------------------------------------------------

std::string hex(std::string_view bytes) {
  // Paths and file contents can be any bytes, which a JSON string cannot carry unchanged; two hex
  // digits for each byte bring them back exactly through unhex.
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Takes only what hex writes: an even number of lower-case digits, anything else giving none.
// "2f61" becomes "/a": 2 * 16 + 15 = 47 is the slash, 6 * 16 + 1 = 97 the letter.
std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    for (char c : text.substr(i, 2)) {
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    out += static_cast<char>(value);
  }
  return out;
}

// The project as the marker names it: absolute, without dot segments.
fs::path project_of(const fs::path& workdir) {
  std::error_code error;
  fs::path absolute = fs::absolute(workdir, error);
  if (error) absolute = workdir;
  // Spellings of one directory must give one text, since it is both hashed into the marker's name
  // and compared with the project inside it. "/a/./b/../c/" normalizes to "/a/c/", which has no
  // file name, so parent_path yields "/a/c". The root is returned as it is.
  absolute = absolute.lexically_normal();
  if (absolute.has_filename() || absolute == absolute.root_path()) return absolute;
  return absolute.parent_path();  // no trailing separator
}

// FNV-1a: a stable name for the project's marker; the marker names its
// project too, so two projects sharing a name never share a marker.
std::uint64_t fnv1a(std::string_view bytes) {
  // Bytes are taken as unsigned char because a signed one from 0x80 up would be sign-extended and
  // change the hash. The multiplication wraps modulo 2^64. Any change to this arithmetic changes
  // the marker names, so markers already on disk would no longer be found.
  std::uint64_t hash = 0xcbf29ce484222325;
  for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3;
  return hash;
}

// The counterpart of read_marker; the member names and value kinds must match on both sides. `pid`
// lets a later run tell a mocked run still going on from one that was killed.
codec::Value marker_document(const fs::path& project, const HookSnapshot& snapshot,
                             std::span<const fs::path> temporary) {
  codec::Value::Array files;
  for (const HookSnapshot::File& file : snapshot.files()) {
    files.push_back(codec::Value::object({{"path", hex(file.path.native())},
                                          {"state", static_cast<int>(file.state)},
                                          {"bytes", hex(file.bytes)},
                                          {"mode", static_cast<std::uint64_t>(file.mode)}}));
  }
  codec::Value::Array directories;
  for (const fs::path& dir : snapshot.directories()) directories.emplace_back(hex(dir.native()));
  codec::Value::Array settings;
  for (const fs::path& file : temporary) settings.emplace_back(hex(file.native()));
  return codec::Value::object({{"pid", static_cast<std::int64_t>(::getpid())},
                               {"project", hex(project.native())},
                               {"files", std::move(files)},
                               {"directories", std::move(directories)},
                               {"temporary_settings", std::move(settings)}});
}

// A marker as read back and filtered. A pid of 0 means none was recorded, which alive() treats as
// not running.
struct Marker {
  std::int64_t pid = 0;
  HookSnapshot snapshot;
  std::vector<fs::path> temporary_settings;
};

std::optional<fs::path> hex_path(const codec::Value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  auto text = unhex(value->as_string());
  if (!text) return std::nullopt;
  return fs::path(std::move(*text));
}

// The files and directories a marker for `project` may name: the hook files
// of every tool and the directories between them and the project.
struct Restorable {
  std::vector<fs::path> files;
  std::vector<fs::path> directories;

  // Walks up from each hook file and collects every directory strictly below the project: for
  // project /p and file /p/x/y/h.json these are /p/x/y and /p/x. The has_relative_path test ends
  // the walk at the root should a file not lie under the project. Duplicates are harmless, as the
  // lists are only searched.
  explicit Restorable(const fs::path& project) {
    for (const HarnessSpec& tool : registry()) {
      for (fs::path& file : project_hook_files(project, tool, kPluginName)) {
        for (fs::path dir = file.parent_path(); dir != project && dir.has_relative_path();
             dir = dir.parent_path()) {
          directories.push_back(dir);
        }
        files.push_back(std::move(file));
      }
    }
  }
  bool holds_file(const fs::path& path) const { return std::ranges::find(files, path) != files.end(); }
  bool holds_directory(const fs::path& dir) const {
    return std::ranges::find(directories, dir) != directories.end();
  }
};

// One of the mock's own temporary settings files.
bool is_own_temporary(const fs::path& file) {
  std::error_code error;
  const fs::path dir = fs::temp_directory_path(error);
  if (error || file.parent_path() != dir) return false;
  const std::string name = file.filename().string();
  return name.starts_with(kTemporaryPrefix) && name.ends_with(".json");
}

// What the marker for `project` holds; none when it cannot be read as one, or
// is not a private file of this user that names this project. Entries it has
// no business naming are dropped.
std::optional<Marker> read_marker(const fs::path& path, const fs::path& project) {
  auto fd = open_regular(path, O_RDONLY);
  if (!fd) return std::nullopt;
  struct stat st {};
  // The checks use the open descriptor, so they concern the very file that is read next. A mode of
  // 0640 leaves 040 after the mask and is refused; 0600 leaves nothing and passes.
  if (::fstat(fd->get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::nullopt;
  }
  auto text = read_all(fd->get());
  if (!text) return std::nullopt;
  auto document = codec::parse(*text);
  if (!document || !document->is_object()) return std::nullopt;
  // A missing or malformed project decodes to none, which also differs from `project`, so this one
  // comparison refuses both that and a marker of another project with the same hash.
  if (hex_path(document->find("project")) != project) return std::nullopt;
  const Restorable restorable(project);
  Marker marker;
  const codec::Value* pid = document->find("pid");
  if (pid && pid->kind() == codec::Kind::kUnsigned) marker.pid = static_cast<std::int64_t>(pid->as_unsigned());
  std::vector<HookSnapshot::File> files;
  std::vector<fs::path> directories;
  if (const codec::Value* list = document->find("files"); list && list->is_array()) {
    for (const codec::Value& entry : list->as_array()) {
      auto file_path = hex_path(entry.find("path"));
      auto bytes = entry.find("bytes") && entry.find("bytes")->is_string()
                       ? unhex(entry.find("bytes")->as_string())
                       : std::nullopt;
      const codec::Value* state = entry.find("state");
      const codec::Value* mode = entry.find("mode");
      // One malformed file entry voids the whole marker, so nothing is restored from a damaged
      // record. The upper bound on the state keeps the cast to the enum below within the values 0
      // to 3.
      if (!file_path || !bytes || !state || state->kind() != codec::Kind::kUnsigned ||
          state->as_unsigned() > 3 || !mode || mode->kind() != codec::Kind::kUnsigned) {
        return std::nullopt;
      }
      // Unlike a malformed entry, a well-formed one for a path outside the known hook files is
      // only skipped; a marker cannot direct a restore at other files.
      if (!restorable.holds_file(*file_path)) continue;
      // Only the permission bits survive the mask: a recorded 04755 is restored as 0755, without
      // the set-user-ID bit.
      files.push_back({std::move(*file_path), static_cast<HookSnapshot::File::State>(state->as_unsigned()),
                       std::move(*bytes), static_cast<mode_t>(mode->as_unsigned() & 0777)});
    }
  }
  // Here a missing list counts as empty, and an entry that does not decode or that `accepts` turns
  // down is left out without voiding the marker.
  const auto paths = [&](std::string_view name, std::vector<fs::path>& out, auto accepts) {
    if (const codec::Value* list = document->find(name); list && list->is_array()) {
      for (const codec::Value& entry : list->as_array()) {
        if (auto p = hex_path(&entry); p && accepts(*p)) out.push_back(std::move(*p));
      }
    }
  };
  paths("directories", directories, [&](const fs::path& dir) { return restorable.holds_directory(dir); });
  paths("temporary_settings", marker.temporary_settings, is_own_temporary);
  marker.snapshot = HookSnapshot::from_parts(std::move(files), std::move(directories));
  return marker;
}

void warn_restore(const std::vector<HookFileResult>& failures) {
  for (const HookFileResult& failure : failures) {
    warn("could not restore `{}` after the mocked run: {}",
         failure.path.string(), failure.error.message());
  }
}

void remove_temporary(const fs::path& file) {
  // A file that is already gone is the wanted result, so ENOENT brings no warning.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    warn("could not remove temp settings `{}`: {}",
         file.string(), last_error().message());
  }
}

// Signal 0 sends nothing and only tests whether the process exists; EPERM means that it does,
// under another user. Zero and negative numbers are excluded first because kill would take them as
// process groups. This process's own pid counts as not alive, so a marker bearing it is restored
// rather than refused.
bool alive(std::int64_t pid) {
  if (pid <= 0 || pid == ::getpid()) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The marker goes last: if this process is killed part-way, it is still there for another attempt.
// Files that cannot be restored are only warned about.
void restore_marker(const Marker& marker, const fs::path& path) {
  warn_restore(marker.snapshot.restore());
  for (const fs::path& file : marker.temporary_settings) remove_temporary(file);
  ::unlink(path.c_str());
}

}  // namespace

// None when there is no state directory. The name is the hash padded to 16 hex digits, so a hash
// of 0x1f would give "000000000000001f.json". The path is normalized here, so callers may pass a
// raw working directory or the result of project_of.
std::optional<fs::path> mock_marker_path(const fs::path& project, const Environment& env) {
  const std::optional<fs::path> dir = state_dir(std::nullopt, "mock", env);
  if (!dir) return std::nullopt;
  return *dir / fmt::format("{:016x}.json", fnv1a(project_of(project).native()));
}

// True only if something was put back. Without a state directory, without a readable marker for
// this project, or while the recorded process still runs, nothing is touched and the answer is
// false.
bool restore_abandoned_mock(const fs::path& workdir, const Environment& env) {
  const std::optional<fs::path> path = mock_marker_path(workdir, env);
  if (!path) return false;
  auto marker = read_marker(*path, project_of(workdir));
  if (!marker || alive(marker->pid)) return false;
  restore_marker(*marker, *path);
  return true;
}

// Clearing `active_` in the source hands over the duty to undo; otherwise the destructor of the
// moved-from object would take its part in the teardown too.
MockWiring::MockWiring(MockWiring&& other) noexcept
    : snapshot_(std::move(other.snapshot_)),
      temporary_settings_(std::move(other.temporary_settings_)),
      marker_(std::move(other.marker_)),
      spy_file_(std::move(other.spy_file_)),
      rules_(std::move(other.rules_)),
      extra_args_(std::move(other.extra_args_)),
      active_(std::exchange(other.active_, false)) {}

MockWiring::~MockWiring() { take_down(); }

// Runs at most once, since the exchange clears `active_`: the destructor that follows finish()
// finds nothing left to do. The marker is removed last, so that a kill during the teardown still
// leaves a record.
void MockWiring::take_down() {
  if (!std::exchange(active_, false)) return;
  warn_restore(snapshot_.restore());
  for (const fs::path& file : temporary_settings_) remove_temporary(file);
  if (marker_) ::unlink(marker_->c_str());
}

// Empty for a tool that setup_mock did not wire, such as one whose program was not found.
std::vector<std::string> MockWiring::extra_args_for(std::string_view base_id) const {
  auto found = extra_args_.find(base_id);
  if (found == extra_args_.end()) return {};
  return found->second;
}

// The hooks are taken down before the report exists, so whoever reads it finds the project
// restored. The spy file's path and the rules are not touched by the teardown and can be moved out
// after it.
MockReport MockWiring::finish() && {
  take_down();
  return MockReport{std::move(spy_file_), std::move(rules_)};
}

// Gives an empty optional if no mock was asked for, an error if it cannot be set up, and otherwise
// a wiring that the caller must keep alive for as long as the run needs its hooks.
std::expected<std::optional<MockWiring>, TessaryError> setup_mock(
    const MockRequest& request, std::span<const HarnessIdentity> selected, const fs::path& workdir,
    const BinOverrides& overrides, const Environment& env) {
  if (!request.rules && !request.spy_file) return std::nullopt;

  std::optional<MockRules> rules;
  std::optional<codec::Value> document;
  if (request.rules) {
    auto text = read_text_file(*request.rules);
    if (!text) {
      return std::unexpected(TessaryError::mock_rules_file(request.rules->string(), text.error()));
    }
    auto parsed = parse_rules(*text);
    if (!parsed) {
      return std::unexpected(
          TessaryError::mock_rules_invalid(request.rules->string(), std::move(parsed.error())));
    }
    rules = std::move(*parsed);
    // parse_rules yields the form used for checks here; the document as written is kept separately
    // for the report that finish() returns.
    document = codec::parse(*text).value_or(codec::Value());
  }

  // Covers every selected tool, including those whose program is not found and which are skipped
  // further down, so a request that a tool cannot honor fails before anything on disk changes.
  for (const HarnessIdentity& identity : selected) {
    const HarnessSpec& tool = identity.spec();
    if (tool.mock_delivery.kind == MockDelivery::Kind::kUnsupported) {
      return std::unexpected(TessaryError::mock_delivery_unsupported(
          std::string(tool.id), std::string(unsupported_reason(tool.id))));
    }
    if (rules) {
      if (auto action = inexpressible(tool, *rules)) {
        return std::unexpected(
            TessaryError::mock_action_unsupported(std::string(tool.id), std::string(*action)));
      }
    }
  }

  std::error_code error;
  // The hook command has to start this same program, so its path is taken from the kernel's link
  // to the running executable rather than from argv or PATH.
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) {
    return std::unexpected(TessaryError::mock_setup(
        fmt::format("could not resolve the tessary binary path: {}", error.message())));
  }
  std::optional<std::string> rules_text;
  std::optional<std::string> spy_text;
  std::optional<fs::path> rules_path;
  std::optional<fs::path> spy_path;
  if (request.rules) {
    auto path = absolute(*request.rules, "--mock-rules");
    if (!path) return std::unexpected(std::move(path.error()));
    rules_path = std::move(*path);
  }
  if (request.spy_file) {
    auto path = absolute(*request.spy_file, "--spy-file");
    if (!path) return std::unexpected(std::move(path.error()));
    spy_path = std::move(*path);
  }
  auto executable_text = command_text(executable);
  if (!executable_text) return std::unexpected(std::move(executable_text.error()));
  // Each pair points at a path and at the text to fill from it; an option that was not given stays
  // none in both, and hook_command receives it that way.
  for (auto [path, text] : {std::pair{&rules_path, &rules_text}, std::pair{&spy_path, &spy_text}}) {
    if (!*path) continue;
    auto checked = command_text(**path);
    if (!checked) return std::unexpected(std::move(checked.error()));
    *text = std::move(*checked);
  }

  // A run that was killed left its hooks in place: put the project back first.
  const fs::path project = project_of(workdir);
  const std::optional<fs::path> marker = mock_marker_path(project, env);
  if (auto left = marker ? read_marker(*marker, project) : std::nullopt) {
    // Restoring now would pull the hooks from under the run that is using them, so setup stops
    // here and the message names the marker to delete.
    if (alive(left->pid)) {
      return std::unexpected(TessaryError::mock_setup(fmt::format(
          "another mocked run (process {}) has its hook installed in `{}`; remove `{}` if that "
          "run is gone",
          left->pid, workdir.string(), marker->string())));
    }
    // This has to precede the snapshots below: taken earlier, they would record the killed run's
    // hooks as the user's own files and put those back at the end.
    restore_marker(*left, *marker);
  }

  // Every tool's plan and snapshot before anything is written, so that a
  // refusal leaves no trace.
  struct Planned {
    // Points into `selected`, which outlives this list.
    const HarnessIdentity* identity;
    std::string command;
    // True if the hook is written into the project and so needs a snapshot; false if it travels in
    // a temporary settings file named by a flag.
    bool installs;
  };
  std::vector<Planned> planned;
  HookSnapshot snapshot;
  const HookScope scope = HookScope::in_project(project);
  for (const HarnessIdentity& identity : selected) {
    const HarnessSpec& tool = identity.spec();
    // A tool whose program cannot be found will not run, so it gets no hook and no arguments.
    if (!detect::resolve_named(tool, identity.text(), overrides, env).found) continue;
    Planned plan{&identity, hook_command(*executable_text, tool.id, rules_text, spy_text),
                 tool.mock_delivery.kind == MockDelivery::Kind::kArgs};
    if (plan.installs) {
      const HookSpec spec{.command = plan.command, .plugin_name = std::string(kPluginName)};
      // With `plan` set, this call serves to learn which paths the later install will write.
      auto writes = install(scope, tool, spec, /*plan=*/true);
      if (!writes) return std::unexpected(std::move(writes.error()));
      std::vector<fs::path> paths;
      for (const HookWrite& write : *writes) paths.push_back(write.path);
      // Trusting hooks wholesale would run hooks nobody reviewed beside ours.
      if (std::ranges::find(tool.mock_delivery.args, kBypassHookTrust) != tool.mock_delivery.args.end()) {
        for (const fs::path& path : paths) {
          auto text = read_text_file(path);
          if (!text) continue;
          auto existing = codec::parse(*text);
          // The comparison is with what this run would install itself, so an identical group
          // already in the file does not count as foreign.
          if (existing && holds_foreign_hooks(*existing, wrap(tool.hook->key_path,
                                                              render(spec, *tool.hook->shape)))) {
            return std::unexpected(TessaryError::mock_delivery_unsupported(
                std::string(tool.id),
                fmt::format("`{}` already holds hooks of its own, and the {} a mocked run needs "
                            "would run them unreviewed too",
                            path.string(), kBypassHookTrust)));
          }
        }
      }
      snapshot.extend(HookSnapshot::capture(paths));
    }
    planned.push_back(std::move(plan));
  }

  // Only hooks written into the project need a marker. With flag deliveries alone the snapshot
  // stays empty, and a missing state directory is no obstacle.
  if (!snapshot.empty() && !marker) {
    return std::unexpected(TessaryError::mock_setup(
        "no state directory to record what the mocked run must put back should it be killed; "
        "set HOME or XDG_STATE_HOME"));
  }
  MockWiring wiring;
  wiring.spy_file_ = spy_text;
  wiring.rules_ = std::move(document);
  wiring.snapshot_ = std::move(snapshot);
  wiring.active_ = true;  // from here on, a failure takes down what was done
  if (!wiring.snapshot_.empty()) {
    wiring.marker_ = *marker;
    // Written before the first install, so there is no moment at which project files are changed
    // without a record of how they were. The list of temporary files is empty because none exists
    // yet.
    auto written = write_marker(*marker, marker_document(project, wiring.snapshot_, {}));
    if (!written) return std::unexpected(std::move(written.error()));
  }

  for (const Planned& plan : planned) {
    const HarnessSpec& tool = plan.identity->spec();
    // Keyed by tool id, and both branches below replace the list rather than append, so two
    // selected identities of one tool end up with one set of arguments, not a doubled one.
    std::vector<std::string>& args = wiring.extra_args_[std::string(tool.id)];
    if (tool.mock_delivery.kind == MockDelivery::Kind::kFlag) {
      auto file = write_temporary_settings(tool.id, settings_hooks_json(plan.command));
      if (!file) return std::unexpected(std::move(file.error()));
      // Registered before the path is checked: if the temporary directory's name holds white
      // space, the error return below destroys `wiring`, which then removes this file.
      wiring.temporary_settings_.push_back(*file);
      auto text = command_text(*file);
      if (!text) return std::unexpected(std::move(text.error()));
      args = {std::string(tool.mock_delivery.flag), std::move(*text)};
      continue;
    }
    const HookSpec spec{.command = plan.command, .plugin_name = std::string(kPluginName)};
    // The same scope, tool and spec as in the planning pass, so that the files written are those
    // the snapshot captured. On failure, `wiring` restores what earlier tools already changed.
    auto writes = install(scope, tool, spec, /*plan=*/false);
    if (!writes) return std::unexpected(std::move(writes.error()));
    args.assign(tool.mock_delivery.args.begin(), tool.mock_delivery.args.end());
  }
  if (wiring.marker_ && !wiring.temporary_settings_.empty()) {
    // The marker also names the temporary files, for a run killed from here on.
    (void)write_marker(*marker,
                       marker_document(project, wiring.snapshot_, wiring.temporary_settings_));
  }
  // The move leaves the local `wiring` inactive, so its destructor at this return does not undo
  // the setup.
  return std::optional<MockWiring>(std::move(wiring));
}

}  // namespace tessary
