// Patterns are ECMA-262 regular expressions; RE2 runs them. RE2 has no
// lookaround or backreferences (such patterns fail to compile and the schema
// is refused), its \s, \d and \w are ASCII-only (as \d and \w are in ECMA-262,
// but not \s), and it knows Unicode properties by their short names only.
#pragma once

#include <string>
#include <string_view>

namespace jsonschema::detail {

// `pattern` with its Unicode property escapes in the form RE2 reads:
// \p{Letter} as \p{L}, \p{Script=Greek} as \p{Greek}.
std::string to_re2(std::string_view pattern);

}  // namespace jsonschema::detail
