/*
 * Turns raw setting text into values that keep their rules, and turns each refusal into a
 * sentence. The make functions check the text and return either the value or a ConfigError holding
 * the offending text and a reason; message() joins the two later. takes_turns is a separate step
 * on an identity already made, because only there is the harness library asked whether it knows
 * the tool and whether the tool can carry a session.
 */
#include "halvora-tessary/config.h"

#include <fmt/format.h>

#include "codec/utf8.h"
#include "tessary-core/domain/harness.h"
#include "tessary-core/domain/validate.h"

namespace halvora {
namespace {

// Compared by range rather than with isalpha, so the locale has no say and the bytes of a
// non-ASCII UTF-8 letter are refused.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The emptiness test comes first because front() on an empty view is undefined.
bool is_variable_name(std::string_view name) {
  if (name.empty() || !(is_ascii_letter(name.front()) || name.front() == '_')) return false;
  for (char c : name.substr(1)) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return false;
  }
  return true;
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new Kind; the empty return after it serves only values outside the enum.
std::string ConfigError::message() const {
  switch (kind_) {
    case Kind::kEmptyIdentity: return "the harness identity is empty";
    case Kind::kZeroTimeout:
      return "a turn timeout of zero seconds is a turn that has expired before it starts";
    case Kind::kEnvAssignment:
      return fmt::format("`{}` is not a KEY=VALUE environment assignment: {}", subject_, reason_);
    case Kind::kEmptyModel: return "the model is named as nothing";
    case Kind::kSchema: return fmt::format("`{}` does not constrain an answer: {}", subject_, reason_);
    case Kind::kAgentCommand:
      return fmt::format("`{}` cannot be allowed as an agent command: {}", subject_, reason_);
    case Kind::kTurnHarness:
      return fmt::format("`{}` {}; the tools that can take supervision turns are {}", subject_,
                         reason_, turn_capable_tools());
  }
  return {};
}

std::expected<HarnessIdentity, ConfigError> HarnessIdentity::make(std::string_view text) {
  const std::string_view trimmed = codec::trim_unicode_space(text);
  if (trimmed.empty()) return std::unexpected(ConfigError::empty_identity());
  return HarnessIdentity(std::string(trimmed));
}

// Parsing comes first since the session question is put to the parsed tool's spec. "claude" fails
// at the parse, while "goose:fast" parses and fails on the session.
std::expected<void, ConfigError> takes_turns(const HarnessIdentity& identity) {
  auto parsed = tessary::HarnessIdentity::parse(identity.text());
  if (!parsed) {
    return std::unexpected(ConfigError::turn_harness(
        identity.text(), "is no agent tool this program can run (a tool's name, or the name, `:` "
                         "and a variant of letters, digits, `_` and `-`)"));
  }
  if (!tessary::can_carry_session(parsed->spec())) {
    return std::unexpected(ConfigError::turn_harness(
        identity.text(),
        "cannot take supervision turns: when it runs without a terminal it reports no session "
        "id, so a print's conversation could not be continued from one turn to the next"));
  }
  return {};
}

std::string turn_capable_tools() { return tessary::session_capable_ids(); }

std::expected<ModelName, ConfigError> ModelName::make(std::string_view text) {
  const std::string_view trimmed = codec::trim_unicode_space(text);
  if (trimmed.empty()) return std::unexpected(ConfigError::empty_model());
  return ModelName(std::string(trimmed));
}

// Nothing is trimmed: spaces in the value are kept, and one before the name makes the name
// invalid. "A=b=c" splits at index 1 into "A" and "b=c"; "EMPTY=" gives an empty value.
std::expected<EnvAssignment, ConfigError> EnvAssignment::make(std::string_view text) {
  const auto refuse = [&](std::string_view reason) {
    return std::unexpected(ConfigError::env_assignment(std::string(text), std::string(reason)));
  };
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return refuse("it carries no `=`");
  // Caught before the name check, which would refuse an empty name too but with a less fitting
  // reason.
  if (eq == 0) return refuse("it names no variable before the `=`");
  const std::string_view name = text.substr(0, eq);
  if (!is_variable_name(name)) {
    return refuse("a variable name is a letter or an underscore followed by letters, digits and "
                  "underscores");
  }
  return EnvAssignment(std::string(name), std::string(text.substr(eq + 1)));
}

// The order of the checks decides which reason is shown when several apply. Refusals quote the
// text as it came in, not the trimmed form.
std::expected<AgentCommand, ConfigError> AgentCommand::make(std::string_view text) {
  const auto refuse = [&](std::string_view reason) {
    return std::unexpected(ConfigError::agent_command(std::string(text), std::string(reason)));
  };
  const std::string_view trimmed = codec::trim_unicode_space(text);
  if (trimmed.empty()) return refuse("it is empty");
  // Has to precede the metacharacter check, whose set also holds a newline and whose sentence does
  // not mention one. A newline at either end is already trimmed away, so only an inner one counts.
  if (trimmed.find_first_of("\n\r") != std::string_view::npos) {
    return refuse("it spans more than one line");
  }
  if (trimmed.find_first_of("()*?:") != std::string_view::npos) {
    return refuse("it carries `(`, `)`, `*`, `?` or `:`, which a permission rule interprets");
  }
  if (trimmed.find_first_of(kShellMetacharacters) != std::string_view::npos) {
    return refuse(
        "it carries one of `>`, `<`, `|`, `;`, `&`, `$` and `` ` ``, and a turn's tool refuses "
        "every command that does");
  }
  return AgentCommand(std::string(trimmed));
}

}  // namespace halvora
