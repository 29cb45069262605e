/*
 * Reads a run's input texts from files or standard input, with resolve_system choosing between
 * inline text and a source that read_input_text opens.
 */
#include "tessary-core/io/inputs.h"

#include <unistd.h>

#include <cerrno>

#include "codec/utf8.h"
#include "tessary-core/io/files.h"
#include "tessary-core/io/posix.h"

namespace tessary {

std::expected<std::string, std::error_code> read_stdin_text() {
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) break;
    // A signal can interrupt the read before any data arrives; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Checked once on the whole text, because a multi-byte character may straddle two reads.
  if (!codec::valid_utf8(text)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  return text;
}

std::expected<std::string, std::error_code> read_input_text(const std::string& path) {
  if (path == "-") return read_stdin_text();
  return read_text_file(path);
}

std::expected<std::optional<std::string>, TessaryError> resolve_system(
    const std::optional<std::string>& system, const std::optional<std::string>& system_file) {
  // Presence decides, not content: an empty inline text still wins over the file.
  if (system) return system;
  if (!system_file) return std::nullopt;
  auto text = read_input_text(*system_file);
  if (!text) {
    return std::unexpected(
        TessaryError::system_file(*system_file == "-" ? "<stdin>" : *system_file, text.error()));
  }
  return std::move(*text);
}

}  // namespace tessary
