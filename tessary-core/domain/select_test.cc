/*
 * Runs select_specs over a table of selections, with rows and refusals both flattened to one
 * string so that a single comparison covers either outcome.
 */
#include "tessary-core/domain/select.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

struct SelectCase {
  bool all;
  std::vector<std::string> harnesses;
  std::vector<std::string> excluded;
  std::string_view expected;  // the ids joined, or the refusal
};

std::string outcome(const SelectCase& c) {
  auto rows = select_specs(c.all, c.harnesses, c.excluded);
  if (!rows) return rows.error().message();
  std::string out;
  for (const HarnessSpec* spec : *rows) {
    if (!out.empty()) out += " ";
    out += spec->id;
  }
  return out;
}

TEST(SelectSpecsTest, Selections) {
  // The ids in registry order, which the `all` cases expect to see kept. Adding or moving a
  // registry row changes this text and the id lists in the refusals below.
  const std::string every = "claude-code codex opencode goose qwen crush copilot cursor";
  // The pairs to compare are "goose" against "goose:x", where only the bare id excludes a row, and
  // the "nope" case, where an exclusion is checked for a known base although `all` is off.
  const std::vector<SelectCase> cases = {
      {true, {}, {"goose"}, "claude-code codex opencode qwen crush copilot cursor"},
      {true, {}, {"goose:x"}, every},
      {true, {"qwen"}, {}, every},
      {false, {"qwen", "codex", "qwen"}, {}, "qwen codex"},
      {false, {"codex", "codex:fast"}, {"codex"}, "codex codex"},
      {false,
       {},
       {},
       "no harness selected: pass --all or --harness <id>, or set "
       "`all`/`harnesses` in tessary.toml (see `tessary list`)"},
      {true,
       {},
       {"claude-code", "codex", "opencode", "goose", "qwen", "crush", "copilot", "cursor"},
       "no harness selected: pass --all or --harness <id>, or set `all`/`harnesses` in "
       "tessary.toml (see `tessary list`)"},
      {false,
       {"codex"},
       {"nope"},
       "unknown harness id `nope`. valid ids: claude-code, codex, opencode, goose, qwen, crush, "
       "copilot, cursor"},
      {false,
       {"claud:x"},
       {},
       "unknown harness id `claud:x`. valid ids: claude-code, codex, opencode, goose, qwen, "
       "crush, copilot, cursor"},
  };
  for (const SelectCase& c : cases) EXPECT_EQ(outcome(c), c.expected);
}

}  // namespace
}  // namespace tessary
