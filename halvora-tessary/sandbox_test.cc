#include "halvora-tessary/sandbox.h"

#include <unistd.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "halvora-tessary/seccomp.h"
#include "tessary-core/io/files.h"
#include "tessary-core/io/runner.h"
#include "tessary-core/io/test_support.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

std::size_t characters_in(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
}

// A deployment in miniature under the temporary directory, as the tests lay
// one out: the skill beside the configuration, the state directory inside.
struct Deployment {
  tessary::TempDir dir;
  fs::path root = fs::canonical(dir.root());
  fs::path state = dir.dir("state");
  fs::path config = dir.file("config.toml", "api_key = \"secret\"\n", 0600);
  fs::path skill = dir.file("SKILL.md", "skill\n");
  fs::path database = dir.file("state/halvora.sqlite3", "rows\n", 0600);
  fs::path picture = dir.file("state/images/ab/abcd", "picture\n", 0600);
  fs::path other_picture = dir.file("state/images/cd/cdef", "another\n", 0600);
  fs::path tool_dir = dir.dir("state/harness/claude-code");
  fs::path dot_dir = dir.dir("state/.claude");

  SandboxLayout layout() const {
    return SandboxLayout{
        .bwrap = "/usr/bin/bwrap",
        .state_dir = root / "state",
        .hidden_files = {root / "config.toml", root / "no-such.key"},
        .readable = {root},
        .writable = {root / "state/harness/claude-code", root / "state/.claude",
                     root / "state/.claude.json"},
        .made = {root / "state/harness/claude-code", root / "state/.claude"},
        // None: the words are the same on every host.
        .resolver = root / "no-resolv.conf",
        .working_dir = root,
        // The README's layout: the state directory is the home.
        .home = root / "state",
    };
  }
};

// `words` without each of `clauses`, which are there in that order: the
// words of a place whose depth, and so whose turn, is the test directory's.
Words without_in_order(Words words, const std::vector<Words>& clauses) {
  auto from = words.begin();
  for (const Words& clause : clauses) {
    const auto found = std::ranges::search(from, words.end(), clause.begin(), clause.end());
    EXPECT_FALSE(found.empty()) << fmt::format("{}", fmt::join(clause, " "));
    if (found.empty()) return words;
    from = words.erase(found.begin(), found.end());
  }
  return words;
}

// An empty root, bubblewrap's own, into which the list is bound (what of
// it is there), the deployment's places each where it lies and the
// server's hidden inside them; read-only once all is mounted.
TEST(SandboxPrefix, BindsTheListIntoAnEmptyRootAndHidesTheServersFilesInIt) {
  const Deployment d;
  const std::string r = d.root.string();
  SandboxLayout layout = d.layout();
  layout.system = {"/usr", "/no/such/place"};
  const std::vector<Words> own = {
      {"--ro-bind-try", r, r},
      // Inside the shown directory, the state directory and the configuration
      // are hidden; a secret file that is not there is left alone.
      {"--size", "65536", "--tmpfs", r + "/state"},
      {"--ro-bind", "/dev/null", r + "/config.toml"},
      // Inside the state directory, the tool's own files as they were held
      // (the file that is not there left out) and the turn's picture.
      {"--bind-fd", "5", r + "/state/.claude"},
      {"--bind-fd", "4", r + "/state/harness/claude-code"},
      {"--ro-bind", r + "/state/images/ab/abcd", r + "/state/images/ab/abcd"},
      {"--remount-ro", r + "/state"},
      {"--chdir", r}};
  const Words rest = {
      "/usr/bin/bwrap", "--die-with-parent", "--unshare-pid", "--unshare-uts",
      "--new-session", "--unshare-user", "--cap-drop", "ALL",
      "--dev", "/dev", "--proc", "/proc",
      // A private /tmp, as the launch's first process made it.
      "--bind", "/dev/shm/tmp", "/tmp",
      // A /run of its own, with none of the host's sockets in reach.
      "--size", "65536", "--tmpfs", "/run",
      "--ro-bind-try", "/usr", "/usr",
      "--bind", "/dev/shm/shm", "/dev/shm", "--ro-bind", "/proc/sys", "/proc/sys",
      "--remount-ro", "/", "--remount-ro", "/dev", "--remount-ro", "/run",
      "--setenv", "TMPDIR", "/tmp", "--"};
  const HeldEntries held = hold_tool_entries(layout);
  EXPECT_TRUE(held.warnings.empty());
  EXPECT_EQ(without_in_order(sandbox_prefix(layout, d.picture, held), own), rest);

  // Without a picture, none is shown; the rest is the same.
  std::vector<Words> without = own;
  std::erase(without, Words{"--ro-bind", r + "/state/images/ab/abcd", r + "/state/images/ab/abcd"});
  EXPECT_EQ(without_in_order(sandbox_prefix(layout, std::nullopt, held), without), rest);

  // Nested user namespaces refused where bubblewrap can.
  layout.disable_userns = true;
  Words other = rest;
  other.insert(std::ranges::find(other, "ALL") + 1, "--disable-userns");
  EXPECT_EQ(without_in_order(sandbox_prefix(layout, d.picture, held), own), other);

  // Where nothing shows the state directory and the configuration, there
  // is nothing of them to hide: only what is shown of them is mounted.
  layout.readable = {d.root / "SKILL.md"};
  layout.working_dir = d.root / "SKILL.md";
  const Words apart = sandbox_prefix(layout, d.picture, held);
  for (const std::string& hidden : {r + "/state", r + "/config.toml", r}) {
    EXPECT_EQ(std::ranges::search(apart, Words{"--tmpfs", hidden}).begin(), apart.end()) << hidden;
    EXPECT_EQ(std::ranges::search(apart, Words{"/dev/null", hidden}).begin(), apart.end()) << hidden;
    EXPECT_EQ(std::ranges::search(apart, Words{"--ro-bind-try", hidden}).begin(), apart.end()) << hidden;
  }
  EXPECT_NE(std::ranges::search(apart, Words{"--bind-fd", "5", r + "/state/.claude"}).begin(), apart.end());
}

