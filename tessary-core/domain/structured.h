// An agent's structured answer: finding the one JSON value in what the tool
// produced, checking it against the run's JSON Schema, and the corrective
// prompt that asks again when it does not conform.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/json.h"
#include "jsonschema/validator.h"

namespace tessary {

// The message of a response in which no JSON value was found.
inline constexpr std::string_view kNoJsonValue =
    "no JSON value could be extracted from the response";

// A compiled schema. It does not change once compiled, so one serves every
// attempt and every tool of a run.
class Schema {
 public:
  // Refuses with "schema is not valid JSON: {}" or "not a valid JSON Schema: {}".
  // A schema without `$schema` is read as draft 2020-12.
  static std::expected<Schema, std::string> compile(std::string_view text);

  // The validation messages for `value`, in the validator's order; none when
  // it conforms.
  std::vector<std::string> validate(const codec::Value& value) const;

  // The document as compact JSON with members in byte order: what prompts quote.
  const std::string& text() const { return text_; }
  const jsonschema::Validator& validator() const { return validator_; }
  const codec::Value& document() const { return document_; }

 private:
  Schema(std::string text, jsonschema::Validator validator, codec::Value document)
      : text_(std::move(text)), validator_(std::move(validator)), document_(std::move(document)) {}

  std::string text_;
  jsonschema::Validator validator_;
  codec::Value document_;
};

struct Check {
  // Empty exactly when the value conforms.
  std::vector<std::string> errors;
  // The value found, whether or not it conforms.
  std::optional<codec::Value> value;
};

// `native`: the tool reports structured output in its own JSON result.
Check check(const Schema& schema, bool native, std::string_view response,
            std::string_view raw_output);

// The tool's own "structured_output" member when `native` and present, else
// the value found in the response text. A value the reader refuses for its
// nesting or a lone surrogate is read mended (see mend_json), what was
// mended added to `notes` when given.
std::optional<codec::Value> extract_value(bool native, std::string_view response,
                                          std::string_view raw_output,
                                          std::vector<std::string>* notes = nullptr);

// The whole text as one JSON value, else a value in its first fenced block,
// else the first value that opens with a bracket.
std::optional<codec::Value> extract_json(std::string_view text,
                                         std::vector<std::string>* notes = nullptr);

// The value read at the first `{` or `[`, whatever follows it; none when that
// is not JSON (later brackets are not tried).
std::optional<codec::Value> first_json_value(std::string_view text,
                                             std::vector<std::string>* notes = nullptr);

// The prompt appended to the next attempt when the answer did not conform.
std::string retry_instruction(std::string_view schema_text, std::string_view previous_response,
                              std::span<const std::string> errors);

}  // namespace tessary
