/*
 * Checks both ways of getting a mode: from a bare name and from a JSON value.
 */
#include "tessary-core/domain/mode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codec/toml.h"

namespace tessary {
namespace {

TEST(PermissionModeTest, ParsesExactNames) {
  EXPECT_EQ(parse_permission_mode("read-only"), PermissionMode::kReadOnly);
  // Wrong case, a missing hyphen and empty text are refused alike, with the given text quoted
  // back.
  for (std::string_view text : {"Read-Only", "readonly", ""}) {
    EXPECT_EQ(
        parse_permission_mode(text).error(),
        fmt::format("must be one of read-only, plan, default, edit, auto, bypass, got `{}`", text));
  }
}

TEST(PermissionModeTest, ReadsTheNameOrTheOneMemberForm) {
  EXPECT_EQ(*codec::from_text<PermissionMode>(R"("auto")", read_permission_mode),
            PermissionMode::kAuto);
  EXPECT_EQ(*codec::from_text<PermissionMode>(R"({"bypass":null})", read_permission_mode),
            PermissionMode::kBypass);
  // An unknown name gets the reader's own sentence here, not the "must be one of" sentence of
  // parse_permission_mode.
  EXPECT_EQ(codec::from_text<PermissionMode>(R"("yolo")", read_permission_mode).error().message,
            "unknown variant `yolo`, expected one of `read-only`, `plan`, `default`, `edit`, "
            "`auto`, `bypass`");
}

}  // namespace
}  // namespace tessary
