/*
 * Runs a table of manifests against one configured envelope and checks the ranges applied and the
 * narrowings noted, then the case without a manifest.
 */
#include "halvora-core/bounds.h"

#include <gtest/gtest.h>

#include <limits>

namespace halvora {
namespace {

TEST(EffectiveBounds, AManifestOnlyNarrows) {
  const auto feedrate = Adjustable::feedrate();
  const std::map<Adjustable, Range> configured = {{feedrate, {0.5, 1.5}},
                                                  {Adjustable::tool_target(0), {180, 250}}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::map<Adjustable, Range> manifest;
    Range applied;
    std::vector<ManifestNarrowing> narrowings;
  };
  // In the disjoint case the larger minimum of 0.5 and 2.0 is 2.0 and the smaller maximum of 1.5
  // and 3.0 is 1.5, an empty range that is kept. A NaN compares false, so it is not noted as a
  // narrowing.
  const Case cases[] = {
      {"wider above", {{feedrate, {0.8, 2.0}}}, {0.8, 1.5}, {{feedrate, {0.8, 2.0}, {0.8, 1.5}}}},
      {"inside", {{feedrate, {0.6, 1.2}}}, {0.6, 1.2}, {}},
      {"disjoint stays empty", {{feedrate, {2.0, 3.0}}}, {2.0, 1.5},
       {{feedrate, {2.0, 3.0}, {2.0, 1.5}}}},
      {"NaN takes the envelope's side", {{feedrate, {nan, 1.2}}}, {0.5, 1.2}, {}},
      {"a manifest cannot add", {{Adjustable::fan(), {0, 100}}}, {0.5, 1.5}, {}},
  };
  for (const auto& c : cases) {
    JobManifest manifest;
    manifest.allowed = c.manifest;
    const auto bounds = effective_bounds(configured, &manifest);
    EXPECT_EQ(bounds.allowed.at(feedrate), c.applied) << c.name;
    // No case mentions the tool, so its configured range must come through unchanged.
    EXPECT_EQ(bounds.allowed.at(Adjustable::tool_target(0)), (Range{180, 250})) << c.name;
    EXPECT_FALSE(bounds.allowed.contains(Adjustable::fan())) << c.name;
    EXPECT_EQ(bounds.narrowings, c.narrowings) << c.name;
  }
  EXPECT_EQ(effective_bounds(configured, nullptr), (Bounds{configured, {}}));
}

}  // namespace
}  // namespace halvora
