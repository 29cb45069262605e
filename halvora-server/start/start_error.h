// Why the server did not start: one sentence naming the stage and its cause,
// formatted once when the failure is met.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "halvora-server/start/config.h"

namespace halvora_server {

class StartError {
 public:
  enum class Kind {
    kConfiguration,
    kStateDirectory,
    kStateDirectoryRefused,
    kCredentialFile,
    kListen,
    kStore,
    kHarness,
    kSandbox,
    kReconciliation,
    kThread,
    kUntouchedSample,
    kUnfitHost,
  };

  // The configuration error's own text.
  static StartError configuration(const config::ConfigError& error);
  // "the state directory could not be prepared: {}"
  static StartError state_directory(std::string detail);
  // The same words, for what in it the server refuses to use as it is (open
  // to other users, a key of another length): the operator's to mend.
  static StartError state_directory_refused(std::string detail);
  // "the credential file {} cannot be used: {}"
  static StartError credential_file(const std::filesystem::path& path, std::string detail);
  // "{} could not be listened on: {}"
  static StartError listen(std::string address, std::string detail);
  // "the store could not be opened: {}"
  static StartError store(std::string detail);
  // "the supervising agent's harness could not be reached: {}"
  static StartError harness(std::string detail);
  // The sentence of why this server cannot run on this system at all, as
  // it stands: starting again cannot help.
  static StartError unfit_host(std::string sentence);
  // The sentence of why the agent's sandbox cannot be made, as it stands.
  static StartError sandbox(std::string sentence);
  // "what the store held could not be reconciled: {}"
  static StartError reconciliation(std::string detail);
  // "a thread of the server could not be started ({}): ...", the error's
  // own text, with what to raise.
  static StartError thread(const std::system_error& error);
  // The keys of `path` that still hold the sample's placeholders, with what
  // to fill in and how to start the service then.
  static StartError untouched_sample(const std::filesystem::path& path,
                                     const std::vector<std::string_view>& keys);

  Kind kind() const { return kind_; }
  // Whether starting again can only fail the same way until the operator
  // has changed something: the configuration, the state directory, or the
  // system it runs on.
  bool waits_for_operator() const;
  const std::string& message() const { return text_; }
  // What the untouched sample's operator must edit, in lines short enough
  // for `systemctl status` to show each whole on a terminal of 80 columns
  // (it shows the journal's last lines, each cut to the width after the
  // journal's "Dec 18 05:40:01 raspberrypi halvora[1234567]: "); said after
  // the message. Empty for every other error.
  const std::vector<std::string>& short_lines() const { return short_lines_; }
  // The same in one line for the unit's status text, which `systemctl
  // status` shows beside its state whatever the journal's lines. Empty for
  // every other error.
  const std::string& status() const { return status_; }

 private:
  StartError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::vector<std::string> short_lines_;
  std::string status_;
};

// A stop signal whose handler could not be installed: "{} cannot be
// handled: {}", carried by the state-directory case as the other start
// errors without a case of their own are.
StartError unhandled(std::string_view signal, const std::error_code& error);

}  // namespace halvora_server
