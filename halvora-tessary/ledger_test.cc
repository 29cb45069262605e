/*
 * Checks the ledger against real files in a temporary directory: what it writes, what it reads
 * back, what it passes over and what it refuses. The round-trip tests build a ledger in memory,
 * write it, read it again and compare the two values whole. The table tests plant or write a file
 * for each case and check the result, and where cases need separate state they use numbered
 * directories. One test forks a writer and kills it to show that a replacement is whole or not
 * there at all.
 */
#include "halvora-tessary/ledger.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tessary-core/io/test_support.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;

// Dereferences the parse result without a check, so it is for well-formed literals only.
Timestamp at(std::string_view text) { return *Timestamp::from_str(text); }

const PrintId kPrint = *PrintId::from_str("0192f0c1-3b6e-7d2a-9c41-5e8f7a6b4c3d");
// A second valid id that differs only in its last group, for ledgers and sessions that belong to
// another print.
const PrintId kOther = *PrintId::from_str("0192f0c1-3b6e-7d2a-9c41-000000000001");

// Drops the file type bits, so the result compares directly with values such as 0700. stat follows
// links, so a link gives its target's mode. A failed stat leaves the zeroed struct and gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

class Ledger : public ::testing::Test {
 protected:
  fs::path file() const { return PrintLedger::path(state.root(), kPrint); }
  // Writes raw bytes past PrintLedger::write, so a test can store text the ledger would not
  // produce. The helper takes a path relative to the temporary root.
  void put(std::string_view text) const { state.file(fs::relative(file(), state.root()), text); }
  std::expected<PrintLedger, LedgerError> read() const { return PrintLedger::read(state.root(), kPrint); }

  tessary::TempDir state;
};

TEST_F(Ledger, AMissingStateDirectoryIsMadeByTheFirstWrite) {
  // Named but not created, so both the read and the write meet a missing state directory.
  const fs::path root = state.root() / "not-yet";
  auto ledger = PrintLedger::read(root, kPrint);
  ASSERT_TRUE(ledger) << ledger.error().message;
  ASSERT_TRUE(ledger->write(root));
  // The left side is a result and the right a plain ledger: they are equal only if the read
  // succeeded and holds the same value.
  EXPECT_EQ(PrintLedger::read(root, kPrint), *ledger);
  EXPECT_EQ(mode_of(root), 0700u);
}