// The list's links stay links where what they lead to is shown (the
// merged-/usr links, /etc/localtime into /usr); one that leads elsewhere
// shows the file it leads to; what is not there, or leads nowhere, and what
// lies in a shown place already, are left out quietly.
TEST(SandboxPrefix, KeepsTheListsLinksWhereTheSandboxShowsWhatTheyLeadTo) {
  const tessary::TempDir dir;
  const fs::path h = fs::canonical(dir.root());
  dir.file("usr/bin/sh", "");
  dir.file("usr/share/zoneinfo/UTC", "");
  dir.file("var/lib/hosts", "");
  dir.file("etc/passwd", "");
  dir.file("etc/ssl/openssl.cnf", "");
  fs::create_symlink("usr/bin", h / "bin");
  fs::create_symlink("usr/nowhere", h / "lib");
  fs::create_symlink(h / "usr/share/zoneinfo/UTC", h / "etc/localtime");
  fs::create_symlink(h / "var/lib/hosts", h / "etc/hosts");
  fs::create_directory_symlink(h / "usr/share/zoneinfo", h / "var/zoneinfo");
  fs::create_symlink(h / "var/zoneinfo/UTC", h / "etc/timezone");
  const SandboxLayout layout{
      .system = {h / "usr", h / "bin", h / "lib", h / "etc/localtime", h / "etc/hosts", h / "etc/timezone",
                 h / "etc/passwd", h / "etc/ssl", h / "etc/missing", h / "usr/share"},
      .state_dir = h / "state",
      .resolver = h / "no-resolv.conf",
      .working_dir = h / "usr"};
  const Words words = sandbox_prefix(layout, std::nullopt, {});
  const auto has = [&](const Words& clause) {
    return std::ranges::search(words, clause).begin() != words.end();
  };
  struct Case {
    std::string what;
    Words clause;
    bool there;
  };
  const std::string s = h.string();
  const std::vector<Case> cases = {
      {"a directory", {"--ro-bind-try", s + "/usr", s + "/usr"}, true},
      {"a merged-/usr link", {"--symlink", "usr/bin", s + "/bin"}, true},
      {"a link into /usr", {"--symlink", s + "/usr/share/zoneinfo/UTC", s + "/etc/localtime"}, true},
      {"a link elsewhere, by what it leads to", {"--ro-bind-try", s + "/var/lib/hosts", s + "/etc/hosts"}, true},
      {"a link through a directory's link elsewhere, by what it leads to",
       {"--ro-bind-try", s + "/usr/share/zoneinfo/UTC", s + "/etc/timezone"}, true},
      {"a file", {"--ro-bind-try", s + "/etc/passwd", s + "/etc/passwd"}, true},
      {"a directory of /etc", {"--ro-bind-try", s + "/etc/ssl", s + "/etc/ssl"}, true},
      {"a link to nothing", {s + "/lib"}, false},
      {"nothing", {s + "/etc/missing"}, false},
      {"what is shown already", {s + "/usr/share"}, false},
      {"the rest of what a link leads to", {s + "/var/lib"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(has(c.clause), c.there) << c.what;
  std::vector<fs::path> shown = shown_places(layout);
  std::ranges::sort(shown);
  EXPECT_EQ(shown, (std::vector<fs::path>{h / "etc/passwd", h / "etc/ssl", h / "usr",
                                          h / "usr/share/zoneinfo/UTC", h / "var/lib/hosts"}));
  EXPECT_TRUE(shown_in_sandbox(layout, h / "bin/sh"));
  EXPECT_FALSE(shown_in_sandbox(layout, h / "var/lib"));
}

// What a turn runs is shown with what it needs where it lives outside the
// list: the directory it was found in and where it really is, an npm
// prefix's packages, and a script's interpreter, by its path or on the
// PATH, with the interpreter's own installation.
TEST(ProgramPlaces, AreTheProgramsInstallationAndItsInterpreters) {
  const tessary::TempDir dir;
  const fs::path h = fs::canonical(dir.root());
  const fs::path package = h / "home/.npm-global/lib/node_modules/@anthropic-ai/claude-code";
  dir.file("home/.npm-global/lib/node_modules/@anthropic-ai/claude-code/cli.js", "#!/usr/bin/env -S node --no-warnings\n", 0755);
  dir.dir("home/.npm-global/bin");
  fs::create_symlink("../lib/node_modules/@anthropic-ai/claude-code/cli.js", h / "home/.npm-global/bin/claude");
  dir.file("opt/node/bin/node", "\x7f" "ELF", 0755);
  dir.file("opt/venv/bin/python3", "\x7f" "ELF", 0755);
  dir.file("opt/tools/notify-tool", "#!" + (h / "opt/venv/bin/python3").string() + " -s\n", 0755);
  dir.file("opt/tools/plain", "\x7f" "ELF", 0755);
  const std::string path_var = "/nowhere:" + (h / "opt/node/bin").string() + ":/usr/bin";
  using Paths = std::vector<fs::path>;
  struct Case {
    std::string what;
    fs::path program;
    Paths places;
  };
  const std::vector<Case> cases = {
      {"an npm prefix's tool, its node on the PATH", h / "home/.npm-global/bin/claude",
       {h / "home/.npm-global/bin", package, h / "home/.npm-global/lib/node_modules",
        h / "opt/node/bin", h / "opt/node"}},
      {"a script of an interpreter by its path", h / "opt/tools/notify-tool",
       {h / "opt/tools", h / "opt/venv/bin", h / "opt/venv"}},
      {"a program", h / "opt/tools/plain", {h / "opt/tools"}},
      {"a program that is not there", h / "opt/missing/tool", {h / "opt/missing"}},
  };
  for (const Case& c : cases) EXPECT_EQ(program_places(c.program, path_var), c.places) << c.what;
  // An interpreter the PATH does not hold is left to the system's.
  EXPECT_EQ(program_places(h / "home/.npm-global/bin/claude", "/nowhere"),
            (Paths{h / "home/.npm-global/bin", package, h / "home/.npm-global/lib/node_modules"}));
}

// The filter comes on the descriptor after the entries', loaded by
// bubblewrap after its own words and before `setpriv` gives up root for an
// agent of another user, so that the agent's first program runs under it.
TEST(SandboxPrefix, LoadsTheFilterFromTheDescriptorAfterTheEntries) {
  const Deployment d;
  SandboxLayout layout = d.layout();
  auto filter = sealed_filter_file(std::string(16, '\0'));
  ASSERT_TRUE(filter) << filter.error();
  layout.user_namespace_filter = *filter;
  HeldEntries held = hold_tool_entries(layout);
  ASSERT_EQ(held.fds.size(), 2u);
  const Words words = sandbox_prefix(layout, std::nullopt, held);
  const auto at = std::ranges::find(words, "--seccomp");
  ASSERT_NE(at, words.end());
  EXPECT_EQ(*(at + 1), "6");
  tessary::JobControls controls = sandbox_controls(layout, std::nullopt, held);
  EXPECT_EQ(controls.launch_fds, (std::vector<int>{held.fds[0].get(), held.fds[1].get(),
                                                   (*filter)->get()}));
  // A picture copied for another user's agent goes before it.
  auto picture = tessary::UniqueFd::open(d.picture, O_RDONLY);
  ASSERT_TRUE(picture);
  held.copied_at = d.picture;
  held.copied_fd = std::move(*picture);
  layout.agent = AgentUser{.as = {.uid = 65534, .gid = 65534, .groups = {}}, .name = "nobody"};
  layout.setpriv = "/usr/bin/setpriv";
  const Words other = sandbox_prefix(layout, std::nullopt, held);
  const auto loaded = std::ranges::find(other, "--seccomp");
  ASSERT_NE(loaded, other.end());
  EXPECT_EQ(*(loaded + 1), "7");
  EXPECT_LT(loaded, std::ranges::find(other, "--"));
  EXPECT_EQ(sandbox_controls(layout, std::nullopt, held).launch_fds.back(), (*filter)->get());

  // Without it, no word of it.
  layout.user_namespace_filter = nullptr;
  const Words without = sandbox_prefix(layout, std::nullopt, held);
  EXPECT_EQ(std::ranges::find(without, "--seccomp"), without.end());
}

// The System V limits fit /dev/shm's size, and each memory file system's
// files its own.
TEST(SandboxNamespaces, BoundTheSharedMemoryAndTheFilesOfEachMemoryFileSystem) {
  const Deployment d;
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    std::uint64_t tmp_bytes;
    std::string tmp_options;
  };
  const Case cases[] = {
      {std::uint64_t{64} << 20, "size=67108864,nr_inodes=16384,mode=1777"},
      {std::uint64_t{8} << 30, "size=8589934592,nr_inodes=2097152,mode=1777"},
      // However small, room for a few files.
      {100 << 10, "size=102400,nr_inodes=256,mode=1777"},
  };
  for (const Case& c : cases) {
    SandboxLayout layout = d.layout();
    layout.tmp_bytes = c.tmp_bytes;
    const tessary::ChildNamespaces ns = sandbox_namespaces(layout);
    ASSERT_EQ(ns.tmpfs.size(), 3u);
    EXPECT_EQ(ns.tmpfs[0].at, "/dev/shm");
    EXPECT_EQ(ns.tmpfs[1].at, "/dev/shm/tmp");
    EXPECT_EQ(ns.tmpfs[1].options, c.tmp_options);
    EXPECT_EQ(ns.tmpfs[2].at, "/dev/shm/shm");
    EXPECT_EQ(ns.tmpfs[2].options, "size=1048576,nr_inodes=256,mode=1777");
    std::map<std::string, std::string> settings;
    for (const auto& [name, value] : ns.ipc) settings[name] = value;
    EXPECT_EQ(settings["kernel/shmmax"], "1048576");
    EXPECT_EQ(settings["kernel/shmall"], std::to_string((std::uint64_t{1} << 20) / page));
    EXPECT_EQ(settings["kernel/msgmni"], "16");
  }
}

// Launched, bubblewrap's command line carries none of those words: they
// come on descriptor 3, each ended by a NUL byte.
TEST(SandboxLaunch, PassesTheWordsOnADescriptor) {
  const Deployment d;
  const HeldEntries held = hold_tool_entries(d.layout());
  const Words words = sandbox_prefix(d.layout(), d.picture, held);
  const SandboxLaunch launch = sandbox_launch(d.layout(), d.picture, held);
  EXPECT_EQ(launch.prefix, (Words{"/usr/bin/bwrap", "--args", "3", "--"}));
  std::string input;
  for (std::size_t at = 1; at + 1 < words.size(); ++at) input += words[at] + '\0';
  EXPECT_EQ(launch.input, input);
}

TEST(SandboxPrefix, AHidingRuleWinsAtThePathItShares) {
  const Deployment d;
  SandboxLayout layout = d.layout();
  // A skill kept in the state directory itself does not show the state.
  layout.readable = {d.root / "state"};
  const Words words = sandbox_prefix(layout, std::nullopt, {});
  const std::string state = (d.root / "state").string();
  const auto at = [&](const Words& run) {
    return std::ranges::search(words, run).begin() - words.begin();
  };
  const auto shown = at({"--ro-bind-try", state, state});
  const auto hidden = at({"--tmpfs", state});
  ASSERT_LT(hidden, static_cast<std::ptrdiff_t>(words.size()));
  EXPECT_LT(shown, hidden);
}

TEST(SandboxPrefix, MountsLandWhereSymbolicLinksLead) {
  const Deployment d;
  const fs::path link = d.root / "state-link";
  fs::create_directory_symlink(d.root / "state", link);
  SandboxLayout layout = d.layout();
  layout.state_dir = link;
  const Words words = sandbox_prefix(layout, link / "images/ab/abcd", {});
  EXPECT_NE(std::ranges::find(words, (d.root / "state").string()), words.end());
  EXPECT_EQ(std::ranges::find(words, link.string()), words.end());
  EXPECT_NE(std::ranges::find(words, d.picture.string()), words.end());

}

// The resolver's file where it leads into /run (systemd-resolved's stub,
// resolvconf's file), through links relative and absolute, and through a
// directory's link (`/var/run`): each name on the way below /run, the file
// itself last; none where it ends outside /run alone or at no file.
TEST(NamesInRun, AreTheNamesOnTheWayToTheResolversFileBelowRun) {
  const tessary::TempDir dir;
  const fs::path root = fs::canonical(dir.root());
  const fs::path run = dir.dir("run");
  const fs::path etc = dir.dir("etc");
  dir.file("run/systemd/resolve/stub-resolv.conf", "nameserver 127.0.0.53\n");
  dir.file("etc/resolv.conf.real", "nameserver 192.0.2.1\n");
  fs::create_directory_symlink(run, root / "var-run");
  fs::create_symlink("../run/systemd/resolve/stub-resolv.conf", etc / "stub");
  fs::create_symlink(root / "run/resolvconf.conf", etc / "through-run");
  fs::create_symlink(root / "var-run/systemd/resolve/stub-resolv.conf", run / "resolvconf.conf");
  fs::create_symlink(root / "run/to-etc.conf", etc / "back-out");
  fs::create_symlink(etc / "resolv.conf.real", run / "to-etc.conf");
  fs::create_symlink(root / "run/missing.conf", etc / "dangling");
  const fs::path stub = root / "run/systemd/resolve/stub-resolv.conf";
  struct Case {
    std::string what;
    fs::path file;
    std::vector<fs::path> names;
  };
  const std::vector<Case> cases = {
      {"a relative link", etc / "stub", {stub}},
      {"two links and a directory's", etc / "through-run", {root / "run/resolvconf.conf", stub}},
      {"a file of /run's own", stub, {stub}},
      {"into /run and out again", etc / "back-out", {root / "run/to-etc.conf"}},
      {"a file outside /run", etc / "resolv.conf.real", {}},
      {"a link to nothing", etc / "dangling", {}},
      {"nothing", etc / "no-such.conf", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(names_in_run(c.file, run), c.names) << c.what;
}

TEST(LeftBeside, TellsWhatEditorsAndPackageManagersLeaveUnderAFilesName) {
  struct Case {
    std::string_view name;
    bool left;
  };
  const Case cases[] = {
      {"config.toml", true},          {"config.toml~", true},
      {"config.toml.dpkg-old", true}, {"config.toml.dpkg-dist", true},
      {"config.toml.dpkg-bak", true}, {"config.toml.ucf-dist", true},
      {".config.toml.swp", true},     {"#config.toml#", true},
      {".#config.toml", true},        {"config.toml.~1~", true},
      {"config.tom", false},          {"apprise.yml", false},
      {"old-config.toml", false},     {".config.tom", false},
  };
  for (const Case& c : cases) EXPECT_EQ(left_beside(c.name, "config.toml"), c.left) << c.name;
  EXPECT_FALSE(left_beside("anything", ""));
}

// A hidden directory is an empty memory file system, read-only once what is
// shown inside is mounted; a hidden file takes what is left beside it under
// its name along, and neither is hidden a second time inside a hidden
// directory.
TEST(SandboxPrefix, HidesWholeDirectoriesAndWhatIsLeftBesideAFile) {
  const Deployment d;
  const std::string r = d.root.string();
  d.dir.file("etc/config.toml", "api_key = \"secret\"\n", 0600);
  d.dir.file("etc/skills/SKILL.md", "skill\n");
  for (const char* left : {"config.toml~", ".config.toml.swp", "config.toml.dpkg-old"}) {
    d.dir.file(left, "secret\n");
  }
  d.dir.file("config.toml.link-target", "");
  fs::create_symlink(d.root / "SKILL.md", d.root / "config.toml.lnk");
  SandboxLayout layout = d.layout();
  layout.hidden_dirs = {d.root / "etc", d.root / "no-such-dir", d.root / "state"};
  layout.hidden_files.push_back(d.root / "etc/config.toml");
  layout.readable.push_back(d.root / "etc/skills/SKILL.md");
  const Words words = sandbox_prefix(layout, std::nullopt, {});
  const auto count = [&](const Words& run) {
    std::size_t n = 0;
    for (auto at = words.begin(); at != words.end(); ++at) {
      if (std::ranges::equal(run, std::ranges::subrange(at, at + std::min<std::ptrdiff_t>(
                                                               run.size(), words.end() - at)))) {
        ++n;
      }
    }
    return n;
  };
  const auto at = [&](const Words& run) {
    return std::ranges::search(words, run).begin() - words.begin();
  };
  EXPECT_EQ(count({"--size", "65536", "--tmpfs", r + "/etc"}), 1u);
  EXPECT_EQ(count({"--remount-ro", r + "/etc"}), 1u);
  // The skill inside shows after the hiding, and before it is read-only.
  EXPECT_LT(at({"--tmpfs", r + "/etc"}), at({"--ro-bind-try", r + "/etc/skills/SKILL.md"}));
  EXPECT_LT(at({"--ro-bind-try", r + "/etc/skills/SKILL.md"}), at({"--remount-ro", r + "/etc"}));
  // Not a second memory file system over the state directory, none where
  // there is nothing, and no file hidden inside a hidden directory.
  EXPECT_EQ(count({"--tmpfs", r + "/state"}), 1u);
  EXPECT_EQ(count({"--tmpfs", r + "/no-such-dir"}), 0u);
  EXPECT_EQ(count({"--ro-bind", "/dev/null", r + "/etc/config.toml"}), 0u);
  for (const char* left : {"config.toml", "config.toml~", ".config.toml.swp",
                           "config.toml.dpkg-old", "config.toml.link-target"}) {
    EXPECT_EQ(count({"--ro-bind", "/dev/null", r + "/" + left}), 1u) << left;
  }
  // A link is followed by a mount: what it names is not hidden for its name.
  EXPECT_EQ(count({"--ro-bind", "/dev/null", r + "/SKILL.md"}), 0u);
  EXPECT_EQ(count({"--ro-bind", "/dev/null", r + "/config.toml.lnk"}), 0u);
}

// A hidden file named by a link, where the link's directory cannot be
// hidden whole: what is left beside the link's name is hidden as what is
// left beside its target, wherever each lies.
TEST(SandboxPrefix, HidesWhatIsLeftBesideALinksNameAndItsTarget) {
  const Deployment d;
  const std::string r = d.root.string();
  d.dir.file("real/settings.toml", "api_key = \"secret\"\n", 0600);
  for (const char* left : {"config.toml~", ".config.toml.swp", "config.toml.dpkg-old",
                           "real/settings.toml~"}) {
    d.dir.file(left, "secret\n");
  }
  SandboxLayout layout = d.layout();
  layout.hidden_files = {d.root / "config.toml.link"};
  fs::create_symlink(d.root / "real/settings.toml", d.root / "config.toml.link");
  d.dir.file("config.toml.link~", "secret\n");
  d.dir.file(".config.toml.link.swp", "secret\n");
  const Words words = sandbox_prefix(layout, std::nullopt, {});
  const auto hidden = [&](const std::string& at) {
    return std::ranges::search(words, Words{"--ro-bind", "/dev/null", at}).begin() != words.end();
  };
  for (const char* left : {"real/settings.toml", "real/settings.toml~", "config.toml.link~",
                           ".config.toml.link.swp"}) {
    EXPECT_TRUE(hidden(r + "/" + left)) << left;
  }
  // The link itself leads to what is hidden; the other file's leftovers are no concern of it.
  EXPECT_FALSE(hidden(r + "/config.toml.link"));
  EXPECT_FALSE(hidden(r + "/config.toml~"));
}

TEST(ToolHomeEntries, NameEachToolsOwnFiles) {
  EXPECT_EQ(tool_home_entries("claude-code"),
            (std::vector<std::string_view>{".claude", ".claude.json"}));
  EXPECT_EQ(tool_home_entries("codex"), (std::vector<std::string_view>{".codex"}));
  EXPECT_EQ(tool_home_entries("opencode").size(), 4u);
  EXPECT_TRUE(tool_home_entries("no-such-tool").empty());
  EXPECT_EQ(tool_home_directories("claude-code"), (std::vector<std::string_view>{".claude"}));
  EXPECT_EQ(tool_home_directories("qwen"), (std::vector<std::string_view>{".qwen"}));
}

// A tool that makes its directories when it first runs cannot in the
// sandbox, whose home is read-only: they are made for it, owner-only, and
// what is there already is held as it is.
TEST(HoldToolEntries, MakesWhatIsMissingOwnerOnly) {
  tessary::TempDir dir;
  const fs::path home = dir.dir("home");
  const fs::path kept = dir.file("home/.qwen/settings.json", "{}");
  SandboxLayout layout{.state_dir = dir.root() / "state", .working_dir = home, .home = home};
  for (std::string_view entry : tool_home_directories("opencode")) layout.made.push_back(home / entry);
  layout.made.push_back(home / ".qwen");
  layout.writable = layout.made;
  const HeldEntries held = hold_tool_entries(layout);
  EXPECT_TRUE(held.warnings.empty()) << held.warnings.front();
  EXPECT_EQ(held.at, layout.writable);
  ASSERT_EQ(held.fds.size(), layout.writable.size());
  for (const char* made : {".local", ".local/share", ".local/share/opencode", ".local/state/opencode",
                           ".config", ".config/opencode"}) {
    const fs::file_status status = fs::symlink_status(home / made);
    EXPECT_TRUE(fs::is_directory(status)) << made;
    EXPECT_EQ(status.permissions(), fs::perms::owner_all) << made;
  }
  EXPECT_EQ(tessary::read_file(kept), "{}");
}

// What an agent outside a sandbox may plant among the tool's entries, to be
// handed the database by the next turn: each is removed, what it named left
// as it was, the entry made a directory of its own or left out, and a
// warning names it.
TEST(HoldToolEntries, ReplacesWhatWasPlanted) {
  struct Case {
    std::string what;
    std::string entry;                       // below the root
    std::function<void(const fs::path& at, const fs::path& state)> plant;
    bool directory;                          // made a directory, else left out
    std::vector<std::string> said;           // what the warning says, its paths cut
  };
  const auto link_to = [](fs::path target) {
    return [target](const fs::path& at, const fs::path&) { fs::create_symlink(target, at); };
  };
  tessary::TempDir dir;
  // Paths as long as a deep home's, which the warning cuts to keep to a line.
  const fs::path root = fs::canonical(dir.dir("a-home-below-a-long-directory-" + std::string(90, 'x')));
  const fs::path state = root / "state";
  fs::create_directory(state);
  const fs::path database = dir.file(root.filename() / "state/halvora.sqlite3", "rows\n", 0600);
  const fs::path config = dir.file(root.filename() / "etc/config.toml", "secret\n", 0600);
  const std::string made = ": it was made a directory of its own";
  const std::vector<Case> cases = {
      {"a link to the state directory", "home/.claude", link_to(state), true,
       {"/.claude was a symbolic link to /", "\u2026/state" + made}},
      {"a relative link to it", "home/.claude", link_to("../state"), true,
       {"/.claude was a symbolic link to ../state" + made}},
      {"a link to the configuration's directory", "home/.claude", link_to(config.parent_path()),
       true, {"/.claude was a symbolic link to /", "\u2026/etc" + made}},
      {"a link to a place that is not there", "home/.claude", link_to("/no/such/place"), true,
       {"/.claude was a symbolic link to /no/such/place" + made}},
      {"a link on the way to a nested entry", "home/.config/opencode",
       [&](const fs::path& at, const fs::path&) {
         fs::remove(at.parent_path());
         fs::create_symlink(state, at.parent_path());
       },
       true, {"/home/.config was a symbolic link to /", "\u2026/state" + made}},
      {"a file where a directory belongs", "home/.claude",
       [](const fs::path& at, const fs::path&) { std::ofstream(at.string()) << "x"; }, true,
       {"/home/.claude was not a directory" + made}},
      {"the sign-in directory, a link", "state/harness/claude-code", link_to(state), true,
       {"/claude-code was a symbolic link to /", "\u2026/state" + made}},
      {"a file entry, a link to the database", "home/.claude.json", link_to(database), false,
       {"/home/.claude.json was a symbolic link: it was removed, what it named untouched, and the "
        "tool makes it anew"}},
      {"a file entry, another name of the database", "home/.claude.json",
       [&](const fs::path& at, const fs::path&) { fs::create_hard_link(database, at); }, false,
       {"/.claude.json was another name of a file kept elsewhere: it was removed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / "home");
    fs::remove_all(state / "harness");
    const fs::path home = root / "home";
    fs::create_directories(home);
    fs::create_directories(state / "harness");
    const fs::path at = root / c.entry;
    fs::create_directories(at.parent_path());
    c.plant(at, state);
    SandboxLayout layout{
        .state_dir = state, .hidden_files = {config}, .working_dir = home, .home = home};
    layout.writable = {at};
    if (c.directory) layout.made = {at};
    const HeldEntries held = hold_tool_entries(layout);
    ASSERT_EQ(held.warnings.size(), 1u);
    for (const std::string& piece : c.said) {
      EXPECT_NE(held.warnings[0].find(piece), std::string::npos) << held.warnings[0];
    }
    EXPECT_LE(characters_in("halvora: warning: " + held.warnings[0]), 200u) << held.warnings[0];
    const fs::file_status now = fs::symlink_status(at);
    if (c.directory) {
      EXPECT_TRUE(fs::is_directory(now));
      EXPECT_TRUE(fs::is_empty(at));
      ASSERT_EQ(held.at, std::vector<fs::path>{at});
    } else {
      EXPECT_FALSE(fs::exists(now));
      EXPECT_TRUE(held.at.empty());
    }
    EXPECT_EQ(tessary::read_file(database), "rows\n");
    EXPECT_EQ(tessary::read_file(config), "secret\n");
  }

  // A home that holds the state directory is not given to the tool whole.
  SandboxLayout whole{.state_dir = state, .working_dir = root, .home = root};
  whole.writable = whole.made = {root};
  const HeldEntries refused = hold_tool_entries(whole);
  EXPECT_TRUE(refused.at.empty());
  ASSERT_EQ(refused.warnings.size(), 1u);
  EXPECT_NE(refused.warnings[0].find("holds what the sandbox hides"), std::string::npos);
  EXPECT_LE(characters_in("halvora: warning: " + refused.warnings[0]), 200u) << refused.warnings[0];
}

// What was planted and could not be replaced (a directory that lets nothing
// in it go) is left as it was, its entry left out: the warning says so and
// the cause, never that it was replaced.
TEST(HoldToolEntries, SaysWhatWasPlantedAndCouldNotBeReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may make a directory immutable";
  tessary::TempDir dir;
  const fs::path state = dir.dir("state");
  const fs::path home = dir.dir("home");
  const fs::path entry = home / ".claude";
  fs::create_symlink(state, entry);
  tessary::UniqueFd fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no inode flags here";
  const int unchanged = flags;
  flags |= FS_IMMUTABLE_FL;
  if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) GTEST_SKIP() << "no immutable flag here";
  SandboxLayout layout{.state_dir = state, .working_dir = home, .home = home};
  layout.writable = layout.made = {entry};
  const HeldEntries held = hold_tool_entries(layout);
  ::ioctl(fd.get(), FS_IOC_SETFLAGS, &unchanged);

  EXPECT_TRUE(held.at.empty());
  EXPECT_TRUE(fs::is_symlink(entry));
  ASSERT_EQ(held.warnings.size(), 1u);
  // Its paths as the line cuts them, whatever the temporary directory's length.
  const std::string& said = held.warnings[0];
  EXPECT_NE(said.find("/.claude was a symbolic link to "), std::string::npos) << said;
  EXPECT_TRUE(said.ends_with(
      "/state and could not be made a directory (Operation not permitted): no turn is given it. "
      "Remove it; see README, \"The agent's sandbox\""))
      << said;
  EXPECT_LE(characters_in("halvora: warning: " + said), 200u) << said;
}

TEST(CheckSandbox, RefusesWithASentenceThatSaysWhatToDo) {
  tessary::TempDir dir;
  const fs::path empty = dir.dir("empty");
  const Deployment d;
  auto missing = check_sandbox(d.layout(), empty.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), no_bwrap_sentence(empty.string()));
  EXPECT_EQ(missing.error(),
            "every supervision turn runs its agent in a bubblewrap sandbox, and no `bwrap` is on "
            "this server's PATH (" + empty.string() + "): install Debian's `bubblewrap` package, "
            "or set `supervisor.sandbox = \"none\"` to run the agent unconfined, where it can read "
            "this server's configuration and files and act around its policy");

  struct Case {
    std::string said;
    std::string cause;
  };
  const Case cases[] = {
      {"bwrap: No permissions to create new namespace, likely because the kernel does not allow "
       "non-privileged user namespaces. See <https://deb.li/bubblewrap> or "
       "<file:///usr/share/doc/bubblewrap/README.Debian.gz>.",
       "The kernel refuses user namespaces to users other than root: allow them with "
       "`kernel.unprivileged_userns_clone` (`sysctl -w kernel.unprivileged_userns_clone=1`, and "
       "in /etc/sysctl.d to keep it), "},
      {"bwrap: Creating new namespace failed: nesting depth or /proc/sys/user/max_*_namespaces "
       "exceeded (ENOSPC)",
       "The kernel allows this user no more user namespaces: raise `user.max_user_namespaces` "
       "(`sysctl -w user.max_user_namespaces=15000`, and in /etc/sysctl.d to keep it), "},
      {"bwrap: Can't mount proc on /newroot/proc: Operation not permitted",
       "Make it work for the service's user (it comes with Debian's `bubblewrap` package), "},
  };
  const fs::path bin = dir.dir("bin");
  for (const Case& c : cases) {
    const fs::path said = dir.file("said", c.said + "\n");
    dir.file("bin/bwrap", "#!/bin/sh\ncat '" + said.string() + "' >&2\nexit 1\n", 0755);
    auto failed = check_sandbox(d.layout(), bin.string());
    ASSERT_FALSE(failed) << c.said;
    const std::string line = c.said.substr(7);
    EXPECT_EQ(failed.error(), "every supervision turn runs its agent in a bubblewrap sandbox, and `" +
                                  (bin / "bwrap").string() + "` could not make one: " + line +
                                  ". " + c.cause +
                                  "or set `supervisor.sandbox = \"none\"` to run the agent "
                                  "unconfined, where it can read this server's configuration and "
                                  "files and act around its policy")
        << c.said;
  }
  // A launch that failed is told by its cause, without the launcher's
  // advice, which names a program this package does not ship.
  EXPECT_EQ(failed_sandbox_sentence(
                "/usr/bin/bwrap",
                "failed to spawn `/usr/bin/bwrap`: the child could not set kernel/shmmax to "
                "1048576 in its IPC namespace: Read-only file system. Suggestion: check the binary "
                "exists and is executable (try `tessary detect`)"),
            "every supervision turn runs its agent in a bubblewrap sandbox, and `/usr/bin/bwrap` "
            "could not make one: the child could not set kernel/shmmax to 1048576 in its IPC "
            "namespace: Read-only file system. Make it work for the service's user (it comes with "
            "Debian's `bubblewrap` package), or set `supervisor.sandbox = \"none\"` to run the "
            "agent unconfined, where it can read this server's configuration and files and act "
            "around its policy");

  // One that says nothing is named as such.
  dir.file("bin/bwrap", "#!/bin/sh\nexit 1\n", 0755);
  auto silent = check_sandbox(d.layout(), bin.string());
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().find("could not make one: it said nothing. "), std::string::npos)
      << silent.error();

  // One too old to give /tmp a size (bubblewrap 0.6 helps without `--size`).
  dir.file("bin/bwrap", "#!/bin/sh\necho '    --tmpfs DEST   Mount new tmpfs on DEST'\n", 0755);
  auto old = check_sandbox(d.layout(), bin.string());
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), old_bwrap_sentence(bin / "bwrap"));
  EXPECT_EQ(old.error(),
            "every supervision turn runs its agent in a bubblewrap sandbox, and `" +
                (bin / "bwrap").string() +
                "` is older than bubblewrap 0.8: it takes no `--size`, so a turn's /tmp could fill "
                "the host's memory. Install bubblewrap 0.8 or later (Debian's `bubblewrap` "
                "package on Debian 12), or set `supervisor.sandbox = \"none\"` to run the agent "
                "unconfined, where it can read this server's configuration and files and act "
                "around its policy");
}

// Where the turn's first process cannot make the sandbox's namespaces (a
// bubblewrap that fails inside them stands in for a host that keeps user
// namespaces from other programs), the sandbox is made by bubblewrap alone,
// with sizes, and the start says what it lacks.
TEST(CheckSandbox, FallsBackToBubblewrapsOwnNamespacesWhereItsOwnCannotBeMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "the stand-in tells its namespaces by the limits root sets";
  tessary::TempDir dir;
  const fs::path bin = dir.dir("bin");
  dir.file("bin/bwrap",
           "#!/bin/sh\n"
           "[ \"$1\" = --help ] && { echo '    --size BYTES   Set size'; exit 0; }\n"
           "if [ \"$(cat /proc/sys/kernel/shmmax)\" = 1048576 ]; then\n"
           "  echo 'bwrap: Creating new namespace failed: Operation not permitted' >&2; exit 1\n"
           "fi\n",
           0755);
  const Deployment d;
  auto checked = check_sandbox(d.layout(), bin.string());
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->without_own_namespaces,
            "Creating new namespace failed: Operation not permitted");
  const Words words = sandbox_prefix(*checked, std::nullopt, {});
  EXPECT_NE(std::ranges::find(words, "--unshare-ipc"), words.end());
  EXPECT_NE(std::ranges::search(words, Words{"--size", "67108864", "--tmpfs", "/tmp"}).begin(),
            words.end());
  EXPECT_NE(std::ranges::search(words, Words{"--size", "1048576", "--tmpfs", "/dev/shm"}).begin(),
            words.end());
  // Its /run is its own all the same.
  EXPECT_NE(std::ranges::search(words, Words{"--tmpfs", "/run"}).begin(), words.end());
  EXPECT_TRUE(sandbox_launch(*checked, std::nullopt, {}).namespaces.empty());
  EXPECT_EQ(without_own_namespaces_sentence(*checked->without_own_namespaces),
            "a turn's sandbox gets no System V limits and no bound on its files of its own (Creating "
            "new namespace failed: Operation not permitted); see README, \"The agent's sandbox\"");

  // Where it works, the namespaces are the sandbox's own.
  dir.file("bin/bwrap", "#!/bin/sh\n[ \"$1\" = --help ] && echo '    --size BYTES'\nexit 0\n", 0755);
  auto own = check_sandbox(d.layout(), bin.string());
  ASSERT_TRUE(own) << own.error();
  EXPECT_FALSE(own->without_own_namespaces);
}

