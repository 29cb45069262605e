/*
 * Works out the per-user configuration directory from environment variables and builds the path of
 * `client.toml` under it. Variables are read through a `Lookup`, so `config_home_of` can be asked
 * about another platform or another set of values, while `config_home` ties it to the running
 * platform and the process environment. Where no usable variable is set, the empty result passes
 * through `operator_client_config` to the caller. Whether a path exists is not looked at here.
 */
#include "halvora/locations.h"

#include <cstdlib>

#include "codec/utf8.h"

namespace halvora::locations {

namespace {

// Set and not empty.
std::optional<std::string> nonempty(const Lookup& lookup, const char* name) {
  auto value = lookup(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

Platform this_platform() {
#if defined(__APPLE__)
  return Platform::kMacos;
#elif defined(_WIN32)
  return Platform::kWindows;
#else
  return Platform::kUnix;
#endif
}

}  // namespace

std::optional<std::string> from_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate what `getenv`
  // returned.
  return std::string(value);
}

std::optional<std::filesystem::path> config_home_of(Platform platform, const Lookup& lookup) {
  switch (platform) {
    case Platform::kUnix: {
      // A relative XDG_CONFIG_HOME is passed over, as the base-directory rules ask.
      if (auto xdg = nonempty(lookup, "XDG_CONFIG_HOME"); xdg && xdg->front() == '/') {
        return std::filesystem::path(*xdg);
      }
      // Also reached when XDG_CONFIG_HOME is relative: `conf` with HOME `/home/u` gives
      // `/home/u/.config`.
      if (auto home = nonempty(lookup, "HOME")) return std::filesystem::path(*home) / ".config";
      return std::nullopt;
    }
    case Platform::kMacos:
      if (auto home = nonempty(lookup, "HOME")) {
        return std::filesystem::path(*home) / "Library" / "Application Support";
      }
      return std::nullopt;
    case Platform::kWindows:
      if (auto appdata = nonempty(lookup, "APPDATA")) return std::filesystem::path(*appdata);
      return std::nullopt;
  }
  // Reached by a value that is none of the enumerators, as each case above returns.
  return std::nullopt;
}

std::optional<std::filesystem::path> config_home() {
  return config_home_of(this_platform(), from_environment);
}

std::filesystem::path client_config_in(const std::filesystem::path& home) {
  return home / "halvora" / "client.toml";
}

std::optional<std::filesystem::path> operator_client_config() {
  auto home = config_home();
  if (!home) return std::nullopt;
  return client_config_in(*home);
}

std::string display(const std::filesystem::path& path) {
  return codec::decode_lossy(path.native());
}

}  // namespace halvora::locations
