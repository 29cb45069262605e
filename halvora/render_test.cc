#include "halvora/render.h"

#include <gtest/gtest.h>

#include "codec/source.h"

namespace halvora::render {
namespace {

codec::Value parsed(std::string_view text) {
  auto value = codec::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(codec::Value());
}

struct Case {
  std::string_view answer;
  std::string_view lines;  // without --json
  std::string_view json;   // with --json
};

class RenderTest : public ::testing::TestWithParam<Case> {};

TEST_P(RenderTest, BothForms) {
  const Case& c = GetParam();
  EXPECT_EQ(render(parsed(c.answer), false), c.lines);
  EXPECT_EQ(render(parsed(c.answer), true), c.json);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RenderTest,
    ::testing::Values(
        // Members in byte order whatever the server's order; arrays by index.
        Case{R"({"b":[1,"x"],"a":null})", "a: null\nb.0: 1\nb.1: x\n",
             "{\n  \"a\": null,\n  \"b\": [\n    1,\n    \"x\"\n  ]\n}\n"},
        Case{R"({"e":[],"o":{}})", "e: []\no: {}\n", "{\n  \"e\": [],\n  \"o\": {}\n}\n"},
        Case{"{}", ": {}\n", "{}\n"},
        Case{R"("just text")", ": just text\n", "\"just text\"\n"},
        Case{"7", ": 7\n", "7\n"},
        Case{"[]", ": []\n", "[]\n"},
        // A line break inside a string carries on, unmarked, on the next line.
        Case{R"({"note":"one\ntwo"})", "note: one\ntwo\n", "{\n  \"note\": \"one\\ntwo\"\n}\n"},
        // A float keeps its fraction in both forms; an integer stays whole.
        Case{R"({"f":100.0,"i":100})", "f: 100.0\ni: 100\n", "{\n  \"f\": 100.0,\n  \"i\": 100\n}\n"},
        // A member name with a dot reads like a deeper path, as it is.
        Case{R"({"a.b":true,"c":{"d":false}})", "a.b: true\nc.d: false\n",
             "{\n  \"a.b\": true,\n  \"c\": {\n    \"d\": false\n  }\n}\n"},
        // Characters outside ASCII are written as themselves.
        Case{R"({"name":"Grün"})", "name: Grün\n", "{\n  \"name\": \"Grün\"\n}\n"}));

}  // namespace
}  // namespace halvora::render