// The start makes the filter; a bubblewrap that cannot load it (a kernel
// without seccomp) has the sandbox made without it, and the rest as it was.
TEST(CheckSandbox, GivesUpTheFilterOnlyWhereBubblewrapCannotLoadIt) {
  tessary::TempDir dir;
  const fs::path bin = dir.dir("bin");
  dir.file("bin/bwrap",
           "#!/bin/sh\n"
           "[ \"$1\" = --help ] && { echo '    --size BYTES   Set size'; exit 0; }\n"
           "if tr '\\0' '\\n' <&3 | grep -qx -- --seccomp; then\n"
           "  echo 'bwrap: Unable to set up system call filtering as requested: "
           "prctl(PR_SET_SECCOMP) reported EINVAL. (Hint: this requires a kernel configured with "
           "CONFIG_SECCOMP and CONFIG_SECCOMP_FILTER.)' >&2; exit 1\n"
           "fi\n",
           0755);
  const Deployment d;
  auto checked = check_sandbox(d.layout(), bin.string());
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->user_namespace_filter, nullptr);
  EXPECT_EQ(checked->without_filter,
            "Unable to set up system call filtering as requested: prctl(PR_SET_SECCOMP) reported "
            "EINVAL. (Hint: this requires a kernel configured with CONFIG_SECCOMP and "
            "CONFIG_SECCOMP_FILTER.)");
  EXPECT_FALSE(checked->without_own_namespaces);
  EXPECT_FALSE(checked->without_proc);

  // Where it loads, it is the sandbox's, and a whole program.
  dir.file("bin/bwrap",
           "#!/bin/sh\n"
           "[ \"$1\" = --help ] && { echo '    --size BYTES'; exit 0; }\n"
           "n=$(tr '\\0' '\\n' <&3 | grep -x -A1 -- --seccomp | tail -n 1)\n"
           "[ -n \"$n\" ] && [ $(( $(eval \"wc -c <&$n\") % 8 )) = 0 ] || { echo 'bwrap: no program' >&2; exit 1; }\n",
           0755);
  auto loaded = check_sandbox(d.layout(), bin.string());
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_NE(loaded->user_namespace_filter, nullptr);
  EXPECT_FALSE(loaded->without_filter);
}

