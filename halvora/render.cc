/*
 * Turns JSON answers into text for a terminal. The basis is walk, which flattens a document into
 * pairs of dotted path and leaf, and lines_of, which prints each pair as one line; turns, history
 * and led_by reorder, shorten or replace some of those lines, and fall back to the plain rendering
 * when the answer lacks the shape they expect. Text taken from the answer goes through `shown` in
 * walk, and json_shown does the like for JSON output.
 */
#include "halvora/render.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "codec/refusal.h"
#include "codec/utf8.h"
#include "halvora-types/money_words.h"

namespace halvora::render {

namespace {

// Joins paths with dots: "turns" and "0" give "turns.0". At the top, where the path is empty, the
// step stands alone, without a leading dot.
std::string below(const std::string& path, std::string_view step) {
  if (path.empty()) return std::string(step);
  std::string deeper = path;
  deeper += '.';
  deeper += step;
  return deeper;
}

// Text from the record as a terminal may show it: whole, each control,
// direction override and line separator escaped as the server's own lines
// escape them, so that nothing in it moves the cursor, clears the screen,
// reorders what follows or reads as a line of its own.
std::string shown(std::string_view text) {
  return codec::escape_text(text, std::numeric_limits<std::size_t>::max());
}

// A missing member gives empty text, so callers that must tell missing from empty ask `find`
// first. Strings appear without quotes, other values as compact JSON. The text `compact` makes is
// a temporary that `shown` reads through a view, so the two calls must stay in one expression.
std::string text_of(const codec::Value& object, std::string_view name) {
  const codec::Value* member = object.find(name);
  if (member == nullptr) return {};
  return shown(member->is_string() ? std::string_view(member->as_string()) : codec::compact(*member));
}

// JSON as written, with each character `shown` would escape written as a
// JSON escape instead: the same document, which a terminal shows as text.
// The writer escapes C0 controls itself; such characters can only stand
// inside strings.
std::string json_shown(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const auto cp = codec::next_code_point(text, i);
    // Bytes that do not decode may leave the position where it was; stepping over one byte keeps
    // the loop going forward.
    if (i == at) ++i;
    const std::string_view bytes(text.data() + at, i - at);
    if (!cp || *cp < 0x7F || shown(bytes) == bytes) {
      out += bytes;
      continue;
    }
    out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(*cp));
  }
  return out;
}

std::optional<std::uint64_t> count_of(const codec::Value* object, std::string_view name) {
  const codec::Value* member = object != nullptr ? object->find(name) : nullptr;
  // Only an unsigned integer counts. A negative number, a fraction or a number inside a string is
  // treated like a missing one, as is a null `object`.
  if (member == nullptr || member->kind() != codec::Kind::kUnsigned) return std::nullopt;
  return member->as_unsigned();
}

std::string lines_of(const std::string& path, const codec::Value& value) {
  std::vector<std::pair<std::string, std::string>> lines;
  walk(path, value, lines);
  std::string text;
  for (const auto& [at, leaf] : lines) text += fmt::format("{}: {}\n", at, leaf);
  return text;
}

}  // namespace

