/*
 * Runs plan_large_input against real temporary files and checks what it leaves in the request: a
 * system file, a changed delivery, or neither. TempPromptFiles owns what gets written, so two
 * tests keep it in an inner block and look for leftovers once it has been destroyed. The tests
 * that hand files to another user need root and skip themselves otherwise. The last test covers
 * control_cwd.
 */
#include "tessary-core/io/run_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tessary-core/io/test_support.h"

namespace tessary {
namespace {

PlanRequest request_for(std::string_view id, std::string prompt) {
  PlanRequest request;
  request.spec = by_id(id);
  request.program = std::string(id);
  request.prompt = std::move(prompt);
  return request;
}

TEST(PlanLargeInput, SystemTextGoesToAPrivateFileThatGoesWithTheRun) {
  std::filesystem::path file;
  {
    TempPromptFiles files;
    PlanRequest claude = request_for("claude-code", "short");
    claude.system = std::string(100000, 's');
    // The 100000-byte system text is over the 65536 limit and moves, yet the answer is false: it
    // speaks for the prompt alone, and "short" stays an argument.
    EXPECT_FALSE(plan_large_input(claude, 3, files).value());
    ASSERT_TRUE(claude.system_file);
    file = *claude.system_file;
    // The name combines the harness id, this process's id and the position passed in, here 3, so
    // plans at different positions do not share a file name.
    EXPECT_EQ(file.filename(), fmt::format("tessary-input-claude-code-{}-3.txt", ::getpid()));
    struct stat info;
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 100000);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  // The block's end ran the destructor, which must remove the directory as well as the file.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
}

TEST(PlanLargeInput, TheSystemFileIsMadeWhereTheCallerShowsTheTool) {
  TempDir shown;
  std::filesystem::path file;
  {
    TempPromptFiles files(shown.root());
    PlanRequest claude = request_for("claude-code", "short");
    claude.system = std::string(70000, 's');
    ASSERT_TRUE(plan_large_input(claude, 0, files));
    ASSERT_TRUE(claude.system_file);
    file = *claude.system_file;
    // Two levels up, because the file sits in a directory of its own inside the given parent, not
    // directly in it.
    EXPECT_EQ(file.parent_path().parent_path(), shown.root());
    EXPECT_EQ(std::filesystem::file_size(file), 70000u);
  }
  EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
  // The caller's directory outlives the list: only what was created inside it goes.
  EXPECT_TRUE(std::filesystem::is_empty(shown.root()));
}

// Jobs that run as another user read the system file as that user.
TEST(PlanLargeInput, TheSystemFileIsTheJobsUsersWhereItRunsAsAnother) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  TempDir shown;
  // Both ids differ from root's 0, so the ownership checks below cannot pass merely because the
  // test created the files.
  TempPromptFiles files(shown.root(), RunAs{.uid = 65534, .gid = 65534, .groups = {}});
  PlanRequest claude = request_for("claude-code", "short");
  claude.system = std::string(70000, 's');
  ASSERT_TRUE(plan_large_input(claude, 0, files));
  ASSERT_TRUE(claude.system_file);
  const std::filesystem::path file = *claude.system_file;
  // The directory matters as much as the file: a user who cannot enter it could not open a file
  // they own.
  for (const std::filesystem::path& path : {file, file.parent_path()}) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u) << path;
    EXPECT_EQ(info.st_gid, 65534u) << path;
    EXPECT_EQ(info.st_mode & 0077, 0u) << path;
  }
}

// Once the directory is the other user's, that user may put a link at its
// name: the files go on into the directory made, never where a link leads.
TEST(PlanLargeInput, TheOtherUsersDirectoryIsNotFollowedOnceTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  TempDir shown;
  TempDir elsewhere;
  TempPromptFiles files(shown.root(), RunAs{.uid = 65534, .gid = 65534, .groups = {}});
  // The directory is created on the first write, so there is nothing to rename before this.
  auto first = files.write("first.txt", "one");
  ASSERT_TRUE(first);
  const std::filesystem::path made = first->parent_path();
  const std::filesystem::path moved = shown.root() / "moved";
  std::filesystem::rename(made, moved);
  // The old path now leads elsewhere. A second write that went by path would land there, while one
  // that goes through the open directory still reaches the moved original.
  std::filesystem::create_directory_symlink(elsewhere.root(), made);

  auto second = files.write("second.txt", "two");
  EXPECT_TRUE(second) << second.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.root()));
}

TEST(PlanLargeInput, WhatMovesToStdin) {
  TempPromptFiles files;
  struct Case {
    std::string_view id;
    std::string prompt;
    std::optional<std::string> system;
    Delivery delivery;
    bool moved;
  };
  // The limit is inclusive: 65536 bytes stay an argument and 65537 move. For qwen the system text
  // is folded into the prompt, so a leading dash or 70000 bytes in it moves everything, even with
  // the harmless prompt "fine".
  const Case cases[] = {
      {"claude-code", std::string(65536, 'p'), std::nullopt, Delivery::kArgument, false},
      {"claude-code", std::string(65537, 'p'), std::nullopt, Delivery::kStdin, true},
      {"claude-code", "-v", std::nullopt, Delivery::kStdin, true},
      {"qwen", "fine", "--system looks like an option", Delivery::kStdin, true},
      {"qwen", "fine", std::string(70000, 's'), Delivery::kStdin, true},
  };
  for (const Case& c : cases) {
    PlanRequest request = request_for(c.id, c.prompt);
    request.system = c.system;
    EXPECT_EQ(plan_large_input(request, 0, files).value(), c.moved) << c.prompt.substr(0, 10);
    EXPECT_EQ(request.delivery, c.delivery) << c.prompt.substr(0, 10);
  }
  PlanRequest controlled = request_for("claude-code", std::string(70000, 'p'));
  controlled.delivery = Delivery::kControl;
  // A controlled request answers true for an oversized prompt but keeps its own delivery, which
  // must not be overwritten with kStdin.
  EXPECT_TRUE(plan_large_input(controlled, 0, files).value());
  EXPECT_EQ(controlled.delivery, Delivery::kControl);
}

TEST(ControlCwd, CanonicalAbsolutePath) {
  const auto here = std::filesystem::canonical(std::filesystem::current_path());
  EXPECT_EQ(control_cwd(std::nullopt).value(), here);
  EXPECT_EQ(control_cwd(std::filesystem::path("./.")).value(), here);
}

}  // namespace
}  // namespace tessary