TEST_F(Ledger, AMissingFileAndDirectoryReadAsEmptyAndTheFirstWriteMakesThem) {
  auto ledger = read();
  ASSERT_TRUE(ledger);
  EXPECT_EQ(*ledger, PrintLedger(kPrint));
  EXPECT_EQ(ledger->next_session_name(), "print-" + kPrint.to_string());

  ASSERT_TRUE(ledger->write(state.root()));
  EXPECT_EQ(file(), state.root() / "supervisor-sessions" / (kPrint.to_string() + ".json"));
  // Pins the exact bytes: member order, two-space indent, empty lists on one line, no
  // "turn_under_way" and no line feed at the end. A change here means files already on disk differ
  // from new ones.
  EXPECT_EQ(tessary::read_file(file()),
            "{\n  \"schema_version\": \"1\",\n  \"print_id\": \"" + kPrint.to_string() +
                "\",\n  \"sessions\": [],\n  \"turns\": []\n}");
  EXPECT_EQ(mode_of(file().parent_path()), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(Ledger, WritesWhatItReadsBackAndLeavesAbsentMembersOut) {
  PrintLedger ledger(kPrint);
  const std::string first = session_name_of(kPrint, 1);
  ledger.record_session(first, "claude-code", false, at("2026-03-01T10:00:00Z"));
  ledger.record_turn(first, at("2026-03-01T10:00:00Z"), std::nullopt);
  // Closing the first session is what moves the next name on: one session, closed, gives number 2.
  ledger.close_current("the print ended", at("2026-03-01T11:00:00Z"));
  const std::string second = session_name_of(kPrint, 2);
  EXPECT_EQ(second, "print-" + kPrint.to_string() + "-2");
  EXPECT_EQ(ledger.next_session_name(), second);
  // The second session is left open, so after the round trip the next name is still the second and
  // not a third.
  ledger.record_session(second, "codex", false, at("2026-03-01T12:00:00Z"));
  ledger.record_turn(second, at("2026-03-01T12:00:00Z"), "the turn took too long");
  ASSERT_TRUE(ledger.write(state.root()));

  const std::string text = tessary::read_file(file());
  EXPECT_TRUE(text.ends_with("}")) << text;
  // Searches the whole text, so no name or reason used in this test may contain the word "null".
  EXPECT_EQ(text.find("null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"close_reason\": \"the print ended\""), std::string::npos);
  auto read_back = read();
  ASSERT_TRUE(read_back) << read_back.error().message;
  EXPECT_EQ(*read_back, ledger);
  EXPECT_EQ(read_back->next_session_name(), second);
}

// A turn begun is on disk until it is recorded; one a server ended in is
// recorded as failed in its session, which the first turn had not opened yet.
TEST_F(Ledger, ATurnUnderWayIsWrittenAndEndsAsARecordedTurn) {
  PrintLedger ledger(kPrint);
  const std::string first = session_name_of(kPrint, 1);
  const EventId alert = EventId::mint();
  // No session is recorded first. The file must still be accepted, because the session check
  // covers recorded turns and not the one under way.
  ledger.begin_turn(first, at("2026-03-01T10:00:00Z"), alert);
  ASSERT_TRUE(ledger.write(state.root()));
  // This local hides the fixture's read(), so calls within this test spell out PrintLedger::read.
  auto read = PrintLedger::read(state.root(), kPrint);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, ledger);
  ASSERT_TRUE(read->turn_under_way());
  EXPECT_EQ(read->turn_under_way()->event_id, alert);

  // Acts on the ledger read from disk, as a restarted server would, not on the one still in
  // memory.
  auto ended = read->fail_turn_under_way("the server ended", "claude-code", at("2026-03-01T10:05:00Z"));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->session_name, first);
  EXPECT_FALSE(read->turn_under_way());
  ASSERT_EQ(read->turns().size(), 1u);
  EXPECT_EQ(read->turns()[0].failure, "the server ended");
  // The session was opened by fail_turn_under_way itself; without it the written ledger would be
  // refused at the next read.
  ASSERT_EQ(read->sessions().size(), 1u);
  EXPECT_EQ(read->sessions()[0].session_name, first);
  // The mark is gone after the first call, so a repeat gives nothing and cannot record the turn
  // twice.
  EXPECT_FALSE(read->fail_turn_under_way("again", "claude-code", at("2026-03-01T10:06:00Z")));
  ASSERT_TRUE(read->write(state.root()));
  auto again = PrintLedger::read(state.root(), kPrint);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->text().find("turn_under_way"), std::string::npos) << again->text();
}

TEST_F(Ledger, RecordSessionContinuesTheOpenSessionOfItsName) {
  PrintLedger ledger(kPrint);
  const std::string name = session_name_of(kPrint, 1);
  ledger.record_session(name, "claude-code", false, at("2026-03-01T10:00:00Z"));

  // Same harness: only the time of the last turn moves, from 10:00 to 10:05.
  auto same = ledger.record_session(name, "claude-code", true, at("2026-03-01T10:05:00Z"));
  EXPECT_EQ(same.created_at, at("2026-03-01T10:00:00Z"));
  EXPECT_EQ(same.last_turn_at, at("2026-03-01T10:05:00Z"));

  // Another harness under the same name: the start moves to 10:10, yet the count below stays at
  // one, since the open session was updated in place.
  auto fresh = ledger.record_session(name, "codex", false, at("2026-03-01T10:10:00Z"));
  EXPECT_EQ(fresh.created_at, at("2026-03-01T10:10:00Z"));
  EXPECT_EQ(fresh.harness_identity, "codex");
  EXPECT_EQ(ledger.sessions().size(), 1u);
}

