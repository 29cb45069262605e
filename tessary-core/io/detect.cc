/*
 * Decides which executable stands for a selector and where it lies. `resolve_named` takes the
 * candidate from the first source that has one, and only then does `search` look for it on disk. A
 * candidate that is not found is not replaced by one from a lower source; it is returned with
 * `found` false, so a caller can still name it.
 */
#include "tessary-core/io/detect.h"

#include <unistd.h>

#include "tessary-core/domain/text.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// A directory can pass the X_OK test too, hence the check for a regular file. An error while
// looking counts as "no".
bool is_executable_file(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> search(const std::string& candidate, const Environment& env) {
  // A name with a slash is a path of its own and PATH is not consulted, as in a shell.
  if (candidate.find('/') != std::string::npos) {
    if (is_executable_file(candidate)) return fs::path(candidate);
    return std::nullopt;
  }
  const std::optional<std::string> path = env.raw("PATH");
  if (!path) return std::nullopt;
  for (std::string_view dir : split(*path, ':')) {
    // An empty entry is the current directory.
    fs::path file = fs::path(dir.empty() ? "." : dir) / candidate;
    if (is_executable_file(file)) return file;
  }
  return std::nullopt;
}

// The pointer refers into `bins`, so it holds only while that map lives and keeps the entry.
const std::string* find(const BinMap& bins, std::string_view selector) {
  const auto found = bins.find(selector);
  return found == bins.end() ? nullptr : &found->second;
}

}  // namespace

std::expected<BinOverrides, TessaryError> BinOverrides::parse(
    std::span<const std::string> entries) {
  BinOverrides overrides;
  for (const std::string& entry : entries) {
    const std::size_t eq = entry.find('=');
    // Both sides must be non-empty: "=x" has its sign at 0, and "codex=" has it at 5 with a length
    // of 6.
    if (eq == std::string::npos || eq == 0 || eq + 1 == entry.size()) {
      return std::unexpected(TessaryError::bad_bin_override(entry));
    }
    overrides.explicit_.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return overrides;
}

BinOverrides BinOverrides::with_config_bins(BinOverrides overrides, BinMap configured) {
  overrides.configured_ = std::move(configured);
  return overrides;
}

namespace detect {

std::string bin_variable(std::string_view selector) {
  std::string name = "TESSARY_BIN_";
  for (char c : selector) {
    if (c == '-') {
      name.push_back('_');
    } else if (c >= 'a' && c <= 'z') {
      name.push_back(static_cast<char>(c - 'a' + 'A'));
    } else {
      name.push_back(c);
    }
  }
  return name;
}

Resolved resolve_named(const HarnessSpec& spec, std::string_view selector,
                       const BinOverrides& overrides, const Environment& env) {
  Resolved resolved;
  // The whole selector is the key, so "codex:fast" does not fall back to an entry for "codex".
  if (const std::string* path = find(overrides.explicit_bins(), selector)) {
    resolved.candidate = *path;
  } else if (auto variable = env.text(bin_variable(selector)); variable && !variable->empty()) {
    resolved.candidate = std::move(*variable);
  } else if (const std::string* configured = find(overrides.configured_bins(), selector)) {
    resolved.candidate = *configured;
  } else {
    resolved.candidate = spec.executable;
  }
  resolved.path = search(resolved.candidate, env);
  resolved.found = resolved.path.has_value();
  return resolved;
}

}  // namespace detect
}  // namespace tessary
