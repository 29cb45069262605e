/*
 * Checks to_re2 on pairs of input and expected output. The last three must come back unchanged: an
 * escaped backslash before p, a p without braces, and a brace left open.
 */
#include "jsonschema/regex.h"

#include <gtest/gtest.h>

namespace jsonschema::detail {
namespace {

TEST(ToRe2, ShortensUnicodePropertyNames) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(^\p{Letter}+$)", R"(^\p{L}+$)"},
      {R"([\P{Uppercase_Letter}\d])", R"([\P{Lu}\d])"},
      {R"(\p{Script=Greek}\p{gc=Nd})", R"(\p{Greek}\p{Nd})"},
      {R"(\p{L}\p{Han})", R"(\p{L}\p{Han})"},
      {R"(\\p{Letter})", R"(\\p{Letter})"},
      {R"(a\.b\p)", R"(a\.b\p)"},
      {R"(\p{Letter)", R"(\p{Letter)"},
  };
  for (const auto& [ecma, re2] : cases) EXPECT_EQ(to_re2(ecma), re2) << ecma;
}

}  // namespace
}  // namespace jsonschema::detail