TEST_F(Ledger, CloseCurrentOnlyClosesAnOpenLastSession) {
  PrintLedger ledger(kPrint);
  // An empty list must be handled before the last session is looked at.
  EXPECT_FALSE(ledger.close_current("nothing to close", at("2026-03-01T10:00:00Z")));
  ledger.record_session(session_name_of(kPrint, 1), "claude-code", false, at("2026-03-01T10:00:00Z"));
  auto closed = ledger.close_current("first", at("2026-03-01T10:01:00Z"));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->close_reason, "first");
  // A whole copy, so the comparison below would show a changed reason, time or anything else in
  // the ledger.
  const PrintLedger before = ledger;
  EXPECT_FALSE(ledger.close_current("second", at("2026-03-01T10:02:00Z")));
  EXPECT_EQ(ledger, before);
}

// Nothing planted in the state directory is followed, read or written
// through, and nothing planted keeps the print's turns from their ledger:
// what was planted reads as no ledger, and the next write replaces it. A
// FIFO would hold the turn, so each read runs against a deadline.
TEST_F(Ledger, WhatWasPlantedInsteadOfItsDirectoryOrFileIsReplaced) {
  using Plant = std::function<void(const fs::path& dir, const fs::path& ledger, const fs::path& elsewhere)>;
  // Sets the mode explicitly because the one create_directory gives depends on the umask. With the
  // directory at 0700, the planted ledger is the only thing out of order.
  const auto own_dir = [](const fs::path& dir) {
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
  };
  const std::pair<std::string, Plant> cases[] = {
      {"the directory a link elsewhere",
       [](const fs::path& dir, const fs::path&, const fs::path& elsewhere) {
         // The target exists and is a directory, so following the link would work; the checks on
         // "elsewhere" below would then find a ledger in it.
         fs::create_directory_symlink(elsewhere, dir);
       }},
      {"the directory a file",
       [](const fs::path& dir, const fs::path&, const fs::path&) { std::ofstream(dir) << "in the way"; }},
      {"the directory a FIFO",
       [](const fs::path& dir, const fs::path&, const fs::path&) { ::mkfifo(dir.c_str(), 0600); }},
      {"the directory open to others",
       [](const fs::path& dir, const fs::path&, const fs::path&) {
         // The chmod is separate because the umask could remove the write bits this case needs.
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 0777);
       }},
      {"the ledger a FIFO",
       [&](const fs::path& dir, const fs::path& ledger, const fs::path&) {
         own_dir(dir);
         ::mkfifo(ledger.c_str(), 0600);
       }},
      {"the ledger a link elsewhere",
       [&](const fs::path& dir, const fs::path& ledger, const fs::path& elsewhere) {
         own_dir(dir);
         fs::create_symlink(elsewhere / "victim", ledger);
       }},
      {"the ledger a link to a directory",
       [&](const fs::path& dir, const fs::path& ledger, const fs::path& elsewhere) {
         own_dir(dir);
         fs::create_directory_symlink(elsewhere, ledger);
       }},
      {"the ledger a hard link to a file elsewhere",
       [&](const fs::path& dir, const fs::path& ledger, const fs::path& elsewhere) {
         own_dir(dir);
         // The file is regular and has our owner, so it is opened and read. Its link count of 2
         // makes it suspect, and since its bytes are no ledger it reads as empty.
         fs::create_hard_link(elsewhere / "victim", ledger);
       }},
      {"the ledger open to others",
       [&](const fs::path& dir, const fs::path& ledger, const fs::path&) {
         own_dir(dir);
         // "{}" is valid JSON but lacks the required members. Mode 0666 makes the file suspect, so
         // the refusal turns into an empty ledger.
         std::ofstream(ledger) << "{}";
         ::chmod(ledger.c_str(), 0666);
       }},
  };
  // Numbers a fresh state directory and a matching outside directory for each case, so nothing
  // planted reaches the next one.
  int n = 0;
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    const fs::path root = state.dir(fmt::format("state-{}", ++n));
    const fs::path elsewhere = state.dir(fmt::format("elsewhere-{}", n));
    ::chmod(elsewhere.c_str(), 0755);
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the case links to it.
    std::ofstream(elsewhere / "victim") << "the victim's own bytes";
    ::chmod((elsewhere / "victim").c_str(), 0640);
    const fs::path dir = PrintLedger::directory(root);
    const fs::path file = PrintLedger::path(root, kPrint);
    plant(dir, file, elsewhere);

    // Runs on another thread so that this one can notice a read that does not return.
    auto read = std::async(std::launch::async, [&] { return PrintLedger::read(root, kPrint); });
    if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Opening a FIFO for reading waits for a writer. Opening it here for both ends, without
      // blocking, lets a stuck reader go on; otherwise get() below would hang the whole test run.
      for (const fs::path& fifo : {dir, file}) {
        const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      ADD_FAILURE() << "the read waits on what was planted";
    }
    auto found = read.get();
    ASSERT_TRUE(found) << found.error().message;
    // Each planted case must give a plain empty ledger, not an error, so the print's turns can go
    // on.
    EXPECT_EQ(*found, PrintLedger(kPrint));
    // A ledger with a session in it, so that reading it back cannot be confused with the empty
    // result above.
    PrintLedger fresh(kPrint);
    fresh.record_session(session_name_of(kPrint, 1), "claude-code", false, at("2026-03-01T10:00:00Z"));
    auto written = fresh.write(root);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(PrintLedger::read(root, kPrint), fresh);
    // Checked in every case, including the directory planted with 0777, which must end up
    // owner-only.
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);

    // The outside directory and its file must keep their modes and bytes: a write through a link
    // would show in the bytes, and tightening the wrong target would show in the modes.
    EXPECT_EQ(mode_of(elsewhere), 0755u);
    EXPECT_EQ(mode_of(elsewhere / "victim"), 0640u);
    std::ifstream in(elsewhere / "victim");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the victim's own bytes");
    // Only the victim may be there. A ledger written through the directory link would make the
    // count 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
  }
}

