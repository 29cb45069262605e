// The texts a run reads before any harness starts: prompt and system files,
// where "-" names standard input.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <system_error>

#include "tessary-core/errors.h"

namespace tessary {

// Standard input to its end, as UTF-8 text.
std::expected<std::string, std::error_code> read_stdin_text();

// The file at `path`, or standard input for "-", as UTF-8 text.
std::expected<std::string, std::error_code> read_input_text(const std::string& path);

// The system text given inline, else read from `system_file`; none when
// neither is given.
std::expected<std::optional<std::string>, TessaryError> resolve_system(
    const std::optional<std::string>& system, const std::optional<std::string>& system_file);

}  // namespace tessary
