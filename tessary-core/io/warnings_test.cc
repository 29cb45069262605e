/*
 * Checks a warning's two destinations in turn: standard error, with prefix and line break, then a
 * sink that gets the bare text instead.
 */
#include "tessary-core/io/warnings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessary {
namespace {

TEST(Warnings, GoToStandardErrorUntilASinkTakesThem) {
  testing::internal::CaptureStderr();
  warn("the history of `{}` could not be written", "codex");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tessary: warning: the history of `codex` could not be written\n");

  std::vector<std::string> taken;
  set_warning_sink([&](std::string_view text) { taken.emplace_back(text); });
  testing::internal::CaptureStderr();
  warn("a {} warning", "second");
  // With no arguments the non-template overload wins, so the braces are not parsed as a format.
  warn("a sentence with {braces} and no arguments");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The sink captures `taken` by reference, so it must not outlive this test.
  set_warning_sink(nullptr);
  EXPECT_EQ(taken, (std::vector<std::string>{"a second warning", "a sentence with {braces} and no arguments"}));
}

}  // namespace
}  // namespace tessary
