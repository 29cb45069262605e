/*
 * Finds an agent's final answer by trying the known output shapes from the most to the least
 * specific and stopping at the first that yields non-blank text. extract picks the path by format:
 * plain text is trimmed, while the two JSON formats go through from_json or from_stream. Both of
 * these share json_text for single records and extract_content_block_text for message blocks.
 * Searches for a last answer walk backward and end at the first hit; OpenCode parts are gathered
 * forward because they are joined. The functions keep no state between calls.
 */
#include "tessary-core/domain/normalize.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <vector>

#include "tessary-core/domain/events.h"
#include "tessary-core/domain/text.h"

namespace tessary::normalize {
namespace {

using codec::Value;
using events::Order;

// The order is the precedence: json_text takes the first member here that holds non-blank text,
// wherever it stands in the object. result_text relies on "result" being first.
constexpr std::array<std::string_view, 6> kAnswerMembers = {"result", "text",    "message",
                                                            "output", "content", "response"};

// Accepts null, so the outcome of a member lookup can be passed straight in.
bool non_blank(const Value* value) {
  return value != nullptr && value->is_string() && !trim(value->as_string()).empty();
}

template <class Texts>
std::string joined(const Texts& texts) {
  return fmt::format("{}", fmt::join(texts, "\n"));
}

Extracted labelled(std::string text, std::string_view format, std::string_view label) {
  return Extracted{std::move(text), fmt::format("{}:{}", format, label)};
}

// The values of an output: its elements when it is one JSON array, else its
// lines that parse (a single object spread over lines gives only those of its
// lines that parse on their own).
bool visit_values(std::string_view output, Order order, events::Visit visit) {
  if (auto document = events::WholeDocument::read(output); document && document->is_array()) {
    return document->visit_elements(order, visit);
  }
  return events::visit_json_lines(output, order, visit);
}

// The answer of a record that carries a `result` string.
std::optional<std::string> result_text(const Value& value) {
  // json_text tries "result" first, so another label means that "result" is absent, blank or no
  // string. Such a record is refused even if it has, say, a "text" member.
  auto answer = json_text(value);
  if (!answer || answer->second != "result") return std::nullopt;
  return std::move(answer->first);
}

// The text parts of OpenCode lines, one per line.
std::optional<std::string> opencode_text(std::string_view output) {
  std::vector<std::string> texts;
  // Forward order keeps the parts in reading order, and returning false throughout keeps the walk
  // going to the last line.
  events::visit_json_lines(output, Order::kForward, [&](const Value& line) {
    const Value* part = line.find("part");
    if (part == nullptr || !events::string_is(*part, {"type"}, "text")) return false;
    const Value* text = part->find("text");
    if (non_blank(text)) texts.push_back(text->as_string());
    return false;
  });
  if (texts.empty()) return std::nullopt;
  return joined(texts);
}

// The text of the last completed Codex agent message.
std::optional<std::string> codex_agent_message(std::string_view output) {
  std::optional<std::string> found;
  // Walking backward makes the first match the last message; returning true then ends the walk
  // before an earlier message can replace it.
  visit_values(output, Order::kBackward, [&](const Value& value) {
    const Value* text = events::member_at(value, {"item", "text"});
    if (events::string_is(value, {"type"}, "item.completed") &&
        events::string_is(value, {"item", "type"}, "agent_message") && non_blank(text)) {
      found = text->as_string();
    }
    return found.has_value();
  });
  return found;
}

std::optional<Extracted> from_json(std::string_view output) {
  if (auto document = events::WholeDocument::read(output)) {
    // A single document without an answer string is not final: control falls through to the
    // searches below, as it does for an array without a result.
    if (!document->is_array()) {
      if (auto answer = json_text(document->value())) {
        return labelled(std::move(answer->first), "json", answer->second);
      }
    } else {
      // Some tools write their whole stream of records as one array.
      std::optional<std::string> result;
      // Each visited element overwrites result, so the walk has to stop at the first hit or an
      // earlier record would clear it.
      document->visit_elements(Order::kBackward, [&](const Value& element) {
        result = result_text(element);
        return result.has_value();
      });
      if (result) return labelled(std::move(*result), "json", "result");
    }
  }
  if (auto parts = opencode_text(output)) {
    return Extracted{std::move(*parts), "json:opencode-parts"};
  }
  if (auto message = codex_agent_message(output)) {
    return Extracted{std::move(*message), "json:codex-agent-message"};
  }
  return extract_content_block_text(output);
}

std::optional<Extracted> from_stream(std::string_view output) {
  std::optional<std::string> result;
  // The whole stream is searched for a result record first, so a result wins even when lines with
  // other text follow it.
  events::visit_json_lines(output, Order::kBackward, [&](const Value& line) {
    result = result_text(line);
    return result.has_value();
  });
  if (result) return Extracted{std::move(*result), "stream-json:result"};
  if (auto blocks = extract_content_block_text(output)) return blocks;
  std::optional<Extracted> last;
  // Last resort: the last line with an answer string under whichever label json_text finds, for
  // instance "stream-json:output".
  events::visit_json_lines(output, Order::kBackward, [&](const Value& line) {
    if (auto answer = json_text(line)) {
      last = labelled(std::move(answer->first), "stream-json", answer->second);
    }
    return last.has_value();
  });
  return last;
}

}  // namespace

std::optional<std::pair<std::string, std::string_view>> json_text(const Value& value) {
  // Blankness is judged on the trimmed text, but the string is returned with its spaces. The label
  // views a literal, so it stays valid after the value is gone.
  if (non_blank(&value)) return std::pair{value.as_string(), std::string_view("string")};
  if (!value.is_object()) return std::nullopt;
  for (std::string_view member : kAnswerMembers) {
    const Value* found = value.find(member);
    if (non_blank(found)) return std::pair{found->as_string(), member};
  }
  return std::nullopt;
}

std::optional<Extracted> extract_content_block_text(std::string_view output) {
  std::optional<std::string> last;
  visit_values(output, Order::kBackward, [&](const Value& value) {
    const Value* blocks = events::block_list(value);
    // A value without a block array is skipped, and the search goes on to the one before it.
    if (blocks == nullptr || !blocks->is_array()) return false;
    // These views point into the visited value, so they are joined into an owned string before the
    // callback returns.
    std::vector<std::string_view> texts;
    for (const Value& block : blocks->as_array()) {
      const Value* text = block.find("text");
      if (events::string_is(block, {"type"}, "text") && non_blank(text)) {
        texts.push_back(text->as_string());
      }
    }
    if (!texts.empty()) last = joined(texts);
    // A message whose blocks hold no usable text, such as tool calls alone, leaves last empty and
    // the walk continues.
    return last.has_value();
  });
  if (!last) return std::nullopt;
  return Extracted{std::move(*last), "content-blocks:text"};
}

std::optional<Extracted> extract(std::string_view output, OutputFormat format) {
  switch (format) {
    case OutputFormat::kText: {
      const std::string_view trimmed = trim(output);
      if (trimmed.empty()) return std::nullopt;
      return Extracted{std::string(trimmed), "raw"};
    }
    case OutputFormat::kJson: return from_json(output);
    case OutputFormat::kStreamJson: return from_stream(output);
  }
  return std::nullopt;
}

}  // namespace tessary::normalize
