/*
 * Checks URI resolution, fragment splitting and pointer escaping against fixed examples.
 * Resolution is driven by a table; the other tests state their cases inline.
 */
#include "jsonschema/uri.h"

#include <gtest/gtest.h>

namespace jsonschema::detail {
namespace {

// One row of the table: resolving reference against base must give exactly the text in resolved.
struct Resolution {
  std::string_view base;
  std::string_view reference;
  std::string_view resolved;
};

// RFC 3986, section 5.4, and the shapes schemas use.
constexpr Resolution kResolutions[] = {
    {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
    {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
    {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
    {"http://a/b/c/d;p?q", "/g", "http://a/g"},
    {"http://a/b/c/d;p?q", "//g", "http://g"},
    {"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
    {"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
    {"http://a/b/c/d;p?q", "", "http://a/b/c/d;p?q"},
    {"http://a/b/c/d;p?q", "../g", "http://a/b/g"},
    {"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
    {"http://a/b/c/d;p?q", "g:h", "g:h"},
    {"http://localhost:1234/tree", "node", "http://localhost:1234/node"},
    {"http://localhost:1234/", "baseUriChange/", "http://localhost:1234/baseUriChange/"},
    {"urn:uuid:deadbeef-1234-ffff-ffff-4321feebdaed", "#/$defs/bar",
     "urn:uuid:deadbeef-1234-ffff-ffff-4321feebdaed#/$defs/bar"},
    {"", "#/definitions/a", "#/definitions/a"},
    {"", "item.json", "item.json"},
};

TEST(ResolveUri, FollowsRfc3986) {
  // Both inputs are printed on failure, as the rows have no names of their own.
  for (const auto& r : kResolutions) {
    EXPECT_EQ(resolve_uri(r.base, r.reference), r.resolved) << r.base << " + " << r.reference;
  }
}

TEST(SplitFragment, SplitsAtTheFirstHash) {
  EXPECT_EQ(split_fragment("http://x/y#/a").resource, "http://x/y");
  EXPECT_EQ(split_fragment("http://x/y#/a").fragment, "/a");
  // A URI without "#" gives an empty fragment, the same as one that ends in "#".
  EXPECT_EQ(split_fragment("http://x/y").fragment, "");
}

TEST(FragmentPointer, DecodesPercentsAndEscapes) {
  using Tokens = std::vector<std::string>;
  EXPECT_EQ(fragment_pointer(""), Tokens{});
  EXPECT_EQ(fragment_pointer("/"), Tokens{""});
  // Covers both escapes and a percent sign; the "0" stays a string, since only the document can
  // tell an index from a member name.
  EXPECT_EQ(fragment_pointer("/a~1b/c~0d/%25/0"), (Tokens{"a/b", "c~d", "%", "0"}));
  // No leading slash means the fragment is no pointer, which is different from an empty token
  // list.
  EXPECT_EQ(fragment_pointer("anchor"), std::nullopt);
  // After a tilde only 0 or 1 is accepted, and a percent sign needs two digits.
  EXPECT_EQ(fragment_pointer("/~2"), std::nullopt);
  EXPECT_EQ(fragment_pointer("/%2"), std::nullopt);
}

TEST(AppendPointerToken, EscapesTildeAndSlash) {
  std::string out;
  append_pointer_token(out, "a/b~c");
  EXPECT_EQ(out, "/a~1b~0c");
}

}  // namespace
}  // namespace jsonschema::detail
