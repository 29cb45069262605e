/*
 * Turns the words of a command line into one `Call`, and renders an operation's stored values as a
 * request target and a JSON body. `parse` settles the command's name first, then walks the
 * remaining words once from left to right, ending at the first refusal, help or version word. Each
 * option's text goes through `value_of`, which converts it by the field's kind, and then `check`,
 * before it is stored. `finish` applies the rules that need the whole line. `target` puts path
 * values in unescaped, so it relies on `check` having passed them.
 */
#include "halvora/parse.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "codec/refusal.h"
#include "codec/source.h"
#include "codec/utf8.h"
#include "halvora-core/records/action.h"
#include "halvora/config.h"
#include "halvora/locations.h"

namespace halvora {

namespace {

constexpr std::string_view kConfig = "--config";
constexpr std::int64_t kLongestChange = 86400;

std::string_view trim(std::string_view text) { return codec::trim_unicode_space(text); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only `a` is folded to lower case, so the caller must pass `b` in lower case already, as
// `number_of` does.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// A decimal number with optional sign, fraction and exponent, or inf,
// infinity or nan in any case; what is not finite is none.
std::optional<std::optional<double>> number_of(std::string_view text) {
  // The two layers of optional give two answers. No outer value means the text is no number and
  // gets refused; an outer value with nothing in it means a number that is not finite, which
  // `value_of` turns into JSON null.
  std::string_view unsigned_part = text;
  if (unsigned_part.starts_with('+') || unsigned_part.starts_with('-')) unsigned_part.remove_prefix(1);
  if (ascii_iequals(unsigned_part, "inf") || ascii_iequals(unsigned_part, "infinity") ||
      ascii_iequals(unsigned_part, "nan")) {
    return std::optional<double>();
  }
  std::size_t i = 0;
  std::size_t digits = 0;
  const std::string_view s = unsigned_part;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // Digits before and after the point are counted together, so `5.` and `.5` pass, while `.`, `e5`
  // and the `-5` left over from `+-5` do not.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // An exponent needs a digit of its own: `1e` and `1e+` end here.
    if (i == exponent_start) return std::nullopt;
  }
  // `strtod` would stop quietly at the first character it cannot use and read `5a` as 5, so the
  // whole text has to fit the grammar before it is called.
  if (i != s.size()) return std::nullopt;
  // `strtod` reads up to a terminating NUL, which a string_view does not promise.
  const std::string owned(text);
  const double value = std::strtod(owned.c_str(), nullptr);
  // Text of the right form can still overflow: `1e999` comes back as infinity and is treated like
  // a written `inf`.
  if (!std::isfinite(value)) return std::optional<double>();
  return std::optional<double>(value);
}

// A whole number with at most one sign.
std::optional<std::int64_t> integer_of(std::string_view text) {
  // `from_chars` takes a leading minus but no plus, so the plus is dropped here. Without the test
  // after it, `+-5` would be read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  const bool negative = text.starts_with('-');
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits were checked above, so what fails here is the range: 9223372036854775807 is the
  // largest that fits, and one more is refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The value text as JSON by the field's kind, or the refusal's reason.
std::expected<codec::Value, std::string> value_of(const surface::Field& field, const std::string& text) {
  // Strings keep the text as given, outer blanks included; the other kinds are read from the
  // trimmed text, so ` 7 ` is the integer 7.
  const std::string_view trimmed = trim(text);
  switch (field.kind) {
    case surface::Kind::kString:
      return codec::Value(text);
    case surface::Kind::kNumber: {
      const auto number = number_of(trimmed);
      if (!number) return std::unexpected(fmt::format("`{}` takes a number, and `{}` is not one", field.name, text));
      if (!*number) return codec::Value();
      return codec::Value(**number);
    }
    case surface::Kind::kInteger: {
      const auto integer = integer_of(trimmed);
      if (!integer) {
        return std::unexpected(fmt::format("`{}` takes a whole number, and `{}` is not one", field.name, text));
      }
      return codec::Value(*integer);
    }
    case surface::Kind::kBoolean:
      if (trimmed == "true") return codec::Value(true);
      if (trimmed == "false") return codec::Value(false);
      return std::unexpected(fmt::format("`{}` takes true or false, and `{}` is not one", field.name, text));
    case surface::Kind::kObject:
      // Text that does not parse as JSON is no refusal here: it becomes a string of the trimmed
      // text.
      if (auto document = codec::parse(trimmed)) return std::move(*document);
      return codec::Value(trimmed);
  }
  // Each case above returns, so only a kind that has no case gets here.
  return codec::Value(text);
}

// These characters need no escaping in a URL, which lets `target` put an identifier into the path
// as it stands. Allowing `/`, `?` or `%` here would let a value change the shape of the path.
bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) ||
                         c == '-' || c == '.' || c == '_' || c == '~';
    if (!allowed) return false;
  }
  return true;
}

