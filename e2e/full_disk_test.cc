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

// The start warnings that the file system of `state` is full. A warning is
// one line of bounded length, so the path is shown whole or cut in its
// middle: what is shown of it must be its head and its tail.
std::size_t full_state_warnings(std::string_view said, const fs::path& state) {
  constexpr std::string_view kBefore = "halvora: warning: the file system of the state directory ";
  constexpr std::string_view kAfter = " is full: until there is room";
  constexpr std::string_view kCut = "…";
  const std::string whole = state.string();
  std::size_t n = 0;
  for (auto at = said.find(kBefore); at != std::string_view::npos; at = said.find(kBefore, at + 1)) {
    const std::size_t from = at + kBefore.size();
    const std::size_t to = said.find(kAfter, from);
    if (to == std::string_view::npos || to > said.find('\n', from)) continue;
    const std::string_view shown = said.substr(from, to - from);
    const std::size_t cut = shown.find(kCut);
    const bool names_it = cut == std::string_view::npos
                              ? shown == whole
                              : whole.starts_with(shown.substr(0, cut)) &&
                                    std::string_view(whole).substr(cut).ends_with(shown.substr(cut + kCut.size()));
    if (names_it) ++n;
  }
  return n;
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

// The failure alert these tests post.
std::expected<HttpAnswer, std::string> post_alert(const System& system) {
  return system.post_alert(failure_alert_body(7, ObicoPrint{.filename = "benchy.gcode"},
                                              system.obico->url("/images/alert.png")));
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
  auto posted = post_alert(system);
  ASSERT_TRUE(posted && posted->status == 202) << (posted ? posted->body : posted.error());
  ASSERT_TRUE(eventually([&] { return !system.agent.entries("start").empty(); }, 60s))
      << system.server->child.stderr_text();

  auto restarted = system.restart(SIGKILL, [&] {
    auto filled = fill(state / "filler");
    ASSERT_TRUE(filled) << filled.error();
  });
  ASSERT_TRUE(restarted) << restarted.error();
  const std::string said = system.server->child.stderr_text();
  EXPECT_EQ(full_state_warnings(said, state), 1u) << said;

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

// The documents the receiver was posted whose `kind` is `kind`, in order.
std::vector<codec::Value> told(const Peer& receiver, std::string_view kind) {
  std::vector<codec::Value> documents;
  for (const Value& request : receiver.requests_to("POST", "/hook")) {
    auto document = codec::parse(text_of(request.find("body")));
    if (document && text_of(document->find("kind")) == kind) documents.push_back(*document);
  }
  return documents;
}

// The state directory fills while the server serves: an alert posted then is
// refused or kept, never answered 202 and lost; the full disk is said at
// once, in the log, the service's status, the print's status and to a notify
// target; once there is room the alert is on its print's timeline and a
// turn runs for it.
TEST(FullDiskTest, AnAlertOnADiskThatFillsWhileServingIsRefusedOrSupervisedOnceThereIsRoom) {
  if (auto why = LoopMount::unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  TempDir receiver_dir;
  auto receiver = start_fake_receiver(receiver_dir);
  ASSERT_TRUE(receiver) << receiver.error();
  FakeNotifySocket systemd(receiver_dir.path() / "notify");
  ASSERT_TRUE(systemd.bound());
  LoopMount disk(dir.path());
  auto made = disk.make(32 << 20, {"-m", "0"});
  ASSERT_TRUE(made) << made.error();
  const fs::path state = disk.point() / "state";

  auto started = System::start(SystemOptions{
      .adjust =
          [&](ServerSettings& s) {
            s.state_dir = state;
            s.sandbox = "none";
            s.notify_tables = fmt::format("[[notify]]\nname = \"phone\"\nurl = \"{}\"\n",
                                          receiver->url("/hook"));
          },
      .unconfined = true,
      .server_env = {{"NOTIFY_SOCKET", systemd.path().string()}}});
  ASSERT_TRUE(started) << started.error();
  System& system = **started;
  const std::string serving = "STATUS=serving on " + system.server->address;
  EXPECT_EQ(systemd.next(), "READY=1\n" + serving);
  auto print = system.active_print();
  ASSERT_TRUE(print) << print.error();
  const std::string print_id = *print;

  auto filled = fill(state / "filler");
  ASSERT_TRUE(filled) << filled.error();
  auto posted = post_alert(system);
  ASSERT_TRUE(posted) << posted.error();
  ASSERT_TRUE(posted->status == 202 || posted->status == 507) << posted->status << posted->body;
  const bool accepted = posted->status == 202;
  // Every post answered 202 is on the timeline in the end.
  std::size_t answered_accepted = accepted ? 1 : 0;

  // Said within a few seconds, each way once.
  const std::string full_line = "warning: the file system of the state directory " +
                                state.string() + " is full";
  EXPECT_TRUE(eventually([&] { return count(system.server->child.stderr_text(), full_line) == 1; }))
      << system.server->child.stderr_text();
  EXPECT_EQ(systemd.next(10s), serving +
                                  "; the state directory's file system is full: no print is "
                                  "supervised until there is room");
  auto status = system.api("GET", fmt::format("/v1/prints/{}/status", print_id));
  ASSERT_TRUE(status) << status.error();
  EXPECT_NE(text_of(status->json().find("no_room")).find("this print is not supervised"),
            std::string::npos)
      << status->body;
  // The page's first screen reads the listing, which may not know the printer's job then.
  auto listed = system.api("GET", "/v1/prints?limit=50");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_NE(text_of(listed->json().find("no_room")).find("this print is not supervised"),
            std::string::npos)
      << listed->body;
  auto shown = system.halvora({"status", "--print-id", print_id});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_NE(shown->out.find("this print is not supervised until there is room"), std::string::npos)
      << shown->out << shown->err;
  EXPECT_TRUE(eventually([&] { return told(*receiver, "no_room").size() == 1; }))
      << system.server->child.stderr_text();
  for (const Value& notice : told(*receiver, "no_room")) {
    EXPECT_NE(text_of(notice.find("message")).find(state.string() + " is full"), std::string::npos);
  }
  // Known full, the webhook refuses what it cannot keep.
  auto refused = post_alert(system);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 507) << refused->body;
  if (refused->status == 202) ++answered_accepted;

  fs::remove(state / "filler");
  EXPECT_TRUE(eventually([&] { return told(*receiver, "no_room").size() == 2; }, 30s))
      << system.server->child.stderr_text();
  EXPECT_EQ(systemd.next(), serving);
  auto again = system.api("GET", fmt::format("/v1/prints/{}/status", print_id));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->json().find("no_room"), nullptr) << again->body;
  if (!accepted) {
    // Refused, the sender sends it again.
    auto resent = post_alert(system);
    ASSERT_TRUE(resent && resent->status == 202) << (resent ? resent->body : resent.error());
    ++answered_accepted;
  }
  EXPECT_TRUE(eventually(
      [&] {
        auto after = system.halvora({"history", "--print-id", print_id, "--json"});
        if (!after || after->status != 0) return false;
        const auto found = kinds(*after);
        return static_cast<std::size_t>(std::ranges::count(found, "obico_failure_alert")) ==
                   answered_accepted &&
               std::ranges::find(found, "turn_started") != found.end();
      },
      60s))
      << system.server->child.stderr_text();
  EXPECT_TRUE(eventually([&] { return !system.agent.entries("start").empty(); }, 60s))
      << system.server->child.stderr_text();
  EXPECT_EQ(count(system.server->child.stderr_text(), "there is room again on the file system"), 1u)
      << system.server->child.stderr_text();
}

}  // namespace
}  // namespace halvora::e2e
