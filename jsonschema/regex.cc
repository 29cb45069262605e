/*
 * Rewrites the Unicode property escapes of a pattern into the names RE2 reads and copies all other
 * text unchanged. One pass over the pattern finds the escapes, and a helper shortens the name
 * between the braces. Nothing is validated here, so malformed escapes come out as they went in.
 */
#include "jsonschema/regex.h"

#include <algorithm>
#include <array>
#include <utility>

namespace jsonschema::detail {

namespace {

// Long General_Category names and their short aliases (Unicode's
// PropertyValueAliases.txt).
constexpr std::array<std::pair<std::string_view, std::string_view>, 38> kCategories{{
    {"Other", "C"},
    {"Control", "Cc"},
    {"Format", "Cf"},
    {"Unassigned", "Cn"},
    {"Private_Use", "Co"},
    {"Surrogate", "Cs"},
    {"Letter", "L"},
    {"Cased_Letter", "LC"},
    {"Lowercase_Letter", "Ll"},
    {"Modifier_Letter", "Lm"},
    {"Other_Letter", "Lo"},
    {"Titlecase_Letter", "Lt"},
    {"Uppercase_Letter", "Lu"},
    {"Mark", "M"},
    {"Spacing_Mark", "Mc"},
    {"Enclosing_Mark", "Me"},
    {"Nonspacing_Mark", "Mn"},
    {"Number", "N"},
    {"Decimal_Number", "Nd"},
    {"Letter_Number", "Nl"},
    {"Other_Number", "No"},
    {"Punctuation", "P"},
    {"Connector_Punctuation", "Pc"},
    {"Dash_Punctuation", "Pd"},
    {"Close_Punctuation", "Pe"},
    {"Final_Punctuation", "Pf"},
    {"Initial_Punctuation", "Pi"},
    {"Other_Punctuation", "Po"},
    {"Open_Punctuation", "Ps"},
    {"Symbol", "S"},
    {"Currency_Symbol", "Sc"},
    {"Modifier_Symbol", "Sk"},
    {"Math_Symbol", "Sm"},
    {"Other_Symbol", "So"},
    {"Separator", "Z"},
    {"Line_Separator", "Zl"},
    {"Paragraph_Separator", "Zp"},
    {"Space_Separator", "Zs"},
}};

// The name RE2 knows for the property inside \p{...}.
std::string_view property_name(std::string_view property) {
  if (const auto equals = property.find('='); equals != std::string_view::npos) {
    const std::string_view key = property.substr(0, equals);
    // Only these keys are dropped, so gc=Nd becomes Nd. A property with another key keeps its
    // whole text, finds no alias below and is returned as it is.
    if (key == "General_Category" || key == "gc" || key == "Script" || key == "sc") {
      property = property.substr(equals + 1);
    }
  }
  const auto alias = std::ranges::find(kCategories, property,
                                       &std::pair<std::string_view, std::string_view>::first);
  return alias != kCategories.end() ? alias->second : property;
}

}  // namespace

std::string to_re2(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    out += pattern[i];
    if (pattern[i] != '\\' || i + 1 == pattern.size()) continue;
    // The backslash and the character after it are consumed together. In \\p{Letter} the second
    // backslash is therefore already used up and cannot begin a property escape.
    const char kind = pattern[++i];
    out += kind;
    if ((kind != 'p' && kind != 'P') || !pattern.substr(i + 1).starts_with('{')) continue;
    const auto close = pattern.find('}', i);
    // Without a closing brace the loop goes on and copies the rest literally.
    if (close == std::string_view::npos) continue;
    out += '{';
    // Here i is at the p. For \p{Letter} at the start of a pattern, i is 1 and close is 9, so the
    // name is the 6 characters from index 3.
    out += property_name(pattern.substr(i + 2, close - i - 2));
    out += '}';
    i = close;
  }
  return out;
}

}  // namespace jsonschema::detail
