// The Debian package as an operator meets it: installed with apt into a fresh
// minimal Debian 12 root made from Debian's packages, its server started
// there as its service user against the fake peers outside it, a newer
// package installed over it, then removed and purged. The root is entered
// through `enter_root` (mount and PID namespaces of its own, the root made
// with pivot_root), where the sandbox's bubblewrap may make its namespaces,
// as it may not in a chroot; nothing stays mounted or running after it.
//
// As root, with a package built (`scripts/dev package`, or the one
// HALVORA_E2E_PACKAGE names) and mmdebstrap installed; it fetches Debian's
// packages, once for the build tree: the tests share the roots made, each
// working on an overlay of its own. An arm64 package runs under qemu-user,
// where bubblewrap cannot make namespaces: its turns run with
// `supervisor.sandbox = "none"`.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sqlite3.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/readme_recipes.h"
#include "halvora-store-sqlite/schema.h"

namespace halvora::e2e {
namespace {

using codec::Value;

const std::filesystem::path kSource = HALVORA_SOURCE_DIR;
const std::string kEnterRoot = HALVORA_E2E_ENTER_ROOT;

// The sample's placeholders, and what this test fills in for each.
constexpr std::string_view kOperator = "package-test-operator";
constexpr std::string_view kSecret = "package-test-webhook-secret";
// The fake agent's script, in the root: beside the program, where a turn's sandbox shows it.
constexpr std::string_view kAgentScript = "/usr/local/lib/halvora-fake-agent/agent-script";

// The Debian roots this build tree's tests share, made once (see make_root).
const std::filesystem::path kRoots = HALVORA_E2E_ROOTS;
// What a root to boot under systemd-nspawn has beside the minimal one.
constexpr std::string_view kSystemdPackages = "systemd systemd-sysv dbus apprise";
// As mmdebstrap installs packages: no service started by their scripts,
constexpr std::string_view kNoServiceStarts =
    "printf '#!/bin/sh\\nexit 101\\n' >/usr/sbin/policy-rc.d && chmod 0755 /usr/sbin/policy-rc.d";
// and what it leaves of installing them: no logs, no machine id of its own.
constexpr std::string_view kAsMade =
    "rm -f /usr/sbin/policy-rc.d /var/log/dpkg.log /var/log/apt/history.log /var/log/apt/term.log "
    "/var/log/alternatives.log /var/cache/ldconfig/aux-cache /var/log/apt/eipp.log.xz /var/lib/dbus/machine-id\n"
    "if [ -e /etc/machine-id ]; then rm /etc/machine-id && : >/etc/machine-id; fi";

// A name for `text` that stays the same from one run to the next (FNV-1a).
std::string fnv_hex(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return fmt::format("{:016x}", hash);
}

// `entry`, made by `make` into the directory it is given unless `entry`
// is there already; empty, or what failed. Under the lock `lock`, so that
// tests run side by side wait for the one making it rather than make it
// too; made under another name and renamed when whole, so that none takes
// one half made, as an interrupted run leaves it.
std::string made_once(const std::filesystem::path& lock, const std::filesystem::path& entry,
                      const std::function<std::string(const std::filesystem::path&)>& make) {
  std::error_code error;
  std::filesystem::create_directories(lock.parent_path(), error);
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
    const std::string failed = fmt::format("cannot lock {}: {}", lock.string(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return failed;
  }
  std::string failed;
  if (!std::filesystem::exists(entry)) {
    const std::filesystem::path making = entry.string() + ".making";
    std::filesystem::remove_all(making, error);
    failed = make(making);
    if (failed.empty()) std::filesystem::rename(making, entry, error);
    if (failed.empty() && error) failed = fmt::format("cannot rename {}: {}", making.string(), error.message());
    if (!failed.empty()) std::filesystem::remove_all(making, error);
  }
  ::close(fd);
  return failed;
}

// `at` showing `lower` (directories, `:`-separated, the first on top) with
// changes made at it kept in `changes`; empty, or what failed.
std::string mount_overlay(const std::string& lower, const std::filesystem::path& changes,
                          const std::filesystem::path& at) {
  for (const auto& dir : {changes / "upper", changes / "work", at}) std::filesystem::create_directories(dir);
  const std::string options = fmt::format("lowerdir={},upperdir={},workdir={}", lower, (changes / "upper").string(),
                                          (changes / "work").string());
  if (::mount("overlay", at.c_str(), "overlay", 0, options.c_str()) == 0) return {};
  return fmt::format("cannot mount an overlay at {} ({}): {}", at.string(), options, std::strerror(errno));
}

std::string host_architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

std::filesystem::path package_file() {
  if (const char* named = std::getenv("HALVORA_E2E_PACKAGE"); named && *named) return named;
  return kSource / "build/deb" /
         fmt::format("halvora_{}_{}.deb", HALVORA_VERSION, host_architecture());
}

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

Ran run(std::vector<std::string> argv, std::chrono::milliseconds bound = 300s,
        Environment env = {}) {
  auto child = Child::start({.argv = std::move(argv), .env = std::move(env)});
  if (!child) return {.status = -1, .out = {}, .err = child.error()};
  const auto status = child->wait(bound);
  return {status.value_or(-1), child->stdout_text(), child->stderr_text()};
}

std::string text_of(const Value* value) {
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// `text` with every `from` replaced; fails the test when there is none.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  for (; at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
}

// The id a name has in the root's /etc/passwd or /etc/group; none without it.
std::optional<unsigned> id_in(const std::filesystem::path& file, std::string_view name) {
  std::istringstream lines(read_file(file));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(std::string(name) + ":")) continue;
    const std::size_t second = line.find(':', name.size() + 1);
    return static_cast<unsigned>(std::stoul(line.substr(second + 1)));
  }
  return std::nullopt;
}

struct Owner {
  unsigned uid = 0;
  unsigned gid = 0;
  friend bool operator==(const Owner&, const Owner&) = default;
};

Owner owner_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {~0u, ~0u};
  return {info.st_uid, info.st_gid};
}

// The roots' cache, with a stand-in for mmdebstrap: what one test makes,
// the others side by side wait for and take, made once.
TEST(MadeOnceTest, TestsSideBySideMakeItOnceAndAllTakeIt) {
  TempDir dir;
  std::atomic<int> makes = 0;
  std::vector<std::string> failed(4, "not run");
  {
    std::vector<std::jthread> tests;
    for (std::string& each : failed) {
      tests.emplace_back([&] {
        each = made_once(dir / "lock", dir / "root", [&](const std::filesystem::path& into) {
          ++makes;
          std::filesystem::create_directories(into);
          // Long enough for the others to come looking while it is made.
          std::this_thread::sleep_for(200ms);
          std::ofstream(into / "made") << "whole";
          return std::string();
        });
      });
    }
  }
  EXPECT_EQ(makes, 1);
  EXPECT_EQ(failed, std::vector<std::string>(4, ""));
  EXPECT_EQ(read_file(dir / "root/made"), "whole");
}