// Puts one turn on one line, its parts separated by " | " in a fixed order: time, print, trigger,
// outcome, tool and model, duration, tokens, cost, and then the bound and the cause if they apply.
// Missing figures are said in words, so a gap is not mistaken for a zero.
std::string turn_line(const codec::Value& turn) {
  if (!turn.is_object()) return codec::compact(turn);
  const std::string print = turn.find("print_id") ? text_of(turn, "print_id") : "none";
  // Such a turn is told by its recording time, print and reason alone; the fields read further
  // down are not consulted.
  if (turn.find("unreadable") != nullptr) {
    return fmt::format("{} | print {} | {}", text_of(turn, "recorded_at"), print,
                       text_of(turn, "unreadable"));
  }
  const std::string outcome = text_of(turn, "outcome");
  std::string line;
  // A recorded end wins over the outcome. Without one, only "running" is taken as still going on;
  // any other outcome means the end is unknown.
  if (turn.find("ended_at") != nullptr) {
    line = text_of(turn, "ended_at");
  } else if (outcome == "running") {
    line = "running since " + text_of(turn, "started_at");
  } else {
    line = fmt::format("end unknown (started {})", text_of(turn, "started_at"));
  }
  line += fmt::format(" | print {} | {} | {} | {}", print, text_of(turn, "trigger"), outcome,
                      text_of(turn, "tool"));
  if (turn.find("model") != nullptr) line += " " + text_of(turn, "model");
  if (turn.find("duration_s") != nullptr) {
    line += fmt::format(" | {} s", text_of(turn, "duration_s"));
  } else {
    line += outcome == "running" ? " | under way" : " | duration unknown";
  }
  const codec::Value* usage = turn.find("usage");
  std::vector<std::string> kinds;
  std::uint64_t tokens = 0;
  constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kKinds = {{
      {"input_tokens", "in"},
      {"output_tokens", "out"},
      {"cache_read_tokens", "cache read"},
      {"cache_write_tokens", "cache write"},
  }};
  // Sums the kinds that are reported: 1200 in, 300 out and 5000 cache read give "6500 tokens (1200
  // in, 300 out, 5000 cache read)". A reported 0 is listed too; only when no kind is reported does
  // the line say so.
  for (const auto& [name, said] : kKinds) {
    auto figure = count_of(usage, name);
    if (!figure) continue;
    tokens += *figure;
    kinds.push_back(fmt::format("{} {}", *figure, said));
  }
  if (kinds.empty()) {
    line += " | tokens not reported";
  } else {
    line += fmt::format(" | {} tokens ({})", tokens, fmt::join(kinds, ", "));
  }
  const codec::Value* cost = usage != nullptr ? usage->find("cost_usd") : nullptr;
  line += " | ";
  line += cost != nullptr && cost->is_number() ? halvora::money_words(cost->as_number())
                                               : std::string("cost not reported");
  if (const codec::Value* past = turn.find("past_the_bound"); past && past->is_bool() && past->as_bool()) {
    line += " | past the spending bound";
  }
  if (turn.find("cause") != nullptr) line += " | cause: " + text_of(turn, "cause");
  return line;
}

std::string turns(const codec::Value& answer) {
  const codec::Value* listed = answer.is_object() ? answer.find("turns") : nullptr;
  if (listed == nullptr || !listed->is_array()) return render(answer, false);
  std::string text;
  const auto& all = listed->as_array();
  // Without this an empty list would leave no trace in the output. The form is the one walk gives
  // an empty array.
  if (all.empty()) text += "turns: []\n";
  for (std::size_t i = 0; i < all.size(); ++i) {
    text += fmt::format("turns.{}: {}\n", i, turn_line(all[i]));
  }
  // The totals after the turns, in the order they widen; then where the next
  // page ends, in words; anything else last.
  constexpr std::array<std::string_view, 3> kTotals = {"total", "last_24_hours", "bound"};
  for (std::string_view name : kTotals) {
    if (const codec::Value* member = answer.find(name)) text += lines_of(std::string(name), *member);
  }
  // A `next_until` that is not a string, such as null, adds no line here or in the loop below.
  if (const codec::Value* next = answer.find("next_until"); next != nullptr && next->is_string()) {
    text += fmt::format("more: older turns follow; run this command again with `--until {}` for them\n",
                        next->as_string());
  }
  // Members not named above still get printed, so a new one shows up without a change here. The
  // answer is known to be an object, for "turns" was found in it.
  for (const auto& [name, member] : answer.as_object()) {
    if (name == "turns" || name == "next_until" || std::ranges::find(kTotals, name) != kTotals.end()) {
      continue;
    }
    text += lines_of(shown(name), member);
  }
  return text;
}

