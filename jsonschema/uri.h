// URI references as schemas use them: resolution against a base URI
// (RFC 3986), fragments, and JSON Pointers written as fragments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jsonschema::detail {

// `reference` resolved against `base` (RFC 3986, section 5.2). Against an empty
// base a reference stays as it is, less its dot segments.
std::string resolve_uri(std::string_view base, std::string_view reference);

struct SplitUri {
  std::string_view resource;  // up to the "#"
  std::string_view fragment;  // after it; empty without one
};
SplitUri split_fragment(std::string_view uri);

// The tokens of the JSON Pointer in a percent-encoded fragment ("" is the whole
// document); none when the fragment is no pointer.
std::optional<std::vector<std::string>> fragment_pointer(std::string_view fragment);

// Appends "/" and `token` escaped for a JSON Pointer.
void append_pointer_token(std::string& out, std::string_view token);

}  // namespace jsonschema::detail