// What an interrupted run left, or a making that failed, is never taken
// for the root, nor for part of it: it is made again, whole.
TEST(MadeOnceTest, NeverTakesOneHalfMade) {
  TempDir dir;
  const auto make = [](std::string failure) {
    return [failure](const std::filesystem::path& into) {
      std::filesystem::create_directories(into);
      std::ofstream(into / "made") << (failure.empty() ? "whole" : "half");
      return failure;
    };
  };
  std::filesystem::create_directories(dir / "root.making");
  std::ofstream(dir / "root.making/left") << "by an interrupted run";
  EXPECT_EQ(made_once(dir / "lock", dir / "root", make("")), "");
  EXPECT_EQ(read_file(dir / "root/made"), "whole");
  EXPECT_FALSE(std::filesystem::exists(dir / "root/left"));

  EXPECT_EQ(made_once(dir / "lock", dir / "other", make("the mirror did not answer")), "the mirror did not answer");
  EXPECT_FALSE(std::filesystem::exists(dir / "other"));
  EXPECT_EQ(made_once(dir / "lock", dir / "other", make("")), "");
  EXPECT_EQ(read_file(dir / "other/made"), "whole");
  EXPECT_FALSE(std::filesystem::exists(dir / "other.making"));
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a package into a Debian root needs root";
    package_ = package_file();
    if (!std::filesystem::exists(package_)) {
      GTEST_SKIP() << "no package at " << package_ << ": build it with `scripts/dev package`";
    }
    if (::access("/usr/bin/mmdebstrap", X_OK) != 0) {
      GTEST_SKIP() << "mmdebstrap is not installed: `apt-get install mmdebstrap`";
    }
    const Ran arch = run({"/usr/bin/dpkg-deb", "--field", package_.string(), "Architecture"});
    ASSERT_EQ(arch.status, 0) << arch.err;
    arch_ = arch.out.substr(0, arch.out.find('\n'));
    emulated_ = arch_ != host_architecture();
    if (emulated_ && !std::filesystem::exists("/proc/sys/fs/binfmt_misc/qemu-" + qemu_name())) {
      GTEST_SKIP() << "the " << arch_ << " package needs qemu-user: as root, `mount -t binfmt_misc "
                   << "binfmt_misc /proc/sys/fs/binfmt_misc && update-binfmts --enable qemu-"
                   << qemu_name() << "`";
    }
  }

  std::string qemu_name() const { return arch_ == "arm64" ? "aarch64" : arch_; }
  std::chrono::seconds slow(std::chrono::seconds bound) const { return emulated_ ? bound * 10 : bound; }

  // Debian 12's minimal root with the package installed by apt, as `apt
  // install ./halvora_...deb` does where what it depends on is there
  // already. `with_systemd`: a root to boot, without the package, for a
  // test to install it as an operator would, its words seen.
  void make_root_with_package(bool with_systemd = false) {
    ASSERT_NO_FATAL_FAILURE(make_root(with_systemd));
    if (with_systemd) return;
    const std::string name = package_.filename().string();
    std::filesystem::copy_file(package_, at("/tmp") / name);
    const Ran installed = in_root(
        {"/bin/sh", "-ec",
         fmt::format("{}\napt-get install -y --no-install-recommends /tmp/{}\nrm /tmp/{}\n{}", kNoServiceStarts,
                     name, name, kAsMade)},
        slow(300s));
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  }

  // This test's own root at root_: an overlay of the roots this build's
  // tests share, its changes in its own directory, which goes with the test
  // (as the mount goes with this process's mount namespace).
  void make_root(bool with_systemd) {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "cannot make a mount namespace: " << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    const std::filesystem::path shared = shared_root();
    ASSERT_FALSE(shared.empty());
    std::string lower = shared.string();
    if (with_systemd) {
      const std::filesystem::path layer = shared_layer(shared, kSystemdPackages);
      ASSERT_FALSE(layer.empty());
      lower = layer.string() + ":" + lower;
    }
    const std::string failed = mount_overlay(lower, dir_ / "changes", root_);
    ASSERT_EQ(failed, "");
    mounted_ = true;
  }

  void TearDown() override {
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
  }

  // Debian 12's minimal root with adduser and what the package depends on,
  // made by mmdebstrap once for every test of this build tree: named for
  // all that decides what it holds, only the latest kept. Empty if it
  // could not be made.
  std::filesystem::path shared_root() const {
    const std::vector<std::string> mirrors = {"deb http://deb.debian.org/debian bookworm main",
                                              "deb http://deb.debian.org/debian bookworm-updates main",
                                              "deb http://deb.debian.org/debian-security bookworm-security main"};
    std::vector<std::string> argv = {"/usr/bin/mmdebstrap", "--mode=unshare", "--variant=minbase",
                                     "--arch=" + arch_, "--include=adduser," + dependencies(), "bookworm"};
    const std::filesystem::path root =
        kRoots / fnv_hex(fmt::format("{}\n{}", fmt::join(argv, "\n"), fmt::join(mirrors, "\n")));
    const std::string failed = made_once(kRoots / "lock", root, [&](const std::filesystem::path& into) {
      for (const auto& entry : std::filesystem::directory_iterator(kRoots)) {
        if (entry.path().filename() != "lock" && entry.path() != into) std::filesystem::remove_all(entry.path());
      }
      argv.push_back(into.string());
      argv.insert(argv.end(), mirrors.begin(), mirrors.end());
      const Ran made = run(argv, slow(600s));
      return made.status == 0 ? std::string()
                              : "mmdebstrap failed: " + made.err.substr(made.err.size() > 8000 ? made.err.size() - 8000 : 0);
    });
    EXPECT_EQ(failed, "");
    return failed.empty() ? root : std::filesystem::path();
  }

  // What `packages` (space-separated) add to `root`, installed by apt as
  // mmdebstrap installs them, kept once as an overlay's layer beside it.
  // Empty if it could not be made.
  std::filesystem::path shared_layer(const std::filesystem::path& root, std::string_view packages) const {
    const std::filesystem::path layer = root.string() + "+" + fnv_hex(packages);
    const std::string failed = made_once(kRoots / "lock", layer, [&](const std::filesystem::path& into) {
      const std::filesystem::path merged = into.string() + ".merged";
      const std::filesystem::path changes = into.string() + ".changes";
      std::filesystem::remove_all(merged);
      std::filesystem::remove_all(changes);
      std::string failed = mount_overlay(root.string(), changes, merged);
      if (!failed.empty()) return failed;
      const Ran ran = run({kEnterRoot, merged.string(), "DEBIAN_FRONTEND=noninteractive", "/bin/sh", "-ec",
                           fmt::format("{}\napt-get update -q\napt-get install -y -q --no-install-recommends {}\n"
                                       "apt-get clean\nfind /var/lib/apt/lists -maxdepth 1 -type f ! -name lock "
                                       "-delete\nrm -rf /var/lib/apt/lists/auxfiles\n{}",
                                       kNoServiceStarts, packages, kAsMade)},
                          slow(600s));
      ::umount2(merged.c_str(), MNT_DETACH);
      if (ran.status != 0) {
        failed = fmt::format("installing {} failed: {}{}", packages,
                             ran.out.substr(ran.out.size() > 8000 ? ran.out.size() - 8000 : 0), ran.err);
      } else {
        std::filesystem::rename(changes / "upper", into);
      }
      std::filesystem::remove_all(merged);
      std::filesystem::remove_all(changes);
      return failed;
    });
    EXPECT_EQ(failed, "");
    return failed.empty() ? layer : std::filesystem::path();
  }

  // The packages this package depends on, comma-separated, each by its
  // name alone (the first of alternatives): Debian 12's versions satisfy it.
  std::string dependencies() const {
    const Ran field = run({"/usr/bin/dpkg-deb", "--field", package_.string(), "Depends"});
    std::string names;
    std::istringstream each(field.out);
    for (std::string entry; std::getline(each, entry, ',');) {
      const std::size_t start = entry.find_first_not_of(" \n");
      if (start == std::string::npos) continue;
      const std::size_t end = entry.find_first_of(" (|\n", start);
      names += (names.empty() ? "" : ",") + entry.substr(start, end - start);
    }
    return names;
  }

  Ran in_root(std::vector<std::string> argv, std::chrono::milliseconds bound = 300s) const {
    argv.insert(argv.begin(), {kEnterRoot, root_.string(), "DEBIAN_FRONTEND=noninteractive"});
    return run(std::move(argv), bound);
  }

  // `halvora server` as the service's user, as the unit starts it, with the
  // fake agent found first on the unit's PATH.
  std::expected<Child, std::string> start_server() const {
    return Child::start({.argv = {kEnterRoot, root_.string(), "/usr/bin/setpriv",
                                  fmt::format("--reuid={}", service_.uid),
                                  fmt::format("--regid={}", service_.gid), "--init-groups",
                                  "/usr/bin/env", "-i", "HOME=/var/lib/halvora",
                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                  fmt::format("HALVORA_FAKE_AGENT_SCRIPT={}", kAgentScript),
                                  "HALVORA_FAKE_AGENT_LOG=agent.jsonl",
                                  "HALVORA_FAKE_AGENT_HALVORA=/usr/bin/halvora", "/usr/bin/halvora",
                                  "server", "--config", "/etc/halvora/config.toml"}});
  }

  std::expected<HttpAnswer, std::string> api(const std::string& address, const std::string& target) const {
    return http(address, {.target = target,
                          .headers = {{"Authorization", "Bearer " + std::string(kOperator)}}});
  }

  std::vector<std::string> kinds_of_print(const std::string& address, const std::string& print_id) const {
    std::vector<std::string> kinds;
    auto history = api(address, fmt::format("/v1/prints/{}/history?limit=1000", print_id));
    if (!history || history->status != 200) return kinds;
    const Value answer = history->json();
    const Value* events = answer.find("events");
    if (!events || !events->is_array()) return kinds;
    for (const Value& event : events->as_array()) kinds.push_back(text_of(event.find("kind")));
    return kinds;
  }

  std::filesystem::path at(std::string_view path) const { return root_ / path.substr(1); }

  // The fake agent as `claude` on the unit's PATH, with the libraries and
  // the loader of this build's host beside it: it runs in a root whatever
  // that root holds (an arm64 one, or none of a sanitizer's libraries), as
  // the host's kernel runs it natively.
  void install_fake_agent() const {
    const auto dir = at("/usr/local/lib/halvora-fake-agent");
    std::filesystem::create_directories(dir / "lib");
    std::filesystem::copy_file(fake_agent_program(), dir / "fake_agent");
    const Ran listed = run({"/usr/bin/ldd", fake_agent_program().string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::string loader;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
      // "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)", or the
      // loader's "\t/lib64/ld-linux-x86-64.so.2 (0x...)".
      const std::size_t arrow = line.find(" => /");
      const std::size_t start = arrow != std::string::npos ? arrow + 4 : line.find('/');
      if (start == std::string::npos) continue;
      const std::filesystem::path file = line.substr(start, line.find(" (", start) - start);
      std::filesystem::copy_file(file, dir / "lib" / file.filename(),
                                 std::filesystem::copy_options::overwrite_existing);
      if (arrow == std::string::npos) loader = file.filename().string();
    }
    ASSERT_FALSE(loader.empty()) << listed.out;
    // Its settings in its own environment: a service's is the unit's.
    std::ofstream(at("/usr/local/bin/claude"))
        << "#!/bin/sh\nexport HALVORA_FAKE_AGENT_SCRIPT=" << kAgentScript << " HALVORA_FAKE_AGENT_LOG=agent.jsonl "
           "HALVORA_FAKE_AGENT_HALVORA=/usr/bin/halvora\nexec /usr/local/lib/halvora-fake-agent/lib/" << loader
        << " --library-path /usr/local/lib/halvora-fake-agent/lib --argv0 claude "
           "/usr/local/lib/halvora-fake-agent/fake_agent \"$@\"\n";
    ::chmod(at("/usr/local/bin/claude").c_str(), 0755);
  }

  // This build's package again as version <its own><suffix>, its sample
  // changed, at `inside` in the root.
  void repackage(const std::string& suffix, const std::string& inside) const {
    const auto unpacked = dir_ / ("unpacked" + suffix);
    ASSERT_EQ(run({"/usr/bin/dpkg-deb", "--raw-extract", package_.string(), unpacked.string()}).status, 0);
    std::string control = read_file(unpacked / "DEBIAN/control");
    const std::size_t version = control.find("\nVersion: ");
    ASSERT_NE(version, std::string::npos) << control;
    control.insert(control.find('\n', version + 1), suffix);
    std::ofstream(unpacked / "DEBIAN/control", std::ios::trunc) << control;
    std::ofstream(unpacked / "etc/halvora/config.toml", std::ios::app) << "# a " << suffix.substr(1) << " sample\n";
    const Ran built = run({"/usr/bin/dpkg-deb", "--build", "--root-owner-group", unpacked.string(), at(inside).string()});
    ASSERT_EQ(built.status, 0) << built.err;
  }

  std::filesystem::path package_;
  std::string arch_;
  bool emulated_ = false;
  TempDir dir_;
  std::filesystem::path root_ = dir_ / "root";
  bool mounted_ = false;
  Owner service_;
};

