/*
 * Decides whether a run keeps history, opens the writer for it and appends a record per result.
 * open_history_writer tells three outcomes apart: an error for a bad label, an empty optional when
 * this run records nothing, and a live writer. Both recording functions take that optional and
 * return at once when it is empty. Ids come from new_history_id, minted either at append time or
 * earlier, for a streamed run whose events are already written.
 */
#include "tessary-core/io/run_history.h"

#include <sys/random.h>

#include <fmt/format.h>

#include <chrono>
#include <cstring>

#include "tessary-core/domain/history.h"
#include "tessary-core/io/warnings.h"

namespace tessary {
namespace {

void warn_record(const RunResult& result, const IoError& error) {
  warn("could not write history record for `{}`: {}",
       result.harness, error.message());
}

}  // namespace

HistoryId new_history_id() {
  unsigned char bytes[16];
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The low 48 bits of the time go in high byte first, byte 0 taking ms >> 40 and byte 5 the
  // lowest eight bits, so ids from different milliseconds sort by time, as text too.
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked, or -1 when a signal interrupts it. Only a
  // positive count advances `filled`, so the next call asks for just the remainder.
  while (filled < 10) {
    const ssize_t n = ::getrandom(bytes + 6 + filled, 10 - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  // The high nibble becomes the version and the low one stays random: 0xAB turns into 0x7B. Byte 8
  // keeps six random bits below the variant bits, so 0xFF turns into 0xBF.
  bytes[6] = static_cast<unsigned char>(0x70 | (bytes[6] & 0x0F));
  bytes[8] = static_cast<unsigned char>(0x80 | (bytes[8] & 0x3F));
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02x}", bytes[i]);
  }
  return HistoryId::from_str(text).value();
}

std::expected<std::optional<HistoryWriter>, TessaryError> open_history_writer(
    const RunRequest& request, const FileConfig& config, const std::filesystem::path& working_dir,
    std::span<const std::string> prompts, const Environment& env) {
  // Labels are parsed before the plan and history switches are looked at, so a bad label is an
  // error even for a run that would record nothing.
  auto requested = parse_labels(request.history_labels);
  if (!requested) return std::unexpected(TessaryError::history_label_invalid(requested.error()));
  HistoryLabels labels = config.history_labels.value_or(HistoryLabels());
  labels.extend(*requested);
  if (request.plan) return std::nullopt;
  // The request wins over the config: an explicit false turns off history that the config enabled.
  // With neither set, history is off.
  if (!request.history.value_or(config.history.value_or(false))) return std::nullopt;

  std::optional<std::string> dir_text;
  if (request.history_dir) {
    dir_text = request.history_dir->string();
  } else if (config.history_dir) {
    dir_text = config.history_dir;
  }
  const auto dir = history::resolve_dir(dir_text, env);
  if (!dir) {
    warn("history is enabled but no history directory could be resolved "
         "(pass --history-dir, set `history_dir`, or TESSARY_HISTORY_DIR); skipping history "
         "for this run");
    return std::nullopt;
  }
  const std::string name = request.history_session
                               ? *request.history_session
                               : session_name(prompts.empty() ? std::string() : prompts.front());
  auto writer = HistoryWriter::open(*dir, working_dir, name, std::move(labels));
  if (!writer) {
    warn("could not open a history file under `{}`: {}; skipping history "
         "for this run",
         dir->string(), writer.error().message());
    return std::nullopt;
  }
  return std::move(*writer);
}

void record_history(const std::optional<HistoryWriter>& writer, PermissionMode mode,
                    std::string_view prompt, std::span<const RunResult> results) {
  if (!writer) return;
  for (const RunResult& result : results) {
    if (auto appended = writer->append_with_id(new_history_id(), mode, result.model, prompt, result);
        !appended) {
      warn_record(result, appended.error());
    }
  }
}

void record_streamed_history(const std::optional<HistoryWriter>& writer, PermissionMode mode,
                             std::string_view prompt, std::span<const RunResult> results,
                             std::span<const StreamedHistory> entries) {
  if (!writer) return;
  // Entry i describes result i, and the loop stops at the shorter list. An entry without an id
  // gets no record.
  for (std::size_t i = 0; i < results.size() && i < entries.size(); ++i) {
    if (!entries[i].run_id) continue;
    if (auto appended = writer->append_with_id(*entries[i].run_id, mode, results[i].model, prompt,
                                               results[i], entries[i].written);
        !appended) {
      warn_record(results[i], appended.error());
    }
  }
}

}  // namespace tessary
