/*
 * Settles at start which operator credential the server admits, and clears away two files that may
 * hold one in plaintext. `operator_credential` works in order: it removes the client settings,
 * converts a legacy plaintext file into a verifier file, then picks from the configuration or,
 * failing that, the verifier file. The conversion comes before the pick so that a file just
 * converted is found in the same start. A step that fails ends the whole with a `StartError`,
 * while a usable but doubtful configuration gives a warning beside the credential.
 */
#include "halvora-server/credential_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "codec/utf8.h"
#include "halvora-server/private_files.h"

namespace halvora_server {
namespace {

constexpr std::string_view kIssue = "halvora credential issue";
constexpr std::string_view kVerifierCommand = "halvora credential verifier";

// Call it right after the failure: a later system call may overwrite `errno`. That is why
// `write_verifier` stores its error before it closes and unlinks.
std::error_code last_error() { return {errno, std::system_category()}; }

bool absent(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

// Writes the verifier line into a file that must not exist yet, owner-only
// and flushed to the disk; a partial file is removed.
std::expected<void, std::error_code> write_verifier(const std::filesystem::path& path,
                                                    const std::string& line) {
  // O_EXCL turns a path that exists, even as a dangling link, into an error and leaves what is
  // there as it was.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  std::string_view rest = line;
  std::error_code error;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = last_error();
      break;
    }
    // A write may take only part of the line: 40 bytes of a 72-byte line leave 32 for the next
    // turn.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // `convert_legacy` deletes the plaintext once this succeeds, so the verifier has to be flushed
  // first.
  if (!error && ::fsync(fd) != 0) error = last_error();
  ::close(fd);
  // A partial file left here would look like a finished verifier to the `lstat` in
  // `convert_legacy` at the next start, which would then delete the legacy credential.
  if (error) {
    ::unlink(path.c_str());
    return std::unexpected(error);
  }
  return {};
}

StartResult<void> remove_client_settings(const std::filesystem::path& state_dir) {
  const auto file = state_dir / "client.toml";
  // A file that is not there counts as removed, so a start with nothing to clear passes.
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(StartError::state_directory(fmt::format(
      "{} could not be removed, and it may carry the operator's credential where a supervision "
      "turn can read it: {}",
      config::shown(file), last_error().message())));
}

StartResult<void> convert_legacy(const std::filesystem::path& state_dir) {
  const auto legacy = state_dir / "api-credential";
  const auto verifier = state_dir / "api-credential.verifier";
  auto bytes = read_private_file(legacy);
  if (!bytes) {
    // No legacy file is the ordinary case and leaves nothing to convert; other read errors stop
    // the start.
    if (absent(bytes.error())) return {};
    return std::unexpected(StartError::credential_file(
        legacy, fmt::format("it cannot be read: {}", bytes.error().message())));
  }
  auto remove_legacy = [&]() -> StartResult<void> {
    if (::unlink(legacy.c_str()) == 0) return {};
    return std::unexpected(StartError::credential_file(
        legacy, fmt::format("it could not be removed: {}", last_error().message())));
  };
  struct stat info {};
  // A verifier already there is kept and the legacy text is dropped unconverted. A start that
  // wrote the verifier but failed to remove the legacy file finishes the job here the next time.
  if (::lstat(verifier.c_str(), &info) == 0) return remove_legacy();

  auto refused = [&](std::string_view reason) {
    return std::unexpected(StartError::credential_file(
        legacy, fmt::format("{}. This server converts the credential an earlier version "
                            "generated there into its verifier: correct the file, or remove it "
                            "and run `{} --replace`",
                            reason, kIssue)));
  };
  if (!codec::valid_utf8(*bytes)) return refused("it is not text");
  std::string text = std::move(*bytes);
  // Takes off one line ending and no more: "abc\r\n" becomes "abc", but "abc\n\n" keeps a newline,
  // which `ApiCredential::make` refuses.
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  auto credential = ApiCredential::make(std::move(text));
  if (!credential) return refused(credential.error().reason);
  if (auto written = write_verifier(verifier, credential->verifier().to_string() + "\n"); !written) {
    return std::unexpected(StartError::credential_file(
        legacy, fmt::format("its verifier could not be written to {}: {}", config::shown(verifier),
                            written.error().message())));
  }
  return remove_legacy();
}

StartResult<OperatorCredential> verifier_file(const std::filesystem::path& state_dir) {
  const auto file = state_dir / "api-credential.verifier";
  auto bytes = read_private_file(file);
  if (!bytes) {
    // No file is not an error: the default `OperatorCredential` holds nothing and admits nobody,
    // and the caller warns of it.
    if (absent(bytes.error())) return OperatorCredential();
    return std::unexpected(StartError::credential_file(
        file, fmt::format("it cannot be read: {}", bytes.error().message())));
  }
  if (!codec::valid_utf8(*bytes)) {
    return std::unexpected(StartError::credential_file(file, "it cannot be read: it is not UTF-8 text"));
  }
  auto verifier = CredentialVerifier::read(*bytes);
  if (!verifier) {
    return std::unexpected(StartError::credential_file(
        file, fmt::format("{}. Correct the file, or remove it and set `api.credential_verifier`",
                          verifier.error().reason)));
  }
  return OperatorCredential(*verifier);
}

}  // namespace

StartResult<SettledCredential> operator_credential(const ServerConfig& config) {
  // Both clean-up steps run before the configuration's keys are looked at, so they happen
  // whichever key is set.
  if (auto removed = remove_client_settings(config.state_dir); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  if (auto converted = convert_legacy(config.state_dir); !converted) {
    return std::unexpected(std::move(converted.error()));
  }
  SettledCredential settled;
  if (config.credential && config.credential_verifier) {
    settled.warnings.emplace_back(
        "the server configuration carries both `api.credential_verifier` and `api.credential`, an "
        "operator credential in plaintext; the verifier applies and the plaintext credential admits "
        "nobody, yet a supervision turn runs as this service's user and can read it. Delete "
        "`api.credential` and restart the service");
    // With both keys set, the plaintext one is not consulted for admission at all.
    settled.credential = OperatorCredential(*config.credential_verifier);
    return settled;
  }
  if (config.credential) {
    settled.warnings.push_back(fmt::format(
        "the server configuration carries `api.credential`, an operator credential in plaintext. "
        "A supervision turn runs as this service's user and can read that file, so it can read "
        "that credential until it is replaced. Replace it with `api.credential_verifier`: pipe "
        "the credential into `{}` to print that line, put it in the configuration, delete "
        "`api.credential`, and restart the service",
        kVerifierCommand));
    settled.credential = OperatorCredential(*config.credential);
    return settled;
  }
  if (config.credential_verifier) {
    settled.credential = OperatorCredential(*config.credential_verifier);
    return settled;
  }
  // Reached with neither key set, so a broken verifier file does not stop a server whose
  // configuration names its operator.
  auto from_file = verifier_file(config.state_dir);
  if (!from_file) return std::unexpected(std::move(from_file.error()));
  settled.credential = std::move(*from_file);
  if (!settled.credential.configured()) {
    settled.warnings.push_back(fmt::format(
        "no operator credential is configured (no `api.credential_verifier`, and no verifier file "
        "{}), so this server admits no operator: every operator request is refused. On the "
        "operator's account, run `{}`, put the `api.credential_verifier` line it prints into "
        "the configuration and restart the service",
        config::shown(config.state_dir / "api-credential.verifier"), kIssue));
  }
  return settled;
}

}  // namespace halvora_server
