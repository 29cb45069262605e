/*
 * Settles at start which credential the operator must present. operator_credential first tidies
 * the state directory through remove_client_settings and convert_legacy, then chooses a source:
 * the configuration's keys if there are any, and the verifier file otherwise. The tidying has to
 * come first, because the verifier that convert_legacy writes is the one verifier_file may read a
 * moment later. One vector of warnings passes through the steps, and a file that cannot be used
 * only adds to it. A StartError comes back only when a file cannot be removed or a verifier cannot
 * be written.
 */
#include "halvora-server/start/credential_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "codec/refusal.h"
#include "codec/utf8.h"
#include "halvora-server/start/private_files.h"

namespace halvora_server {
namespace {

constexpr std::string_view kIssue = "halvora credential issue";

constexpr std::string_view kLegacy = "api-credential";
constexpr std::string_view kVerifier = "api-credential.verifier";
constexpr std::string_view kClientSettings = "client.toml";

std::error_code last_error() { return {errno, std::system_category()}; }

// The comparison goes through the portable error condition, so ENOENT in the system category
// matches, while a FileFault such as kLink does not.
bool absent(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

// unlink works on the name itself, so a symbolic link there is removed and its target stays. A
// file already gone counts as success, which lets each later start pass.
StartResult<void> remove_client_settings(const std::filesystem::path& state_dir) {
  const auto file = state_dir / kClientSettings;
  // A directory of that name carries no settings, and is no reason to stop.
  if (::unlink(file.c_str()) == 0 || errno == ENOENT || errno == EISDIR) return {};
  return std::unexpected(StartError::state_directory(fmt::format(
      "{} could not be removed, and it may carry the operator's credential where a supervision "
      "turn can read it: {}",
      config::shown(file), last_error().message())));
}

// Whether a regular file holds the verifier's name; whatever else is there
// is replaced when the legacy credential is converted.
bool verifier_written(const std::filesystem::path& state_dir) {
  // lstat does not follow a link, so a symbolic link to a regular file answers false. The content
  // is not looked at: an empty or malformed regular file answers true.
  struct stat info {};
  return ::lstat((state_dir / kVerifier).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A legacy credential that cannot be converted is left where it is, named
// in a warning: whatever is planted there must not keep the server down.
StartResult<void> convert_legacy(const std::filesystem::path& state_dir,
                                 std::vector<std::string>& warnings) {
  const auto legacy = state_dir / kLegacy;
  const auto verifier = state_dir / kVerifier;
  // Returns success, so that the caller goes on to choose a credential with only the warning to
  // show for it.
  auto left_aside = [&](std::string_view reason) -> StartResult<void> {
    warnings.push_back(config::naming_paths({legacy}, [&](const std::vector<std::string>& shown) {
      return fmt::format(
          "the credential file {} is left aside: {}; see README, \"5. The operator's credential\"",
          shown[0], codec::quoted_words(reason, 70));
    }));
    return {};
  };
  auto bytes = read_private_file(state_dir, kLegacy);
  if (!bytes) {
    if (absent(bytes.error())) return {};
    return left_aside(fmt::format("it cannot be read: {}", bytes.error().message()));
  }
  // Unlike an unreadable file, plaintext that cannot be removed is an error: it would stay on disk
  // beside its verifier.
  auto remove_legacy = [&]() -> StartResult<void> {
    if (::unlink(legacy.c_str()) == 0) return {};
    return std::unexpected(StartError::credential_file(
        legacy, fmt::format("it could not be removed: {}", last_error().message())));
  };
  // Both files are there when an earlier start wrote the verifier but did not get to remove the
  // plaintext. The verifier is kept without comparing the two, so an old credential cannot
  // overwrite a newer one.
  if (verifier_written(state_dir)) return remove_legacy();

  if (!codec::valid_utf8(*bytes)) return left_aside("it is not text");
  std::string text = std::move(*bytes);
  // Takes off one line ending at most: "secret\r\n" becomes "secret", but "secret\n\n" keeps a
  // newline and is then refused by ApiCredential::make.
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  auto credential = ApiCredential::make(std::move(text));
  if (!credential) return left_aside(credential.error().reason);
  const std::string line = credential->verifier().to_string() + "\n";
  // The verifier is written before the plaintext goes. If the write fails, the legacy file is
  // still there for the next start to convert.
  if (auto written = write_private_file(state_dir, kVerifier, line); !written) {
    return std::unexpected(StartError::credential_file(
        legacy, fmt::format("its verifier could not be written to {}: {}", config::shown(verifier),
                            written.error().message())));
  }
  return remove_legacy();
}

// The verifier file's credential; none, with a warning naming the file,
// when it cannot be used.
OperatorCredential verifier_file(const std::filesystem::path& state_dir,
                                 std::vector<std::string>& warnings) {
  const auto file = state_dir / kVerifier;
  // A default OperatorCredential admits nobody, so an unusable file shuts the operator out and
  // does not stop the start.
  auto refused = [&](std::string_view reason) {
    warnings.push_back(config::naming_paths({file}, [&](const std::vector<std::string>& shown) {
      return fmt::format(
          "the verifier file {} cannot be used: {}; see README, \"5. The operator's credential\"",
          shown[0], codec::quoted_words(reason, 45));
    }));
    return OperatorCredential();
  };
  auto bytes = read_private_file(state_dir, kVerifier);
  if (!bytes) {
    if (absent(bytes.error())) {
      warnings.push_back(fmt::format(
          "no operator credential is configured, so this server admits no operator: run `{}`; see "
          "README, \"5. The operator's credential\"",
          kIssue));
      return OperatorCredential();
    }
    return refused(fmt::format("it cannot be read: {}", bytes.error().message()));
  }
  if (!codec::valid_utf8(*bytes)) return refused("it is not UTF-8 text");
  auto verifier = CredentialVerifier::read(*bytes);
  if (!verifier) return refused(verifier.error().reason);
  return OperatorCredential(*verifier);
}

}  // namespace

StartResult<SettledCredential> operator_credential(const ServerConfig& config) {
  if (auto removed = remove_client_settings(config.state_dir); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  SettledCredential settled;
  // Runs even when a configuration key wins below, so the plaintext file is converted in that case
  // too.
  if (auto converted = convert_legacy(config.state_dir, settled.warnings); !converted) {
    return std::unexpected(std::move(converted.error()));
  }
  // Both keys are tested together first, since either of the single tests below would also match
  // and give the wrong warning or none.
  if (config.credential && config.credential_verifier) {
    settled.warnings.emplace_back(
        "the server configuration carries `api.credential` beside `api.credential_verifier`: a "
        "secret in clear that admits nobody; delete it; see README, \"5. The operator's "
        "credential\"");
    settled.credential = OperatorCredential(*config.credential_verifier);
    return settled;
  }
  if (config.credential) {
    settled.warnings.emplace_back(
        "the server configuration carries `api.credential`, an operator credential in plaintext: "
        "replace it with `api.credential_verifier`; see README, \"5. The operator's credential\"");
    settled.credential = OperatorCredential(*config.credential);
    return settled;
  }
  if (config.credential_verifier) {
    settled.credential = OperatorCredential(*config.credential_verifier);
    return settled;
  }
  // Reached only when the configuration has neither key; a verifier file beside a key is neither
  // read nor warned about.
  settled.credential = verifier_file(config.state_dir, settled.warnings);
  return settled;
}

}  // namespace halvora_server