// The one check that fits the field, if any: its refusal's reason.
std::optional<std::string> check(const surface::Field& field, const codec::Value& value) {
  // The trimming serves the test alone: a reason that passes is stored with its blanks, as `nozzle
  // clog ` is.
  if (field.place == surface::Place::kBody && field.name == "reason" && value.is_string() &&
      trim(value.as_string()).empty()) {
    return fmt::format("every change carries a reason, given with `{}`, and an empty one is none",
                       field.forms[0].text);
  }
  if (field.place == surface::Place::kBody && field.name == "actor" && !codec::from_value(value, &Actor::read)) {
    const std::string given = value.is_string() ? std::string(value.as_string()) : codec::compact(value);
    return fmt::format(
        "`{}` is `{}`, which is no actor: an actor is `operator`, or the agent's own as the turn's prompt gives "
        "it, in JSON: {}",
        field.forms[0].text, codec::escape_text(given, 100), R"({"agent":{"session_name":"<the session's name>"}})");
  }
  if (field.place == surface::Place::kPath) {
    // A value that is not a string counts as empty text, which `is_identifier` refuses.
    const std::string_view text = value.is_string() ? std::string_view(value.as_string()) : std::string_view();
    if (!is_identifier(text)) {
      return fmt::format("`{}` is `{}`, which is not an identifier this system mints", field.name, text);
    }
  }
  if (field.place == surface::Place::kBody && field.name == "duration_s") {
    // A value of neither integer kind leaves the zero in place, which lies below the least allowed
    // and is refused.
    std::int64_t given = 0;
    if (value.kind() == codec::Kind::kUnsigned) {
      // An unsigned value too large for the signed type is held at its maximum. A plain cast would
      // turn it into a negative number and the refusal would quote that.
      given = value.as_unsigned() > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                          : static_cast<std::int64_t>(value.as_unsigned());
    } else if (value.kind() == codec::Kind::kSigned) {
      given = value.as_signed();
    }
    if (given < 1 || given > kLongestChange) {
      return fmt::format("a bounded change stands for between {} and {} seconds, and `{}` is outside that", 1,
                         kLongestChange, given);
    }
  }
  return std::nullopt;
}

// `file` is written only on a match. The pointer returned leads into `command.fields`, so it holds
// only while the command is neither moved nor changed.
const surface::Field* field_for(const surface::Command& command, std::string_view word, bool& file) {
  for (const surface::Field& field : command.fields) {
    for (const surface::Form& form : field.forms) {
      if (form.text == word) {
        file = form.file;
        return &field;
      }
    }
  }
  return nullptr;
}

// The value's text in a request target.
std::string text_of(const codec::Value& value) {
  // Compact JSON would put quotes around a string, so strings go in bare and only other values,
  // such as `false` or 7, are written as JSON.
  if (value.is_string()) return std::string(value.as_string());
  return codec::compact(value);
}

// This runs once the whole line has been read, so a bad value is refused before a missing field is
// noticed. The local commands return ahead of the check for required fields.
Call finish(surface::Command command, std::optional<std::string> config, bool json,
            const std::set<std::string, std::less<>>& flags,
            std::map<std::string, codec::Value, std::less<>> values) {
  const std::string& name = command.name;
  const auto refused = [&](std::string_view reason) { return parse::refused(reason, command); };
  if (name == "server") {
    if (!config) {
      return refused(fmt::format("`{}` needs the one configuration file it runs under, named with `{}`.",
                                        "server", kConfig));
    }
    return call::Server{std::move(*config)};
  }
  // The default stands in only when the option is absent; an empty path that was given stays
  // empty.
  if (name == "sign-in") return call::SignIn{config.value_or(std::string(locations::kServerConfig))};
  if (name == "credential issue" || name == "credential verifier") {
    if (config) {
      return refused(fmt::format(
          "`{}` takes no `{}`: it reads no configuration, and `{}` writes only your own, under your "
          "configuration home.",
          name, kConfig, "credential issue"));
    }
    if (name == "credential issue") return call::CredentialIssue{flags.contains("--replace"), json};
    return call::CredentialVerifier{json};
  }
  for (const surface::Field& field : command.fields) {
    // Presence is what counts, not content: a number stored as null satisfies a required field. A
    // required field must have at least one form, since the refusal names the first.
    if (field.required && !values.contains(field.name)) {
      return refused(fmt::format("`{}` needs `{}`, and this invocation carries none.", name,
                                        field.forms[0].text));
    }
  }
  // `name` and `refused` both refer to `command`, so neither may be used after this move.
  return call::Operation{OperationCall{std::move(command), std::move(config), std::move(values), json}};
}

}  // namespace