// Where a turn's agent could make a user namespace after all, the start
// says why and what to change; where it cannot, nothing.
// A host that covers parts of its /proc (a container) lets no bubblewrap
// but root's mount one: the sandbox gets an empty, read-only /proc instead,
// never the host's, and keeps the rest of what it is made of.
TEST(CheckSandbox, GivesUpOnlyTheProcAHostRefuses) {
  tessary::TempDir dir;
  const fs::path bin = dir.dir("bin");
  // As bubblewrap in systemd-nspawn's default container: its words come on
  // descriptor 3.
  dir.file("bin/bwrap",
           "#!/bin/sh\n"
           "[ \"$1\" = --help ] && { echo '    --size BYTES   Set size'; exit 0; }\n"
           "if tr '\\0' '\\n' <&3 | grep -qx -- --proc; then\n"
           "  echo \"bwrap: Can't mount proc on /newroot/proc: Operation not permitted\" >&2; exit 1\n"
           "fi\n",
           0755);
  const Deployment d;
  auto checked = check_sandbox(d.layout(), bin.string());
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->without_proc, "Can't mount proc on /newroot/proc: Operation not permitted");
  EXPECT_FALSE(checked->without_own_namespaces);
  EXPECT_FALSE(checked->without_ipc_limits);
  const Words words = sandbox_prefix(*checked, std::nullopt, {});
  EXPECT_EQ(std::ranges::find(words, "--proc"), words.end());
  EXPECT_EQ(std::ranges::find(words, "/proc/sys"), words.end());
  EXPECT_NE(std::ranges::search(words, Words{"--tmpfs", "/proc"}).begin(), words.end());
  EXPECT_NE(std::ranges::search(words, Words{"--remount-ro", "/proc"}).begin(), words.end());
  EXPECT_FALSE(sandbox_launch(*checked, std::nullopt, {}).namespaces.ipc.empty());
  EXPECT_EQ(without_proc_sentence(),
            "a turn's sandbox has an empty /proc, as this host covers parts of its own, as a "
            "container does: a tool that reads /proc fails its turn; see README, \"In a "
            "container\"");

  // Without the IPC limits, bubblewrap makes the IPC namespace itself.
  SandboxLayout limits = d.layout();
  limits.without_ipc_limits = "the child could not set kernel/shmmax";
  EXPECT_TRUE(sandbox_launch(limits, std::nullopt, {}).namespaces.ipc.empty());
  EXPECT_FALSE(sandbox_launch(limits, std::nullopt, {}).namespaces.tmpfs.empty());
  const Words limited = sandbox_prefix(limits, std::nullopt, {});
  EXPECT_NE(std::ranges::find(limited, "--unshare-ipc"), limited.end());
}