bool contains(const std::vector<std::string>& kinds, std::string_view kind) {
  return std::ranges::find(kinds, kind) != kinds.end();
}

// A command in a root has the root's own plain environment and what the
// test gives it, nothing of the host's: the host's TMPDIR (a login's under
// /var/tmp, as libpam-tmpdir sets it) names a directory the root lacks,
// where a package's maintainer script fails in `mktemp`.
TEST_F(PackageTest, ACommandInTheRootHasNothingOfTheHostsEnvironment) {
  ASSERT_NO_FATAL_FAILURE(make_root(false));
  const Ran ran = run({kEnterRoot, root_.string(), "GIVEN=yes", "/bin/sh", "-c", "env; mktemp"}, 60s,
                      {{"TMPDIR", "/var/tmp/" + std::string(60, 'd')}, {"HALVORA_HOSTS_OWN", "x"}});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  for (const char* kept : {"\nGIVEN=yes\n", "\nHOME=/root\n", "\nPATH=/usr/local/sbin:"}) {
    EXPECT_NE(("\n" + ran.out).find(kept), std::string::npos) << kept << " in:\n" << ran.out;
  }
  for (const char* left : {"TMPDIR=", "HALVORA_HOSTS_OWN="}) {
    EXPECT_EQ(ran.out.find(left), std::string::npos) << left << " in:\n" << ran.out;
  }
  EXPECT_TRUE(ran.out.ends_with("\n") && ran.out.find("\n/tmp/tmp.") != std::string::npos) << ran.out;
}

