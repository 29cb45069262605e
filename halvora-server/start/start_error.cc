/*
 * Builds the errors that can end a start, each a kind paired with a sentence formatted at once
 * from the caller's detail. The factories go through the private constructor, which leaves the
 * short lines and the status empty; untouched_sample() fills those two in afterwards.
 * waits_for_operator() reads the kind alone, so the factory a caller picks also settles that
 * answer.
 */
#include "halvora-server/start/start_error.h"

#include <fmt/format.h>

namespace halvora_server {

StartError StartError::configuration(const config::ConfigError& error) {
  return {Kind::kConfiguration, error.message()};
}

StartError StartError::state_directory(std::string detail) {
  return {Kind::kStateDirectory, fmt::format("the state directory could not be prepared: {}", detail)};
}

// Only the kind differs from state_directory(), so the text cannot tell the two apart;
// waits_for_operator() can, being true here and false there.
StartError StartError::state_directory_refused(std::string detail) {
  return {Kind::kStateDirectoryRefused,
          fmt::format("the state directory could not be prepared: {}", detail)};
}

// A kind missing from this list answers false, as kCredentialFile and kSandbox do, and so would a
// new kind until it is added here.
bool StartError::waits_for_operator() const {
  return kind_ == Kind::kConfiguration || kind_ == Kind::kStateDirectoryRefused ||
         kind_ == Kind::kUntouchedSample || kind_ == Kind::kUnfitHost;
}

StartError StartError::credential_file(const std::filesystem::path& path, std::string detail) {
  return {Kind::kCredentialFile,
          fmt::format("the credential file {} cannot be used: {}", config::shown(path), detail)};
}

StartError StartError::listen(std::string address, std::string detail) {
  return {Kind::kListen, fmt::format("{} could not be listened on: {}", address, detail)};
}

StartError StartError::store(std::string detail) {
  return {Kind::kStore, fmt::format("the store could not be opened: {}", detail)};
}

StartError StartError::harness(std::string detail) {
  return {Kind::kHarness,
          fmt::format("the supervising agent's harness could not be reached: {}", detail)};
}

StartError StartError::unfit_host(std::string sentence) {
  return {Kind::kUnfitHost, std::move(sentence)};
}

StartError StartError::sandbox(std::string sentence) { return {Kind::kSandbox, std::move(sentence)}; }

StartError StartError::reconciliation(std::string detail) {
  return {Kind::kReconciliation,
          fmt::format("what the store held could not be reconciled: {}", detail)};
}

StartError StartError::thread(const std::system_error& error) {
  return {Kind::kThread,
          fmt::format("a thread of the server could not be started ({}): raise the limit on "
                      "processes or on memory of the user it runs as, or stop what else runs as "
                      "that user",
                      error.what())};
}

StartError StartError::untouched_sample(const std::filesystem::path& path,
                                        const std::vector<std::string_view>& keys) {
  std::string todo;
  std::vector<std::string> lines = {"halvora is not set up: as root,",
                                    fmt::format("edit {}:", config::shown(path))};
  for (const std::string_view key : keys) {
    if (!todo.empty()) todo += "; ";
    if (key == "octoprint.api_key") {
      todo += "give `octoprint.api_key` an API key of OctoPrint's (OctoPrint: Settings, Application Keys)";
      lines.emplace_back("octoprint.api_key: OctoPrint's key");
    } else if (key == "ingress.shared_secret") {
      todo += "give `ingress.shared_secret` a secret of your own, which Obico's webhook address then carries";
      lines.emplace_back("ingress.shared_secret: your secret");
    } else if (key == "api.credential") {
      todo += "replace the `api.credential` line with the `api.credential_verifier` line that "
              "`halvora credential issue` prints";
      lines.emplace_back("api.credential: use a verifier");
    } else if (key == "obico.access_token") {
      todo += "give `obico.access_token` an API token of your Obico server's, or remove the `[obico]` table";
      lines.emplace_back("obico.access_token: Obico's token");
    } else {
      // A key with no branch of its own is still named in both texts.
      todo += fmt::format("give `{}` its value", key);
      lines.push_back(fmt::format("{}: its value", key));
    }
  }
  lines.emplace_back("then: systemctl restart halvora");
  StartError error{Kind::kUntouchedSample,
                   fmt::format("the configuration {} still holds the sample's placeholders: as "
                               "root, {}; then start the service with `systemctl restart halvora`",
                               config::shown(path), todo)};
  error.short_lines_ = std::move(lines);
  error.status_ = fmt::format("not set up: as root, edit {}", config::shown(path));
  return error;
}

// The message opens with the state directory's words, and waits_for_operator() is false for it.
StartError unhandled(std::string_view signal, const std::error_code& error) {
  return StartError::state_directory(fmt::format("{} cannot be handled: {}", signal, error.message()));
}

}  // namespace halvora_server
