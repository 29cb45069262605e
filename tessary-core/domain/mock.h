// The mock rules file: which tool calls of a mocked run are refused, run with
// substituted arguments, or replaced by a canned result. The library reads
// and checks it; the `mock` command the hook starts applies it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"

namespace tessary {

struct StringPredicate {
  std::optional<std::string> equals;
  std::optional<std::string> contains;
  std::optional<std::string> regex;
};

struct MatchSpec {
  std::optional<std::string> tool;
  std::optional<std::string> tool_regex;
  std::optional<std::string> event_contains;
  std::optional<std::string> event_regex;
  std::map<std::string, StringPredicate> input;  // by member name of the tool's input
};

struct MockAction {
  enum class Kind { kDeny, kRewrite, kStub };

  Kind kind = Kind::kDeny;
  std::optional<std::string> message;  // deny: required; rewrite: optional
  codec::Value input;                  // rewrite: the substituted arguments
  std::string output;                  // stub
  std::int32_t exit_code = 0;          // stub

  // "deny", "rewrite" or "stub".
  std::string_view name() const;
};

struct MockRule {
  MatchSpec match;
  MockAction action;
};

struct MockRules {
  std::vector<MockRule> rules;
};

// The rules of a document, or the one sentence of its first fault: the
// reader's, or "rule {n}: …" for a rule that cannot work.
std::expected<MockRules, std::string> parse_rules(std::string_view text);

}  // namespace tessary