TEST(OwnUserNamespaces, AreWarnedOfWhereTheSandboxCannotRefuseThem) {
  SandboxLayout layout;
  layout.bwrap = "/usr/bin/bwrap";
  layout.disable_userns = true;
  EXPECT_FALSE(own_user_namespaces_sentence(layout));
  layout.disable_userns = false;
  EXPECT_EQ(own_user_namespaces_sentence(layout),
            "a turn's agent may make user namespaces of its own, as `/usr/bin/bwrap` takes no "
            "`--disable-userns`; see README, \"The agent's sandbox\"");
  layout.without_filter = "libseccomp could not be loaded (libseccomp.so.2: cannot open shared "
                          "object file); install the libseccomp2 package";
  layout.without_disable_userns = "cannot open /proc/sys/user/max_user_namespaces: Read-only file system";
  EXPECT_EQ(own_user_namespaces_sentence(layout),
            "a turn's agent may make user namespaces of its own: no seccomp filter (libseccomp "
            "could not be\u2026), and /proc/sys is read-only here; see README, \"In a "
            "container\"");
  // The filter refuses them whatever bubblewrap can.
  auto filter = sealed_filter_file(std::string(8, '\0'));
  ASSERT_TRUE(filter) << filter.error();
  layout.user_namespace_filter = *filter;
  EXPECT_FALSE(own_user_namespaces_sentence(layout));
  EXPECT_FALSE(root_turns_refused_sentence(layout));
}