TEST_F(PackageTest, InstallsSupervisesUpgradesKeepingItsStateAndIsRemoved) {
  ASSERT_NO_FATAL_FAILURE(make_root_with_package());

  // What the package installed, and made on installation.
  const auto uid = id_in(at("/etc/passwd"), "halvora");
  const auto gid = id_in(at("/etc/group"), "halvora");
  ASSERT_TRUE(uid && gid) << read_file(at("/etc/passwd"));
  service_ = {*uid, *gid};
  EXPECT_EQ(mode_of(at("/var/lib/halvora")), 0700u);
  EXPECT_EQ(owner_of(at("/var/lib/halvora")), service_);
  EXPECT_EQ(mode_of(at("/etc/halvora/config.toml")), 0640u);
  EXPECT_EQ(owner_of(at("/etc/halvora/config.toml")), (Owner{0, *gid}));
  EXPECT_EQ(mode_of(at("/usr/bin/halvora")), 0755u);
  EXPECT_EQ(mode_of(at("/usr/bin/halvora-server")), 0755u);
  EXPECT_EQ(read_file(at("/usr/share/halvora/skills/halvora/SKILL.md")),
            read_file(kSource / "skills/halvora/SKILL.md"));
  EXPECT_EQ(mode_of(at("/usr/libexec/halvora/halvora-apprise")), 0755u);
  const std::string unit = read_file(at("/lib/systemd/system/halvora.service"));
  EXPECT_NE(unit.find("\nExecStart=/usr/bin/halvora server --config /etc/halvora/config.toml\n"),
            std::string::npos);
  EXPECT_NE(unit.find("\nRestartPreventExitStatus=10\n"), std::string::npos);

  // The untouched sample: one sentence naming each placeholder and how to
  // start the service after the edit, then the same in short lines, and the
  // status the unit does not restart on.
  {
    auto untouched = start_server();
    ASSERT_TRUE(untouched) << untouched.error();
    EXPECT_EQ(untouched->wait(slow(60s)), 10) << untouched->stderr_text();
    const std::string said = without_instants(untouched->stderr_text());
    EXPECT_TRUE(said.starts_with("halvora: the configuration /etc/halvora/config.toml "
                                 "still holds the sample's placeholders"))
        << said;
    for (const char* key : {"`octoprint.api_key`", "`ingress.shared_secret`", "`api.credential`",
                            "`obico.access_token`", "`systemctl restart halvora`",
                            "\nhalvora is not set up: as root,\n"}) {
      EXPECT_NE(said.find(key), std::string::npos) << key << "\n" << said;
    }
    EXPECT_EQ(std::ranges::count(said, '\n'), 8) << said;
  }

  // The operator fills in the configuration; the fake agent stands for the
  // agent tool on the unit's PATH, its script beside it.
  auto octoprint = start_fake_octoprint(dir_, {.printing = "benchy.gcode"});
  ASSERT_TRUE(octoprint) << octoprint.error();
  auto obico = start_fake_obico(dir_);
  ASSERT_TRUE(obico) << obico.error();
  {
    std::string config = read_file(at("/etc/halvora/config.toml"));
    ASSERT_NO_FATAL_FAILURE(replace_all(config, "listen = \"127.0.0.1:8420\"", "listen = \"127.0.0.1:0\""));
    ASSERT_NO_FATAL_FAILURE(replace_all(config, "http://127.0.0.1:5000", octoprint->url()));
    ASSERT_NO_FATAL_FAILURE(replace_all(config, "http://127.0.0.1:3334", obico->url()));
    ASSERT_NO_FATAL_FAILURE(replace_all(config, "change-me-octoprint-api-key", "octoprint-key"));
    ASSERT_NO_FATAL_FAILURE(replace_all(config, "change-me-obico-token", "obico-token"));
    ASSERT_NO_FATAL_FAILURE(replace_all(config, "change-me-webhook-secret", kSecret));
    ASSERT_NO_FATAL_FAILURE(replace_all(config, "change-me-operator-credential", kOperator));
    if (emulated_) {
      ASSERT_NO_FATAL_FAILURE(replace_all(config, "sandbox = \"bubblewrap\"", "sandbox = \"none\""));
    }
    // Written in place: its owner and mode stay the package's.
    std::ofstream(at("/etc/halvora/config.toml"), std::ios::trunc) << config;
  }
  ASSERT_NO_FATAL_FAILURE(install_fake_agent());
  // Beside the fake agent: a turn keeps nothing it writes in the tool's home
  // but its sign-in and conversations.
  std::ofstream(at(kAgentScript))
      << "context\npause --print-id {print_id} --actor {actor} --reason 'spaghetti'\n"
         "@summary spaghetti\n@confidence high\n@continue no\n";
  ::chmod(at(kAgentScript).c_str(), 0644);

  // An alert's turn: the fake agent pauses the print.
  std::string print_id;
  {
    auto server = start_server();
    ASSERT_TRUE(server) << server.error();
    auto serving = server->await_stderr("halvora is serving on ", slow(60s));
    // Debian 12's qemu-user (7.2) refuses the prctl that makes the server
    // the subreaper of what its agents leave; a host of that architecture
    // does not.
    if (!serving && emulated_ &&
        server->stderr_text().find("could not take over what the agents leave behind") != std::string::npos) {
      GTEST_SKIP() << "installed and refused the untouched sample; under qemu-user the server cannot start: "
                   << server->stderr_text();
    }
    ASSERT_TRUE(serving) << serving.error() << "\n" << server->stderr_text();
    const std::string address = *serving;
    auto posted = post_webhook("http://" + address + "/obico/webhook", kSecret,
                               failure_alert_body(7, {.id = 42, .filename = "benchy.gcode"},
                                                  obico->url("/images/alert-1.png")));
    ASSERT_TRUE(posted) << posted.error();
    ASSERT_EQ(posted->status, 202) << posted->body;
    EXPECT_TRUE(eventually([&] { return text_of(octoprint->state().find("state")) == "Paused"; }, slow(120s)))
        << server->stderr_text();
    auto listing = api(address, "/v1/prints");
    ASSERT_TRUE(listing) << listing.error();
    print_id = text_of(listing->json().find("active"));
    ASSERT_FALSE(print_id.empty()) << listing->body;
    std::vector<std::string> kinds;
    EXPECT_TRUE(eventually(
        [&] {
          kinds = kinds_of_print(address, print_id);
          return contains(kinds, "action_executed") && contains(kinds, "agent_assessment");
        },
        slow(60s)))
        << fmt::format("{}", fmt::join(kinds, ", "));
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(slow(60s)), 0) << server->stderr_text();
  }

  // A newer package of the same build, whose sample has changed: the
  // operator's configuration is kept (the new sample beside it), and the
  // state directory with the print's timeline.
  ASSERT_NO_FATAL_FAILURE(repackage("+newer", "/tmp/halvora-newer.deb"));
  const Ran upgraded = in_root({"/usr/bin/apt-get", "install", "-y", "-o", "Dpkg::Options::=--force-confdef",
                                "-o", "Dpkg::Options::=--force-confold", "/tmp/halvora-newer.deb"},
                               slow(300s));
  ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
  const Ran version = in_root({"/usr/bin/dpkg-query", "--show", "--showformat=${Version}", "halvora"});
  EXPECT_TRUE(version.out.ends_with("+newer")) << version.out << version.err;
  const std::string kept = read_file(at("/etc/halvora/config.toml"));
  EXPECT_NE(kept.find(kOperator), std::string::npos);
  EXPECT_EQ(kept.find("# a newer sample"), std::string::npos);
  EXPECT_NE(read_file(at("/etc/halvora/config.toml.dpkg-dist")).find("# a newer sample"), std::string::npos);
  // What dpkg keeps beside the configuration is root's alone: the service,
  // and so a turn's agent, reads none of it.
  EXPECT_EQ(mode_of(at("/etc/halvora/config.toml.dpkg-dist")), 0600u);
  EXPECT_EQ(owner_of(at("/etc/halvora/config.toml.dpkg-dist")), (Owner{0, 0}));
  EXPECT_EQ(mode_of(at("/etc/halvora/config.toml")), 0640u);
  EXPECT_EQ(owner_of(at("/etc/halvora/config.toml")), (Owner{0, service_.gid}));
  EXPECT_EQ(mode_of(at("/var/lib/halvora")), 0700u);
  {
    auto server = start_server();
    ASSERT_TRUE(server) << server.error();
    auto serving = server->await_stderr("halvora is serving on ", slow(60s));
    ASSERT_TRUE(serving) << serving.error() << "\n" << server->stderr_text();
    const auto kinds = kinds_of_print(*serving, print_id);
    EXPECT_TRUE(contains(kinds, "obico_failure_alert") && contains(kinds, "action_executed"))
        << fmt::format("{}", fmt::join(kinds, ", "));
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(slow(60s)), 0) << server->stderr_text();
  }

  // Newer still, taken with the new sample: the operator's configuration,
  // with its secrets, is kept as .dpkg-old, root's alone.
  ASSERT_NO_FATAL_FAILURE(repackage("+newest", "/tmp/halvora-newest.deb"));
  const Ran confnew = in_root({"/usr/bin/dpkg", "--force-confnew", "-i", "/tmp/halvora-newest.deb"}, slow(300s));
  ASSERT_EQ(confnew.status, 0) << confnew.out << confnew.err;
  EXPECT_NE(read_file(at("/etc/halvora/config.toml.dpkg-old")).find(kOperator), std::string::npos);
  EXPECT_EQ(mode_of(at("/etc/halvora/config.toml.dpkg-old")), 0600u);
  EXPECT_EQ(owner_of(at("/etc/halvora/config.toml.dpkg-old")), (Owner{0, 0}));

  // Removed: the configuration and the state stay.
  const Ran removed = in_root({"/usr/bin/apt-get", "remove", "-y", "halvora"}, slow(120s));
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_FALSE(std::filesystem::exists(at("/usr/bin/halvora")));
  EXPECT_NE(read_file(at("/etc/halvora/config.toml.dpkg-old")).find(kOperator), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(at("/var/lib/halvora/halvora.sqlite3")));

  // Purged: what the package made is gone, the files the README's recipes
  // put beside the configuration too, and it says the user is kept.
  for (const char* made : {"/etc/halvora/apprise.yml", "/etc/halvora/apprise.conf", "/etc/halvora/ntfy-token",
                           "/etc/halvora/config.toml.dpkg-bak"}) {
    std::ofstream(at(made)) << "secret\n";
  }
  const Ran purged = in_root({"/usr/bin/apt-get", "purge", "-y", "halvora"}, slow(120s));
  ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
  EXPECT_FALSE(std::filesystem::exists(at("/etc/halvora")));
  EXPECT_FALSE(std::filesystem::exists(at("/var/lib/halvora")));
  EXPECT_TRUE(id_in(at("/etc/passwd"), "halvora"));
  EXPECT_NE((purged.out + purged.err).find("`deluser --system halvora`"), std::string::npos)
      << purged.out << purged.err;
  EXPECT_EQ((purged.out + purged.err).find("not empty"), std::string::npos) << purged.out << purged.err;

  // A file of the operator's own is kept, and purge says which and why.
  {
    std::filesystem::copy_file(package_, at("/tmp/halvora.deb"), std::filesystem::copy_options::overwrite_existing);
    const Ran installed = in_root({"/usr/bin/dpkg", "-i", "/tmp/halvora.deb"}, slow(300s));
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    std::ofstream(at("/etc/halvora/notes.txt")) << "mine\n";
    const Ran kept = in_root({"/usr/bin/dpkg", "--purge", "halvora"}, slow(120s));
    ASSERT_EQ(kept.status, 0) << kept.out << kept.err;
    EXPECT_TRUE(std::filesystem::exists(at("/etc/halvora/notes.txt")));
    EXPECT_FALSE(std::filesystem::exists(at("/etc/halvora/config.toml")));
    EXPECT_NE((kept.out + kept.err).find("halvora: /etc/halvora is kept: it still holds files neither the "
                                         "package nor the README's recipes made (notes.txt)"),
              std::string::npos)
        << kept.out << kept.err;
    std::filesystem::remove_all(at("/etc/halvora"));
  }
}