std::string OperationCall::target() const {
  std::string path = command.operation ? command.operation->full_path : std::string();
  std::vector<std::string> query;
  // The walk follows the command's own field order, so the query comes out the same in whatever
  // order the options were typed.
  for (const surface::Field& field : command.fields) {
    const auto held = values.find(field.name);
    if (held == values.end()) continue;
    // These point into `values` without copying. Each element of a repeated field becomes a query
    // pair of its own, as in `kinds=b%20kind&kinds=a`.
    std::vector<const codec::Value*> each;
    if (field.repeated && held->second.is_array()) {
      for (const codec::Value& element : held->second.as_array()) each.push_back(&element);
    } else {
      each.push_back(&held->second);
    }
    for (const codec::Value* value : each) {
      const std::string text = text_of(*value);
      switch (field.place) {
        case surface::Place::kPath: {
          const std::string segment = "{" + field.name + "}";
          // The search resumes behind the text just put in, so a value is never itself searched
          // for the segment.
          for (auto at = path.find(segment); at != std::string::npos; at = path.find(segment, at + text.size())) {
            path.replace(at, segment.size(), text);
          }
          break;
        }
        case surface::Place::kQuery:
          query.push_back(field.name + "=" + parse::encode_query_value(text));
          break;
        case surface::Place::kBody:
          break;
      }
    }
  }
  for (std::size_t i = 0; i < query.size(); ++i) {
    path += i == 0 ? '?' : '&';
    path += query[i];
  }
  return path;
}

std::optional<std::string> OperationCall::body() const {
  if (!command.operation || !command.operation->carries_body) return std::nullopt;
  codec::Value::Object members;
  for (const surface::Field& field : command.fields) {
    // Path and query fields stay out of the body, and an absent body field is left out rather than
    // sent as null. With no body values the result is `{}`.
    if (field.place != surface::Place::kBody) continue;
    if (const auto held = values.find(field.name); held != values.end()) {
      members.insert_or_assign(field.name, held->second);
    }
  }
  return codec::compact(codec::Value(std::move(members)));
}

namespace parse {

std::string encode_query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    // Where plain char is signed, a byte such as 0xC3 would be negative and the upper comparison
    // would miss it.
    const auto byte = static_cast<unsigned char>(c);
    const bool escaped = byte <= 0x20 || byte >= 0x7F || c == '#' || c == '%' || c == '&' ||
                         c == '+' || c == '=' || c == '?';
    if (!escaped) {
      encoded += c;
      continue;
    }
    encoded += '%';
    // The high four bits come first: for 0xC3, 12 gives `C` and 3 gives `3`, hence `%C3`.
    encoded += kHex[byte >> 4];
    encoded += kHex[byte & 0xF];
  }
  return encoded;
}

Call refused(std::string_view reason) {
  return call::Refused{std::string(reason), "`halvora --help` lists the commands and what they take."};
}

Call refused(std::string_view reason, const surface::Command& command) {
  return call::Refused{std::string(reason),
                       fmt::format("Usage:\n{}\n\n`halvora {} --help` says what each option takes.",
                                   command.usage_line(), command.name)};
}