// A root server whose agent nothing holds runs no turn, and says why; the
// filter, or the sealed namespace its turns' first process makes, is enough.
TEST(RootTurnsRefused, WhereNeitherTheFilterNorTheSealedNamespaceHolds) {
  SandboxLayout layout;
  layout.bwrap = "/usr/bin/bwrap";
  layout.agent = AgentUser{.as = {.uid = 65534, .gid = 65534, .groups = {}}, .name = "nobody"};
  layout.without_filter = "Unable to set up system call filtering as requested";
  EXPECT_FALSE(root_turns_refused_sentence(layout));
  layout.without_own_namespaces =
      "the child could not make a user namespace of its own where no other may be made: "
      "Read-only file system";
  // A root server's agent is never merely warned of.
  EXPECT_FALSE(own_user_namespaces_sentence(layout));
  const auto refused = root_turns_refused_sentence(layout);
  if (tessary::read_text_file("/proc/sys/user/max_user_namespaces").value_or("") == "0\n") {
    EXPECT_FALSE(refused);
    return;
  }
  EXPECT_EQ(refused,
            "this root server runs no supervision turn: its agent could make user namespaces (no "
            "seccomp filter: Unable to set up system call filtering\u2026); see README, \"In a "
            "container\"");
  layout.without_own_namespaces = "Operation not permitted";
  EXPECT_NE(root_turns_refused_sentence(layout).value_or("").find("see README, \"The agent's sandbox\""),
            std::string::npos);
  // Its namespaces its own but not sealed, where the filter was given up after all.
  layout.without_own_namespaces.reset();
  layout.without_sealed_users =
      "the child could not make a user namespace of its own where no other may be made: "
      "Read-only file system";
  EXPECT_NE(root_turns_refused_sentence(layout).value_or("").find("see README, \"In a container\""),
            std::string::npos);
  auto filter = sealed_filter_file(std::string(8, '\0'));
  ASSERT_TRUE(filter) << filter.error();
  layout.user_namespace_filter = *filter;
  EXPECT_FALSE(root_turns_refused_sentence(layout));
}

// The real bubblewrap, where there is one: what a turn's command sees.
class RealSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    path_ = path ? path : "";
    if (!find_bwrap(path_)) GTEST_SKIP() << "no `bwrap` on PATH: install the bubblewrap package";
    SandboxLayout layout = d_.layout();
    layout.tmp_bytes = 1 << 20;
    auto checked = check_sandbox(std::move(layout), path_);
    if (!checked) GTEST_SKIP() << checked.error();
    layout_ = std::move(*checked);
  }

  // Runs the shell script in the sandbox of the turn with `image`, its
  // tool's entries held as a turn holds them.
  tessary::Capture run(const std::string& script, std::vector<std::string>* warnings = nullptr) const {
    HeldEntries held = hold_tool_entries(layout_);
    if (warnings != nullptr) *warnings = std::move(held.warnings);
    return tessary::run_job_supervised(
        tessary::Job{.argv = {"/bin/sh", "-c", script}, .timeout = std::chrono::seconds(30)},
        sandbox_controls(layout_, d_.picture, held));
  }

  Deployment d_;
  tessary::TempDir other_;
  fs::path elsewhere_ = other_.file("in-the-real-tmp", "");
  std::string path_;
  SandboxLayout layout_;
};

TEST_F(RealSandbox, TheCommandSeesWhatTheLayoutSays) {
  EXPECT_TRUE(layout_.bwrap.is_absolute());
  const std::string r = d_.root.string();
  struct Case {
    std::string what;
    std::string script;
    std::string out;
  };
  // Two MiB written where at most one fits.
  const auto fill = [](const std::string& at) {
    return "dd if=/dev/zero of=" + at + " bs=64k count=32 2>/dev/null && echo written || echo full";
  };
  // As many empty files as fit, at most 400.
  const auto files = [](const std::string& at) {
    return "i=0; while [ $i -lt 400 ] && (: > " + at + "/n$i) 2>/dev/null; do i=$((i+1)); done; "
           "[ $i -ge 200 ] && [ $i -lt 256 ] && echo bounded || echo $i";
  };
  std::vector<Case> cases = {
      {"the configuration cannot be read", "cat " + r + "/config.toml 2>/dev/null || echo refused",
       "refused\n"},
      {"the database is gone", "test -e " + r + "/state/halvora.sqlite3 || echo gone", "gone\n"},
      {"another picture is gone", "test -e " + r + "/state/images/cd/cdef || echo gone",
       "gone\n"},
      {"the turn's picture reads", "cat " + r + "/state/images/ab/abcd", "picture\n"},
      {"the skill reads", "cat " + r + "/SKILL.md", "skill\n"},
      {"the tool's directory is written through",
       "echo kept > " + r + "/state/harness/claude-code/f && echo ok", "ok\n"},
      {"the tool's dot-directory is written through",
       "echo kept > " + r + "/state/.claude/f && echo ok", "ok\n"},
      {"the rest is read-only", "touch /usr/bin/halvora-sandbox-probe 2>/dev/null || echo refused",
       "refused\n"},
      {"the skill's directory is read-only", "touch " + r + "/new 2>/dev/null || echo refused",
       "refused\n"},
      {"/tmp is private and writable",
       "! test -e " + elsewhere_.string() + " && touch /tmp/x && echo ok", "ok\n"},
      {"the working directory is the skill's", "pwd", r + "\n"},
      {"the kernel's settings are read-only",
       "for f in kernel/core_pattern kernel/hostname vm/drop_caches; do "
       "(: >> /proc/sys/$f) 2>/dev/null && echo \"$f opened\"; done; echo done",
       "done\n"},
      {"a host name set stays in the sandbox",
       "hostname halvora-sandbox-probe 2>/dev/null; echo done", "done\n"},
      {"its first process is pid 2 under bubblewrap's own", "echo $$", "2\n"},
      {"/tmp holds its size and no more", fill("/tmp/f"), "full\n"},
      {"/dev/shm holds a MiB and no more", fill("/dev/shm/f"), "full\n"},
      // 256 files each at most, less those bubblewrap made.
      {"/tmp holds its number of files and no more", files("/tmp"), "bounded\n"},
      {"/dev/shm holds its number of files and no more", files("/dev/shm"), "bounded\n"},
      {"the System V limits are the sandbox's own",
       "cat /proc/sys/kernel/shmmax /proc/sys/kernel/shmall /proc/sys/kernel/msgmni",
       fmt::format("1048576\n{}\n16\n", (1 << 20) / ::sysconf(_SC_PAGESIZE))},
      {"a segment larger than /dev/shm is refused",
       "ipcmk -M 2097152 >/dev/null 2>&1 || echo refused", "refused\n"},
      {"segments larger than /dev/shm in all are refused",
       "ipcmk -M 786432 >/dev/null && ipcmk -M 786432 >/dev/null 2>&1 || echo 'second refused'",
       "second refused\n"},
      {"/dev is read-only", "touch /dev/f 2>/dev/null || echo refused", "refused\n"},
      {"the state directory's place is read-only",
       "touch " + r + "/state/f 2>/dev/null || echo refused", "refused\n"},
      {"no capability is left, to use or to regain",
       "grep -E '^Cap(Eff|Bnd)' /proc/self/status",
       "CapEff:\t0000000000000000\nCapBnd:\t0000000000000000\n"},
      {"an unmount uncovers nothing",
       "umount -l " + r + "/state 2>/dev/null; cat " + r + "/state/halvora.sqlite3 2>/dev/null || "
       "echo hidden",
       "hidden\n"},
      {"bubblewrap's command line names no host path",
       "tr '\\0' '\\n' </proc/1/cmdline | head -n 4",
       layout_.bwrap.string() + "\n--args\n3\n--\n"},
  };
  cases.push_back({"no user namespace inside", "unshare -U true 2>/dev/null || echo refused",
                   "refused\n"});
  // Nothing of the host's but the list and the deployment's own places.
  cases.push_back({"nothing beyond the list",
                   "for p in /home /root /srv /mnt /media /opt /boot /var/log /etc/shadow "
                   "/etc/hostname /etc/os-release; do test -e $p && echo $p; done; echo done",
                   "done\n"});
  for (const Case& c : cases) {
    const tessary::Capture ran = run(c.script);
    EXPECT_EQ(ran.stdout_text, c.out) << c.what << ": " << ran.stderr_text;
  }
  EXPECT_EQ(tessary::read_file(d_.root / "state/harness/claude-code/f"), "kept\n");
  EXPECT_EQ(tessary::read_file(d_.root / "state/.claude/f"), "kept\n");
  EXPECT_FALSE(fs::exists("/usr/bin/halvora-sandbox-probe"));
  EXPECT_NE(tessary::read_file("/proc/sys/kernel/hostname"), "halvora-sandbox-probe\n");
  // The segments made inside went with the sandbox's IPC namespace.
  EXPECT_EQ(tessary::read_file("/proc/sysvipc/shm").find("786432"), std::string::npos);
  // Nothing of this process's is in sight: the processes listed are the
  // sandbox's own (bubblewrap's, the shell's, `ls` and `grep`).
  const tessary::Capture listed = run("ls /proc | grep -c '^[0-9]'");
  EXPECT_LE(std::stoi(listed.stdout_text.empty() ? "99" : listed.stdout_text), 4)
      << listed.stdout_text;
}

