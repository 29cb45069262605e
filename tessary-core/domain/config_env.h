// The configuration layer read from TESSARY_ environment variables: one per
// top-level key from `all` to `history_labels`.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tessary-core/domain/config.h"

namespace tessary {

// A variable's value, or none when it is unset (or unusable as text).
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

namespace config {

// The layer, nothing when no variable yields a value, or the refusal of the
// first variable that is malformed (or of the layer's validation).
std::expected<std::optional<FileConfig>, std::string> from_env(const EnvLookup& lookup);

}  // namespace config

}  // namespace tessary
