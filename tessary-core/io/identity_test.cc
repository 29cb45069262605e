/*
 * Checks which environment pairs a selector's configuration yields, which environment files are
 * refused and with what message, and when a credential path counts as missing. Tests put files
 * into tree_ and variables into env_ first; assemble() then parses the configuration text and
 * resolves it against both, and failure() does the same but returns the error message. Expected
 * lists are compared in order and with their duplicates, because a later pair for a name overrides
 * an earlier one.
 */
#include "tessary-core/io/identity.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "tessary-core/io/test_support.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

class VariantEnvironmentTest : public ::testing::Test {
 protected:
  // A parse error is recorded without stopping the test, and an empty configuration stands in so
  // that the caller still has a value to use.
  FileConfig config(std::string_view text) {
    auto parsed = config::parse(text);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : FileConfig{};
  }

  // The temporary directory serves as the working directory, so a relative `env_file` such as
  // "creds.env" names a file in tree_.
  std::expected<EnvPairs, TessaryError> assemble(std::string_view text, std::string_view selector) {
    return identity::variant_environment(config(text), selector, tree_.root(), env_);
  }

  std::string failure(std::string_view text, std::string_view selector) {
    auto result = assemble(text, selector);
    EXPECT_FALSE(result);
    // error() may only be read when there is no value, so an unexpected success returns early with
    // an empty string.
    return result ? std::string() : result.error().message();
  }

  TempDir tree_;
  FakeEnvironment env_;
};

// SHARED is set at all three levels to expose their order. The `unset_env` entry has no effect on
// the lists below, which still hold every SHARED pair.
constexpr std::string_view kLayered = R"(
env = { SHARED = "top", Z = "z", A = "a" }
[harness.codex]
env = { SHARED = "table" }
[harness.codex.variant.work]
env = { SHARED = "variant" }
unset_env = ["SHARED"]
)";

TEST_F(VariantEnvironmentTest, TopLevelThenTableThenVariant) {
  // The top-level pairs come out sorted by name, not as written. SHARED stays in the list twice,
  // since pairs are appended and not merged.
  EXPECT_EQ(*assemble(kLayered, "codex"),
            (EnvPairs{{"A", "a"}, {"SHARED", "top"}, {"Z", "z"}, {"SHARED", "table"}}));
  EXPECT_EQ(
      *assemble(kLayered, "codex:work"),
      (EnvPairs{
          {"A", "a"}, {"SHARED", "top"}, {"Z", "z"}, {"SHARED", "table"}, {"SHARED", "variant"}}));
  // An undeclared variant gets what the plain tool gets.
  EXPECT_EQ(assemble(kLayered, "codex:other")->size(), 4u);
  // No table exists for this tool, so only the top-level pairs remain.
  EXPECT_EQ(*assemble(kLayered, "claude-code"),
            (EnvPairs{{"A", "a"}, {"SHARED", "top"}, {"Z", "z"}}));
}

TEST_F(VariantEnvironmentTest, EnvFileLinesComeBeforeTheVariantsOwn) {
  // Each line is trimmed as a whole and then split at its first "=". So "  SPACED=  keep  " loses
  // its outer blanks but keeps those after the "=", giving "  keep", and "B=x=y" gives "x=y".
  // Quotes are kept as part of the value.
  tree_.file("creds.env",
             "# credentials\n\nA=1\r\nEMPTY=\nQ=\"quoted\" \n  SPACED=  keep  \nB=x=y\n", 0600);
  env_.set("WORK_HOME", "/srv/work");
  EXPECT_EQ(*assemble(R"(
[harness.codex.variant.work]
env_file = "creds.env"
env = { LAST = "1" }
env_from = { CODEX_HOME = "WORK_HOME" }
)",
                      "codex:work"),
            (EnvPairs{{"A", "1"},
                      {"EMPTY", ""},
                      {"Q", "\"quoted\""},
                      {"SPACED", "  keep"},
                      {"B", "x=y"},
                      {"LAST", "1"},
                      {"CODEX_HOME", "/srv/work"}}));
}