Call parse(std::span<const std::string> words) {
  if (words.empty()) return call::Usage{};
  const std::string& first = words[0];
  // `help` alone falls through to the general usage below. Words after the name asked for are
  // ignored.
  if (first == "help" && words.size() > 1) {
    std::string asked = words[1];
    // The credential commands have names of two words, so a third word is joined on with a space,
    // as in `credential issue`.
    if (asked == "credential" && words.size() > 2) asked += " " + words[2];
    if (!surface::help(asked)) return refused(fmt::format("`{}` is not a command of this program.", asked));
    return call::Help{std::move(asked)};
  }
  if (first == "-h" || first == "help" || first == "--help") return call::Usage{};
  if (first == "--version") return call::Version{};
  std::string name = first;
  std::size_t at = 1;
  if (first == "credential") {
    // This has to come before `words[1]` is read.
    if (words.size() == 1) return refused(fmt::format("`{}` takes `issue` or `verifier` after it.", "credential"));
    if (words[1] == "--help" || words[1] == "-h") return call::Help{"credential"};
    name = "credential " + words[1];
    at = 2;
  }
  auto command = surface::command(name);
  if (!command) return refused(fmt::format("`{}` is not a command of this program.", name));
  // The lambda refers to `command`, which is therefore moved from only after the loop.
  const auto refused_in = [&](std::string_view reason) { return refused(reason, *command); };

  bool json = false;
  std::optional<std::string> config;
  std::set<std::string, std::less<>> flags;
  std::map<std::string, std::string, std::less<>> given_by;  // field → the option word that gave it
  std::map<std::string, codec::Value, std::less<>> values;
  for (; at < words.size(); ++at) {
    const std::string& word = words[at];
    if (word == "--version") return call::Version{};
    if (word == "--help" || word == "-h") return call::Help{command->name};
    if (word == "--json") {
      // Giving this twice is harmless and accepted, unlike the command's own flags.
      json = true;
      continue;
    }
    if (word == kConfig) {
      if (at + 1 == words.size()) return refused_in(fmt::format("`{}` takes the path of a file.", kConfig));
      if (config) {
        return refused_in(fmt::format("`{}` was given twice, and this program reads one configuration file.", kConfig));
      }
      config = words[++at];
      continue;
    }
    if (std::find(command->flags.begin(), command->flags.end(), word) != command->flags.end()) {
      if (flags.contains(word)) return refused_in(fmt::format("`{}` was given twice.", word));
      flags.insert(word);
      continue;
    }
    bool file = false;
    const surface::Field* field = field_for(*command, word, file);
    if (field == nullptr) return refused_in(fmt::format("`{}` is not an option of `{}`.", word, command->name));
    if (at + 1 == words.size()) return refused_in(fmt::format("`{}` takes a value.", word));
    // The test comes before the value is read, so a file named by a second option is not opened.
    if (const auto earlier = given_by.find(field->name); earlier != given_by.end() && !field->repeated) {
      return refused_in(fmt::format("`{}` was given twice, as `{}` and as `{}`.", field->name, earlier->second, word));
    }
    given_by.insert_or_assign(field->name, word);
    // The next word is the value whatever it looks like: after `--reason`, the word `--json` is
    // the reason's text.
    const std::string& next = words[++at];
    std::string text = next;
    if (file) {
      // The file's content takes the place of the word, then goes through the same conversion and
      // check as a value typed inline.
      auto content = config::read_text(next);
      if (!content) {
        return refused_in(fmt::format("`{}` names the file {}, which could not be read: {}", field->name, next,
                                   content.error().text));
      }
      text = std::move(*content);
    }
    auto value = value_of(*field, text);
    if (!value) return refused_in(value.error());
    if (auto refusal = check(*field, *value)) return refused_in(*refusal);
    if (field->repeated) {
      // The first occurrence creates an empty array and later ones find it, so `--kinds b --kinds
      // a` gives `b`, then `a`.
      auto [slot, inserted] = values.try_emplace(field->name, codec::Value(codec::Value::Array{}));
      slot->second.as_array().push_back(std::move(*value));
    } else {
      values.insert_or_assign(field->name, std::move(*value));
    }
  }
  return finish(std::move(*command), std::move(config), json, flags, std::move(values));
}

}  // namespace parse

}  // namespace halvora
