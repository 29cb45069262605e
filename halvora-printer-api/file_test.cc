/*
 * Pins the exact JSON text of a tool's filament: a zero volume is still written, an absent one is
 * not, and a length that is not a number becomes null.
 */
#include "halvora-printer-api/file.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "codec/json.h"

namespace halvora {
namespace {

struct Written {
  ToolFilament filament;
  std::string text;
};

TEST(ToolFilamentTest, LeavesAnAbsentVolumeOut) {
  const std::vector<Written> cases = {
      {{0, 1200.5, 2.9}, R"({"tool":0,"length_mm":1200.5,"volume_cm3":2.9})"},
      {{3, 80.0, std::nullopt}, R"({"tool":3,"length_mm":80.0})"},
      {{-1, 0.0, 0.0}, R"({"tool":-1,"length_mm":0.0,"volume_cm3":0.0})"},
      // Plain figures, not reported ones: the JSON writers' own rule applies.
      {{1, std::numeric_limits<double>::quiet_NaN(), std::nullopt},
       R"({"tool":1,"length_mm":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(codec::compact(c.filament.to_json()), c.text);
  }
  // The value form sorts members by name, so length_mm precedes tool; the node itself keeps the
  // order of its add calls.
  EXPECT_EQ(codec::compact(codec::to_value(cases[0].filament.to_json())),
            R"({"length_mm":1200.5,"tool":0,"volume_cm3":2.9})");
}

}  // namespace
}  // namespace halvora
