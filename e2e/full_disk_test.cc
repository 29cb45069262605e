// What a turn leaves among its conversations, on a state file system of the
// test's own, stays within its print's bound.
//
// A restart on a state directory whose file system is full, as an agent can
// fill it through the tool's entries in the home: the state directory on an
// ext4 image of its own, loop-mounted, filled to its last block while the
// server is down after a kill in the middle of a turn. The server must come
// up, answer reads from what is stored, say once what is full, and write
// again once there is room.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "codec/source.h"
#include "e2e/harness.h"

namespace halvora::e2e {
namespace {

namespace fs = std::filesystem;
using codec::Value;

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Writes `file` until the file system has no block left: large writes first,
// then ever smaller ones down to a byte, each synced so that nothing the
// kernel still holds frees a block later.
std::expected<void, std::string> fill(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", file.string(), std::strerror(errno)));
  const std::string block(1 << 20, 'x');
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size) && ::fsync(fd) == 0) {
    }
  }
  const int error = errno;
  ::fsync(fd);
  ::close(fd);
  if (error != ENOSPC) {
    return std::unexpected(fmt::format("filling {} ended on {}, not on a full file system",
                                       file.string(), std::strerror(error)));
  }
  return {};
}

std::string text_of(const Value* value) {
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

std::vector<std::string> kinds(const CommandRun& history) {
  std::vector<std::string> found;
  const auto parsed = codec::parse(history.out);
  if (!parsed) return found;
  const Value* events = parsed->find("events");
  if (!events || !events->is_array()) return found;
  for (const Value& event : events->as_array()) found.push_back(text_of(event.find("kind")));
  return found;
}

// The bytes in use on the file system at `path`.
std::uint64_t used_bytes(const fs::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
}

// A turn leaves six sparse files of 255 MiB (no room taken in the turn)
// and 20,000 small ones among its conversations, on a state file system of
// 256 MiB: the copy back keeps what fits the print's bound (64 MiB by
// length, 2,000 files), so the file system keeps its room and the print's
// next turn starts.
TEST(FullDiskTest, ATurnsConversationsLeaveTheStateFileSystemWithinThePrintsBound) {
  if (auto why = LoopMount::unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  LoopMount disk(dir.path());
  auto made = disk.make(256 << 20, {"-m", "0"});
  ASSERT_TRUE(made) << made.error();
  const fs::path state = disk.point() / "state";
  const std::string leave =
      "d=$CLAUDE_CONFIG_DIR/projects/bound; mkdir -p $d; "
      "for i in 1 2 3 4 5 6; do truncate -s 255M $d/sparse-$i.jsonl; done; "
      "i=0; while [ $i -lt 20000 ]; do echo x > $d/small-$i.jsonl; i=$((i+1)); done";
  auto started = System::start(SystemOptions{
      .agent_script = fmt::format("@run /bin/sh -c '{}'\n@summary left them\n---\n@summary looked\n", leave),
      .adjust = [&](ServerSettings& s) { s.state_dir = state; }});
  ASSERT_TRUE(started) << started.error();
  System& system = **started;
  const std::uint64_t before = used_bytes(disk.point());
  for (int alert = 1; alert <= 2; ++alert) {
    auto posted = system.post_alert(failure_alert_body(
        alert, ObicoPrint{.filename = "benchy.gcode"}, system.obico->url("/images/alert.png")));
    ASSERT_TRUE(posted && posted->status == 202) << (posted ? posted->body : posted.error());
    ASSERT_TRUE(eventually([&] { return system.agent.entries("answer").size() == static_cast<std::size_t>(alert); },
                           120s))
        << system.server->child.stderr_text();
    if (alert == 1) {
      const auto commands = system.agent.entries("command");
      ASSERT_EQ(commands.size(), 1u);
      EXPECT_EQ(codec::compact(*commands[0].find("status")), "0") << codec::compact(commands[0]);
      // The turn's own copy is gone once its end is recorded.
      ASSERT_TRUE(eventually([&] { return used_bytes(disk.point()) < before + (96u << 20); }, 60s))
          << used_bytes(disk.point()) - before << " bytes more than before the turn";
    }
  }
  const std::string said = system.server->child.stderr_text();
  EXPECT_EQ(count(said, "keeps at most 64 MiB and 2000 files of conversations"), 1u) << said;
  EXPECT_EQ(count(said, "No space left"), 0u) << said;
}

TEST(FullDiskTest, ARestartOnAFullStateFileSystemServesAndSaysWhatIsFull) {
  if (auto why = LoopMount::unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  // Declared before the system, so that the server ends before the unmount.
  LoopMount disk(dir.path());
  // No blocks kept back for root, who runs the server here.
  auto made = disk.make(16 << 20, {"-m", "0"});
  ASSERT_TRUE(made) << made.error();
  const fs::path state = disk.point() / "state";

  // The first turn holds until the server is killed under it.
  auto started = System::start(SystemOptions{.agent_script = "@sleep 600000",
                                             .adjust = [&](ServerSettings& s) {
                                               s.state_dir = state;
                                               s.sandbox = "none";
                                             },
                                             .unconfined = true});
  ASSERT_TRUE(started) << started.error();
  System& system = **started;
  auto print = system.active_print();
  ASSERT_TRUE(print) << print.error();
  const std::string print_id = *print;
  auto posted = system.post_alert(failure_alert_body(
      7, ObicoPrint{.filename = "benchy.gcode"}, system.obico->url("/images/alert.png")));
  ASSERT_TRUE(posted && posted->status == 202) << (posted ? posted->body : posted.error());
  ASSERT_TRUE(eventually([&] { return !system.agent.entries("start").empty(); }, 60s))
      << system.server->child.stderr_text();

  auto restarted = system.restart(SIGKILL, [&] {
    auto filled = fill(state / "filler");
    ASSERT_TRUE(filled) << filled.error();
  });
  ASSERT_TRUE(restarted) << restarted.error();
  const std::string said = system.server->child.stderr_text();
  EXPECT_EQ(count(said, "the state directory " + state.string() + " is full"), 1u) << said;

  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"status", "--print-id", print_id},
        std::vector<std::string>{"prints"}}) {
    auto read = system.halvora(words);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->status, 0) << words[0] << ": " << read->err;
  }
  auto history = system.halvora({"history", "--print-id", print_id, "--json"});
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ(history->status, 0) << history->err;
  const auto before = kinds(*history);
  EXPECT_NE(std::ranges::find(before, "obico_failure_alert"), before.end()) << history->out;
  EXPECT_NE(std::ranges::find(before, "turn_started"), before.end()) << history->out;

  // A write while there is no room is refused in words, and the server serves on.
  auto refused = system.halvora({"pause", "--print-id", print_id, "--actor", "operator",
                                 "--reason", "no room"});
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_NE(refused->status, 0);
  EXPECT_NE(refused->err.find("the file system of " + state.string() + " has no room left"),
            std::string::npos)
      << refused->err;
  auto still = system.halvora({"status", "--print-id", print_id});
  ASSERT_TRUE(still) << still.error();
  EXPECT_EQ(still->status, 0) << still->err;

  fs::remove(state / "filler");
  auto paused = system.halvora({"pause", "--print-id", print_id, "--actor", "operator",
                                "--reason", "room again"});
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(paused->status, 0) << paused->err << system.server->child.stderr_text();
  // What the start could not record is recorded once there is room: the
  // turn the kill interrupted is closed.
  EXPECT_TRUE(eventually(
      [&] {
        auto after = system.halvora({"history", "--print-id", print_id, "--json"});
        if (!after || after->status != 0) return false;
        const auto found = kinds(*after);
        return std::ranges::find(found, "turn_ended") != found.end();
      },
      60s))
      << system.server->child.stderr_text();
  EXPECT_FALSE(system.server->child.wait(0ms)) << "the server ended: "
                                                << system.server->child.stderr_text();
}

}  // namespace
}  // namespace halvora::e2e
