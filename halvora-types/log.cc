#include "halvora-types/log.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <memory>
#include <mutex>

#include "codec/refusal.h"
#include "codec/utf8.h"

namespace halvora::log {
namespace {

// Never destroyed: threads that live to the process's end (the orphan
// watch, say) may still write while exit runs the static destructors.
std::mutex& sink_mutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<const Sink>& current() {
  static auto* const sink = new std::shared_ptr<const Sink>;
  return *sink;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kNotice: return "notice";
    case Level::kWarning: return "warning";
    case Level::kError: return "error";
  }
  return "error";
}

void install(Sink sink) {
  std::lock_guard lock(sink_mutex());
  current() = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

void write(Level level, std::string message) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = current();
  }
  if (sink) (*sink)(level, message);
}

std::string one_line(std::string_view message) {
  return codec::escape_controls(message, kLineCharacters);
}

void append_one_line(std::string& out, std::string_view message) {
  codec::append_escaped_controls(out, message, kLineCharacters);
}

std::string naming_paths(const std::vector<std::filesystem::path>& paths,
                         const std::function<std::string(const std::vector<std::string>&)>& sentence) {
  constexpr std::string_view kLead = "halvora: warning: ";
  constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
  const auto characters = [](std::string_view text) {
    return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
  };
  std::vector<std::string> shown(paths.size());
  const std::size_t fixed = kLead.size() + characters(sentence(shown));
  std::size_t room = kWarningCharacters > fixed ? kWarningCharacters - fixed : 0;
  // Each path as the line shows it, escaped here: the line's writer leaves
  // a backslash as it finds it.
  std::vector<std::string> spelled(paths.size());
  std::vector<std::size_t> width(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    spelled[i] = codec::decode_lossy(paths[i].native());
    shown[i] = codec::escape_text(spelled[i], kWhole);
    width[i] = characters(shown[i]);
  }
  // A path shorter than its share stays whole and leaves the rest of its
  // share to the longer ones, which are cut alike.
  std::vector<std::size_t> longer(paths.size());
  std::iota(longer.begin(), longer.end(), std::size_t{0});
  std::ranges::sort(longer, {}, [&](std::size_t i) { return width[i]; });
  std::size_t left = longer.size();
  for (const std::size_t i : longer) {
    const std::size_t share = room / left--;
    if (width[i] > share) shown[i] = codec::path_excerpt(spelled[i], share);
    room -= std::min(room, std::min(width[i], share));
  }
  return sentence(shown);
}

std::string shown_url(std::string_view url) {
  // The authority runs from the scheme's "//" (or the start) to the path; its
  // user information ends at its last "@". That is taken off before the query
  // is looked for: a "?" or "#" in a password must not cut it in two.
  const std::size_t slashes = url.find("//");
  const std::size_t authority = slashes == std::string_view::npos ? 0 : slashes + 2;
  const std::size_t path = std::min(url.find('/', authority), url.size());
  const std::size_t at = url.substr(authority, path - authority).rfind('@');
  std::string shown;
  if (at != std::string_view::npos) {
    shown.append(url.substr(0, authority));
    url.remove_prefix(authority + at + 1);
  }
  const std::size_t rest = url.find_first_of("?#");
  shown.append(url.substr(0, rest));
  if (rest == std::string_view::npos) return shown;
  const std::string_view tail = url.substr(rest);
  if (tail.front() == '?') shown += "?\u2026";
  if (tail.find('#') != std::string_view::npos) shown += "#\u2026";
  return shown;
}

}  // namespace halvora::log
