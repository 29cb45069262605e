/*
 * Runs `deep_merge` over a table and compares the compact text of each result.
 */
#include "tessary-core/domain/sync.h"

#include <gtest/gtest.h>

#include "codec/source.h"

namespace tessary {
namespace {

// Dereferenced without a check, so the table must hold valid JSON.
codec::Value json(std::string_view text) { return *codec::parse(text); }

TEST(DeepMergeTest, MergesObjectsAndArraysWithoutRepeating) {
  struct Case {
    std::string_view base;
    std::string_view overlay;
    std::string_view merged;
  };
  // The second case merges the hook again into a result that already holds it and must change
  // nothing. An overlay null replaces an object, as does any other difference in kind; array
  // elements are compared by whole value.
  const Case cases[] = {
      {R"({"hooks":{"PreToolUse":["B"]},"model":"x"})", R"({"hooks":{"PreToolUse":["A"]}})",
       R"({"hooks":{"PreToolUse":["B","A"]},"model":"x"})"},
      {R"({"hooks":{"PreToolUse":["B","A"]},"model":"x"})", R"({"hooks":{"PreToolUse":["A"]}})",
       R"({"hooks":{"PreToolUse":["B","A"]},"model":"x"})"},
      {"[]", R"(["A","A"])", R"(["A"])"},
      {R"(["A","A"])", R"(["A"])", R"(["A","A"])"},
      {R"([{"a":1}])", R"([{"a":1},{"a":2}])", R"([{"a":1},{"a":2}])"},
      {R"({"k":{"x":1}})", R"({"k":null})", R"({"k":null})"},
      {R"({"k":1})", R"([1])", R"([1])"},
      {R"({"a":{"b":1,"c":[1]}})", R"({"a":{"c":[2],"d":true}})",
       R"({"a":{"b":1,"c":[1,2],"d":true}})"},
      {"1", "2", "2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(codec::compact(deep_merge(json(c.base), json(c.overlay))), c.merged)
        << c.base << " + " << c.overlay;
  }
}

}  // namespace
}  // namespace tessary