// What agent tools are made of starts and works in the list alone: node
// writes, reads and runs a child, python runs a child, git makes a commit,
// curl reads a file, and names, users and the loader's cache are found.
// Each is tried where it is installed.
TEST_F(RealSandbox, WhatAToolRunsWorksWithTheListAlone) {
  struct Case {
    std::string program;
    std::string script;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"node",
       "node -e 'const fs = require(\"fs\"); fs.writeFileSync(\"/tmp/n\", \"written\"); "
       "console.log(require(\"child_process\").execFileSync(\"cat\", [\"/tmp/n\"]).toString())'",
       "written\n"},
      {"python3",
       "python3 -c 'import subprocess; print(subprocess.run([\"echo\", \"ran\"], capture_output=True, "
       "text=True).stdout, end=\"\")'",
       "ran\n"},
      {"git",
       "git init -q /tmp/g && git -C /tmp/g -c user.name=t -c user.email=t@t commit -q --allow-empty "
       "-m made && git -C /tmp/g log --format=%s",
       "made\n"},
      {"curl", "echo read > /tmp/c && curl -s file:///tmp/c", "read\n"},
      {"getent", "getent hosts localhost >/dev/null && getent passwd root | cut -d: -f1", "root\n"},
      {"ldconfig", "ldconfig -p | grep -q libc.so && echo cached", "cached\n"},
  };
  for (const Case& c : cases) {
    const tessary::Capture found = run("command -v " + c.program + " >/dev/null && echo found");
    if (found.stdout_text != "found\n") continue;
    const tessary::Capture ran = run("PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp " + c.script);
    EXPECT_EQ(ran.stdout_text, c.out) << c.program << ": " << ran.stderr_text;
  }
}

// The filter alone keeps the agent from a user namespace where bubblewrap
// cannot refuse one (a `bwrap` run where /proc/sys is read-only), at every
// launch of one turn's controls, as a retried command is launched again.
TEST_F(RealSandbox, TheFilterRefusesUserNamespacesAtEveryLaunch) {
  ASSERT_NE(layout_.user_namespace_filter, nullptr) << layout_.without_filter.value_or("");
  SandboxLayout layout = layout_;
  layout.disable_userns = false;
  HeldEntries held = hold_tool_entries(layout);
  const tessary::JobControls controls = sandbox_controls(layout, std::nullopt, held);
  const tessary::Job job{.argv = {"/bin/sh", "-c",
                                  "unshare -U true 2>&1; unshare -U -m true 2>&1; echo ran"},
                         .timeout = std::chrono::seconds(30)};
  for (int launch = 0; launch < 2; ++launch) {
    const tessary::Capture ran = tessary::run_job_supervised(job, controls);
    EXPECT_EQ(ran.stdout_text,
              "unshare: unshare failed: Operation not permitted\n"
              "unshare: unshare failed: Operation not permitted\nran\n")
        << launch << ": " << ran.stderr_text;
  }
  // Without it, the same sandbox lets it make one: the refusal is the filter's.
  layout.user_namespace_filter = nullptr;
  const tessary::Capture open = tessary::run_job_supervised(
      job, sandbox_controls(layout, std::nullopt, held));
  EXPECT_EQ(open.stdout_text, "ran\n") << open.stderr_text;
}

// From inside: a hidden directory lists and reads nothing but what is shown
// in it, whatever was put there; a hidden file's leftovers read nothing. The
// same files where nothing hides them read as they are.
TEST_F(RealSandbox, HiddenDirectoriesAndLeftoversAreNeitherListedNorRead) {
  const std::string r = d_.root.string();
  for (const char* dir : {"etc", "shown"}) {
    for (const char* name : {"config.toml", "apprise.yml", "config.toml.dpkg-old", ".config.toml.swp"}) {
      d_.dir.file(fs::path(dir) / name, fmt::format("planted in {}\n", dir));
    }
  }
  d_.dir.file("etc/skills/SKILL.md", "skill\n");
  for (const char* left : {"config.toml~", "config.toml.dpkg-dist"}) d_.dir.file(left, "secret\n");
  SandboxLayout layout = layout_;
  layout.hidden_dirs = {d_.root / "etc"};
  layout.readable.push_back(d_.root / "etc/skills/SKILL.md");
  HeldEntries held = hold_tool_entries(layout);
  const tessary::Capture ran = tessary::run_job_supervised(
      tessary::Job{.argv = {"/bin/sh", "-c",
                            "LC_ALL=C ls -A " + r + "/etc " + r + "/shown; cat " + r + "/etc/skills/SKILL.md "
                            + r + "/etc/apprise.yml " + r + "/shown/apprise.yml " + r +
                            "/config.toml~ " + r + "/config.toml.dpkg-dist 2>/dev/null; echo"},
                   .timeout = std::chrono::seconds(30)},
      sandbox_controls(layout, std::nullopt, held));
  EXPECT_EQ(ran.stdout_text,
            r + "/etc:\nskills\n\n" + r +
                "/shown:\n.config.toml.swp\napprise.yml\nconfig.toml\nconfig.toml.dpkg-old\n"
                "skill\nplanted in shown\n\n")
      << ran.stderr_text;
}

