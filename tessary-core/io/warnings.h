// Where tessary's warnings go. By default each is one line on standard error,
// "tessary: warning: {text}"; a program that embeds tessary may send them to
// its own log instead (a server stamps each with the instant, for example).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tessary {

using WarningSink = std::function<void(std::string_view text)>;

// Replaces where warnings go; an empty sink restores standard error. Meant
// for start-up, before any thread warns.
void set_warning_sink(WarningSink sink);

// `text` is one sentence without the "tessary: warning: " prefix or a line
// break.
void warn(std::string_view text);

template <class... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
  warn(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace tessary
