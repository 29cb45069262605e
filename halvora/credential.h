// The operator credential commands: `credential issue` draws a credential,
// places it with the server's address in the operator's own `client.toml`
// (never through a planted link, never half-written) and prints the verifier
// line for the server's configuration; `credential verifier` prints that line
// for a credential piped in.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "halvora/failure.h"
#include "halvora/locations.h"

namespace halvora::credential {

// A fresh credential's text, or the random source's error.
using Draw = std::function<std::expected<std::string, std::string>()>;

struct IssuePlaces {
  std::optional<std::filesystem::path> file;  // the operator's `client.toml`; none without a home
  locations::Lookup lookup;                   // the environment
  Draw draw;
};
IssuePlaces process_places();

std::expected<std::string, Failure> issue(bool replace, bool json);
std::expected<std::string, Failure> issue(bool replace, bool json, const IssuePlaces& places);

// Reads standard input (`fd`) whole.
std::expected<std::string, Failure> verifier(bool json, int fd = 0);

std::string verifier_output(std::string_view verifier, bool json,
                            const std::optional<std::string>& settings_file);

// The `client.toml` text `issue` writes.
std::string settings_text(std::string_view server, std::string_view credential);

}  // namespace halvora::credential