// What postinst finds in place of its user and state directory: it takes
// over nothing it did not make, says why and what to run, and carries on
// once that is done.
TEST_F(PackageTest, InstallingTakesOverNothingItDidNotMake) {
  ASSERT_NO_FATAL_FAILURE(make_root_with_package());
  const Ran purged = in_root({"/usr/bin/dpkg", "--purge", "halvora"}, slow(120s));
  ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
  std::filesystem::copy_file(package_, at("/tmp/halvora.deb"), std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(in_root({"/usr/sbin/useradd", "--system", "other"}).status, 0);

  struct Case {
    std::string name;
    std::string before;                 // as root in the root, the package purged
    bool refused;                       // dpkg -i fails, leaving it unconfigured
    std::vector<std::string> said;      // in what dpkg -i printed
    std::string mend;                   // what the refusal says to do, then `dpkg --configure -a`
    std::function<void()> check;        // once installed
  };
  const std::vector<Case> cases = {
      {"a link to another directory",
       "install -d -m 0755 /srv/elsewhere && touch /srv/elsewhere/theirs && ln -s /srv/elsewhere /var/lib/halvora",
       true,
       {"halvora: refused /var/lib/halvora: it is a symbolic link (to /srv/elsewhere), and the package takes "
        "over no other directory.",
        "remove the link (rm /var/lib/halvora), then, as root: dpkg --configure -a"},
       "rm /var/lib/halvora",
       [&] {
         EXPECT_EQ(mode_of(at("/srv/elsewhere")), 0755u);
         EXPECT_EQ(owner_of(at("/srv/elsewhere")), (Owner{0, 0}));
         EXPECT_FALSE(std::filesystem::is_symlink(at("/var/lib/halvora")));
       }},
      {"another user's directory",
       "install -d -m 0755 -o other /var/lib/halvora && install -m 0644 -o other /dev/null /var/lib/halvora/theirs",
       true,
       {"halvora: refused /var/lib/halvora: it belongs to other, not to the service user halvora, and the "
        "package takes over no other user's directory. Move it away (mv /var/lib/halvora "
        "/var/lib/halvora.old), then, as root: dpkg --configure -a"},
       "mv /var/lib/halvora /var/lib/halvora.old",
       [&] {
         EXPECT_EQ(mode_of(at("/var/lib/halvora")), 0700u);
         EXPECT_EQ(owner_of(at("/var/lib/halvora")), service_);
         EXPECT_EQ(mode_of(at("/var/lib/halvora.old")), 0755u);
         EXPECT_EQ(owner_of(at("/var/lib/halvora.old/theirs")).uid, id_in(at("/etc/passwd"), "other").value_or(~0u));
         in_root({"/bin/rm", "-rf", "/var/lib/halvora.old"});
       }},
      {"a directory of an id no user has",
       "install -d -m 0755 -o 4321 -g 4321 /var/lib/halvora",
       true,
       {"halvora: refused /var/lib/halvora: it belongs to the user id 4321, not to the service user halvora,"},
       "mv /var/lib/halvora /var/lib/halvora.old",
       [&] {
         EXPECT_EQ(owner_of(at("/var/lib/halvora")), service_);
         EXPECT_EQ(owner_of(at("/var/lib/halvora.old")), (Owner{4321, 4321}));
         in_root({"/bin/rm", "-rf", "/var/lib/halvora.old"});
       }},
      {"a state directory the operator set the owner and mode of, missing",
       "dpkg-statoverride --add halvora halvora 0750 /var/lib/halvora",
       false,
       {},
       "",
       [&] {
         EXPECT_EQ(mode_of(at("/var/lib/halvora")), 0750u);
         EXPECT_EQ(owner_of(at("/var/lib/halvora")), service_);
         in_root({"/usr/bin/dpkg-statoverride", "--remove", "/var/lib/halvora"});
       }},
      {"a service user that can log in",
       "usermod --shell /bin/bash halvora",
       false,
       {"halvora: warning: the service user `halvora` can log in (its shell is /bin/bash);",
        "As root: usermod --shell /usr/sbin/nologin halvora"},
       "",
       [&] { in_root({"/usr/sbin/usermod", "--shell", "/usr/sbin/nologin", "halvora"}); }},
      {"a service user without a group of its own",
       "usermod -g nogroup halvora && groupdel halvora",
       false,
       {},
       "",
       [&] {
         const auto group = id_in(at("/etc/group"), "halvora");
         ASSERT_TRUE(group) << read_file(at("/etc/group"));
         EXPECT_EQ(owner_of(at("/etc/halvora/config.toml")), (Owner{0, *group}));
         EXPECT_EQ(in_root({"/usr/bin/id", "-nG", "halvora"}).out.find("halvora") != std::string::npos, true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto uid = id_in(at("/etc/passwd"), "halvora");
    ASSERT_TRUE(uid);
    const Ran before = in_root({"/bin/sh", "-ec", c.before});
    ASSERT_EQ(before.status, 0) << before.out << before.err;
    const Ran installed = in_root({"/usr/bin/dpkg", "-i", "/tmp/halvora.deb"}, slow(300s));
    const std::string said = installed.out + installed.err;
    EXPECT_EQ(installed.status != 0, c.refused) << said;
    for (const std::string& words : c.said) EXPECT_NE(said.find(words), std::string::npos) << words << "\n" << said;
    if (c.refused) {
      const Ran mended = in_root({"/bin/sh", "-ec", c.mend + " && dpkg --configure -a"}, slow(300s));
      EXPECT_EQ(mended.status, 0) << mended.out << mended.err;
    }
    service_ = {*uid, id_in(at("/etc/group"), "halvora").value_or(~0u)};
    c.check();
    const Ran again = in_root({"/usr/bin/dpkg", "--purge", "halvora"}, slow(120s));
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    in_root({"/bin/rm", "-rf", "/srv/elsewhere", "/var/lib/halvora"});
  }
}

// The package under a real systemd, as an operator on Debian 12 meets it:
// a fresh root booted with systemd-nspawn, with nspawn's defaults (so
// /proc/sys read-only, as in most containers), and the README's set-up
// followed from its own words: the unit on the untouched sample, the
// configuration filled in, `systemctl enable --now`, a supervised turn, the
// Apprise recipe, the journal's warnings; then an upgrade from the previous
// release over a database it wrote, remove and purge. The fakes serve on the
// host's loopback, which the container shares.
class SystemdPackageTest : public PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    if (IsSkipped()) return;
    if (emulated_) GTEST_SKIP() << "systemd boots an emulated root only to maintenance";
    if (::access("/usr/bin/systemd-nspawn", X_OK) != 0) {
      GTEST_SKIP() << "systemd-nspawn is not installed: `apt-get install systemd-container`";
    }
    for (const Previous& previous : previous_) {
      if (!std::filesystem::exists(previous.package)) {
        GTEST_SKIP() << "no package of release " << previous.version << " at " << previous.package
                     << ": `scripts/dev previous-package " << host_architecture() << " " << previous.version << "`";
      }
    }
  }
  void TearDown() override {
    if (container_) {
      // A clean stop, and nothing left running whatever happened.
      inside({"/usr/bin/systemctl", "poweroff"}, 10s);
      if (!container_->wait(60s)) {
        // Its init outlives nspawn; ending it ends every process of the container.
        if (init_ != "0") ::kill(std::stoi(init_), SIGKILL);
        container_->kill();
        container_->wait(10s);
      }
    }
    PackageTest::TearDown();
  }

  // An earlier release the upgrade starts from, its package built from the
  // commit that released it.
  struct Previous {
    std::string version;
    std::filesystem::path package;
    // 0.4.0's sandbox cannot be made in a container whose /proc/sys is
    // read-only; its turns run unconfined there, which is all the upgrade
    // needs of them.
    bool sandbox_in_container;
  };
  static Previous previous(std::string version, bool sandbox_in_container) {
    std::filesystem::path package =
        kSource / "e2e/fixtures" / fmt::format("halvora_{}_{}.deb", version, host_architecture());
    return {std::move(version), std::move(package), sandbox_in_container};
  }

  void boot() {
    // A host name as long as a Raspberry Pi's, which the journal's lines
    // carry: what `systemctl status` shows is measured beside it.
    std::ofstream(root_ / "etc/hostname") << "raspberrypi\n";
    auto started = Child::start({.argv = {"/usr/bin/systemd-nspawn", "--quiet", "--directory=" + root_.string(),
                                          "--boot", "--register=no", "--keep-unit", "--console=passive",
                                          "--machine=halvora-test", "--hostname=raspberrypi"}});
    ASSERT_TRUE(started) << started.error();
    container_ = std::move(*started);
    // Its systemd: the child of nspawn that runs as the container's init.
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::istringstream stat(read_file(entry.path() / "stat"));
            std::string pid, comm, state, parent;
            stat >> pid >> comm >> state >> parent;
            if (parent == std::to_string(container_->pid()) && comm == "(systemd)") {
              init_ = pid;
              return true;
            }
          }
          return false;
        },
        30s))
        << container_->stderr_text();
    // Asked again until its bus is there to answer.
    Ran running;
    ASSERT_TRUE(eventually(
        [&] {
          running = inside({"/usr/bin/systemctl", "is-system-running", "--wait"}, 120s);
          return running.out.starts_with("running") || running.out.starts_with("degraded");
        },
        150s))
        << running.out << running.err << inside({"/usr/bin/systemctl", "--failed", "--no-pager"}).out;
  }

  // A command in the booted container, as root, with an operator's plain environment.
  std::vector<std::string> inside_argv(std::vector<std::string> argv, std::string columns = "80") const {
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "--target", init_, "--all", "--", "/usr/bin/env", "-i",
                               "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                               "HOME=/root", "LANG=C.UTF-8", "COLUMNS=" + columns, "SYSTEMD_PAGER=",
                               "DEBIAN_FRONTEND=noninteractive"});
    return argv;
  }
  Ran inside(std::vector<std::string> argv, std::chrono::milliseconds bound = 120s, std::string columns = "80") const {
    return run(inside_argv(std::move(argv), std::move(columns)), bound);
  }
  Ran shell(const std::string& commands, std::chrono::milliseconds bound = 120s) const {
    return inside({"/bin/sh", "-ec", commands}, bound);
  }
  // One property of the unit, as `systemctl show` gives it.
  std::string unit_property(std::string_view name) const {
    const Ran shown = inside({"/usr/bin/systemctl", "show", "halvora", "--property=" + std::string(name), "--value"});
    return shown.out.substr(0, shown.out.find('\n'));
  }

  const std::vector<Previous> previous_ = {previous("0.4.0", false), previous("0.5.0", true),
                                          previous("0.6.0", true)};
  std::optional<Child> container_;
  std::string init_ = "0";
};

