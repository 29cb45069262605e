#include "tessary-core/io/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include "tessary-core/domain/text.h"
#include "tessary-core/io/files.h"

namespace tessary::identity {
namespace {

namespace fs = std::filesystem;

void append(EnvPairs& pairs, const EnvMap& env) {
  pairs.insert(pairs.end(), env.begin(), env.end());
}

// A regular file that gives nothing to its group or to others.
bool owner_only_regular(const struct stat& st) { return (st.st_mode & 0170077) == 0100000; }

// Credentials are only taken from a file of our own: one that another user
// owns could be swapped for theirs, even when it reads as private.
bool ours_and_private(const struct stat& st) {
  return owner_only_regular(st) && st.st_uid == ::geteuid();
}

// Far beyond any list of credentials; a bigger file is not read into memory.
constexpr off_t kMaxEnvFileBytes = off_t{1} << 20;

// The "KEY=VALUE" lines of a variant's environment file.
std::expected<void, TessaryError> append_env_file(EnvPairs& pairs, const fs::path& path) {
  const std::string shown = path.string();
  auto file = ReadableFile::open(path);
  if (!file) {
    // Some things that cannot be opened (a socket, a file shared with others
    // but not with us) are still there to stat, and their kind or mode is the
    // complaint.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !owner_only_regular(st)) {
      return std::unexpected(TessaryError::variant_env_file_permissions(shown));
    }
    return std::unexpected(TessaryError::variant_env_file(shown, file.error()));
  }
  auto status = file->status();
  if (!status) return std::unexpected(TessaryError::variant_env_file(shown, status.error()));
  if (!ours_and_private(*status)) {
    return std::unexpected(TessaryError::variant_env_file_permissions(shown));
  }
  if (status->st_size > kMaxEnvFileBytes) {
    return std::unexpected(
        TessaryError::variant_env_file(shown, std::make_error_code(std::errc::file_too_large)));
  }
  auto text = file->read_text();
  if (!text) return std::unexpected(TessaryError::variant_env_file(shown, text.error()));

  EnvPairs read;
  std::size_t number = 0;
  for (std::string_view line : split(*text, '\n')) {
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || !config::valid_env_name(line.substr(0, eq)) ||
        line.find('\0', eq) != std::string_view::npos) {
      return std::unexpected(TessaryError::variant_env_file_line(shown, number));
    }
    read.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  pairs.insert(pairs.end(), read.begin(), read.end());
  return {};
}

}  // namespace

std::expected<EnvPairs, TessaryError> variant_environment(const FileConfig& config,
                                                          std::string_view selector,
                                                          const fs::path& working_dir,
                                                          const Environment& env) {
  EnvPairs pairs;
  append(pairs, config.env);
  if (const auto table = config.harness.find(selector_base(selector));
      table != config.harness.end()) {
    append(pairs, table->second.env);
  }
  const VariantConfig* variant = config.variant_for(selector);
  if (variant == nullptr) return pairs;
  if (variant->env_file) {
    const fs::path setting(*variant->env_file);
    const fs::path path = setting.is_absolute() ? setting : working_dir / setting;
    if (auto added = append_env_file(pairs, path); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  append(pairs, variant->env);
  for (const auto& [key, source] : variant->env_from) {
    std::optional<std::string> value = env.text(source);
    if (!value) return std::unexpected(TessaryError::variant_env_source_missing(source));
    pairs.emplace_back(key, std::move(*value));
  }
  return pairs;
}

std::optional<UnprovisionedIdentity> variant_unprovisioned_identity(const FileConfig& config,
                                                                    std::string_view selector,
                                                                    const Environment& env) {
  const VariantConfig* variant = config.variant_for(selector);
  if (variant == nullptr) return std::nullopt;
  for (const auto& [key, source] : variant->env_from) {
    std::optional<std::string> value = env.text(source);
    if (!value || !fs::path(*value).is_absolute()) continue;
    struct stat st {};
    if (::stat(value->c_str(), &st) == 0) continue;
    return UnprovisionedIdentity{key, source, std::move(*value)};
  }
  return std::nullopt;
}

}  // namespace tessary::identity
