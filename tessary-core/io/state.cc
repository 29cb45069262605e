/*
 * Derives a state directory from an override and the environment, renders paths as text and reads
 * the clock. The directory is only computed, neither created nor looked up.
 */
#include "tessary-core/io/state.h"

#include "codec/utf8.h"

#include <chrono>

#include "tessary-core/domain/text.h"

namespace tessary {

std::optional<std::filesystem::path> state_dir(const std::optional<std::string_view>& override,
                                               std::string_view leaf, const Environment& env) {
  // `leaf` is not appended to an override: "/given" stays "/given".
  if (override && !override->empty()) return std::filesystem::path(*override);
  if (auto xdg = env.raw("XDG_STATE_HOME"); xdg && !xdg->empty()) {
    return std::filesystem::path(*xdg) / "tessary" / leaf;
  }
  if (auto home = env.raw("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "state" / "tessary" / leaf;
  }
  return std::nullopt;
}

std::string path_text(const std::filesystem::path& path) { return codec::decode_lossy(path.native()); }

std::int64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // The cast truncates toward zero, so half a second before the epoch is already 0; the clamp
  // catches readings of -1 and below.
  return seconds < 0 ? 0 : seconds;
}

}  // namespace tessary
