/*
 * Runs a table of JSON texts through parse and tagged, comparing the name and the details printed
 * back as text, then checks a null pointer on its own.
 */
#include "codec/tagged.h"

#include <gtest/gtest.h>

#include <string>

namespace codec {
namespace {

TEST(Tagged, ReadsTheBareNameOrTheOneMembersNameAndValue) {
  struct Case {
    std::string json;
    std::string_view name;
    std::string details;  // compact; empty where there are none
  };
  const Case cases[] = {
      {R"("no_active_print")", "no_active_print", ""},
      {R"({"out_of_bounds":{"requested":250}})", "out_of_bounds", R"({"requested":250})"},
      {R"({"invalid_from_state":null})", "invalid_from_state", "null"},
      {R"({})", "", ""},
      {R"(5)", "", ""},
      {R"(null)", "", ""},
  };
  for (const Case& c : cases) {
    const auto value = parse(c.json);
    ASSERT_TRUE(value) << c.json;
    const Tagged read = tagged(&*value);
    EXPECT_EQ(read.name, c.name) << c.json;
    // A member holding JSON null still gives a non-null details pointer and prints as "null",
    // unlike a bare name's empty text.
    EXPECT_EQ(read.details ? compact(*read.details) : "", c.details) << c.json;
  }
  EXPECT_EQ(tagged(nullptr).name, "");
}

}  // namespace
}  // namespace codec
