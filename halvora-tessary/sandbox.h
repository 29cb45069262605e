// The sandbox every supervision turn's agent runs in, made with bubblewrap
// (`bwrap`): a PID namespace of its own, which the kernel empties when its
// first process ends, detached processes included; the host's network; an
// empty, read-only root into which only a list of the host's places is bound
// read-only (the system's programs and libraries, the files of /etc a
// program needs, the programs the turn runs and the skill), with the turn's
// picture readable, and writable only the tool's own files in the service
// user's home and a private /tmp; a /run of its own, where no socket of the
// host's (the journal's, the system bus's) is in reach. Whatever the server
// keeps elsewhere (its configuration, secrets, state) is not there to hide.
// Its memory file systems each have a size and a number of files, its System
// V IPC small limits of its own, and it keeps no capability, even when the
// server runs as root.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvora-tessary/agent_user.h"
#include "tessary-core/io/posix.h"
#include "tessary-core/io/process.h"
#include "tessary-core/io/runner.h"

namespace halvora {

// The host's places every turn's sandbox shows read-only, beside the
// resolver's settings and what its layout names: the system's programs and
// libraries (the merged-/usr links as the host has them, links or
// directories), and the files of /etc a program needs to run and to reach
// its provider. One that is not there is left out.
inline constexpr std::string_view kSystemPlaces[] = {
    "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32",
    // Names, users and the resolver's other settings.
    "/etc/hosts", "/etc/host.conf", "/etc/nsswitch.conf", "/etc/gai.conf", "/etc/services",
    "/etc/protocols", "/etc/passwd", "/etc/group",
    // Certificates, as Debian and others keep them.
    "/etc/ssl", "/etc/ca-certificates", "/etc/ca-certificates.conf", "/etc/pki",
    // Time, the loader's cache and Debian's alternatives' links.
    "/etc/localtime", "/etc/timezone", "/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d",
    "/etc/alternatives"};

// What a turn's sandbox is made of; each path absolute.
struct SandboxLayout {
  // The `bwrap` program.
  std::filesystem::path bwrap = "bwrap";
  // The host's places shown read-only in every turn: `kSystemPlaces`.
  std::vector<std::filesystem::path> system = {std::begin(kSystemPlaces), std::end(kSystemPlaces)};
  // Out of sight where it lies in what is shown, but for what is shown
  // inside it.
  std::filesystem::path state_dir;
  // Directories out of sight whole where they lie in what is shown,
  // whatever they come to hold, but for what is shown inside them: the
  // configuration's, and those of the files of secrets it names.
  std::vector<std::filesystem::path> hidden_dirs = {};
  // Files out of sight where they lie in what is shown and their directory
  // cannot be hidden whole, each with what editors and package managers
  // leave beside it under its name (`config.toml~`, `.config.toml.swp`,
  // `config.toml.dpkg-old`, ...).
  std::vector<std::filesystem::path> hidden_files = {};
  // The rest of the host's places shown read-only, even inside a hidden
  // place (the private /tmp, the state directory): the `halvora` program's
  // directory, the skill's, the tool's and its interpreter's installations.
  std::vector<std::filesystem::path> readable = {};
  // The tool's own files, writable, each where it is; one that does not
  // exist is left out.
  std::vector<std::filesystem::path> writable = {};
  // Those of `writable` that are directories the tool would make itself,
  // which it could not in the read-only home: made before each turn.
  std::vector<std::filesystem::path> made = {};
  // The resolver's settings: where they lead into /run, the sandbox's own
  // /run shows the file they end at under each name on the way there.
  std::filesystem::path resolver = "/etc/resolv.conf";
  // Where the agent starts.
  std::filesystem::path working_dir;
  // What the private /tmp holds at most, in bytes.
  std::uint64_t tmp_bytes = std::uint64_t{64} << 20;
  // Whether the `bwrap` takes `--disable-userns` (bubblewrap 0.8 and later).
  bool disable_userns = false;
  // The service user's home, where the tool's entries are: none of their
  // components below it is followed where it is a link.
  std::filesystem::path home = {};
  // Why the turn's first process cannot make the sandbox's namespaces (its
  // IPC limits, its memory file systems' bounds on files), as the start
  // found: bubblewrap then makes them, with sizes alone. None: it can.
  std::optional<std::string> without_own_namespaces = std::nullopt;
  // Why the kernel's System V limits cannot be set in a namespace of the
  // sandbox's own (a container's read-only /proc/sys), as the start found:
  // its IPC is still private, with the kernel's limits. None: they can.
  std::optional<std::string> without_ipc_limits = std::nullopt;
  // Why a root server's turn cannot make the user namespace where no other
  // may be made (a container's read-only /proc/sys), as the start found
  // where the filter refuses the agent user namespaces itself: the rest of
  // the sandbox's namespaces are still the turn's own. None: it can.
  std::optional<std::string> without_sealed_users = std::nullopt;
  // Why no /proc of the sandbox's own can be mounted (a container that
  // covers parts of its /proc), as the start found: the sandbox then has an
  // empty one, never the host's. None: it can.
  std::optional<std::string> without_proc = std::nullopt;
  // Why bubblewrap cannot refuse the agent user namespaces of its own (a
  // container's read-only /proc/sys), as the start found; `disable_userns`
  // is then false. None: it can, where it takes `--disable-userns`.
  std::optional<std::string> without_disable_userns = std::nullopt;
  // The user the agent runs as, where it is not this process's (root's):
  // the tool's entries are handed to it, the home is out of sight but for
  // them, and the sandbox, made by root, runs the agent through `setpriv`
  // as that user, with no capability left.
  std::optional<AgentUser> agent = std::nullopt;
  // The `setpriv` program (util-linux), found at the check.
  std::filesystem::path setpriv = "setpriv";
  // The seccomp filter that refuses the agent user namespaces
  // (halvora-tessary/seccomp.h), which bubblewrap loads just before the
  // sandbox's first program (`setpriv` for an agent of another user, which
  // it leaves alone), passed after the entries' descriptors. None: the start
  // could not make it or bubblewrap could not load it, `without_filter`
  // says why.
  std::shared_ptr<const tessary::UniqueFd> user_namespace_filter = nullptr;
  std::optional<std::string> without_filter = std::nullopt;
};

// The host's places a turn's sandbox shows, where they really are: the
// layout's `system` that are there, its resolver's settings and `readable`;
// none of them inside another.
std::vector<std::filesystem::path> shown_places(const SandboxLayout& layout);
// Whether the host's file at `path` is in reach in a turn's sandbox: it
// lies in one of `shown_places`, and nothing there hides it.
bool shown_in_sandbox(const SandboxLayout& layout, const std::filesystem::path& path);
// The places that hold what a turn runs as `program`, found at that path
// with `path_var` its PATH: its directory, where it really is, the
// installation of a package it belongs to (all of an npm prefix's
// `node_modules`) and its script's interpreter with that interpreter's own
// installation (`/opt/node` for `/opt/node/bin/node`).
std::vector<std::filesystem::path> program_places(const std::filesystem::path& program,
                                                  std::string_view path_var);

// Whether `name`, in the directory of the file named `file`, is that file
// or what an editor or a package manager leaves beside it.
bool left_beside(std::string_view name, std::string_view file);

// Each name a file is reached by: `file` itself, made absolute, then where
// each symbolic link at that name leads in turn, its own directory resolved,
// ending at the file itself (or a name that is not there).
std::vector<std::filesystem::path> names_on_the_way(const std::filesystem::path& file);

// The names on the way to the regular file `file` leads to that lie below
// `run`, the file itself last where it is there too; none where it ends at
// no regular file. The sandbox's /run shows the file at each of them.
std::vector<std::filesystem::path> names_in_run(const std::filesystem::path& file,
                                                const std::filesystem::path& run);

// What /dev/shm holds at most, in bytes; System V shared memory is bounded
// by as much in all.
inline constexpr std::uint64_t kSandboxShmBytes = std::uint64_t{1} << 20;
// The files a memory file system of the sandbox holds at most: one for each
// this many bytes of its size, so that the kernel's memory for them stays
// well below the size.
inline constexpr std::uint64_t kSandboxBytesPerFile = 4096;
// And at least this many, however small it is.
inline constexpr std::uint64_t kSandboxFewestFiles = 256;

// A turn's sandbox as a job is launched in it: `bwrap --args 3 --` before
// the job's command line, and the rest of the sandbox's words, each ended by
// a NUL byte, for bubblewrap to read from descriptor 3, so that no process
// sees the host's paths on bubblewrap's command line; the namespaces the
// launch's first process enters before it starts bubblewrap; and the
// descriptors it is passed: the entries', then the filter's.
struct SandboxLaunch {
  std::vector<std::string> prefix;
  std::string input;
  tessary::ChildNamespaces namespaces;
  std::vector<int> fds = {};
};

// What the sandbox's first process makes before bubblewrap starts, which
// bubblewrap 0.8 cannot: an IPC namespace whose System V limits are small
// (the agent cannot raise them: it is not root there and /proc/sys is
// read-only to it), and the sandbox's /tmp and /dev/shm, each with a bound
// on its files beside its size, in a mount namespace of its own where they
// are held below `kSandboxHolder`. Bubblewrap, started in both, mounts them
// where they belong.
tessary::ChildNamespaces sandbox_namespaces(const SandboxLayout& layout);
inline constexpr std::string_view kSandboxHolder = "/dev/shm";

// The tool's own entries in the user's home (".claude", ".codex", ...), for
// a tool's registry id; none for a tool this program knows nothing of.
std::vector<std::string_view> tool_home_entries(std::string_view tool);
// Those of them that are directories.
std::vector<std::string_view> tool_home_directories(std::string_view tool);

// The tool's entries as one launch shows them, each held open from when it
// was checked, so that what is mounted is what was checked, whatever is put
// at its path meanwhile. The sandbox is passed them in this order, from
// descriptor `tessary::kFirstPassedFd` on.
struct HeldEntries {
  std::vector<std::filesystem::path> at;
  std::vector<tessary::UniqueFd> fds;
  // One sentence for each entry that was replaced or left out.
  std::vector<std::string> warnings;
  // Shown read-only after them, each from the directory held open: what the
  // server made where only it may reach (a turn's inputs).
  std::vector<std::filesystem::path> shown_at;
  std::vector<tessary::UniqueFd> shown_fds;
  // A file whose bytes the sandbox shows read-only at `copied_at`, read
  // from the descriptor into a file of the sandbox's own: the turn's picture,
  // which the agent's user may not read where it is kept.
  std::optional<std::filesystem::path> copied_at = std::nullopt;
  tessary::UniqueFd copied_fd = {};

