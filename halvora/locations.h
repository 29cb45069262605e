// Where the client's files are: the per-user configuration home on each
// platform family, the operator's own `client.toml` in it, and the server's
// configuration file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvora::locations {

inline constexpr std::string_view kServerConfig = "/etc/halvora/config.toml";

enum class Platform { kUnix, kMacos, kWindows };

// A variable's raw value, when it is set; it need not be valid UTF-8.
using Lookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> from_environment(const char* name);

std::optional<std::filesystem::path> config_home_of(Platform platform, const Lookup& lookup);
std::optional<std::filesystem::path> config_home();

// The configuration home joined with `halvora` and `client.toml`.
std::filesystem::path client_config_in(const std::filesystem::path& home);
std::optional<std::filesystem::path> operator_client_config();

// A path as the user reads it: bytes that are not UTF-8 shown as U+FFFD.
std::string display(const std::filesystem::path& path);

}  // namespace halvora::locations