// A backup's hard link or a loosened mode is no reason to lose the history:
// such a file is read, and passed over only if it holds no ledger of this print.
TEST_F(Ledger, AFileWithASecondNameOrOpenToOthersIsReadIfItHoldsThisPrintsLedger) {
  // The session is closed on purpose: the next name then ends in "-2", while an empty ledger gives
  // the unnumbered name, so a lost history shows in both checks below.
  PrintLedger mine(kPrint);
  mine.record_session(session_name_of(kPrint, 1), "claude-code", false, at("2026-03-01T10:00:00Z"));
  mine.record_turn(session_name_of(kPrint, 1), at("2026-03-01T10:01:00Z"), std::nullopt);
  mine.close_current("done", at("2026-03-01T10:02:00Z"));
  // A well-formed ledger whose only fault is the print it names, so it is the id check in parse
  // that refuses it.
  PrintLedger theirs(kOther);
  struct Case {
    std::string name;
    std::string text;
    std::function<void(const fs::path& file, const fs::path& elsewhere)> loosen;
    // What the read should give: the full ledger when the text is this print's, an empty one when
    // it is not.
    PrintLedger read_as;
  };
  const auto second_name = [](const fs::path& file, const fs::path& elsewhere) {
    fs::create_hard_link(file, elsewhere / "backup.json");
  };
  const auto group_writable = [](const fs::path& file, const fs::path&) {
    ::chmod(file.c_str(), 0660);
  };
  const Case cases[] = {
      {"this print's ledger with a second name", mine.text(), second_name, mine},
      {"this print's ledger open to its group", mine.text(), group_writable, mine},
      {"another print's ledger with a second name", theirs.text(), second_name,
       PrintLedger(kPrint)},
      {"another print's ledger open to its group", theirs.text(), group_writable,
       PrintLedger(kPrint)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = state.dir(fmt::format("state-{}", ++n));
    const fs::path elsewhere = state.dir(fmt::format("elsewhere-{}", n));
    const fs::path file = PrintLedger::path(root, kPrint);
    // Starts with one name and mode 0600, so the file becomes suspect only through what the case
    // does next.
    state.file(fs::relative(file, state.root()), c.text, 0600);
    c.loosen(file, elsewhere);

    auto found = PrintLedger::read(root, kPrint);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, c.read_as);
    EXPECT_EQ(found->next_session_name(), c.read_as.next_session_name());
  }
  // The same text under a name of its own alone is refused, not passed over.
  state.file(fs::relative(PrintLedger::path(state.root(), kPrint), state.root()), theirs.text(),
             0600);
  // Same text as the last two cases, but with one name and mode 0600 the file is not suspect, so
  // the content error reaches the caller.
  auto refused = read();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, LedgerError::Kind::kContent);
}