TEST_F(VariantEnvironmentTest, EnvFileRefusals) {
  const std::string variant = "[harness.codex.variant.work]\nenv_file = \"creds.env\"\n";
  const std::string path = (tree_.root() / "creds.env").string();

  EXPECT_EQ(
      failure(variant, "codex:work"),
      fmt::format("could not read variant environment file `{}`: No such file or directory", path));

  // The check masks the mode with 0170077 and wants 0100000. A regular file with 0644 leaves
  // 0100044 and is refused; with 0400 it leaves 0100000 and passes, because the owner's bits are
  // not looked at.
  tree_.file("creds.env", "A=1\n", 0644);
  const std::string permissions = fmt::format(
      "variant environment file `{}` must be a regular file readable only by its owner (mode "
      "0600 or stricter)",
      path);
  EXPECT_EQ(failure(variant, "codex:work"), permissions);
  ::chmod(path.c_str(), 0640);
  EXPECT_EQ(failure(variant, "codex:work"), permissions);
  ::chmod(path.c_str(), 0604);
  EXPECT_EQ(failure(variant, "codex:work"), permissions);
  ::chmod(path.c_str(), 0400);
  EXPECT_TRUE(assemble(variant, "codex:work"));

  fs::remove(path);
  // A directory fails on its file type, so the complaint is the same whether or not it could be
  // opened.
  tree_.dir("creds.env");
  EXPECT_EQ(failure(variant, "codex:work"), permissions);
  fs::remove(path);

  // A socket cannot even be opened; it is refused for what it is all the same.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Zeroed first because std::string::copy adds no terminator; the last byte of sun_path is left
  // untouched and ends the path.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(failure(variant, "codex:work"), permissions);
  ::close(listener);
  // Closing a bound socket leaves its file behind, and the next step needs the name for a regular
  // file.
  fs::remove(path);

  // Comments and blank lines count too, so the bad line is number 4. It fails because the name
  // before "=" is "B " with a trailing space.
  tree_.file("creds.env", "# c\n\nA=1\r\n  B = 2\n", 0600);
  EXPECT_EQ(
      failure(variant, "codex:work"),
      fmt::format("invalid line 4 in variant environment file `{}`; expected KEY=VALUE", path));
  using namespace std::string_view_literals;
  // These lack an "=", start the name with a digit, and hold a NUL in the value. The sv suffix
  // keeps the length, so the text is not cut at the NUL.
  for (std::string_view line : {"NOEQUALS"sv, "1X=1"sv, "A=b\0c"sv}) {
    tree_.file("creds.env", fmt::format("OK=1\n{}\n", line), 0600);
    EXPECT_EQ(
        failure(variant, "codex:work"),
        fmt::format("invalid line 2 in variant environment file `{}`; expected KEY=VALUE", path))
        << line;
  }

  // The byte 0xff cannot occur in UTF-8, so reading the file as text fails before any line is
  // looked at.
  tree_.file("creds.env", "A=\xff\n", 0600);
  EXPECT_EQ(failure(variant, "codex:work"),
            fmt::format("could not read variant environment file `{}`: {}", path,
                        std::make_error_code(std::errc::illegal_byte_sequence).message()));

  // Past 1 MiB the file is refused before it is read.
  tree_.file("creds.env", "# " + std::string(1 << 20, 'x') + "\nA=1\n", 0600);
  // The file has 2 + 1048576 + 5 = 1048583 bytes, just over the limit of 1048576. Its lines are
  // valid, so only the size can cause the refusal.
  EXPECT_EQ(failure(variant, "codex:work"),
            fmt::format("could not read variant environment file `{}`: {}", path,
                        std::make_error_code(std::errc::file_too_large).message()));
}

TEST_F(VariantEnvironmentTest, AnEnvFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  const std::string variant = "[harness.codex.variant.work]\nenv_file = \"creds.env\"\n";
  // Mode 0600 passes the permission test, which leaves the owner as the only ground for refusal.
  const fs::path path = tree_.file("creds.env", "A=1\n", 0600);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(failure(variant, "codex:work"),
            fmt::format("variant environment file `{}` must be a regular file readable only by "
                        "its owner (mode 0600 or stricter)",
                        path.string()));
}

TEST_F(VariantEnvironmentTest, AnAbsoluteEnvFileIsUsedAsGiven) {
  const fs::path file = tree_.file("elsewhere/creds.env", "A=1\n", 0600);
  const std::string text =
      fmt::format("[harness.codex.variant.work]\nenv_file = \"{}\"\n", file.string());
  // Joining the path to this working directory would make the read fail, so the one pair shows
  // that the directory was ignored.
  EXPECT_EQ(identity::variant_environment(config(text), "codex:work", "/nonexistent", env_)->size(),
            1u);
}

TEST_F(VariantEnvironmentTest, AnIndirectionMustBeSet) {
  EXPECT_EQ(failure("[harness.codex.variant.work]\nenv_from = { CODEX_HOME = \"WORK_HOME\" }",
                    "codex:work"),
            "variant environment indirection `WORK_HOME` is not set in the parent process");
}

TEST_F(VariantEnvironmentTest, UnprovisionedIdentities) {
  const FileConfig fixture = config(R"(
[harness.codex.variant.work]
env_from = { A_HOME = "SRC_A", B_HOME = "SRC_B", C_HOME = "SRC_C" }
)");
  const auto unprovisioned = [&] {
    return identity::variant_unprovisioned_identity(fixture, "codex:work", env_);
  };
  EXPECT_FALSE(unprovisioned());  // unset sources are not unprovisioned
  env_.set("SRC_A", "relative/missing");
  env_.set("SRC_B", tree_.root().string());
  // A relative value is skipped without a look at the disk, an existing directory is fine, and
  // SRC_C is still unset.
  EXPECT_FALSE(unprovisioned());
  const std::string missing = (tree_.root() / "missing").string();
  env_.set("SRC_C", missing);
  EXPECT_EQ(unprovisioned(), (UnprovisionedIdentity{"C_HOME", "SRC_C", missing}));
  // SRC_C still points at the missing path, but a plain tool has no variant and so no `env_from`
  // to check.
  EXPECT_FALSE(identity::variant_unprovisioned_identity(fixture, "codex", env_));
}

}  // namespace
}  // namespace tessary
