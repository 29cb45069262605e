// The option combinations a supervised run refuses before it starts
// anything, the time limit of its jobs, and the capability lists the
// refusals name. Every check only reads the selected registry rows.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessary-core/domain/config.h"
#include "tessary-core/domain/harness.h"
#include "tessary-core/domain/mode.h"
#include "tessary-core/domain/report.h"
#include "tessary-core/errors.h"

namespace tessary {

using Rows = std::span<const HarnessSpec* const>;

// Registry ids with the capability, in registry order, joined with ", ".
std::string resume_capable_ids();
std::string fork_capable_ids();
std::string reasoning_capable_ids();
std::string session_capable_ids();
std::string control_capable_ids();          // "none" when empty
std::string control_session_capable_ids();  // "none" when empty

// A tool can carry a named session when it shows its session id in some
// output format.
bool can_carry_session(const HarnessSpec& spec);

struct ControlCheck {
  bool has_session = false;
  bool control = false;
  std::optional<OutputFormat> explicit_format = std::nullopt;
  bool schema = false;
  bool batch = false;
  bool multi_model = false;
  bool fallback = false;
  bool stream = false;
  PermissionMode mode = PermissionMode::kDefault;
};

// The run's control mechanism (the first row's), none without control.
std::expected<std::optional<ControlMechanism>, TessaryError> validate_control(
    const ControlCheck& check, Rows rows);
std::expected<void, TessaryError> validate_batch(Rows rows, bool has_resume);
std::expected<void, TessaryError> validate_resume(const std::optional<std::string>& resume,
                                                  Rows rows);
std::expected<void, TessaryError> validate_fork(bool fork, Rows rows);
std::expected<void, TessaryError> validate_stream(bool streams, std::size_t rows, bool batch,
                                                  bool schema, bool fallback);
std::expected<void, TessaryError> validate_modes(PermissionMode mode, Rows rows);
std::expected<void, TessaryError> validate_reasoning(const std::optional<std::string>& requested,
                                                     const FileConfig& config, Rows rows);
// The anchor's session id must show in an explicitly chosen output format.
std::expected<void, TessaryError> validate_session_output_format(
    const std::optional<HarnessIdentity>& anchor, std::optional<OutputFormat> explicit_format);

// The registry ids of the rows that may wait on an interactive approval in
// `mode`, in selection order.
std::vector<std::string> hang_prone(PermissionMode mode, Rows rows);

// A job's limit in whole seconds, 0 for none: a tool that may wait on an
// approval gets 120 seconds unless a timeout was given.
std::expected<std::uint64_t, TessaryError> effective_timeout(std::optional<std::uint64_t> timeout,
                                                             bool may_hang);

}  // namespace tessary
