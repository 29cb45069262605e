/*
 * Turns an agent's output into one JSON value, checks that value against a schema and words the
 * prompt for another try. `check` drives the path: `extract_value` prefers the tool's own member,
 * `extract_json` searches the response text, and the schema then judges what was found. Each read
 * first takes the text as it stands and only on failure mends it and reads again. Notes about
 * mending travel through the same calls in an optional list.
 */
#include "tessary-core/domain/structured.h"

#include <fmt/format.h>

#include "codec/source.h"
#include "codec/text_source.h"
#include "tessary-core/domain/mend.h"
#include "tessary-core/domain/text.h"

namespace tessary {

namespace {

using codec::Value;

constexpr std::string_view kFence = "```";

// Says what reading the answer had to change, when it was changed.
using Notes = std::vector<std::string>;

void take_notes(Notes* notes, Mended& mended) {
  // A null list means the caller does not want the notes; otherwise the strings are moved out of
  // `mended`.
  if (notes == nullptr) return;
  for (std::string& note : mended.notes) notes->push_back(std::move(note));
}

// The text as one value; failing that, mended (see mend_json) and read again.
std::optional<Value> whole_value(std::string_view text, Notes* notes = nullptr) {
  auto value = codec::parse(text);
  if (value) return std::move(*value);
  auto mended = mend_json(text);
  if (!mended) return std::nullopt;
  auto again = codec::parse(mended->text);
  if (!again) return std::nullopt;
  // Notes are taken only after the second read succeeds, so a failed attempt leaves none behind
  // for the fallbacks that follow it.
  take_notes(notes, *mended);
  return std::move(*again);
}

// The value that opens the text, whatever follows it; failing that, mended
// and read again.
std::optional<Value> leading_value(std::string_view text, Notes* notes) {
  // The source is asked for one value and not for the end of the text, so prose after the value
  // does no harm.
  if (auto value = codec::TextSource(text).value()) return std::move(*value);
  auto mended = mend_json(text);
  if (!mended) return std::nullopt;
  auto again = codec::TextSource(mended->text).value();
  if (!again) return std::nullopt;
  take_notes(notes, *mended);
  return std::move(*again);
}

// The content of the first fenced block, trimmed; none without one.
std::optional<std::string_view> first_fenced_block(std::string_view text) {
  const auto open = text.find(kFence);
  if (open == std::string_view::npos) return std::nullopt;
  // Skips the rest of the opening line, such as a "json" tag. A fence with no line feed after it
  // therefore yields no block. The result is a view into `text`.
  const auto line_feed = text.find('\n', open + kFence.size());
  if (line_feed == std::string_view::npos) return std::nullopt;
  const auto close = text.find(kFence, line_feed + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return trim(text.substr(line_feed + 1, close - line_feed - 1));
}

}  // namespace

std::expected<Schema, std::string> Schema::compile(std::string_view text) {
  auto document = codec::parse(text);
  if (!document) {
    return std::unexpected(fmt::format("schema is not valid JSON: {}", document.error().text()));
  }
  auto validator = jsonschema::Validator::compile(*document);
  if (!validator) {
    return std::unexpected(fmt::format("not a valid JSON Schema: {}", validator.error()));
  }
  // Has to come before the document is moved into the schema below.
  std::string compact = codec::compact(*document);
  return Schema(std::move(compact), std::move(*validator), std::move(*document));
}

std::vector<std::string> Schema::validate(const Value& value) const {
  std::vector<std::string> messages;
  for (const jsonschema::Error& error : validator_.validate(value)) {
    messages.push_back(error.text());
  }
  return messages;
}

Check check(const Schema& schema, bool native, std::string_view response,
            std::string_view raw_output) {
  Notes notes;
  auto value = extract_value(native, response, raw_output, &notes);
  // A missing value gets an error of its own, so an empty error list still means that the value
  // conforms.
  if (!value) return Check{{std::string(kNoJsonValue)}, std::nullopt};
  auto errors = schema.validate(*value);
  // What was read in place of the agent's own words is said where it left
  // the answer wanting; an answer that conforms as read needs no word.
  if (!errors.empty()) errors.insert(errors.end(), notes.begin(), notes.end());
  return Check{std::move(errors), std::move(value)};
}

std::optional<Value> extract_value(bool native, std::string_view response,
                                   std::string_view raw_output, Notes* notes) {
  if (native) {
    // Mending the raw output is not noted, since no list is passed. Unreadable output, a missing
    // member or a null one falls through to the response.
    const auto result = whole_value(trim(raw_output));
    const Value* member = result ? result->find("structured_output") : nullptr;
    // `member` points into the local `result`, so the value is returned as a copy.
    if (member != nullptr && !member->is_null()) return *member;
  }
  return extract_json(response, notes);
}

std::optional<Value> extract_json(std::string_view text, Notes* notes) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  // The whole text comes before the fence, so a JSON string that itself contains fences is read
  // intact. Within a block a bare scalar counts, and a block like `result: {"a": 1}` is still read
  // from its bracket.
  if (auto whole = whole_value(trimmed, notes)) return whole;
  if (const auto block = first_fenced_block(trimmed)) {
    if (auto whole = whole_value(*block, notes)) return whole;
    if (auto found = first_json_value(*block, notes)) return found;
  }
  return first_json_value(trimmed, notes);
}

std::optional<Value> first_json_value(std::string_view text, Notes* notes) {
  const auto bracket = text.find_first_of("{[");
  if (bracket == std::string_view::npos) return std::nullopt;
  return leading_value(text.substr(bracket), notes);
}

std::string retry_instruction(std::string_view schema_text, std::string_view previous_response,
                              std::span<const std::string> errors) {
  // `check` never hands over an empty list for a failed answer; an empty one is worded here as a
  // missing value.
  const std::string errors_text = errors.empty() ? fmt::format("({})", kNoJsonValue)
                                                 : fmt::format("{}", fmt::join(errors, "; "));
  return fmt::format(
      "Your previous response did not conform to the required JSON Schema. "
      "Previous response: {} -- Validation errors: {}. "
      "Respond again with ONLY a single JSON value that strictly conforms to this JSON Schema "
      "(no prose, no code fences): {}",
      fmt::join(split_whitespace(previous_response), " "), errors_text, schema_text);
}

}  // namespace tessary