// The schema version a database is at (SQLite's `user_version`), read as
// an outside reader would, beside the server that holds it.
std::expected<std::uint32_t, std::string> schema_version(const std::filesystem::path& database) {
  sqlite3* db = nullptr;
  const std::string uri = "file:" + database.string() + "?mode=ro";
  std::expected<std::uint32_t, std::string> version = std::unexpected(std::string("no answer"));
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW) {
      version = static_cast<std::uint32_t>(sqlite3_column_int64(query, 0));
    } else {
      version = std::unexpected(std::string(sqlite3_errmsg(db)));
    }
    sqlite3_finalize(query);
  } else {
    version = std::unexpected(std::string(sqlite3_errmsg(db)));
  }
  sqlite3_close(db);
  return version;
}

// Whether apt or dpkg wrote `line` itself while installing a local package,
// rather than one of the package's scripts or a program they ran.
bool aptly_said(std::string_view line) {
  static constexpr std::string_view kApt[] = {
      "Reading package lists", "Building dependency tree", "Reading state information", "Note, selecting ",
      "The following NEW packages", "The following additional packages", "Suggested packages:",
      "Recommended packages:", "  ", "0 upgraded, ",
      "Need to get ", "After this operation", "Get:", "Selecting previously unselected package ",
      "(Reading database", "Preparing to unpack ", "Unpacking ", "Setting up ", "Processing triggers for ",
      // Of a local package in a directory apt's own user cannot read, and
      // of apt's preconfiguration where apt-utils is missing.
      "N: Download is performed unsandboxed as root", "debconf: delaying package configuration"};
  return std::ranges::any_of(kApt, [&](std::string_view form) { return line.starts_with(form); });
}