  // The entries', then the shown ones', then the copied file's.
  std::vector<int> descriptors() const;
};

// Makes each of the layout's `made` directories that is missing, and the
// missing ones above it, owner-only, and holds each `writable` entry that
// is there. An entry, or a directory on its way below the home, that is a
// link or a file where a directory belongs (an agent may have planted one
// outside a sandbox, to reach the database through the next turn) is
// removed, what it named untouched, and made a directory of its own; a file
// entry that is a link, not a regular file or a name more of a file has is
// removed and left out; an entry that holds the state directory or a hidden
// file is left out. Each is warned of, and so is an entry left out because
// what was planted could not be replaced. One that cannot be made is left out
// of the sandbox, and its tool says what it lacks in its own words.
HeldEntries hold_tool_entries(const SandboxLayout& layout);

// The command line that runs the rest of a command line in the sandbox, up
// to and including "--" (and, for an agent of another user, the `setpriv`
// words that give up root, up to their own "--"); `image`, the turn's picture, is shown read-only,
// and `entries` writable where they are. A deeper mount goes after a
// shallower one, so that the most particular rule for a path wins, and a
// hiding rule wins over a showing one at one path.
std::vector<std::string> sandbox_prefix(const SandboxLayout& layout,
                                        const std::optional<std::filesystem::path>& image,
                                        const HeldEntries& entries);
SandboxLaunch sandbox_launch(const SandboxLayout& layout,
                             const std::optional<std::filesystem::path>& image,
                             const HeldEntries& entries);

// A job's controls that launch it so, `entries` passed open.
tessary::JobControls sandbox_controls(const SandboxLayout& layout,
                                      const std::optional<std::filesystem::path>& image,
                                      const HeldEntries& entries);

// `bwrap` on `path_var`, as an absolute path; none when it is not there.
std::optional<std::filesystem::path> find_bwrap(std::string_view path_var);
// The executable regular file `name` in the first absolute entry of the
// PATH value `path_var` that holds one.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_var);

// The sentences a start refuses the sandbox with: no `bwrap` on the PATH
// the server was given, and a `bwrap` that ran and failed, with what it
// wrote to standard error.
std::string no_bwrap_sentence(std::string_view path_var);
std::string failed_sandbox_sentence(const std::filesystem::path& bwrap, std::string_view said);
// And a `bwrap` too old to give a file system a size.
std::string old_bwrap_sentence(const std::filesystem::path& bwrap);

// Makes a trivial sandbox of the layout (`true` run in it) with the `bwrap`
// found on `path_var`, and again without the namespaces of its own where
// that failed and this does (a host that keeps user namespaces from every
// program but bubblewrap): the layout with that program and what it takes, or
// the sentence of why no turn's sandbox could be made (one too old to bound
// a file system's size among them).
std::expected<SandboxLayout, std::string> check_sandbox(SandboxLayout layout,
                                                        std::string_view path_var);
// The warning of a start whose sandbox could be made only without its own
// namespaces, `why` as the layout says it.
std::string without_own_namespaces_sentence(std::string_view why);
// The warnings of a start whose sandbox could be made only with the kernel's
// System V limits, or only without a /proc.
std::string without_ipc_limits_sentence();
std::string without_proc_sentence();
// The warning of a start whose turns' agents may make user namespaces of
// their own, and in them memory file systems and System V IPC sized by the
// kernel alone: a server run as its own user without the filter and with a
// `bwrap` that cannot refuse them (none before 0.8, none where /proc/sys is
// read-only). None where the agent can make none, and for a root server,
// whose turns are refused instead.
std::optional<std::string> own_user_namespaces_sentence(const SandboxLayout& layout);
// Why a root server runs no turn: its agent could make user namespaces of
// its own, as neither the filter nor the sealed namespace the turn's first
// process makes holds it, on a kernel that lets other users make them. None
// where one of them holds.
std::optional<std::string> root_turns_refused_sentence(const SandboxLayout& layout);

}  // namespace halvora
