// Recording a run in the run history: whether and where, the writer opened
// before any harness starts, and one record per result afterwards. Only an
// invalid label fails a run; every other problem is a warning.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tessary-core/domain/config.h"
#include "tessary-core/domain/history_record.h"
#include "tessary-core/errors.h"
#include "tessary-core/io/environment.h"
#include "tessary-core/io/history.h"
#include "tessary-core/io/run.h"

namespace tessary {

// A fresh version-7 UUID: the time in milliseconds, then random bits.
HistoryId new_history_id();

std::expected<std::optional<HistoryWriter>, TessaryError> open_history_writer(
    const RunRequest& request, const FileConfig& config, const std::filesystem::path& working_dir,
    std::span<const std::string> prompts, const Environment& env);

void record_history(const std::optional<HistoryWriter>& writer, PermissionMode mode,
                    std::string_view prompt, std::span<const RunResult> results);

// One per result of a sequential drive: the events streaming already wrote,
// and the record id minted for it when the run keeps history.
struct StreamedHistory {
  std::set<std::uint64_t> written;
  std::optional<HistoryId> run_id;
};

void record_streamed_history(const std::optional<HistoryWriter>& writer, PermissionMode mode,
                             std::string_view prompt, std::span<const RunResult> results,
                             std::span<const StreamedHistory> entries);

}  // namespace tessary
