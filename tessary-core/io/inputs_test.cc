/*
 * Checks the precedence of inline system text over a file, the result when neither is given, and
 * the message for a missing file.
 */
#include "tessary-core/io/inputs.h"

#include <gtest/gtest.h>

#include "tessary-core/io/test_support.h"

namespace tessary {
namespace {

TEST(ResolveSystem, InlineTextWinsAndFilesAreReadWhole) {
  TempDir dir;
  const std::string file = dir.file("system.md", "  be brief\n").string();
  EXPECT_EQ(resolve_system("inline", "-").value(), "inline");  // stdin is never read
  // The leading blanks and the final newline survive: file text is not trimmed.
  EXPECT_EQ(resolve_system(std::nullopt, file).value(), "  be brief\n");
  EXPECT_EQ(resolve_system(std::nullopt, std::nullopt).value(), std::nullopt);
  const std::string missing = (dir.root() / "missing").string();
  EXPECT_EQ(resolve_system(std::nullopt, missing).error().message(),
            "could not read system prompt file `" + missing + "`: No such file or directory");
}

}  // namespace
}  // namespace tessary