// Prints the flattened answer with three changes for each event whose `words` carry a `did`: the
// raw assessment's `did` shows those words instead, the line of `words.did` itself goes, and so do
// the lines below `words.ended`.
std::string history(const codec::Value& answer) {
  std::vector<std::pair<std::string, std::string>> lines;
  walk("", answer, lines);
  const codec::Value* events = answer.is_object() ? answer.find("events") : nullptr;
  if (events == nullptr || !events->is_array()) return render(answer, false);
  std::map<std::string, std::string> told;  // the raw `did`'s path, and its words
  std::vector<std::string> pages;            // how its requests ended, for the page
  for (std::size_t i = 0; i < events->as_array().size(); ++i) {
    const codec::Value& event = events->as_array()[i];
    const codec::Value* words = event.is_object() ? event.find("words") : nullptr;
    const codec::Value* did = words != nullptr && words->is_object() ? words->find("did") : nullptr;
    if (did == nullptr || !did->is_string()) continue;
    const std::string at = fmt::format("events.{}.", i);
    // The keys must match the paths walk builds, for event 3 "events.3.payload.assessment.did". An
    // empty value marks a line to leave out.
    told[at + "payload.assessment.did"] = shown(did->as_string());
    told[at + "words.did"] = {};
    // The closing dot confines the prefix to what lies below `ended`; a plain value or an empty
    // container at `ended` itself is still printed.
    pages.push_back(at + "words.ended.");
  }
  std::string text;
  for (const auto& [at, leaf] : lines) {
    if (std::ranges::any_of(pages, [&](const std::string& page) { return at.starts_with(page); })) continue;
    const auto instead = told.find(at);
    if (instead == told.end()) {
      text += fmt::format("{}: {}\n", at, leaf);
    } else if (!instead->second.empty()) {
      text += fmt::format("{}: {}\n", at, instead->second);
    }
  }
  return text;
}

// Moves the member `first` to the top and leaves the others in their order. The raw name is
// compared, and `shown` is applied only for printing.
std::string led_by(const codec::Value& answer, std::string_view first) {
  const codec::Value* leading = answer.is_object() ? answer.find(first) : nullptr;
  if (leading == nullptr) return render(answer, false);
  std::string text = lines_of(shown(first), *leading);
  for (const auto& [name, member] : answer.as_object()) {
    if (name != first) text += lines_of(shown(name), member);
  }
  return text;
}

// Appends leaves depth first, in document order: {"a":{"b":[1,"x"]}} gives "a.b.0" with 1 and
// "a.b.1" with x. `lines` is added to and not cleared.
void walk(const std::string& path, const codec::Value& value,
          std::vector<std::pair<std::string, std::string>>& lines) {
  switch (value.kind()) {
    case codec::Kind::kObject: {
      const auto& object = value.as_object();
      // An empty object has no leaves, so it gets a line of its own; otherwise it would vanish
      // from the output. Empty arrays are handled alike.
      if (object.empty()) {
        lines.emplace_back(path, "{}");
        return;
      }
      for (const auto& [name, member] : object) walk(below(path, shown(name)), member, lines);
      return;
    }
    case codec::Kind::kArray: {
      const auto& array = value.as_array();
      if (array.empty()) {
        lines.emplace_back(path, "[]");
        return;
      }
      for (std::size_t i = 0; i < array.size(); ++i) {
        walk(below(path, std::to_string(i)), array[i], lines);
      }
      return;
    }
    case codec::Kind::kString:
      // Written without quotes, so the string "5" and the number 5 look the same here; the JSON
      // form keeps them apart.
      lines.emplace_back(path, shown(value.as_string()));
      return;
    default:
      lines.emplace_back(path, codec::compact(value));
      return;
  }
}

std::string render(const codec::Value& document, bool json) {
  if (json) return json_shown(codec::pretty(document)) + "\n";
  return lines_of("", document);
}

}  // namespace halvora::render
