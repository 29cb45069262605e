// The one logging facade: the few places that drop a failure or note a
// diagnostic say so here. Nothing is written until a sink is installed (the
// server installs one on standard error); a record never carries a secret.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvora::log {

// A notice says that something that went wrong is right again.
enum class Level { kDebug, kNotice, kWarning, kError };

// "debug", "notice", "warning" or "error".
std::string_view level_name(Level level);

using Sink = std::function<void(Level, std::string_view)>;

// The most characters of a message a line carries, then "…": room for a
// sentence around a quoted text of 2,000 characters, and below the
// journal's longest line (48 KiB), which it would end and go on in an entry
// of its own, read afresh for a "<N>" at its start, even with every
// character escaped into ten bytes.
inline constexpr std::size_t kLineCharacters = 4000;

// `message` as the one line it is written as, without its line feed. Each
// character that could end a line or start one (NUL, CR, LF and the other
// C0 and C1 controls, DEL, U+2028, U+2029) or turn the text around it (the
// direction marks, overrides and isolates) is escaped as
// codec::escape_text escapes it, and a malformed byte is the character of
// its value. So no text from outside, whether its site escaped it or not,
// can end the line, write one of its own or give one a journal priority
// ("<0>"): every line either program writes to standard error passes here.
// A backslash is left as it is, as the sites escape their text from outside
// with codec::escape_text (which doubles it) and their own escapes must not
// be doubled again.
std::string one_line(std::string_view message);

// `one_line(message)` appended to `out`, for a line that starts with
// something of its own (an instant, a priority), without a copy between.
void append_one_line(std::string& out, std::string_view message);

// What a warning keeps to, "halvora: warning: " included: one line the
// journal and `systemctl status` show whole.
inline constexpr std::size_t kWarningCharacters = 200;

// A warning naming paths, however long they are: `sentence` of the paths as
// the system spells them (malformed bytes replaced), escaped as
// codec::escape_text escapes them, each cut alike (as codec::path_excerpt
// cuts) where the line would pass kWarningCharacters.
std::string naming_paths(const std::vector<std::filesystem::path>& paths,
                         const std::function<std::string(const std::vector<std::string>&)>& sentence);

// Replaces the sink; an empty one writes nowhere. Meant for start-up, before
// any thread logs.
void install(Sink sink);

void write(Level level, std::string message);

template <class... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
  write(Level::kDebug, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void notice(fmt::format_string<Args...> format, Args&&... args) {
  write(Level::kNotice, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warning(fmt::format_string<Args...> format, Args&&... args) {
  write(Level::kWarning, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
  write(Level::kError, fmt::format(format, std::forward<Args>(args)...));
}

// `url` as a log line may show it: without the user information, and with
// "?…" and "#…" for its query and fragment, which may carry a token or a
// signature ("https://cam.example/snap?…"). Anything else is shown the same
// way, as it may be a URL that did not parse.
std::string shown_url(std::string_view url);

}  // namespace halvora::log