// A loopback port nothing listens on now, for the server's `listen`.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST_F(SystemdPackageTest, FollowsTheReadmeFromInstallToPurgeUnderARealSystemd) {
  // The root without the package, which the operator installs once its
  // systemd runs: what the installation says is seen whole.
  ASSERT_NO_FATAL_FAILURE(make_root_with_package(true));
  // Outside the container's own /tmp, which nspawn mounts anew.
  std::filesystem::create_directories(at("/var/cache/halvora-test"));
  for (const Previous& previous : previous_) {
    std::filesystem::copy_file(previous.package,
                               at(fmt::format("/var/cache/halvora-test/halvora_{}.deb", previous.version)));
  }
  std::filesystem::copy_file(package_, at("/var/cache/halvora-test/this.deb"));
  ASSERT_NO_FATAL_FAILURE(install_fake_agent());
  ASSERT_NO_FATAL_FAILURE(boot());

  // Step 1 on the untouched sample: apt's own lines and one of the
  // package's, which says what to edit and what to run; nothing of
  // systemctl's or of a helper's. The unit is enabled, not started.
  {
    const Ran installed = shell("apt-get install -y /var/cache/halvora-test/this.deb", 300s);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    std::vector<std::string> ours;
    std::istringstream lines(installed.out + installed.err);
    for (std::string line; std::getline(lines, line);) {
      // apt runs dpkg on a terminal of its own, which ends lines with CR LF.
      while (line.ends_with('\r')) line.pop_back();
      if (!line.empty() && !aptly_said(line)) ours.push_back(line);
    }
    EXPECT_EQ(ours, std::vector<std::string>{
                        "halvora: not started: replace the change-me- values in /etc/halvora/config.toml "
                        "(README, \"3. The configuration\"), then, as root: systemctl enable --now halvora"})
        << installed.out << installed.err;
    EXPECT_EQ(shell("systemctl is-enabled halvora || true").out, "enabled\n");
    EXPECT_EQ(unit_property("ActiveState"), "inactive");
  }
  const auto uid = id_in(at("/etc/passwd"), "halvora");
  const auto gid = id_in(at("/etc/group"), "halvora");
  ASSERT_TRUE(uid && gid);
  service_ = {*uid, *gid};
  const auto write_agent_script = [&] {
    std::filesystem::create_directories(at(kAgentScript).parent_path());
    std::ofstream(at(kAgentScript))
        << "context\npause --print-id {print_id} --actor {actor} --reason 'spaghetti'\n"
           "@summary spaghetti\n@confidence high\n@continue no\n@why the picture shows spaghetti\n"
           "@escalate yes\n";
    ::chmod(at(kAgentScript).c_str(), 0644);
  };
  write_agent_script();

  // What the line says to run, before the edit: the server refuses the
  // sample with status 10, is not restarted, and its status shows the
  // sentence whole.
  EXPECT_NE(shell("systemctl enable --now halvora").status, 0);
  EXPECT_TRUE(eventually([&] { return unit_property("ActiveState") == "failed"; }, 30s))
      << unit_property("ActiveState");
  EXPECT_EQ(unit_property("ExecMainStatus"), "10");
  std::this_thread::sleep_for(7s);  // past the unit's RestartSec=
  EXPECT_EQ(unit_property("NRestarts"), "0");
  EXPECT_EQ(unit_property("ActiveState"), "failed");
  {
    // As an operator reads it on a terminal 80 columns wide, where
    // systemctl cuts each line to fit, on a host of an 11-character name.
    const Ran status = shell("SYSTEMD_COLORS=0 COLUMNS=80 systemctl status --lines=10 --no-pager halvora");
    EXPECT_NE(status.out.find("\n     Status: \"not set up: as root, edit /etc/halvora/config.toml\"\n"),
              std::string::npos)
        << status.out;
    // Every line from the refusal's first short line to its last is shown,
    // none of them cut.
    std::istringstream lines(status.out);
    std::vector<std::string> found;
    for (std::string line; std::getline(lines, line);) {
      if (line.ends_with('\r')) line.pop_back();
      if (found.empty() && line.find("halvora is not set up") == std::string::npos) continue;
      if (found.empty() || found.back().find("then: systemctl restart halvora") == std::string::npos) {
        found.push_back(line);
      }
    }
    ASSERT_FALSE(found.empty()) << status.out << status.err;
    EXPECT_NE(found.front().find(" raspberrypi halvora["), std::string::npos) << status.out;
    EXPECT_TRUE(found.front().ends_with("halvora is not set up: as root,")) << status.out;
    EXPECT_TRUE(found.back().ends_with("then: systemctl restart halvora")) << status.out;
    for (const std::string& line : found) {
      EXPECT_EQ(line.find("\u2026"), std::string::npos) << "cut: " << line << "\n" << status.out;
    }
    for (const char* key : {"edit /etc/halvora/config.toml:", "octoprint.api_key: OctoPrint's key",
                            "ingress.shared_secret: your secret", "api.credential: use a verifier",
                            "obico.access_token: Obico's token"}) {
      EXPECT_NE(status.out.find(key), std::string::npos) << key << "\n" << status.out;
    }
  }

  // Step 3 and 5: the configuration filled in, the plaintext credential's
  // line replaced by the verifier that `halvora credential issue` prints on
  // the operator's account.
  auto octoprint = start_fake_octoprint(dir_, {.printing = "benchy.gcode"});
  ASSERT_TRUE(octoprint) << octoprint.error();
  auto obico = start_fake_obico(dir_);
  ASSERT_TRUE(obico) << obico.error();
  auto receiver = start_fake_receiver(dir_);
  ASSERT_TRUE(receiver) << receiver.error();
  const std::string address = fmt::format("127.0.0.1:{}", free_port());
  const Ran issued = shell(fmt::format(
      "useradd --create-home alice && runuser -u alice -- env HOME=/home/alice "
      "HALVORA_SERVER=http://{} halvora credential issue",
      address));
  ASSERT_EQ(issued.status, 0) << issued.out << issued.err;
  const std::size_t verifier_at = (issued.out + issued.err).find("sha256:");
  ASSERT_NE(verifier_at, std::string::npos) << issued.out << issued.err;
  const std::string verifier = (issued.out + issued.err).substr(verifier_at, 7 + 64);
  std::string credential;
  {
    const std::string client = read_file(at("/home/alice/.config/halvora/client.toml"));
    const std::size_t at_value = client.find("credential = \"");
    ASSERT_NE(at_value, std::string::npos) << client;
    credential = client.substr(at_value + 14, client.find('"', at_value + 14) - at_value - 14);
  }
  const auto operator_api = [&](const std::string& target) {
    return http(address, {.target = target, .headers = {{"Authorization", "Bearer " + credential}}});
  };
  const auto kinds_of = [&](const std::string& print) {
    std::vector<std::string> kinds;
    auto history = operator_api(fmt::format("/v1/prints/{}/history?limit=1000", print));
    if (!history || history->status != 200) return kinds;
    const Value answer = history->json();
    const Value* events = answer.find("events");
    if (!events || !events->is_array()) return kinds;
    for (const Value& event : events->as_array()) kinds.push_back(text_of(event.find("kind")));
    return kinds;
  };
  // The README's Apprise recipe, its commands and table as printed, its
  // addresses the receiver's.
  const AppriseRecipe recipe = apprise_recipe(read_file(kSource / "README.md"));
  ASSERT_FALSE(recipe.files.empty());
  ASSERT_FALSE(recipe.table.empty());
  const std::string recipe_table = recipe.table;
  // A sample filled in as steps 3 and 5 say, with the README's Apprise table.
  const auto filled_in = [&](std::string config) {
    replace_all(config, "listen = \"127.0.0.1:8420\"", "listen = \"" + address + "\"");
    replace_all(config, "http://127.0.0.1:5000", octoprint->url());
    replace_all(config, "http://127.0.0.1:3334", obico->url());
    replace_all(config, "change-me-octoprint-api-key", "octoprint-key");
    replace_all(config, "change-me-obico-token", "obico-token");
    replace_all(config, "change-me-webhook-secret", kSecret);
    replace_all(config, "credential = \"change-me-operator-credential\"",
                "credential_verifier = \"" + verifier + "\"");
    // The `[[notify]]` table goes after every other table.
    return config + "\n" + recipe_table;
  };
  const auto follow_recipe = [&] {
    for (std::size_t form = 0; form < recipe.files.size(); ++form) {
      const Ran written = shell(with_addresses(recipe.files[form],
                                               fmt::format("json://{}/form{}-", receiver->address, form + 1)));
      ASSERT_EQ(written.status, 0) << recipe.files[form] << written.out << written.err;
    }
  };
  ASSERT_NO_FATAL_FAILURE(follow_recipe());
  {
    std::string config;
    ASSERT_NO_FATAL_FAILURE(config = filled_in(read_file(at("/etc/halvora/config.toml"))));
    // Written in place: its owner and mode stay the package's.
    std::ofstream(at("/etc/halvora/config.toml"), std::ios::trunc) << config;
  }

  // Step 6: `enable --now` returns once the server serves.
  const Ran enabled = inside({"/usr/bin/systemctl", "enable", "--now", "halvora"}, 120s);
  ASSERT_EQ(enabled.status, 0) << enabled.out << enabled.err
                               << inside({"/usr/bin/journalctl", "-u", "halvora", "--no-pager", "-n", "30"}).out;
  {
    auto answered = operator_api("/v1/prints");
    EXPECT_TRUE(answered && answered->status == 200)
        << (answered ? answered->body : answered.error()) << "\n"
        << inside({"/usr/bin/journalctl", "-u", "halvora", "--no-pager", "-n", "30"}).out;
    // What follows needs it serving, whenever it began to.
    ASSERT_TRUE(eventually([&] {
      auto again = operator_api("/v1/prints");
      return again && again->status == 200;
    }, 30s)) << inside({"/usr/bin/journalctl", "-u", "halvora", "--no-pager", "-n", "30"}).out;
  }
  // It tells systemd it serves, and that it is alive.
  EXPECT_EQ(unit_property("Type"), "notify");
  EXPECT_NE(unit_property("WatchdogUSec"), "0");

  // An alert's turn: the fake agent pauses the print and asks for a person,
  // which the README's Apprise recipe tells.
  std::string print_id;
  {
    auto posted = post_webhook("http://" + address + "/obico/webhook", kSecret,
                               failure_alert_body(7, {.id = 42, .filename = "benchy.gcode"},
                                                  obico->url("/images/alert-1.png")));
    ASSERT_TRUE(posted) << posted.error();
    ASSERT_EQ(posted->status, 202) << posted->body;
    EXPECT_TRUE(eventually([&] { return text_of(octoprint->state().find("state")) == "Paused"; }, 120s))
        << inside({"/usr/bin/journalctl", "-u", "halvora", "--no-pager", "-n", "40"}).out;
    auto listing = operator_api("/v1/prints");
    ASSERT_TRUE(listing) << listing.error();
    print_id = text_of(listing->json().find("active"));
    ASSERT_FALSE(print_id.empty()) << listing->body;
    EXPECT_TRUE(eventually([&] { return !receiver->requests_to("POST", "/form1-1").empty(); }, 120s))
        << inside({"/usr/bin/journalctl", "-u", "halvora", "--no-pager", "-n", "40"}).out;
    for (const auto& request : receiver->requests_to("POST", "/form1-1")) {
      const codec::Value* body = request.find("body");
      EXPECT_NE(text_of(body).find("halvora: the agent asks a person to look at the print of benchy.gcode"),
                std::string::npos)
          << text_of(body);
    }
  }
  // `notify-test`, as the operator (alice), through the running server.
  {
    const Ran tested = shell("runuser -u alice -- env HOME=/home/alice halvora notify-test");
    EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
    EXPECT_TRUE(eventually([&] { return receiver->requests_to("POST", "/form1-3").size() >= 2; }, 30s));
  }

  // A stranger's post: a warning, which the journal finds by its priority.
  {
    auto refused = post_webhook("http://" + address + "/obico/webhook", "not-the-secret", "{}");
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->status, 401);
    Ran warnings;
    EXPECT_TRUE(eventually(
        [&] {
          warnings = inside({"/usr/bin/journalctl", "-u", "halvora", "-p", "warning", "--no-pager", "-o", "cat"});
          return warnings.out.find("halvora: warning: the webhook refused 1 post") != std::string::npos;
        },
        30s))
        << warnings.out;
    EXPECT_NE(warnings.out.find("halvora is not set up"), std::string::npos) << warnings.out;
    EXPECT_EQ(warnings.out.find("halvora is serving on"), std::string::npos) << warnings.out;
  }

  // Purged; then each earlier release in turn installed and filled in the
  // same way, its server writing a database this release must read, this
  // release installed over it, removed and purged.
  {
    const Ran purged = shell("apt-get purge -y halvora");
    ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
    EXPECT_FALSE(std::filesystem::exists(at("/etc/halvora")));
    EXPECT_FALSE(std::filesystem::exists(at("/var/lib/halvora")));
    EXPECT_EQ(shell("systemctl is-active halvora || true").out, "inactive\n");
  }
  // The program the unit runs, as the running process was started from it
  // (its file replaced or not).
  const auto running_version = [&] {
    return shell("\"/proc/$(systemctl show halvora --property=MainPID --value)/exe\" --version || true").out;
  };
  // Run by dpkg after each of its runs: once apt has unpacked the new
  // package, it holds the upgrade there until the test has looked (or for
  // two minutes at most, so that a failed test leaves no apt waiting).
  const std::filesystem::path hold = at("/var/cache/halvora-test/hold-after-unpack");
  std::ofstream(hold) << "#!/bin/sh\n"
                         "[ \"$DPKG_HOOK_ACTION\" = unpack ] || exit 0\n"
                         "touch /var/cache/halvora-test/unpacked\n"
                         "for i in $(seq 1200); do\n"
                         "  [ -e /var/cache/halvora-test/looked ] && exit 0\n"
                         "  sleep 0.1\n"
                         "done\n";
  ::chmod(hold.c_str(), 0755);
  const auto journal = [&] {
    return inside({"/usr/bin/journalctl", "-u", "halvora", "--no-pager", "-n", "30"}).out;
  };
  for (const Previous& previous : previous_) {
    SCOPED_TRACE("the upgrade from " + previous.version);
    {
      const Ran installed = shell(fmt::format("dpkg -i /var/cache/halvora-test/halvora_{}.deb", previous.version));
      ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
      auto again = start_fake_octoprint(dir_, {.printing = "benchy.gcode"});
      ASSERT_TRUE(again) << again.error();
      *octoprint = std::move(*again);
      std::string config;
      ASSERT_NO_FATAL_FAILURE(config = filled_in(read_file(at("/etc/halvora/config.toml"))));
      if (const std::size_t at = config.find("sandbox = \"bubblewrap\"");
          !previous.sandbox_in_container && at != std::string::npos) {
        config.replace(at, 22, "sandbox = \"none\"");
      }
      std::ofstream(at("/etc/halvora/config.toml"), std::ios::trunc) << config;
      ASSERT_NO_FATAL_FAILURE(follow_recipe());
      write_agent_script();
    }
    ASSERT_EQ(shell("systemctl restart halvora").status, 0);
    // Its unit returns before it serves.
    ASSERT_TRUE(eventually([&] {
      auto answered = operator_api("/v1/prints");
      return answered && answered->status == 200 && !text_of(answered->json().find("active")).empty();
    }, 60s)) << journal();
    std::string old_print;
    std::vector<std::string> old_kinds;
    {
      auto listing = operator_api("/v1/prints");
      ASSERT_TRUE(listing);
      old_print = text_of(listing->json().find("active"));
      auto posted = post_webhook("http://" + address + "/obico/webhook", kSecret,
                                 failure_alert_body(7, {.id = 43, .filename = "benchy.gcode"},
                                                    obico->url("/images/alert-1.png")));
      ASSERT_TRUE(posted) << posted.error();
      EXPECT_TRUE(eventually([&] {
        old_kinds = kinds_of(old_print);
        return contains(old_kinds, "action_executed") && contains(old_kinds, "agent_assessment");
      }, 120s)) << fmt::format("{}", fmt::join(old_kinds, ", ")) << "\n" << journal();
    }
    const std::string config_before = read_file(at("/etc/halvora/config.toml"));
    const std::string old_main = unit_property("MainPID");
    EXPECT_EQ(running_version(), fmt::format("halvora {}\n", previous.version));
    const auto old_schema = schema_version(at("/var/lib/halvora/halvora.sqlite3"));
    ASSERT_TRUE(old_schema) << old_schema.error();
    ASSERT_LE(*old_schema, halvora::sqlite::schema::current_version());

    // The upgrade, as the README has it: the old server serves until the
    // new package is configured, then the new program runs on the migrated
    // database, every record kept and read through it, the configuration
    // untouched.
    std::filesystem::remove(at("/var/cache/halvora-test/unpacked"));
    std::filesystem::remove(at("/var/cache/halvora-test/looked"));
    auto upgrading = Child::start(
        {.argv = inside_argv({"/usr/bin/apt-get", "install", "-y", "-o", "Dpkg::Options::=--force-confdef", "-o",
                              "Dpkg::Options::=--force-confold", "-o",
                              "Dpkg::Options::=--post-invoke=/var/cache/halvora-test/hold-after-unpack",
                              "/var/cache/halvora-test/this.deb"})});
    ASSERT_TRUE(upgrading) << upgrading.error();
    const auto unpacked = [&] { return std::filesystem::exists(at("/var/cache/halvora-test/unpacked")); };
    eventually([&] { return unpacked() || upgrading->wait(0ms); }, 120s);
    EXPECT_TRUE(unpacked()) << upgrading->stdout_text() << upgrading->stderr_text();
    if (unpacked()) {
      EXPECT_EQ(shell("dpkg-query --show --showformat='${Status}' halvora").out, "install ok unpacked");
      EXPECT_EQ(unit_property("ActiveState"), "active");
      EXPECT_EQ(unit_property("MainPID"), old_main);
      EXPECT_EQ(running_version(), fmt::format("halvora {}\n", previous.version));
      auto answered = operator_api("/v1/prints");
      EXPECT_TRUE(answered && answered->status == 200) << (answered ? answered->body : answered.error());
    }
    std::ofstream(at("/var/cache/halvora-test/looked")).flush();
    ASSERT_EQ(upgrading->wait(300s), 0) << upgrading->stdout_text() << upgrading->stderr_text();
    EXPECT_EQ(shell("dpkg-query --show --showformat='${Version}' halvora").out, HALVORA_VERSION);
    EXPECT_EQ(read_file(at("/etc/halvora/config.toml")), config_before);
    EXPECT_EQ(unit_property("ActiveState"), "active");
    const std::string new_main = unit_property("MainPID");
    EXPECT_NE(new_main, old_main);
    EXPECT_NE(new_main, "0");
    EXPECT_EQ(running_version(), fmt::format("halvora {}\n", HALVORA_VERSION)) << journal();
    {
      const auto schema = schema_version(at("/var/lib/halvora/halvora.sqlite3"));
      ASSERT_TRUE(schema) << schema.error();
      EXPECT_EQ(*schema, halvora::sqlite::schema::current_version());
    }
    {
      auto answered = operator_api("/v1/prints");
      ASSERT_TRUE(answered) << answered.error();
      EXPECT_EQ(answered->status, 200);
      const auto kinds = kinds_of(old_print);
      for (const std::string& kind : old_kinds) EXPECT_TRUE(contains(kinds, kind)) << kind;
      EXPECT_GE(kinds.size(), old_kinds.size());
    }

    // Removed: stopped, leaving nothing for systemd to kill, the
    // configuration and the state kept; purged: gone.
    const auto killed = [&] {
      const std::string said = inside({"/usr/bin/journalctl", "-u", "halvora", "--no-pager", "-o", "cat"}).out;
      std::size_t n = 0;
      for (std::size_t at = said.find("with signal SIGKILL"); at != std::string::npos;
           at = said.find("with signal SIGKILL", at + 1)) {
        ++n;
      }
      return n;
    };
    const std::size_t killed_before = killed();
    const Ran removed = shell("apt-get remove -y halvora");
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_NE(shell("systemctl is-active halvora || true").out, "active\n");
    EXPECT_EQ(killed(), killed_before) << journal();
    EXPECT_TRUE(std::filesystem::exists(at("/var/lib/halvora/halvora.sqlite3")));
    EXPECT_TRUE(std::filesystem::exists(at("/etc/halvora/config.toml")));
    const Ran purged = shell("apt-get purge -y halvora");
    ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
    EXPECT_FALSE(std::filesystem::exists(at("/etc/halvora")));
    EXPECT_FALSE(std::filesystem::exists(at("/var/lib/halvora")));
    EXPECT_EQ((purged.out + purged.err).find("not empty"), std::string::npos) << purged.out << purged.err;
  }
}

}  // namespace
}  // namespace halvora::e2e
