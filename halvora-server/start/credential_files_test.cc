/*
 * Runs operator_credential against real files in temporary directories, in two tests driven by
 * tables. The first plants an awkward file under one of the credential names and checks both the
 * warning and that a victim file outside the state directory is untouched. The second combines the
 * configuration's two keys with the verifier file and checks who is admitted. Every row has a
 * state directory of its own, because a start changes what it finds there and would spoil the next
 * row.
 */
#include "halvora-server/start/credential_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "halvora-server/start/config_testing.h"
#include "tessary-core/io/test_support.h"

namespace halvora_server {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, so a victim that has vanished fails the comparison
// with its non-empty text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Takes the state directory from the caller, so that the test can place it beside the victim's
// directory. There is no `[api]` table, so the credential can come only from the files.
ServerConfig config_in(const fs::path& state_dir, const fs::path& skill) {
  std::ofstream(skill) << "Watch the print.\n";
  auto parsed = ServerConfig::parse(
      "state_dir = \"" + state_dir.string() +
          "\"\nlisten = \"127.0.0.1:0\"\n[octoprint]\nurl = \"http://p\"\napi_key = \"k\"\n"
          "[safety]\nallowed = { fan = { min = 0, max = 100 } }\nactions = {}\n"
          "agent_min_interval_s = 0\n[supervisor]\nharness = \"qwen\"\nskill_path = \"" +
          skill.string() + "\"\n[ingress]\nshared_secret = \"s\"\n",
      "config.toml");
  EXPECT_TRUE(parsed) << parsed.error().message();
  return std::move(*parsed);
}

// Whatever is planted at the credential files' places is left aside with a
// warning that names it, and the start goes on: a link is not followed, a
// FIFO does not hold the start, and nothing outside changes.
TEST(CredentialFiles, WhatWasPlantedAtTheirPlacesIsLeftAsideAndTheStartGoesOn) {
  // The victim holds this credential in a form that would work if it were read, plaintext or
  // verifier to suit the row. Admitting it therefore shows that the planted file was used.
  const std::string credential = "a-credential-of-forty-three-characters-xxxx";
  const std::string verifier = ApiCredential::make(credential)->verifier().to_string() + "\n";
  using Plant = std::function<void(const fs::path& file, const fs::path& victim)>;
  // Opening a FIFO for reading blocks until a writer comes, unless the open is non-blocking; no
  // writer ever comes here.
  const Plant fifo = [](const fs::path& file, const fs::path&) { ::mkfifo(file.c_str(), 0600); };
  const Plant link = [](const fs::path& file, const fs::path& victim) {
    fs::create_symlink(victim, file);
  };
  // Points at the victim's directory, so that anything written through the link would show up as a
  // second entry there.
  const Plant link_to_directory = [](const fs::path& file, const fs::path& victim) {
    fs::create_directory_symlink(victim.parent_path(), file);
  };
  // A hard link is the same inode as the victim: a regular file, with the same owner and mode
  // 0640. The group may read it but not write to it, so read_private_file accepts it.
  const Plant hard_link = [](const fs::path& file, const fs::path& victim) {
    fs::create_hard_link(victim, file);
  };
  // One byte over the limit, 1,048,577 in all. Mode 0600 gets it past the check on permissions, so
  // that its size is what refuses it.
  const Plant huge = [](const fs::path& file, const fs::path&) {
    std::ofstream(file) << std::string((1 << 20) + 1, 'a');
    ::chmod(file.c_str(), 0600);
  };
  // The text is a good credential, so only the mode can refuse it. chmod sets the mode exactly,
  // where the creation mode would be cut by the umask.
  const Plant open_to_others = [&](const fs::path& file, const fs::path&) {
    std::ofstream(file) << credential << "\n";
    ::chmod(file.c_str(), 0666);
  };
  // Conversion strips one newline, and the second stays in the credential as the control character
  // the row expects.
  const Plant malformed = [](const fs::path& file, const fs::path&) {
    std::ofstream(file) << "secret\n\n";
    ::chmod(file.c_str(), 0600);
  };
  struct Case {
    std::string name;
    std::string file;
    Plant plant;
    std::string reason;  // in the warning that names the file; none expected when empty
    bool admitted = false;  // whether the victim's credential is admitted
  };
  const Case cases[] = {
      {"a FIFO for the legacy credential", "api-credential", fifo, "it is not a regular file"},
      {"a link for the legacy credential", "api-credential", link,
       "it is a symbolic link, and the server follows none in its state directory"},
      {"a link to a directory for the legacy credential", "api-credential", link_to_directory,
       "it is a symbolic link, and the server follows none in its state directory"},
      {"a huge legacy credential", "api-credential", huge,
       "it is larger than the 1 MiB the server reads of such a file"},
      {"a legacy credential others may write", "api-credential", open_to_others,
       "its group or others may write to it"},
      {"a legacy credential that is no credential", "api-credential", malformed,
       "it carries a control character"},
      // Read and converted as an earlier version's file; only the link goes.
      {"a hard link for the legacy credential", "api-credential", hard_link, "", true},
      {"a FIFO for the verifier", "api-credential.verifier", fifo, "it is not a regular file"},
      {"a link for the verifier", "api-credential.verifier", link,
       "it is a symbolic link, and the server follows none in its state directory"},
      {"a link to a directory for the verifier", "api-credential.verifier", link_to_directory,
       "it is a symbolic link, and the server follows none in its state directory"},
  };
  tessary::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path state = dir.root() / fmt::format("state-{}", ++n);
    const fs::path outside = dir.root() / fmt::format("outside-{}", n);
    const fs::path victim = outside / "file";
    fs::create_directories(outside);
    const std::string victim_text = c.file == "api-credential" ? credential + "\n" : verifier;
    std::ofstream(victim) << victim_text;
    ::chmod(victim.c_str(), 0640);
    // The configuration comes before the plant: the test never creates `state` itself, and the
    // plant needs that directory to exist.
    const ServerConfig config = config_in(state, dir.root() / "SKILL.md");
    c.plant(state / c.file, victim);

    // Runs on a thread of its own, so that a start that blocks on the FIFO fails the test and does
    // not hang it.
    auto settled = std::async(std::launch::async, [&] { return operator_credential(config); });
    if (settled.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // On Linux, opening a FIFO for both reading and writing succeeds at once and supplies the
      // missing peer. That releases the blocked thread; without it, get() below would wait
      // forever.
      const int fd = ::open((state / c.file).c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "the start waits on what was planted";
    }
    auto result = settled.get();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->credential.admits(credential), c.admitted);
    // Named by its path, cut in its middle where the line needs it.
    const std::string named = "/" + std::string(c.file) + " ";
    // The slash and the space around the name keep `api-credential` from matching the path of
    // `api-credential.verifier`. The warning is searched for because others may come with it: a
    // refused legacy file also leaves no verifier, which raises a second one.
    const auto warned = std::ranges::find_if(result->warnings, [&](const std::string& warning) {
      return warning.find(named) != std::string::npos;
    });
    // The iterator is dereferenced only when the check fails, and then it points at a warning.
    if (c.reason.empty()) {
      EXPECT_EQ(warned, result->warnings.end()) << *warned;
    } else {
      ASSERT_NE(warned, result->warnings.end()) << fmt::format("{}", fmt::join(result->warnings, "\n"));
      // The warning keeps to one line: a long reason is cut after its start.
      EXPECT_NE(warned->find(c.reason.substr(0, 20)), std::string::npos) << *warned;
    }
    // In the hard link's row the start has unlinked the planted name by now, and the victim must
    // still have its content under its own.
    EXPECT_EQ(read_file(victim), victim_text);
    struct stat info {};
    ASSERT_EQ(::stat(victim.c_str(), &info), 0);
    // Catches a mode changed through a link, such as the 0600 that write_private_file gives its
    // files.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    // One entry, the victim itself: nothing was created next to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  }
}

// Which operator the server admits at start, from the configuration's two
// keys and the verifier file in the state directory.
TEST(OperatorCredentialAtStart, TheVerifierBeatsThePlaintextAndTheFileComesLast) {
  // Each source gets a credential of its own, so the one admitted tells which source won.
  const std::string a = "credential-a-of-the-operator";
  const std::string b = "credential-b-of-the-operator";
  const std::string filed = "credential-c-of-the-operator";
  const auto verifier_of = [](const std::string& credential) {
    return ApiCredential::make(credential)->verifier().to_string();
  };
  // The warnings for one key and for both start with the same words, so each prefix runs on past
  // `api.credential`, to where they differ.
  constexpr std::string_view kPlaintextWarning =
      "the server configuration carries `api.credential`, an operator credential in plaintext";
  constexpr std::string_view kBothWarning =
      "the server configuration carries `api.credential` beside `api.credential_verifier`: a "
      "secret in clear that admits nobody";
  constexpr std::string_view kNobodyWarning = "no operator credential is configured";
  struct Case {
    std::string name;
    std::string api;  // the `[api]` table's lines
    // What the state directory holds at "api-credential.verifier": a file
    // with this text, or a directory when it is "/".
    std::optional<std::string> file;
    std::optional<std::string> admitted;  // none: nobody, or a start error
    std::string_view warned = {};  // how the one warning begins; none when empty
  };
  const Case cases[] = {
      {"a verifier", "credential_verifier = \"" + verifier_of(a) + "\"\n", std::nullopt, a},
      {"a plaintext credential", "credential = \"" + b + "\"\n", std::nullopt, b, kPlaintextWarning},
      {"both: the verifier wins",
       "credential = \"" + b + "\"\ncredential_verifier = \"" + verifier_of(a) + "\"\n",
       std::nullopt, a, kBothWarning},
      {"the verifier file", "", verifier_of(filed) + "\n", filed},
      {"a key beats the file", "credential_verifier = \"" + verifier_of(a) + "\"\n",
       verifier_of(filed) + "\n", a},
      {"nothing at all", "", std::nullopt, std::nullopt, kNobodyWarning},
      {"a malformed verifier file", "", "sha256:abc\n", std::nullopt,
       "the verifier file "},
      {"a directory for the verifier file", "", "/", std::nullopt, "the verifier file "},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    test_support::MinimalConfig files;
    const ServerConfig config = files.parse(row.api.empty() ? "" : "[api]\n" + row.api);
    const auto file = config.state_dir / "api-credential.verifier";
    // A row without a file holds nullopt, which equals no string, so it skips both branches and
    // leaves the place empty.
    if (row.file == "/") {
      // A directory cannot be opened as a regular file, so this takes the path of a file that is
      // there but unreadable, not that of a missing one.
      std::filesystem::create_directory(file);
    } else if (row.file) {
      std::ofstream(file) << *row.file;
    }

    auto settled = operator_credential(config);
    ASSERT_TRUE(settled) << settled.error().message();
    EXPECT_EQ(settled->credential.configured(), row.admitted.has_value());
    for (const std::string& presented : {a, b, filed}) {
      // All three are presented in every row, so that a source that lost is seen to be refused.
      // With both keys set, `a` is admitted while `b` and `filed` are not. An empty `admitted`
      // equals no string, so all three must be refused.
      EXPECT_EQ(settled->credential.admits(presented), presented == row.admitted) << presented;
    }
    // The exact count also catches an extra warning, such as one about a verifier file that a key
    // overrides.
    ASSERT_EQ(settled->warnings.size(), row.warned.empty() ? 0u : 1u);
    if (!row.warned.empty()) {
      EXPECT_TRUE(settled->warnings[0].starts_with(row.warned)) << settled->warnings[0];
    }
  }
}

}  // namespace
}  // namespace halvora_server
