#include "halvora-server/start/picture_key.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "halvora-notify/picture_link.h"
#include "halvora-server/start/config.h"
#include "halvora-server/start/private_files.h"
#include "halvora-types/crypto.h"
#include "halvora-types/log.h"
#include "halvora-types/service_words.h"

namespace halvora_server {
namespace {

namespace notify = halvora::notify;

constexpr std::string_view kKeyFile = "picture-link.key";

// The sentence that refuses a key whose file is open to other users.
std::optional<std::string> open_key_refusal(const std::filesystem::path& state_dir,
                                            const std::expected<std::string, std::error_code>& kept) {
  const std::filesystem::path path = state_dir / kKeyFile;
  struct stat info {};
  const bool open_to_others =
      (kept || kept.error() == FileFault::kOpenToOthers) &&
      ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0077) != 0;
  if (!open_to_others) return std::nullopt;
  const std::string shown = config::shown(path);
  return fmt::format(
      "the key that signs pictures' addresses, {}, can be read or written by users other than "
      "its owner (mode {:o}), and with it anyone can sign a working address to any picture. "
      "Make it the server's alone with `chmod 600 {}`, or, if another user may have read it, "
      "remove it (`rm {}`) so that a new one is made and the addresses sent before are "
      "refused; then start the server again with {}",
      shown, info.st_mode & 07777, shown, shown, halvora::kRestartTheServer);
}

// The key's length as read, or as the file holds it when it is longer than
// what is read of it; none when no key of the server's own is there.
std::optional<std::uintmax_t> key_length(const std::filesystem::path& state_dir,
                                         const std::expected<std::string, std::error_code>& kept) {
  if (kept) return kept->size();
  if (kept.error() != FileFault::kTooLarge) return std::nullopt;
  struct stat info {};
  if (::lstat((state_dir / kKeyFile).c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uintmax_t>(info.st_size);
}

// The sentence that refuses a key of another length than the server's,
// however long: a file far too long is no more the key than one a byte long.
std::optional<std::string> wrong_length_refusal(const std::filesystem::path& state_dir,
                                                const std::expected<std::string, std::error_code>& kept) {
  const auto length = key_length(state_dir, kept);
  if (!length || *length == notify::kLinkKeyBytes) return std::nullopt;
  const std::string shown = config::shown(state_dir / kKeyFile);
  return fmt::format(
      "the key that signs pictures' addresses, {}, holds {} bytes where the server's key holds "
      "{}, so it is not the key the addresses sent were signed with. Put back the key it held, "
      "or remove it (`rm {}`) so that a new one is made and the addresses sent before are "
      "refused; then start the server again with {}",
      shown, *length, notify::kLinkKeyBytes, shown, halvora::kRestartTheServer);
}

// Whoever could read the key may have signed an address to any picture,
// and one of another length is not the key the addresses sent were signed
// with: neither is used, nor silently replaced.
std::expected<void, StartError> refuse_unusable(const std::filesystem::path& state_dir,
                                                const std::expected<std::string, std::error_code>& kept) {
  auto refusal = open_key_refusal(state_dir, kept);
  if (!refusal) refusal = wrong_length_refusal(state_dir, kept);
  if (refusal) return std::unexpected(StartError::state_directory_refused(std::move(*refusal)));
  return {};
}

}  // namespace

std::expected<void, StartError> refuse_unusable_picture_link_key(
    const std::filesystem::path& state_dir) {
  return refuse_unusable(state_dir, read_private_file(state_dir, kKeyFile, 4096));
}

std::expected<std::string, StartError> picture_link_key(const std::filesystem::path& state_dir) {
  const std::filesystem::path path = state_dir / kKeyFile;
  const std::string shown = config::shown(path);
  auto kept = read_private_file(state_dir, kKeyFile, 4096);
  if (auto refused = refuse_unusable(state_dir, kept); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  if (kept) return std::move(*kept);
  if (kept.error() != std::errc::no_such_file_or_directory) {
    halvora::log::warning("the key that signs pictures' addresses, {}, is not used: {}; a new "
                          "one replaces it, and the addresses sent before are refused",
                          shown, kept.error().message());
  }
  std::string key(notify::kLinkKeyBytes, '\0');
  halvora::crypto::random_bytes(
      std::span(reinterpret_cast<std::uint8_t*>(key.data()), key.size()));
  if (auto written = write_private_file(state_dir, kKeyFile, key); !written) {
    return std::unexpected(StartError::state_directory(fmt::format(
        "the key that signs pictures' addresses could not be written to {}: {}; the state "
        "directory must be writable by the server's user",
        shown, written.error().message())));
  }
  return key;
}

}  // namespace halvora_server