TEST_F(Ledger, AReadMakesNothing) {
  const fs::path root = state.root() / "not-yet";
  // Two rounds: first the state directory itself is missing, then it exists and only the ledgers'
  // directory is missing.
  for (const fs::path& missing : {root, PrintLedger::directory(root)}) {
    SCOPED_TRACE(missing.string());
    if (missing != root) fs::create_directory(root);
    auto ledger = PrintLedger::read(root, kPrint);
    ASSERT_TRUE(ledger) << ledger.error().message;
    EXPECT_EQ(*ledger, PrintLedger(kPrint));
    // The read must not leave behind the directory it looked for; making it is the write's work.
    EXPECT_FALSE(fs::exists(missing));
  }
}

TEST_F(Ledger, RefusesAFileThatBreaksItsRules) {
  const std::string id = kPrint.to_string();
  const std::string other = kOther.to_string();
  // Builds a closed session with fixed times, so a case varies only the print and the name, the
  // two members parse checks on a session.
  const auto session = [](const std::string& print, const std::string& name) {
    return R"({"print_id":")" + print + R"(","session_name":")" + name +
           R"(","harness_identity":"claude-code","created_at":"2026-03-01T10:00:00Z","last_turn_at":"2026-03-01T10:00:00Z","closed_at":"2026-03-01T10:01:00Z"})";
  };
  // Takes ready-made JSON for the list contents. An empty print argument means the ledger's own
  // id; one case passes the other id to get a mismatch.
  const auto ledger = [&](std::string version, std::string sessions, std::string turns,
                          std::string print = "") {
    return R"({"schema_version":")" + version + R"(","print_id":")" + (print.empty() ? id : print) +
           R"(","sessions":[)" + sessions + R"(],"turns":[)" + turns + "]}";
  };
  const std::string first = "print-" + id;
  const std::string path = file().string();
  // The start shared by decoding errors. Errors from the later checks begin with the path alone,
  // so the expected text also shows which stage refused the file.
  const std::string unread = path + " is not a ledger this build reads (it writes V1): ";
  struct Case {
    std::string text;
    std::string message;  // its start
  };
  // Each case breaks one rule, from version and field names to numbering and unknown sessions; the
  // last is cut off ten characters into the id. The file must not be suspect either, or a broken
  // ledger would read as empty instead of being refused.
  const Case cases[] = {
      {ledger("2", "", ""), unread + "unknown variant `2`"},
      {R"({"schema_version":"1","print_id":")" + id + R"(","sessions":[],"turns":[],"extra":1})",
       unread + "unknown field `extra`"},
      {R"({"schema_version":"1","print_id":")" + id + R"(","sessions":[]})", unread + "missing field `turns`"},
      {R"({"schema_version":"1","schema_version":"1","print_id":")" + id + R"(","sessions":[],"turns":[]})",
       unread + "duplicate field `schema_version`"},
      {ledger("1", "", R"({"session_name":"x","ran_at":"2026-03-01T10:00:00Z","by":"me"})"),
       unread + "unknown field `by`"},
      {ledger("1", "", "") + " {}", unread + "trailing characters"},
      {ledger("1", session(id, " "), ""), unread + "a session name that is empty names no conversation"},
      {ledger("1", "", "", other), path + " holds the sessions of print " + other + ", not of print " + id},
      {ledger("1", session(other, first), ""),
       path + ": session `" + first + "` is of print " + other + ", and this is the ledger of print " + id},
      {ledger("1", session(id, first) + "," + session(id, first), ""),
       path + ": session 2 of this print is named `" + first + "`, and this build names it `" + first + "-2`"},
      {ledger("1", "", R"({"session_name":"print-x","ran_at":"2026-03-01T10:00:00Z"})"),
       path + ": a turn is recorded against session `print-x`, which this print has never opened"},
      {"{\"schema_version\":\"1\",\"print_id\":\"" + id.substr(0, 10), unread},
  };
  for (const Case& c : cases) {
    // Overwrites the previous case's file, so order does not matter.
    put(c.text);
    auto read_back = read();
    ASSERT_FALSE(read_back) << c.text;
    EXPECT_EQ(read_back.error().kind, LedgerError::Kind::kContent);
    // Only the start is compared, because the decoder may add more detail after it.
    EXPECT_TRUE(read_back.error().message.starts_with(c.message))
        << read_back.error().message << "\n  expected to start with: " << c.message;
  }
}

