// Every document the command shows on standard output: indented JSON for
// programs, or one `path: value` line per leaf for people and line tools.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "codec/json.h"

namespace halvora::render {

// Always ends with a line break.
std::string render(const codec::Value& document, bool json);

// The answer of `turns` for people: a line for each turn, then the totals
// and anything else, as `path: value` lines.
std::string turns(const codec::Value& answer);

// The answer of `history` for people: each event as `path: value` lines, an
// assessment's `did` in the server's words of it (`words.did`) where it has them,
// without the `words.ended` they come with (the page's).
std::string history(const codec::Value& answer);

// The answer as `path: value` lines with the member `first`, when there is
// one, before the others, which follow in their order.
std::string led_by(const codec::Value& answer, std::string_view first);

// "{ended_at} | print {id} | {trigger} | {outcome} | {tool} {model} | {n} s |
// {tokens} | {cost}", then whether it ran past the bound and its cause.
std::string turn_line(const codec::Value& turn);

// Appends the (path, text) pair of every leaf under `value`, in order.
void walk(const std::string& path, const codec::Value& value,
          std::vector<std::pair<std::string, std::string>>& lines);

}  // namespace halvora::render
