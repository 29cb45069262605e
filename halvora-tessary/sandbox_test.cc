#include "halvora-tessary/sandbox.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessary-core/io/runner.h"
#include "tessary-core/io/test_support.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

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
        .readable = {root, "/usr/bin"},
        .writable = {root / "state/harness/claude-code", root / "state/.claude",
                     root / "state/.claude.json"},
        .working_dir = root,
    };
  }
};

TEST(SandboxPrefix, HidesTheServersFilesAndShowsWhatTheTurnNeeds) {
  const Deployment d;
  const std::string r = d.root.string();
  const Words expected = {
      "/usr/bin/bwrap", "--die-with-parent", "--unshare-pid", "--unshare-ipc", "--new-session",
      "--unshare-user", "--cap-drop", "ALL",
      "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
      // A private /tmp of 64 MiB, before anything of the real one is shown again.
      "--size", "67108864", "--tmpfs", "/tmp",
      "--size", "1048576", "--tmpfs", "/dev/shm",
      "--ro-bind-try", r, r, "--ro-bind-try", "/usr/bin", "/usr/bin",
      // Inside the shown directory, the state directory and the configuration
      // are hidden; a secret file that is not there is left alone.
      "--size", "65536", "--tmpfs", r + "/state", "--ro-bind", "/dev/null", r + "/config.toml",
      // Inside the state directory, the tool's own files and the turn's picture.
      "--bind-try", r + "/state/.claude", r + "/state/.claude", "--bind-try",
      r + "/state/.claude.json", r + "/state/.claude.json", "--bind-try",
      r + "/state/harness/claude-code", r + "/state/harness/claude-code", "--ro-bind",
      r + "/state/images/ab/abcd", r + "/state/images/ab/abcd",
      "--remount-ro", r + "/state", "--remount-ro", "/dev",
      "--setenv", "TMPDIR", "/tmp", "--chdir", r, "--"};
  EXPECT_EQ(sandbox_prefix(d.layout(), d.picture), expected);

  // Without a picture, none is shown; the rest is the same.
  Words without = expected;
  const auto at = std::ranges::find(without, r + "/state/images/ab/abcd") - 1;
  without.erase(at, at + 3);
  EXPECT_EQ(sandbox_prefix(d.layout(), std::nullopt), without);

  // A /tmp of another size, and nested user namespaces refused where
  // bubblewrap can.
  SandboxLayout layout = d.layout();
  layout.tmp_bytes = 8 << 20;
  layout.disable_userns = true;
  Words other = expected;
  other.insert(std::ranges::find(other, "ALL") + 1, "--disable-userns");
  *(std::ranges::find(other, "/tmp") - 2) = "8388608";
  EXPECT_EQ(sandbox_prefix(layout, d.picture), other);
}

// Launched, bubblewrap's command line carries none of those words: they
// come on descriptor 3, each ended by a NUL byte.
TEST(SandboxLaunch, PassesTheWordsOnADescriptor) {
  const Deployment d;
  const Words words = sandbox_prefix(d.layout(), d.picture);
  const SandboxLaunch launch = sandbox_launch(d.layout(), d.picture);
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
  const Words words = sandbox_prefix(layout, std::nullopt);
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
  const Words words = sandbox_prefix(layout, link / "images/ab/abcd");
  EXPECT_NE(std::ranges::find(words, (d.root / "state").string()), words.end());
  EXPECT_EQ(std::ranges::find(words, link.string()), words.end());
  EXPECT_NE(std::ranges::find(words, d.picture.string()), words.end());

  // A tool's entry that is a link is mounted at its own name.
  fs::create_directory_symlink(d.root / "state/.claude", d.root / "state/.codex");
  layout.writable = {d.root / "state/.codex"};
  const Words entry = sandbox_prefix(layout, std::nullopt);
  const auto bound = std::ranges::find(entry, "--bind-try");
  ASSERT_NE(bound, entry.end());
  EXPECT_EQ(*(bound + 2), (d.root / "state/.codex").string());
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
// what is there already is left as it is.
TEST(MakeToolDirectories, MakesWhatIsMissingOwnerOnly) {
  tessary::TempDir dir;
  const fs::path home = dir.dir("home");
  const fs::path elsewhere = dir.dir("elsewhere");
  fs::create_directory_symlink(elsewhere, home / ".qwen");
  const fs::path blocked = dir.file("home/.cache", "a file");
  SandboxLayout layout;
  for (std::string_view entry : tool_home_directories("opencode")) layout.made.push_back(home / entry);
  layout.made.push_back(home / ".qwen");
  make_tool_directories(layout);
  for (const char* made : {".local", ".local/share", ".local/share/opencode", ".local/state/opencode",
                           ".config", ".config/opencode"}) {
    const fs::file_status status = fs::symlink_status(home / made);
    EXPECT_TRUE(fs::is_directory(status)) << made;
    EXPECT_EQ(status.permissions(), fs::perms::owner_all) << made;
  }
  EXPECT_TRUE(fs::is_symlink(home / ".qwen"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::is_regular_file(blocked));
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

  // Runs the shell script in the sandbox of the turn with `image`.
  tessary::Capture run(const std::string& script) const {
    SandboxLaunch launch = sandbox_launch(layout_, d_.picture);
    tessary::JobControls controls;
    controls.launch_prefix = std::move(launch.prefix);
    controls.launch_input = std::move(launch.input);
    return tessary::run_job_supervised(
        tessary::Job{.argv = {"/bin/sh", "-c", script}, .timeout = std::chrono::seconds(30)},
        controls);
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
      {"its first process is pid 2 under bubblewrap's own", "echo $$", "2\n"},
      {"/tmp holds its size and no more", fill("/tmp/f"), "full\n"},
      {"/dev/shm holds a MiB and no more", fill("/dev/shm/f"), "full\n"},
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
  if (layout_.disable_userns) {
    cases.push_back({"no user namespace inside", "unshare -U true 2>/dev/null || echo refused",
                     "refused\n"});
  }
  for (const Case& c : cases) {
    const tessary::Capture ran = run(c.script);
    EXPECT_EQ(ran.stdout_text, c.out) << c.what << ": " << ran.stderr_text;
  }
  EXPECT_EQ(tessary::read_file(d_.root / "state/harness/claude-code/f"), "kept\n");
  EXPECT_EQ(tessary::read_file(d_.root / "state/.claude/f"), "kept\n");
  EXPECT_FALSE(fs::exists("/usr/bin/halvora-sandbox-probe"));
  // Nothing of this process's is in sight: the processes listed are the
  // sandbox's own (bubblewrap's, the shell's, `ls` and `grep`).
  const tessary::Capture listed = run("ls /proc | grep -c '^[0-9]'");
  EXPECT_LE(std::stoi(listed.stdout_text.empty() ? "99" : listed.stdout_text), 4)
      << listed.stdout_text;
}

}  // namespace
}  // namespace halvora