TEST_F(Ledger, ALeftoverFromAnInterruptedWriteIsIgnored) {
  PrintLedger ledger(kPrint);
  ledger.record_session(session_name_of(kPrint, 1), "claude-code", false, at("2026-03-01T10:00:00Z"));
  ASSERT_TRUE(ledger.write(state.root()));
  // What a writer killed before its rename leaves: a part of the new bytes,
  // staged under a name of its own.
  state.file(fs::relative(file().parent_path(), state.root()) /
                 fmt::format(".{}.json.Ab12Cd", kPrint.to_string()),
             ledger.text().substr(0, 40), 0600);
  // The read opens one exact file name and does not list the directory, so a staged file beside it
  // is not seen.
  EXPECT_EQ(read(), ledger);
  // A second, different ledger shows that the leftover does not block a later replacement either.
  ledger.close_current("done", at("2026-03-01T10:01:00Z"));
  ASSERT_TRUE(ledger.write(state.root()));
  EXPECT_EQ(read(), ledger);
}

// A writer killed at any moment leaves the old ledger or the new one whole.
TEST_F(Ledger, AWriterKilledMidWriteLeavesAWholeLedger) {
  // Two ledgers that are easy to tell apart: a file mixing parts of both would fail to decode or
  // equal neither.
  PrintLedger small(kPrint);
  PrintLedger large(kPrint);
  const std::string name = session_name_of(kPrint, 1);
  large.record_session(name, "claude-code", false, at("2026-03-01T10:00:00Z"));
  // The failures alone come to 5000 times 40, or 200,000 characters, so a write takes long enough
  // for a kill to land inside it, while the file stays below the read limit.
  for (int i = 0; i < 5000; ++i) large.record_turn(name, at("2026-03-01T10:00:00Z"), std::string(40, 'x'));
  ASSERT_TRUE(small.write(state.root()));

  // Repeated because the moment of the kill is left to chance. Each round starts from whatever
  // whole ledger the last one left.
  for (int round = 0; round < 3; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // Runs until it is killed, so the child does not return into the test framework. The byte is
      // sent once, after the first large write, and tells the parent that writing is under way.
      for (bool told = false;; told = true) {
        (void)large.write(state.root());
        // The negation and cast only discard the result without a warning.
        if (!told) (void)!::write(ready[1], "x", 1);
        (void)small.write(state.root());
      }
    }
    ::close(ready[1]);
    char byte;
    // Waits for the child's byte. The parent has closed its own write end, so if the child dies
    // first this returns 0 instead of waiting for good.
    const ssize_t told = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    // The writer goes whatever the test finds.
    ::kill(child, SIGKILL);
    int status = 0;
    // Reaping the child makes sure it has ended before the file is read, and leaves no zombie
    // process behind.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Checked only after the kill and the wait, because a failed assertion returns at once and
    // would leave the child writing.
    ASSERT_EQ(told, 1);

    auto read_back = read();
    ASSERT_TRUE(read_back) << read_back.error().message;
    // Either ledger is right, since the kill may land before or after a replacement; what matters
    // is that the file is one of them whole.
    EXPECT_TRUE(*read_back == small || *read_back == large);
  }
}

TEST(SessionNames, AreNumberedFromTheSecond) {
  // k = 1 has no suffix, and k = 3 shows that the suffix is k itself and not k - 1.
  EXPECT_EQ(session_name_of(kPrint, 1), "print-" + kPrint.to_string());
  EXPECT_EQ(session_name_of(kPrint, 3), "print-" + kPrint.to_string() + "-3");
}

}  // namespace
}  // namespace halvora
