#include "tessary-core/domain/structured.h"

#include <fmt/format.h>

#include "codec/source.h"
#include "codec/text_source.h"
#include "tessary-core/domain/text.h"

namespace tessary {

namespace {

using codec::Value;

constexpr std::string_view kFence = "```";

std::optional<Value> whole_value(std::string_view text) {
  auto value = codec::parse(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The content of the first fenced block, trimmed; none without one.
std::optional<std::string_view> first_fenced_block(std::string_view text) {
  const auto open = text.find(kFence);
  if (open == std::string_view::npos) return std::nullopt;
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
  auto value = extract_value(native, response, raw_output);
  if (!value) return Check{{std::string(kNoJsonValue)}, std::nullopt};
  auto errors = schema.validate(*value);
  return Check{std::move(errors), std::move(value)};
}

std::optional<Value> extract_value(bool native, std::string_view response,
                                   std::string_view raw_output) {
  if (native) {
    const auto result = whole_value(trim(raw_output));
    const Value* member = result ? result->find("structured_output") : nullptr;
    if (member != nullptr && !member->is_null()) return *member;
  }
  return extract_json(response);
}

std::optional<Value> extract_json(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  if (auto whole = whole_value(trimmed)) return whole;
  if (const auto block = first_fenced_block(trimmed)) {
    if (auto whole = whole_value(*block)) return whole;
    if (auto found = first_json_value(*block)) return found;
  }
  return first_json_value(trimmed);
}

std::optional<Value> first_json_value(std::string_view text) {
  const auto bracket = text.find_first_of("{[");
  if (bracket == std::string_view::npos) return std::nullopt;
  auto value = codec::TextSource(text.substr(bracket)).value();
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string retry_instruction(std::string_view schema_text, std::string_view previous_response,
                              std::span<const std::string> errors) {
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
