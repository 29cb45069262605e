/*
 * Runs a table of starts through `operator_credential` and checks who is admitted afterwards. Each
 * row gives the `[api]` lines and the content of the verifier file, and expects either an admitted
 * credential, nobody, or a start error. Three different credentials are presented to each settled
 * result, so a row shows that the losing sources are refused as well as that the winning one is
 * admitted.
 */
#include "halvora-server/credential_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "halvora-server/config_testing.h"

namespace halvora_server {
namespace {

// Which operator the server admits at start, from the configuration's two
// keys and the verifier file in the state directory.
TEST(OperatorCredentialAtStart, TheVerifierBeatsThePlaintextAndTheFileComesLast) {
  const std::string a = "credential-a-of-the-operator";
  const std::string b = "credential-b-of-the-operator";
  const std::string filed = "credential-c-of-the-operator";
  const auto verifier_of = [](const std::string& credential) {
    // The result is dereferenced unchecked, which holds because the sample credentials are
    // printable ASCII with no space at either end.
    return ApiCredential::make(credential)->verifier().to_string();
  };
  constexpr std::string_view kPlaintextWarning =
      "the server configuration carries `api.credential`, an operator credential in plaintext";
  struct Case {
    std::string name;
    std::string api;  // the `[api]` table's lines
    // What the state directory holds at "api-credential.verifier": a file
    // with this text, or a directory when it is "/".
    std::optional<std::string> file;
    std::optional<std::string> admitted;  // none: nobody, or a start error
    bool warned = false;
    std::string error = {};  // after the file's path
  };
  const Case cases[] = {
      {"a verifier", "credential_verifier = \"" + verifier_of(a) + "\"\n", std::nullopt, a},
      {"a plaintext credential", "credential = \"" + b + "\"\n", std::nullopt, b, true},
      {"both: the verifier wins",
       "credential = \"" + b + "\"\ncredential_verifier = \"" + verifier_of(a) + "\"\n",
       std::nullopt, a, true},
      {"the verifier file", "", verifier_of(filed) + "\n", filed},
      {"a key beats the file", "credential_verifier = \"" + verifier_of(a) + "\"\n",
       verifier_of(filed) + "\n", a},
      {"nothing at all", "", std::nullopt, std::nullopt},
      {"a malformed verifier file", "", "sha256:abc\n", std::nullopt, false,
       " cannot be used: it is not `sha256:` followed by the 64 lowercase hexadecimal digits"},
      {"an unreadable verifier file", "", "/", std::nullopt, false,
       " cannot be used: it cannot be read: Is a directory"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // A fresh configuration for each row keeps one row's verifier file from being seen by the
    // next.
    test_support::MinimalConfig files;
    const ServerConfig config = files.parse(row.api.empty() ? "" : "[api]\n" + row.api);
    const auto file = config.state_dir / "api-credential.verifier";
    // A directory at the path makes the read fail with something other than "no such file", which
    // would pass as an absent file.
    if (row.file == "/") {
      std::filesystem::create_directory(file);
    } else if (row.file) {
      // The temporary stream closes at the end of this statement, so the text is in the file
      // before `operator_credential` reads it.
      std::ofstream(file) << *row.file;
    }

    auto settled = operator_credential(config);
    if (!row.error.empty()) {
      ASSERT_FALSE(settled);
      EXPECT_EQ(settled.error().kind(), StartError::Kind::kCredentialFile);
      EXPECT_NE(settled.error().message().find(row.error), std::string::npos)
          << settled.error().message();
      continue;
    }
    ASSERT_TRUE(settled) << settled.error().message();
    EXPECT_EQ(settled->credential.configured(), row.admitted.has_value());
    for (const std::string& presented : {a, b, filed}) {
      // Comparing with an empty optional gives false, so the row that admits nobody expects all
      // three to be refused.
      EXPECT_EQ(settled->credential.admits(presented), presented == row.admitted) << presented;
    }
    ASSERT_EQ(settled->warnings.size(), row.warned ? 1u : 0u);
    if (row.warned) {
      EXPECT_TRUE(settled->warnings[0].starts_with(kPlaintextWarning)) << settled->warnings[0];
    }
  }
}

}  // namespace
}  // namespace halvora_server
