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
// packages. An arm64 package runs under qemu-user, where bubblewrap cannot
// make namespaces: its turns run with `supervisor.sandbox = "none"`.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace halvora::e2e {
namespace {

using codec::Value;

const std::filesystem::path kSource = HALVORA_SOURCE_DIR;
const std::string kEnterRoot = HALVORA_E2E_ENTER_ROOT;

// The sample's placeholders, and what this test fills in for each.
constexpr std::string_view kOperator = "package-test-operator";
constexpr std::string_view kSecret = "package-test-webhook-secret";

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

  // Debian 12's minimal root with the package installed by apt, which
  // brings what it depends on, as `apt install ./halvora_...deb` does.
  void make_root_with_package() {
    const std::string name = package_.filename().string();
    const Ran made = run(
        {"/usr/bin/mmdebstrap", "--mode=unshare", "--variant=minbase", "--arch=" + arch_,
         "--customize-hook=copy-in " + package_.string() + " /tmp",
         "--customize-hook=chroot \"$1\" env DEBIAN_FRONTEND=noninteractive apt-get install -y /tmp/" + name,
         "bookworm", root_.string(), "deb http://deb.debian.org/debian bookworm main",
         "deb http://deb.debian.org/debian bookworm-updates main",
         "deb http://deb.debian.org/debian-security bookworm-security main"},
        slow(600s));
    ASSERT_EQ(made.status, 0) << made.err.substr(made.err.size() > 8000 ? made.err.size() - 8000 : 0);
  }

  Ran in_root(std::vector<std::string> argv, std::chrono::milliseconds bound = 300s) const {
    argv.insert(argv.begin(), {kEnterRoot, root_.string()});
    return run(std::move(argv), bound, {{"DEBIAN_FRONTEND", "noninteractive"}});
  }

  // `halvora server` as the service's user, as the unit starts it, with the
  // fake agent found first on the unit's PATH.
  std::expected<Child, std::string> start_server() const {
    return Child::start({.argv = {kEnterRoot, root_.string(), "/usr/bin/setpriv",
                                  fmt::format("--reuid={}", service_.uid),
                                  fmt::format("--regid={}", service_.gid), "--init-groups",
                                  "/usr/bin/env", "-i", "HOME=/var/lib/halvora",
                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "HALVORA_FAKE_AGENT_SCRIPT=agent-script",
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
    const auto dir = at("/opt/halvora-fake-agent");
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
    std::ofstream(at("/usr/local/bin/claude"))
        << "#!/bin/sh\nexec /opt/halvora-fake-agent/lib/" << loader
        << " --library-path /opt/halvora-fake-agent/lib --argv0 claude "
           "/opt/halvora-fake-agent/fake_agent \"$@\"\n";
    ::chmod(at("/usr/local/bin/claude").c_str(), 0755);
  }

  std::filesystem::path package_;
  std::string arch_;
  bool emulated_ = false;
  TempDir dir_;
  std::filesystem::path root_ = dir_ / "root";
  Owner service_;
};

bool contains(const std::vector<std::string>& kinds, std::string_view kind) {
  return std::ranges::find(kinds, kind) != kinds.end();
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
  // start the service after the edit, and the status the unit does not
  // restart on.
  {
    auto untouched = start_server();
    ASSERT_TRUE(untouched) << untouched.error();
    EXPECT_EQ(untouched->wait(slow(60s)), 10) << untouched->stderr_text();
    const std::string said = without_instants(untouched->stderr_text());
    EXPECT_TRUE(said.starts_with("halvora will not start: the configuration /etc/halvora/config.toml "
                                 "still holds the sample's placeholders"))
        << said;
    for (const char* key : {"`octoprint.api_key`", "`ingress.shared_secret`", "`api.credential`",
                            "`obico.access_token`", "`systemctl restart halvora`"}) {
      EXPECT_NE(said.find(key), std::string::npos) << key << "\n" << said;
    }
    EXPECT_EQ(std::ranges::count(said, '\n'), 1) << said;
  }

  // The operator fills in the configuration; the fake agent stands for the
  // agent tool on the unit's PATH, its script where its own files are.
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
  const auto own = at("/var/lib/halvora/.claude");
  std::filesystem::create_directory(own);
  std::ofstream(own / "agent-script")
      << "context\npause --print-id {print_id} --actor {actor} --reason 'spaghetti'\n"
         "@summary spaghetti\n@confidence high\n@continue no\n";
  for (const auto& path : {own, own / "agent-script"}) {
    ASSERT_EQ(::chown(path.c_str(), service_.uid, service_.gid), 0) << path;
  }
  ::chmod(own.c_str(), 0700);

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
  {
    const auto unpacked = dir_ / "newer";
    ASSERT_EQ(run({"/usr/bin/dpkg-deb", "--raw-extract", package_.string(), unpacked.string()}).status, 0);
    std::string control = read_file(unpacked / "DEBIAN/control");
    const std::size_t version = control.find("\nVersion: ");
    ASSERT_NE(version, std::string::npos) << control;
    control.insert(control.find('\n', version + 1), "+newer");
    std::ofstream(unpacked / "DEBIAN/control", std::ios::trunc) << control;
    std::ofstream(unpacked / "etc/halvora/config.toml", std::ios::app) << "# a newer sample\n";
    const Ran built = run({"/usr/bin/dpkg-deb", "--build", "--root-owner-group", unpacked.string(),
                           at("/tmp/halvora-newer.deb").string()});
    ASSERT_EQ(built.status, 0) << built.err;
  }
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

  // Removed: the configuration and the state stay.
  const Ran removed = in_root({"/usr/bin/apt-get", "remove", "-y", "halvora"}, slow(120s));
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_FALSE(std::filesystem::exists(at("/usr/bin/halvora")));
  EXPECT_NE(read_file(at("/etc/halvora/config.toml")).find(kOperator), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(at("/var/lib/halvora/halvora.sqlite3")));

  // Purged: what the package made is gone, and it says the user is kept.
  const Ran purged = in_root({"/usr/bin/apt-get", "purge", "-y", "halvora"}, slow(120s));
  ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
  EXPECT_FALSE(std::filesystem::exists(at("/etc/halvora")));
  EXPECT_FALSE(std::filesystem::exists(at("/var/lib/halvora")));
  EXPECT_TRUE(id_in(at("/etc/passwd"), "halvora"));
  EXPECT_NE((purged.out + purged.err).find("`deluser --system halvora`"), std::string::npos)
      << purged.out << purged.err;
}

}  // namespace
}  // namespace halvora::e2e