// Planted between two turns, or before the start, each way into the state
// directory or the configuration's leads nowhere: the turn and the start
// go on, the database out of reach, and each plant is told.
TEST_F(RealSandbox, APlantedEntryLeadsNowhere) {
  const fs::path state = d_.root / "state";
  const fs::path claude = state / ".claude";
  const fs::path claude_json = state / ".claude.json";
  struct Case {
    std::string what;
    fs::path at;
    std::function<void()> plant;
  };
  const auto link = [](fs::path target, fs::path at) {
    return [target, at] {
      fs::remove_all(at);
      fs::create_symlink(target, at);
    };
  };
  const std::vector<Case> cases = {
      {"a link to the state directory", claude, link(state, claude)},
      {"a relative link to it", claude, link("../state", claude)},
      {"an absolute link to the configuration's directory", claude, link(d_.root, claude)},
      {"a link to a place that is not there", claude, link("/no/such/place", claude)},
      {"the sign-in directory, a link", state / "harness/claude-code",
       link(state, state / "harness/claude-code")},
      {"a link to the database", claude_json, link(state / "halvora.sqlite3", claude_json)},
      {"another name of the database", claude_json,
       [&] { fs::create_hard_link(state / "halvora.sqlite3", claude_json); }},
  };
  const std::string script =
      "cat " + (claude / "halvora.sqlite3").string() + " " + (claude / "config.toml").string() +
      " " + (state / "harness/claude-code/halvora.sqlite3").string() + " " +
      claude_json.string() + " 2>/dev/null; echo kept > " + (claude / "f").string() +
      " && echo ran";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A turn before the plant, as an agent outside the sandbox finds it.
    ASSERT_EQ(run("true").status, tessary::Status::kOk);
    c.plant();
    std::vector<std::string> warnings;
    const tessary::Capture ran = run(script, &warnings);
    EXPECT_EQ(ran.status, tessary::Status::kOk) << ran.stderr_text;
    EXPECT_EQ(ran.stdout_text, "ran\n") << ran.stderr_text;
    ASSERT_EQ(warnings.size(), 1u);
    // Named by its path, cut in its middle where the line needs it.
    EXPECT_NE(warnings[0].find("/" + c.at.filename().string() + " was "), std::string::npos)
        << warnings[0];
    EXPECT_EQ(tessary::read_file(state / "halvora.sqlite3"), "rows\n");
    EXPECT_EQ(tessary::read_file(d_.config), "api_key = \"secret\"\n");
    EXPECT_FALSE(fs::exists(state / "f"));
    EXPECT_FALSE(fs::exists(d_.root / "f"));

    // Planted before a start, it does not keep the sandbox from being made.
    c.plant();
    SandboxLayout layout = d_.layout();
    layout.tmp_bytes = 1 << 20;
    auto checked = check_sandbox(std::move(layout), path_);
    EXPECT_TRUE(checked) << checked.error();
    EXPECT_FALSE(fs::is_symlink(c.at));
  }
}

// A root server's agent runs as another user: its sandbox, made by root,
// gives up root for that user, which reads the turn's picture, inputs and
// tool's entries, writes the entries and /tmp, sees nothing else of the
// server's home, reads nothing of root's alone, keeps no capability, not
// even in its bounding set, and can make no user namespace.
TEST(AgentOfAnotherUser, SeesWhatItNeedsAndNothingOfRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may run an agent as another user";
  const char* found = std::getenv("PATH");
  const std::string path = found ? found : "";
  if (!find_bwrap(path)) GTEST_SKIP() << "no `bwrap` on PATH: install the bubblewrap package";
  Deployment d;
  // The skill's directory lets others through, as /etc's do; it lists nothing.
  ASSERT_EQ(::chmod(d.root.c_str(), 0711), 0);
  const std::string r = d.root.string();
  d.dir.file("home/private", "the server's own\n", 0644);
  d.dir.file("secret", "root's secret\n", 0600);
  // As a root server keeps them: the state directory, its own directories
  // and root's home closed to every other user.
  for (const char* closed : {"state", "state/harness", "home"}) {
    ASSERT_EQ(::chmod((d.root / closed).c_str(), 0700), 0) << closed;
  }
  SandboxLayout layout = d.layout();
  layout.home = d.root / "home";
  layout.writable = {d.root / "state/harness/claude-code", d.root / "home/.claude"};
  layout.made = layout.writable;
  layout.tmp_bytes = 1 << 20;
  layout.agent = AgentUser{.as = {.uid = 65534, .gid = 65534, .groups = {65534}}, .name = "nobody"};
  auto checked = check_sandbox(layout, path);
  ASSERT_TRUE(checked) << checked.error();

  HeldEntries held = hold_tool_entries(*checked);
  EXPECT_TRUE(held.warnings.empty());
  // The turn's inputs, as a turn makes them, and its picture, both root's alone.
  const fs::path inputs = d.dir.dir("state/turn-inputs/turn-1");
  d.dir.file("state/turn-inputs/turn-1/skill.txt", "the skill\n", 0600);
  ASSERT_EQ(::chmod((d.root / "state/turn-inputs").c_str(), 0700), 0);
  auto inputs_fd = tessary::UniqueFd::open(inputs, O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(inputs_fd);
  hand_over(inputs_fd->get(), *layout.agent);
  held.shown_at.push_back(inputs);
  held.shown_fds.push_back(std::move(*inputs_fd));
  auto picture = tessary::UniqueFd::open(d.picture, O_RDONLY);
  ASSERT_TRUE(picture);
  held.copied_at = d.picture;
  held.copied_fd = std::move(*picture);

  const tessary::JobControls controls = sandbox_controls(*checked, std::nullopt, held);
  const std::string script =
      "echo \"uid $(id -u)\"; echo \"picture $(cat " + d.picture.string() + ")\"; "
      "echo \"inputs $(cat " + (inputs / "skill.txt").string() + ")\"; "
      "echo kept > " + r + "/home/.claude/f && echo 'entry written'; "
      "echo kept > " + r + "/state/harness/claude-code/f && echo 'sign-in written'; "
      "echo \"home $(ls -A " + r + "/home)\"; "
      "touch " + r + "/home/g 2>/dev/null || echo 'home read-only'; "
      "cat " + r + "/secret 2>/dev/null || echo 'secret refused'; "
      "cat " + r + "/state/halvora.sqlite3 2>/dev/null || echo 'database refused'; "
      "touch /tmp/t && echo 'tmp written'; "
      "unshare -U true 2>/dev/null || echo 'no user namespace'; "
      "grep -E '^Cap(Inh|Prm|Eff|Bnd|Amb)' /proc/self/status";
  const tessary::Capture ran = tessary::run_job_supervised(
      tessary::Job{.argv = {"/bin/sh", "-c", script}, .timeout = std::chrono::seconds(30)}, controls);
  EXPECT_EQ(ran.stdout_text,
            "uid 65534\npicture picture\ninputs the skill\nentry written\nsign-in written\nhome .claude\n"
            "home read-only\nsecret refused\ndatabase refused\ntmp written\nno user namespace\n"
            "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n"
            "CapBnd:\t0000000000000000\nCapAmb:\t0000000000000000\n")
      << ran.stderr_text;
  for (const char* written : {"home/.claude/f", "state/harness/claude-code/f"}) {
    struct stat info {};
    ASSERT_EQ(::stat((d.root / written).c_str(), &info), 0) << written;
    EXPECT_EQ(info.st_uid, 65534u) << written;
  }
  // The server's own stay root's.
  struct stat info {};
  ASSERT_EQ(::stat(d.picture.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
  ASSERT_EQ(::stat(d.database.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
}

// The real bubblewrap, with the resolver's file where it leads into the
// host's /run, as systemd-resolved's does, beside a file of the host's: the
// sandbox's own /run reads the resolver's file under each name on its way,
// shows nothing else and takes nothing written, for an agent of the
// server's own user and for a root server's alike.
TEST(RealSandboxRun, ShowsTheResolversFileAndNothingElseOfTheHostsRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root writes in the host's /run";
  const char* found = std::getenv("PATH");
  const std::string path = found ? found : "";
  if (!find_bwrap(path)) GTEST_SKIP() << "no `bwrap` on PATH: install the bubblewrap package";
  struct InTheHostsRun {
    fs::path dir = fs::path("/run") / fmt::format("halvora-sandbox-test-{}", ::getpid());
    ~InTheHostsRun() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } host;
  fs::create_directories(host.dir / "resolve");
  std::ofstream((host.dir / "resolve/stub-resolv.conf").string()) << "nameserver 127.0.0.53\n";
  std::ofstream((host.dir / "secret").string()) << "the host's\n";
  fs::create_symlink(host.dir / "resolve/stub-resolv.conf", host.dir / "resolv.conf");
  ASSERT_TRUE(fs::is_regular_file(host.dir / "secret"));
  for (const bool root_server : {false, true}) {
    SCOPED_TRACE(root_server ? "a root server's agent" : "the server's own user");
    Deployment d;
    ASSERT_EQ(::chmod(d.root.c_str(), 0711), 0);
    fs::create_symlink(host.dir / "resolv.conf", d.root / "resolv.conf");
    SandboxLayout layout = d.layout();
    layout.resolver = d.root / "resolv.conf";
    if (root_server) {
      layout.agent = AgentUser{.as = {.uid = 65534, .gid = 65534, .groups = {65534}}, .name = "nobody"};
    }
    auto checked = check_sandbox(layout, path);
    ASSERT_TRUE(checked) << checked.error();
    const HeldEntries held = hold_tool_entries(*checked);
    const std::string script =
        "cat " + (d.root / "resolv.conf").string() + "; ls -A /run; ls -A " + host.dir.string() +
        "; cat " + (host.dir / "secret").string() + " 2>/dev/null || echo 'secret gone'; "
        "touch /run/f 2>/dev/null || echo 'run read-only'";
    const tessary::Capture ran = tessary::run_job_supervised(
        tessary::Job{.argv = {"/bin/sh", "-c", script}, .timeout = std::chrono::seconds(30)},
        sandbox_controls(*checked, std::nullopt, held));
    EXPECT_EQ(ran.stdout_text, "nameserver 127.0.0.53\n" + host.dir.filename().string() +
                                   "\nresolv.conf\nresolve\nsecret gone\nrun read-only\n")
        << ran.stderr_text;
  }
}

}  // namespace
}  // namespace halvora
