// Where the library keeps its state under the user's state directory, how
// it writes the paths it records, and the wall-clock second it stamps them with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tessary-core/io/environment.h"

namespace tessary {

// A given, non-empty `override` unchanged; else `XDG_STATE_HOME`/tessary/`leaf`,
// else `HOME`/.local/state/tessary/`leaf` (empty variables count as unset);
// else none.
std::optional<std::filesystem::path> state_dir(const std::optional<std::string_view>& override,
                                               std::string_view leaf, const Environment& env);

// A path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::int64_t unix_seconds_now();

}  // namespace tessary
