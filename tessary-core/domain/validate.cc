/*
 * Tests chosen options against the selected registry rows and answers with the first conflict
 * found, as a TessaryError inside std::expected, or with success. The checks share no state and do
 * not call one another, so each can be used alone. The id lists scan the registry through
 * ids_where rather than the selection, because several refusals quote them to show which harnesses
 * would work. Row pointers are dereferenced unchecked and must not be null.
 */
#include "tessary-core/domain/validate.h"

#include <chrono>
#include <limits>

namespace tessary {
namespace {

// Keeps selection order: rows for codex and claude-code give "codex, claude-code", and an empty
// selection gives an empty string.
std::string ids_of(Rows rows) {
  std::string out;
  for (const HarnessSpec* row : rows) {
    if (!out.empty()) out += ", ";
    out += row->id;
  }
  return out;
}

// Gives a message something to print when no row matches. Only the two control lists pass through
// here; the others can come back empty.
std::string or_none(std::string ids) { return ids.empty() ? "none" : ids; }

}  // namespace

std::string resume_capable_ids() {
  return ids_where([](const HarnessSpec& s) { return s.resumable; });
}
std::string fork_capable_ids() {
  return ids_where([](const HarnessSpec& s) { return s.forkable; });
}
std::string reasoning_capable_ids() {
  return ids_where([](const HarnessSpec& s) { return s.reasoning.has_value(); });
}
std::string session_capable_ids() { return ids_where(can_carry_session); }
std::string control_capable_ids() {
  return or_none(ids_where([](const HarnessSpec& s) { return s.control.has_value(); }));
}
std::string control_session_capable_ids() {
  // s.control is tested first because dereferencing an empty optional is undefined.
  return or_none(ids_where(
      [](const HarnessSpec& s) { return s.control && continues_sessions(*s.control); }));
}

bool can_carry_session(const HarnessSpec& spec) { return !spec.session_formats.empty(); }

// Option clashes are tested before any row is read, so when several apply the earliest test picks
// the error. With fallback every candidate must pass, since a later one may be the one that runs.
// Codex then claude-code under fallback yields codex's mechanism, while codex then qwen is refused
// at qwen, which has no control.
std::expected<std::optional<ControlMechanism>, TessaryError> validate_control(
    const ControlCheck& check, Rows rows) {
  if (!check.control) return std::nullopt;
  if (!check.has_session) return std::unexpected(TessaryError::control_needs_session());
  if (check.batch) return std::unexpected(TessaryError::control_batch());
  if (check.multi_model) {
    return std::unexpected(TessaryError::multi_model_conflict(
        "--control", "control drives one live turn, and a fan-out has no single turn to interrupt"));
  }
  if (check.schema) return std::unexpected(TessaryError::control_schema());
  // An empty selection fails here too, unless fallback is set.
  if (!check.fallback && rows.size() != 1) {
    return std::unexpected(TessaryError::control_single_harness(ids_of(rows)));
  }
  for (const HarnessSpec* row : rows) {
    const std::string id(row->id);
    if (!row->control) {
      return std::unexpected(TessaryError::control_unsupported(id, control_capable_ids()));
    }
    switch (*row->control) {
      case ControlMechanism::kClaudeControlRequest:
        // An unset format passes; only an explicit choice other than stream-json conflicts.
        if (check.explicit_format && *check.explicit_format != OutputFormat::kStreamJson) {
          return std::unexpected(TessaryError::control_output_format(
              id, "stream-json", std::string(name(*check.explicit_format))));
        }
        break;
      case ControlMechanism::kOpencodeHttp:
      case ControlMechanism::kCrushHttp: {
        const ModeSupport* support = row->mode_support(check.mode);
        // A null support means the row lacks the mode altogether. That is passed over here, as
        // validate_modes is the check that reports it.
        if (support != nullptr && !support->env.empty()) {
          return std::unexpected(
              TessaryError::control_mode_unsupported(id, std::string(name(check.mode))));
        }
        if (check.stream) return std::unexpected(TessaryError::control_stream_unsupported(id));
        break;
      }
      // These two add no condition of their own. With no default label, a compiler that warns
      // about switches can point out a mechanism added later.
      case ControlMechanism::kCodexAppServer:
      case ControlMechanism::kAcpCancel:
        break;
    }
  }
  // Only fallback gets here without rows, and front() on an empty span is undefined.
  if (rows.empty()) return std::nullopt;
  return rows.front()->control;
}

std::expected<void, TessaryError> validate_batch(Rows rows, bool has_resume) {
  // Zero rows are refused as well. The count goes first, so a call that breaks both rules gets the
  // harness error.
  if (rows.size() != 1) {
    return std::unexpected(TessaryError::batch_multiple_harnesses(rows.size(), ids_of(rows)));
  }
  if (has_resume) return std::unexpected(TessaryError::batch_resume());
  return {};
}

std::expected<void, TessaryError> validate_resume(const std::optional<std::string>& resume,
                                                  Rows rows) {
  if (!resume) return {};
  // Past this test there is exactly one row, which makes front() valid below.
  if (rows.size() != 1) {
    return std::unexpected(TessaryError::resume_multiple_harnesses(rows.size(), ids_of(rows)));
  }
  if (!rows.front()->resumable) {
    return std::unexpected(
        TessaryError::resume_unsupported(std::string(rows.front()->id), resume_capable_ids()));
  }
  return {};
}

std::expected<void, TessaryError> validate_fork(bool fork, Rows rows) {
  // The first row alone decides, and the empty test has to come before front().
  if (!fork || rows.empty() || rows.front()->forkable) return {};
  return std::unexpected(
      TessaryError::fork_unsupported(std::string(rows.front()->id), fork_capable_ids()));
}

std::expected<void, TessaryError> validate_stream(bool streams, std::size_t rows, bool batch,
                                                  bool schema, bool fallback) {
  if (!streams) return {};
  // A count of 0 or 1 passes; 2 passes only with fallback.
  if (rows > 1 && !fallback) {
    return std::unexpected(TessaryError::stream_invalid(
        "--stream runs a single harness; select exactly one with --harness <id>, or use "
        "--run-mode fallback to stream the first candidate that runs (a multi-harness parallel "
        "stream would interleave unrelated event streams on one stdout)"));
  }
  if (batch) {
    return std::unexpected(TessaryError::stream_invalid(
        "--stream is incompatible with a batch (multiple prompts): the batch fan-out needs each "
        "run's whole output. Stream one prompt at a time instead."));
  }
  if (schema) {
    return std::unexpected(TessaryError::stream_invalid(
        "--stream is incompatible with --schema: structured-output validation and its retry "
        "loop need the complete answer, not an incremental stream."));
  }
  return {};
}

std::expected<void, TessaryError> validate_modes(PermissionMode mode, Rows rows) {
  for (const HarnessSpec* row : rows) {
    // A null result marks an unsupported mode, and the first such row in selection order is the
    // one named.
    if (row->mode_support(mode) == nullptr) {
      return std::unexpected(TessaryError::mode_unsupported(
          std::string(row->id), std::string(name(mode)), row->mode_list()));
    }
  }
  return {};
}

std::expected<void, TessaryError> validate_reasoning(const std::optional<std::string>& requested,
                                                     const FileConfig& config, Rows rows) {
  for (const HarnessSpec* row : rows) {
    if (row->reasoning) continue;
    // A config entry for this id counts as much as the option, so a stored setting alone can cause
    // the refusal.
    if (requested || config.reasoning_for(row->id)) {
      return std::unexpected(
          TessaryError::reasoning_unsupported(std::string(row->id), reasoning_capable_ids()));
    }
  }
  return {};
}

std::expected<void, TessaryError> validate_session_output_format(
    const std::optional<HarnessIdentity>& anchor, std::optional<OutputFormat> explicit_format) {
  if (!anchor || !explicit_format) return {};
  std::string formats;
  // Names are gathered during the search, so if no format matches the error can list all of them.
  for (OutputFormat format : anchor->spec().session_formats) {
    if (format == *explicit_format) return {};
    if (!formats.empty()) formats += ", ";
    formats += name(format);
  }
  return std::unexpected(TessaryError::session_output_format(
      anchor->text(), std::string(name(*explicit_format)), formats));
}

std::vector<std::string> hang_prone(PermissionMode mode, Rows rows) {
  std::vector<std::string> ids;
  for (const HarnessSpec* row : rows) {
    const ModeSupport* support = row->mode_support(mode);
    // A row without the mode is skipped, not treated as an error.
    if (support != nullptr && support->may_hang) ids.emplace_back(row->id);
  }
  return ids;
}

std::expected<std::uint64_t, TessaryError> effective_timeout(std::optional<std::uint64_t> timeout,
                                                             bool may_hang) {
  constexpr std::uint64_t kApprovalWaitSeconds = 120;
  // An explicit 0 differs from an unset timeout: with may_hang, 0 means no limit while nullopt
  // gives 120.
  const std::uint64_t limit = timeout ? *timeout : (may_hang ? kApprovalWaitSeconds : 0);
  if (limit == 0) return 0;
  using Clock = std::chrono::steady_clock;
  // The time the steady clock can still represent; a larger limit would overflow when added to
  // now. The cast to seconds drops the fraction, which keeps the bound on the low side.
  const auto left = Clock::time_point::max() - Clock::now();
  if (limit > static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::seconds>(left).count())) {
    return std::unexpected(TessaryError::timeout_out_of_range(limit));
  }
  return limit;
}

}  // namespace tessary
