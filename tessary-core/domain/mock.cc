/*
 * Turns the text of a rules document into MockRules, or into one sentence saying why it was
 * refused. Constant shape tables describe the accepted fields, and the read_ functions hand them
 * to the codec, which calls back with a field's index and its value. Only after the whole document
 * has been read does check() go through the rules in order, testing what the shapes can't express:
 * empty criteria, patterns that don't compile, and matches without any criterion.
 */
#include "tessary-core/domain/mock.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "codec/source.h"

namespace tessary {
namespace {

using codec::Field;
using codec::Presence;
using codec::RecordShape;
using codec::Source;
using codec::Status;

// The position in this table is the index read_predicate receives, so 0 is `equals`, 1 is
// `contains` and the remaining one is `regex`. Reordering the entries would swap the values
// silently.
constexpr Field kPredicateFields[] = {{"equals", Presence::kOptional},
                                      {"contains", Presence::kOptional},
                                      {"regex", Presence::kOptional}};
constexpr RecordShape kPredicateShape{"struct StringPredicate", kPredicateFields};

// Names the positions in kMatchFields and must keep the same order, since read_match switches on
// the index.
enum MatchField { kTool, kToolRegex, kEventContains, kEventRegex, kInput };
constexpr Field kMatchFields[] = {
    {"tool", Presence::kOptional},        {"tool_regex", Presence::kOptional},
    {"event_contains", Presence::kOptional}, {"event_regex", Presence::kOptional},
    {"input", Presence::kOptional},
};
constexpr RecordShape kMatchShape{"struct MatchSpec", kMatchFields};

constexpr Field kDenyFields[] = {{"message"}};
constexpr RecordShape kDenyShape{"struct variant Action::Deny", kDenyFields};
constexpr Field kRewriteFields[] = {{"input"}, {"message", Presence::kOptional}};
constexpr RecordShape kRewriteShape{"struct variant Action::Rewrite", kRewriteFields};
constexpr Field kStubFields[] = {{"output"}, {"exit_code", Presence::kOptional}};
constexpr RecordShape kStubShape{"struct variant Action::Stub", kStubFields};
// The order matters twice: read_action switches on the position to choose which fields to fill,
// and casts that same position to MockAction::Kind.
constexpr codec::Variant kActions[] = {
    {"deny", codec::VariantForm::kStruct, &kDenyShape},
    {"rewrite", codec::VariantForm::kStruct, &kRewriteShape},
    {"stub", codec::VariantForm::kStruct, &kStubShape},
};

constexpr Field kRuleFields[] = {{"match"}, {"action"}};
constexpr RecordShape kRuleShape{"struct MockRule", kRuleFields};
constexpr Field kRulesFields[] = {{"rules"}};
constexpr RecordShape kRulesShape{"struct MockRules", kRulesFields};

codec::Read<std::string> read_string(Source& source) { return source.string(); }

Status optional_text(std::optional<std::string>& slot, Source& source) {
  return codec::optional(slot, source, &read_string);
}

codec::Read<StringPredicate> read_predicate(Source& source) {
  StringPredicate p;
  auto done = source.record(kPredicateShape, [&](std::size_t field, Source& value) {
    return optional_text(field == 0 ? p.equals : field == 1 ? p.contains : p.regex, value);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return p;
}

// Indexing the map creates the entry even if its predicate then fails to read, but in that case
// the whole map is dropped.
codec::Read<std::map<std::string, StringPredicate>> read_input(Source& source) {
  std::map<std::string, StringPredicate> input;
  auto done = source.map([&](std::string_view name, Source& value) -> Status {
    return codec::assign(input[std::string(name)], read_predicate(value));
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return input;
}

codec::Read<MatchSpec> read_match(Source& source) {
  MatchSpec m;
  auto done = source.record(kMatchShape, [&](std::size_t field, Source& value) -> Status {
    switch (field) {
      case kTool: return optional_text(m.tool, value);
      case kToolRegex: return optional_text(m.tool_regex, value);
      case kEventContains: return optional_text(m.event_contains, value);
      case kEventRegex: return optional_text(m.event_regex, value);
      default: {
        // Read into a local first because m.input is a plain map, not an optional. If no value
        // comes out, m.input stays empty, which check() treats as no criterion.
        std::optional<std::map<std::string, StringPredicate>> input;
        auto read = codec::optional(input, value, &read_input);
        if (read && input) m.input = std::move(*input);
        return read;
      }
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return m;
}

codec::Read<std::int32_t> read_i32(Source& source) { return source.i32(); }

codec::Read<MockAction> read_action(Source& source) {
  MockAction a;
  auto chosen = source.choice(
      codec::ChoiceShape{kActions}, [&](std::size_t variant, std::size_t field, Source& value) -> Status {
        switch (variant) {
          case 0: return codec::assign(a.message, value.string());
          case 1:
            if (field == 0) return codec::assign(a.input, value.value());
            return optional_text(a.message, value);
          default:
            if (field == 0) return codec::assign(a.output, value.string());
            {
              std::optional<std::int32_t> code;
              auto read = codec::optional(code, value, &read_i32);
              // Falls back to 0 when the field is there but yields no code. If the read failed,
              // the value is of no consequence, as the error discards the whole action.
              a.exit_code = code.value_or(0);
              return read;
            }
        }
      });
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // Valid only while the enumerators of Kind follow the order of kActions: deny, rewrite, stub.
  a.kind = static_cast<MockAction::Kind>(*chosen);
  return a;
}

codec::Read<MockRule> read_rule(Source& source) {
  MockRule r;
  auto done = source.record(kRuleShape, [&](std::size_t field, Source& value) -> Status {
    if (field == 0) return codec::assign(r.match, read_match(value));
    return codec::assign(r.action, read_action(value));
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return r;
}

codec::Read<MockRules> read_rules(Source& source) {
  MockRules rules;
  // The shape has a single field, so the index needs no look.
  auto done = source.record(kRulesShape, [&](std::size_t, Source& value) -> Status {
    return value.seq([&](std::size_t, Source& element) -> Status {
      auto rule = read_rule(element);
      if (!rule) return std::unexpected(std::move(rule.error()));
      rules.rules.push_back(std::move(*rule));
      return {};
    });
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return rules;
}

// The engine's refusal of a pattern, or none when it compiles.
std::optional<std::string> pattern_error(const std::string& pattern) {
  RE2::Options options;
  // A bad pattern is reported through the returned text, so RE2's own logging is turned off. RE2
  // has no backreferences or lookaround, and patterns using them are refused here too.
  options.set_log_errors(false);
  const RE2 compiled(pattern, options);
  if (compiled.ok()) return std::nullopt;
  return compiled.error();
}

// Returns the first fault found, or none. `n` counts from 0, so a fault in the second rule reads
// `rule 1: ...`. Members of `input` are visited in the map's key order, not the document's, which
// decides the one that is named when several are at fault.
std::optional<std::string> check(std::size_t n, const MockRule& rule) {
  const MatchSpec& m = rule.match;
  const std::pair<std::string_view, const std::optional<std::string>*> criteria[] = {
      {"tool", &m.tool},
      {"tool_regex", &m.tool_regex},
      {"event_contains", &m.event_contains},
      {"event_regex", &m.event_regex},
  };
  for (const auto& [name, value] : criteria) {
    // Here `*value` is the optional itself and `**value` its text. An absent criterion passes, and
    // only one that is present but empty is refused.
    if (*value && (*value)->empty()) {
      return fmt::format("rule {}: empty `match.{}` is not allowed (it would match everything)", n,
                         name);
    }
  }
  // Entries 1 and 3 are the two regex criteria, so this line depends on the order of the array
  // above. Empty patterns need the earlier test because they compile without error.
  for (const auto& [name, value] : {criteria[1], criteria[3]}) {
    if (!*value) continue;
    if (auto error = pattern_error(**value)) {
      return fmt::format("rule {}: invalid `match.{}` regex: {}", n, name, *error);
    }
  }
  for (const auto& [member, predicate] : m.input) {
    if (!predicate.equals && !predicate.contains && !predicate.regex) {
      return fmt::format("rule {}: `match.input.{}` needs one of `equals`/`contains`/`regex`", n,
                         member);
    }
    // An empty `equals` is let through, unlike the other two.
    if ((predicate.contains && predicate.contains->empty()) ||
        (predicate.regex && predicate.regex->empty())) {
      return fmt::format(
          "rule {}: empty `contains`/`regex` in `match.input.{}` is not allowed (it would match "
          "everything)",
          n, member);
    }
    if (predicate.regex) {
      if (auto error = pattern_error(*predicate.regex)) {
        return fmt::format("rule {}: invalid `match.input.{}.regex` regex: {}", n, member, *error);
      }
    }
  }
  // Catches `{}` as well as a match whose only member is an empty `input`.
  if (!m.tool && !m.tool_regex && !m.event_contains && !m.event_regex && m.input.empty()) {
    return fmt::format(
        "rule {}: `match` needs at least one of `tool`, `tool_regex`, `event_contains`, "
        "`event_regex`, or `input`",
        n);
  }
  // The reader takes any JSON value for `rewrite.input`, so an array or a string gets as far as
  // this test.
  if (rule.action.kind == MockAction::Kind::kRewrite && !rule.action.input.is_object()) {
    return fmt::format(
        "rule {}: `rewrite.input` must be a JSON object (the substituted tool arguments)", n);
  }
  return std::nullopt;
}

}  // namespace

std::string_view MockAction::name() const {
  switch (kind) {
    case Kind::kDeny: return "deny";
    case Kind::kRewrite: return "rewrite";
    case Kind::kStub: return "stub";
  }
  // Reached only when kind holds none of the three enumerators.
  return "deny";
}

std::expected<MockRules, std::string> parse_rules(std::string_view text) {
  auto rules = codec::from_text(text, &read_rules);
  if (!rules) return std::unexpected(rules.error().text());
  // Because reading comes first, a malformed last rule is reported ahead of an empty criterion in
  // the first one.
  for (std::size_t n = 0; n < rules->rules.size(); ++n) {
    if (auto fault = check(n, rules->rules[n])) return std::unexpected(std::move(*fault));
  }
  return std::move(*rules);
}

}  // namespace tessary
