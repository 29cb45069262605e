/*
 * Checks the run history against real files: what the writers put in session files and in the two
 * indexes, and what they do with torn, damaged or planted files. Small builders make ids, run
 * lines and index entries through the library's own record code, and tests then write them, cut
 * them short or repeat them to set up a state on disk. The fixture gives a test its own temporary
 * tree, with the history directory under it and a project directory beside it. Some tests fork, so
 * that locking and repair are tried between real processes. Results are read back from disk, not
 * from the writer's memory.
 */
#include "tessary-core/io/history.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <regex>

#include "tessary-core/domain/text.h"
#include "tessary-core/io/files.h"
#include "tessary-core/io/test_support.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;

// Builds a fixed, distinct id from two numbers: `process` fills the fourth-last to last digits of
// the fifth group's first four, and `n` its last eight. So id(1, 255) ends in "-0001000000ff".
// `process` must stay within four hex digits, or the text grows too long. Ids with the same
// `process` sort by `n`.
HistoryId id(unsigned process, unsigned n) {
  return *HistoryId::from_str(fmt::format("0190a6f2-7c3e-7a10-8b2c-{:04x}{:08x}", process, n));
}

// A finished claude-code run with no timing, which is complete.
RunResult ok_result() {
  RunResult result;
  result.harness = "claude-code";
  result.harness_id = "claude-code";
  // A run line shows this as `"status":"ok"`, the exact text that the session file test searches
  // for and replaces.
  result.status = Status::kOk;
  result.exit_code = 0;
  result.duration_ms = 1000;
  return result;
}

// The name follows the index, so two calls with different indexes differ. No timing source is set;
// a test that needs one adds it.
ActionEvent tool_call(std::uint64_t index) {
  ActionEvent event;
  event.kind = "tool_call";
  event.name = fmt::format("call-{}", index);
  event.index = index;
  return event;
}

// Gives the lines that hold text, a torn last line among them. A file that cannot be read gives an
// empty list just as an empty file does, so a count of zero does not prove that the file exists.
std::vector<std::string> lines_of(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return {};
  std::vector<std::string> lines;
  for (std::string_view line : split(*text, '\n')) {
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

// One run line without its line feed, so that a caller can end it, join it to others or cut it
// short. The timestamp and the other fields are fixed, so lines for two ids have the same length
// when the session name does.
std::string run_line(const HistoryId& run_id, std::string_view session = "s-1") {
  HistoryRunRecord run =
      HistoryRecord::from_result(HistoryContext{.history_id = run_id,
                                                .session = std::string(session),
                                                .name = "s",
                                                .labels = {},
                                                .project = "/p",
                                                .timestamp = "2025-01-02T03:04:05Z",
                                                .permission_mode = PermissionMode::kDefault,
                                                .model = std::nullopt,
                                                .prompt = "p"},
                                 ok_result())
          .run;
  return history_line_text(run);
}

// The run line is parsed back first, so the record in the entry is the one a reader of the session
// file would get. The session path is only text here: no such file need exist. The line feed is
// left to the caller.
std::string entry_line(std::string_view session_path, const HistoryId& run_id) {
  auto line = parse_history_line(run_line(run_id));
  return codec::compact(
      HistoryIndexEntry{std::string(session_path), std::get<HistoryRunRecord>(std::move(*line))}
          .to_json());
}

// The history directory is not made here, so a test can see the library create it. Paths given to
// `tmp_` as "history/..." land inside `dir()`.
class HistoryDirTest : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.root() / "history"; }
  fs::path project() const { return tmp_.dir("work/My Project"); }
  // Links in the temporary path are resolved first, since the slug is made from the whole path and
  // has to match the directory name the writer chose. The project directory must exist for this.
  std::string slug() const { return project_slug(fs::canonical(project()).string()); }
  fs::path index() const { return dir() / history::kIndexFile; }
  fs::path event_index() const { return dir() / history::kEventIndexFile; }

  HistoryWriter open_writer(std::string_view name = "My Run!!",
                            HistoryLabels labels = HistoryLabels()) const {
    // A failure is recorded with EXPECT because the ASSERT macros return without a value, which a
    // function returning a writer cannot do.
    auto writer = HistoryWriter::open(dir(), project(), name, std::move(labels));
    EXPECT_TRUE(writer.has_value()) << (writer ? "" : writer.error().message());
    return std::move(*writer);
  }

  TempDir tmp_;
};

TEST(HistoryResolveTest, UsesTheStateDirectory) {
  // An empty XDG_STATE_HOME counts as unset, so the path is built from HOME.
  const FakeEnvironment env({{"XDG_STATE_HOME", ""}, {"HOME", "/h"}});
  EXPECT_EQ(history::resolve_dir(std::nullopt, env), "/h/.local/state/tessary/history");
  EXPECT_EQ(history::resolve_dir("/given", env), "/given");
  // An empty directory argument counts as not given and falls through to the environment.
  EXPECT_EQ(history::resolve_dir("", FakeEnvironment({{"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}})),
            "/x/tessary/history");
  EXPECT_EQ(history::resolve_dir(std::nullopt, FakeEnvironment()), std::nullopt);
}

TEST_F(HistoryDirTest, CutsATornTail) {
  // Each pair is the file's text before opening and after it. A file with no line feed at all is
  // one torn line and is cut to nothing, while an empty line before the torn one is kept:
  // "a\n\nhalf" becomes "a\n\n".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},           {"a\n", "a\n"}, {"a\nb\n", "a\nb\n"},
      {"a\nhalf", "a\n"}, {"half", ""},   {"a\n\nhalf", "a\n\n"},
      // Torn lines longer than one read.
      {"a\n" + std::string(20000, 'x'), "a\n"}, {std::string(20000, 'x'), ""},
      {std::string(9000, 'y') + "\n" + std::string(9000, 'x'), std::string(9000, 'y') + "\n"},
  };
  for (const auto& [before, after] : cases) {
    const fs::path file = tmp_.file("tail.jsonl", before);
    // The descriptor lives for one round. Its lock has to be gone before the next round opens the
    // same path, because `flock` also conflicts between two separate opens in one process.
    auto fd = history::open_session_for_append(file);
    ASSERT_TRUE(fd.has_value());
    EXPECT_EQ(read_text_file(file), after) << before;
    // Writing through the same descriptor shows that an append lands right after the cut, with no
    // gap or leftover bytes between.
    ASSERT_TRUE(write_all(fd->get(), "next\n"));
    EXPECT_EQ(read_text_file(file), after + "next\n") << before;
  }
}

TEST_F(HistoryDirTest, ReadsTheRunLinesOfASessionFile) {
  const std::string first = run_line(id(0, 1));
  std::string cancelled = run_line(id(0, 2));
  // The 13 characters replaced are `"status":"ok"`. The result is still good JSON but not a valid
  // run record, so the reader must skip it. If the text were not found, `replace` would throw
  // rather than let the test pass by accident.
  cancelled.replace(cancelled.find(R"("status":"ok")"), 13, R"("status":"cancelled")");
  const std::string event =
      history_line_text(HistoryEventLine::streamed(id(0, 1), "codex", tool_call(0)));
  // Of these lines only runs 1 and 3 count. The blank lines, the non-JSON text, the event, the
  // cancelled run and the old-format line are passed over, and run 4 is cut after 50 characters.
  // Run 3 ends in "\r\n", which must not spoil it.
  const fs::path file =
      tmp_.file("p/s.jsonl", first + "\n\n  \nnot json\n" + event + "\n" + cancelled +
                                 "\n{\"history_id\":\"old\"}\n" + run_line(id(0, 3)) + "\r\n" +
                                 run_line(id(0, 4)).substr(0, 50));
  auto lines = history::read_run_lines(file);
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->runs.size(), 2u);
  EXPECT_EQ(lines->runs[0].history_id, id(0, 1));
  EXPECT_EQ(lines->runs[1].history_id, id(0, 3));
  // Set by the `{"history_id":"old"}` line, which is reported through this flag instead of as an
  // error.
  EXPECT_TRUE(lines->skipped_unmigrated);

  // A run line cut inside a character, as a full disk leaves it.
  const std::string whole = run_line(id(0, 5));
  // The byte C3 opens a two-byte UTF-8 character whose second byte is absent. Only that line may
  // be lost: the bad text must not make the read of the whole file fail.
  const fs::path torn =
      tmp_.file("p/torn.jsonl", whole + "\n" + "{\"type\":\"run\",\"prompt\":\"caf\xC3");
  auto kept = history::read_run_lines(torn);
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->runs.size(), 1u);
  EXPECT_EQ(kept->runs[0].history_id, id(0, 5));

  // A path that cannot be read as a file is an error, unlike a bad line inside a readable one.
  EXPECT_EQ(history::read_run_lines(tmp_.dir("p/dir.jsonl")).error().kind(),
            TessaryError::Kind::kHistoryIo);
}

TEST_F(HistoryDirTest, ReconcilingAMissingDirectoryCreatesIt) {
  auto reconciled = history::reconcile_index(dir());
  ASSERT_TRUE(reconciled.has_value());
  EXPECT_TRUE(reconciled->indexed.empty());
  EXPECT_TRUE(reconciled->run_ids.empty());
  EXPECT_EQ(reconciled->index_len, 0u);
  EXPECT_TRUE(fs::exists(dir() / history::kLockFile));
  EXPECT_TRUE(fs::exists(index()));
}

TEST_F(HistoryDirTest, ReconcilingIndexesOnlyWhatIsMissing) {
  const std::string indexed = entry_line("a/one.jsonl", id(0, 1));
  // The index starts with three lines: one that does not parse and the same entry twice.
  // Reconciling adds to these and does not tidy them.
  tmp_.file("history/.index.jsonl", "junk\n" + indexed + "\n" + indexed + "\n");
  tmp_.file("history/a/one.jsonl", run_line(id(0, 1)) + "\n" + run_line(id(0, 2)) + "\n");
  // Run 2 is in both session files but must be indexed once, so the pass has to note the ids it
  // appends as it goes.
  tmp_.file("history/b/two.jsonl", run_line(id(0, 2)) + "\n");
  // Neither this file nor the next is a session file: this one lacks the ".jsonl" ending, and the
  // stray one lies outside any project directory. Runs 3 and 4 must therefore not turn up.
  tmp_.file("history/b/notes.txt", run_line(id(0, 3)) + "\n");
  tmp_.file("history/stray.jsonl", run_line(id(0, 4)) + "\n");

  auto reconciled = history::reconcile_index(dir());
  ASSERT_TRUE(reconciled.has_value());
  EXPECT_EQ(reconciled->run_ids, (std::set<HistoryId>{id(0, 1), id(0, 2)}));
  EXPECT_EQ(reconciled->indexed.to_set(), (std::set<HistoryId>{id(0, 1), id(0, 2)}));
  const std::vector<std::string> lines = lines_of(index());
  ASSERT_EQ(lines.size(), 4u);  // the junk line stays
  EXPECT_EQ(lines[0], "junk");
  // The three old lines are followed by one for run 2. Directories are listed in no fixed order,
  // so either of the two files may be the one it is credited to.
  EXPECT_TRUE(lines[3].starts_with(R"({"session_path":"a/one.jsonl","record":)") ||
              lines[3].starts_with(R"({"session_path":"b/two.jsonl","record":)"));
  // The length takes in the entry just appended, so a writer that reads on from there does not
  // meet it again.
  EXPECT_EQ(reconciled->index_len, fs::file_size(index()));

  // A second pass over the same files finds nothing to add, which shows that reconciling can be
  // repeated freely.
  auto again = history::reconcile_index(dir());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->index_len, reconciled->index_len);
  EXPECT_EQ(again->indexed.to_set(), reconciled->indexed.to_set());
}

// An index is read in blocks far shorter than it, so that most block ends
// fall inside an entry; its ids come in no particular order, and more of
// them than the id array first has room for.
TEST_F(HistoryDirTest, ReconcilingReadsEveryIdOfALongIndex) {
  constexpr unsigned kRuns = 3000;
  std::string index_text;
  std::set<HistoryId> expected;
  for (unsigned n = 0; n < kRuns; ++n) {
    // The second number runs down from 3000 to 1 and is different each time, so the ids are
    // distinct, while the first cycles through 0 to 6. The first ids are id(0, 3000), id(1, 2999)
    // and id(2, 2998), which keeps them out of sorted order.
    const HistoryId run = id(n % 7, kRuns - n);
    expected.insert(run);
    index_text += entry_line(fmt::format("a/{}.jsonl", n), run) + "\n";
  }
  // Guards the premise of the test: 3000 lines must pass 1,048,576 bytes, so about 350 bytes each.
  // Shorter lines would need a larger `kRuns`.
  ASSERT_GT(index_text.size(), std::size_t{1} << 20);
  tmp_.file("history/.index.jsonl", index_text);

  auto reconciled = history::reconcile_index(dir());
  ASSERT_TRUE(reconciled.has_value()) << reconciled.error().message();
  EXPECT_EQ(reconciled->indexed.to_set(), expected);
  EXPECT_EQ(reconciled->index_len, index_text.size());
}

TEST(RunIdSetTest, HoldsEachIdOnceWhereverItCameFrom) {
  history::RunIdSet ids;
  // Id 1 is gathered twice and out of order. `seal` has to sort and drop the repeat, so five
  // gathered ids leave a size of four, and it must run before the lookups below.
  for (unsigned n : {5u, 1u, 3u, 1u, 9u}) ids.gather(PackedHistoryId::of(id(0, n)));
  ids.seal();
  EXPECT_EQ(ids.size(), 4u);
  for (unsigned n : {1u, 3u, 5u, 9u}) {
    EXPECT_TRUE(ids.contains(id(0, n))) << n;
    EXPECT_FALSE(ids.insert(id(0, n))) << n;
  }
  EXPECT_FALSE(ids.contains(id(0, 4)));
  // An id that is not in the sealed array goes to the small set beside it. The second insert must
  // find it there, and `to_set` must join both places.
  EXPECT_TRUE(ids.insert(id(0, 4)));
  EXPECT_FALSE(ids.insert(id(0, 4)));
  EXPECT_TRUE(ids.contains(id(0, 4)));
  EXPECT_EQ(ids.to_set(), (std::set<HistoryId>{id(0, 1), id(0, 3), id(0, 4), id(0, 5), id(0, 9)}));

  // The move has to carry the array and the small set together, so one id from each is looked up.
  history::RunIdSet moved = std::move(ids);
  EXPECT_TRUE(moved.contains(id(0, 1)) && moved.contains(id(0, 4)));
  // A cleared set can be used again at once: the old array no longer answers, and an insert needs
  // no new `seal`.
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_FALSE(moved.contains(id(0, 1)));
  EXPECT_TRUE(moved.insert(id(0, 1)));
}

TEST_F(HistoryDirTest, WarnsOncePerFileWithUnmigratedLines) {
  // Two old lines in one file, but one warning for it. The whole of stderr is compared, so a
  // warning about the good file beside it would fail the test too.
  const fs::path old_file =
      tmp_.file("history/a/old.jsonl", "{\"history_id\":1}\n{\"history_id\":2}\n");
  tmp_.file("history/a/new.jsonl", run_line(id(0, 1)) + "\n");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(history::reconcile_index(dir()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            fmt::format("tessary: warning: skipped unmigrated history lines in `{}`; run "
                        "`tessary history migrate`\n",
                        old_file.string()));
}

// Each damaged entry is skipped with one warning; the others are indexed
// and the history stays usable.
TEST_F(HistoryDirTest, ADamagedSessionFileIsSkippedWithAWarning) {
  const fs::path good = tmp_.file("history/a/good.jsonl", run_line(id(0, 1)) + "\n");
  const fs::path fifo = dir() / "a/fifo.jsonl";
  // Nothing has the other end open, so a plain blocking open for reading would hang here instead
  // of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path directory = tmp_.dir("history/a/dir.jsonl");
  const fs::path link = dir() / "a/link.jsonl";
  // The target is a good session file, which shows that the link is refused for being a link and
  // not for what it leads to. Run 1 is still found through the file itself.
  fs::create_symlink(good, link);
  // This file is only damaged in its last line, so its first run counts and it earns no warning.
  // That is why exactly three warnings are expected below.
  tmp_.file("history/b/torn.jsonl", run_line(id(0, 2)) + "\n{\"type\":\"run\",\"prompt\":\"\xC3");

  ::testing::internal::CaptureStderr();
  auto reconciled = history::reconcile_index(dir());
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reconciled.has_value()) << reconciled.error().message();
  EXPECT_EQ(reconciled->run_ids, (std::set<HistoryId>{id(0, 1), id(0, 2)}));
  for (const fs::path& skipped : {fifo, directory, link}) {
    const std::string warning = fmt::format(
        "tessary: warning: could not access history under `{}`: not a regular file; skipping it\n",
        skipped.string());
    EXPECT_NE(warnings.find(warning), std::string::npos) << warnings;
  }
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 3) << warnings;

  ::testing::internal::CaptureStderr();
  // Opening reconciles again and repeats the warnings, which are captured here to keep them out of
  // the test's output.
  const HistoryWriter writer = open_writer();
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(
      writer.append_with_id(id(0, 3), PermissionMode::kAuto, std::nullopt, "p", ok_result()));
}

TEST_F(HistoryDirTest, OpeningPreparesNamesAndFilesButNoSessionFile) {
  const HistoryWriter writer = open_writer("My Run!!");
  EXPECT_EQ(writer.name(), "my-run");
  // The project keeps the path as it is, with its space and capitals, while the slug turns slashes
  // and spaces into dashes. Only the endings are compared because the temporary root varies.
  EXPECT_TRUE(writer.project().ends_with("/work/My Project"));
  EXPECT_TRUE(slug().ends_with("-work-My-Project"));
  // The stem looks like "my-run-20250102T030405Z-4242", ending in this process's id. The doubled
  // braces are for `fmt::format`, which leaves the single ones that the regular expression needs.
  EXPECT_TRUE(std::regex_match(writer.session_stem(),
                               std::regex(fmt::format("my-run-\\d{{8}}T\\d{{6}}Z-{}", ::getpid()))))
      << writer.session_stem();
  EXPECT_EQ(writer.session_path(), slug() + "/" + writer.session_stem() + ".jsonl");
  EXPECT_EQ(writer.session_file(), fs::canonical(dir()) / writer.session_path());
  EXPECT_TRUE(fs::is_directory(dir() / slug()));
  EXPECT_TRUE(fs::exists(dir() / history::kLockFile));
  EXPECT_TRUE(fs::exists(index()));
  EXPECT_FALSE(fs::exists(writer.session_file()));
  // A name with no usable characters would leave the stem without a first part, so "session"
  // stands in.
  EXPECT_TRUE(open_writer("!!!").session_stem().starts_with("session-"));
}

TEST_F(HistoryDirTest, OpeningFailsForAMissingWorkingDirectory) {
  // The history directory is created when missing, but the working directory has to exist already;
  // the system's own error code comes through.
  auto writer = HistoryWriter::open(dir(), tmp_.root() / "gone", "s", HistoryLabels());
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().code, std::errc::no_such_file_or_directory);
}

TEST_F(HistoryDirTest, AppendsEventsInIndexOrderThenTheRun) {
  const HistoryWriter writer = open_writer("run", *HistoryLabels::make({{"team", "core"}}));
  RunResult result = ok_result();
  // The events are given out of order so that the file shows the sorting. The run line must come
  // last, after the events it belongs to.
  result.events = std::vector{tool_call(2), tool_call(0), tool_call(1)};
  ASSERT_TRUE(writer.append_with_id(id(0, 1), PermissionMode::kAuto, "opus", "prompt", result));

  const std::vector<std::string> lines = lines_of(writer.session_file());
  ASSERT_EQ(lines.size(), 4u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto line = parse_history_line(lines[i]);
    ASSERT_TRUE(line.has_value()) << lines[i];
    const auto& event = std::get<HistoryEventLine>(*line);
    EXPECT_EQ(event.event.index, i);
    // Events written along with a finished run get 1.7 even with no timing source. The same event
    // written while streaming gets 1.1, as the streaming test shows.
    EXPECT_EQ(event.schema_version, "1.7");
    EXPECT_EQ(event.run_id, id(0, 1));
  }
  auto run = parse_history_line(lines[3]);
  ASSERT_TRUE(run.has_value());
  const auto& record = std::get<HistoryRunRecord>(*run);
  EXPECT_EQ(record.session, writer.session_stem());
  EXPECT_EQ(record.name, "run");
  EXPECT_EQ(record.project, writer.project());
  EXPECT_EQ(record.model, "opus");
  EXPECT_EQ(record.labels.labels().at("team"), "core");
  EXPECT_TRUE(std::regex_match(record.timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  const std::vector<HistoryIndexEntry> entries = read_index_entries(*read_text_file(index()));
  ASSERT_EQ(entries.size(), 1u);
  // The index entry holds the full record, equal to the one in the session file, so a reader of
  // the index need not open that file.
  EXPECT_EQ(entries[0], (HistoryIndexEntry{writer.session_path(), record}));
}

TEST_F(HistoryDirTest, EventsWrittenWhileStreamingAreNotWrittenAgain) {
  const HistoryWriter writer = open_writer();
  RunResult result = ok_result();
  result.events = std::vector{tool_call(0), tool_call(1), tool_call(2)};
  // With 0 and 2 already streamed, only event 1 and the run line are written. The next call has
  // nothing but its run line left, which makes three lines in all.
  ASSERT_TRUE(
      writer.append_with_id(id(0, 1), PermissionMode::kAuto, std::nullopt, "p", result, {0, 2}));
  ASSERT_TRUE(
      writer.append_with_id(id(0, 2), PermissionMode::kAuto, std::nullopt, "p", result, {0, 1, 2}));
  const std::vector<std::string> lines = lines_of(writer.session_file());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(std::get<HistoryEventLine>(*parse_history_line(lines[0])).event.index, 1u);
  EXPECT_TRUE(std::holds_alternative<HistoryRunRecord>(*parse_history_line(lines[1])));
  EXPECT_TRUE(std::holds_alternative<HistoryRunRecord>(*parse_history_line(lines[2])));
}

TEST_F(HistoryDirTest, TheSameRunTwiceIsIndexedOnce) {
  const HistoryWriter writer = open_writer();
  ASSERT_TRUE(
      writer.append_with_id(id(0, 1), PermissionMode::kAuto, std::nullopt, "p", ok_result()));
  ASSERT_TRUE(
      writer.append_with_id(id(0, 1), PermissionMode::kAuto, std::nullopt, "p", ok_result()));
  // Only the index drops repeats. The session file is a plain log and keeps both run lines.
  EXPECT_EQ(lines_of(writer.session_file()).size(), 2u);
  EXPECT_EQ(lines_of(index()).size(), 1u);
}

// A writer reads the run index whole when it opens; an append reads only
// what was added since, and again from the start only when the file was
// replaced or cut.
TEST_F(HistoryDirTest, AnAppendReadsOnlyWhatWasIndexedSince) {
  const HistoryWriter writer = open_writer();
  // This entry is added after the writer has opened, so its first read of the index cannot have
  // seen it. The append finds it only by reading the part added since.
  const std::string first = entry_line("a/one.jsonl", id(1, 1));
  tmp_.file("history/a/one.jsonl", run_line(id(1, 1)) + "\n");
  {
    std::ofstream(index(), std::ios::app) << first << "\n";  // another process indexed it
  }
  ASSERT_TRUE(
      writer.append_with_id(id(1, 1), PermissionMode::kAuto, std::nullopt, "p", ok_result()));
  EXPECT_EQ(lines_of(index()).size(), 1u);

  // Bytes before that are not read again: an entry written over them in
  // place goes unseen.
  std::string replaced = entry_line("a/one.jsonl", id(1, 2));
  ASSERT_EQ(replaced.size(), first.size());
  {
    // Opening for both reading and writing does not truncate, and the text has the same length.
    // The file thus keeps its identity and size, and nothing tells the writer that old bytes
    // changed.
    std::fstream(index(), std::ios::in | std::ios::out) << replaced;
  }
  ASSERT_TRUE(
      writer.append_with_id(id(1, 2), PermissionMode::kAuto, std::nullopt, "p", ok_result()));
  // Run 1, 2 is now in the index twice: once from the overwrite the writer did not see, and once
  // from its own append.
  EXPECT_EQ(lines_of(index()).size(), 2u);

  // A new index file is read from its start.
  const fs::path fresh = tmp_.file("fresh.jsonl", entry_line("a/one.jsonl", id(1, 3)) + "\n");
  // The rename puts a different inode at the index's name, which is how the writer knows to drop
  // what it remembers and start from the first byte.
  fs::rename(fresh, index());
  ASSERT_TRUE(
      writer.append_with_id(id(1, 3), PermissionMode::kAuto, std::nullopt, "p", ok_result()));
  // The new file's one entry was found, so nothing was added. The append after this, with an id
  // the file lacks, brings it to two.
  EXPECT_EQ(lines_of(index()).size(), 1u);
  ASSERT_TRUE(
      writer.append_with_id(id(1, 4), PermissionMode::kAuto, std::nullopt, "p", ok_result()));
  EXPECT_EQ(lines_of(index()).size(), 2u);
}

TEST_F(HistoryDirTest, ARunWithoutItsTelemetryLeavesEverythingUnchanged) {
  const HistoryWriter writer = open_writer();
  RunResult codex = ok_result();  // codex reports timing of its own, and this run has none
  codex.harness = codex.harness_id = "codex";
  auto appended = writer.append_with_id(id(0, 1), PermissionMode::kAuto, std::nullopt, "p", codex);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().message(), "new history run lacks complete v1.0 telemetry");
  EXPECT_EQ(appended.error().code, std::errc::invalid_argument);
  EXPECT_FALSE(fs::exists(writer.session_file()));
  // Opening made the run index, and it is still empty. The event index is made by the first event
  // append, so it must not exist at all.
  EXPECT_EQ(fs::file_size(index()), 0u);
  EXPECT_FALSE(fs::exists(event_index()));
}

TEST_F(HistoryDirTest, StreamedEventsAreIndexedWithTheLabels) {
  const HistoryWriter writer = open_writer("s", *HistoryLabels::make({{"env", "ci"}}));
  ActionEvent timed = tool_call(1);
  // A timing source is what moves a streamed line from version 1.1 to 1.7.
  timed.timing_source = TimingSource::kProviderMeasured;
  ASSERT_TRUE(writer.append_event_tracked(id(0, 1), "codex:fast", tool_call(0)));
  ASSERT_TRUE(writer.append_event_tracked(id(0, 1), "codex:fast", timed));

  const std::vector<std::string> lines = lines_of(writer.session_file());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(std::get<HistoryEventLine>(*parse_history_line(lines[0])).schema_version, "1.1");
  EXPECT_EQ(std::get<HistoryEventLine>(*parse_history_line(lines[1])).schema_version, "1.7");
  const std::vector<std::string> entries = lines_of(event_index());
  ASSERT_EQ(entries.size(), 2u);
  // The expected entry is rebuilt from the same parts and compared as text, which shows that the
  // labels given at opening reach the event index.
  const HistoryEventLine first = HistoryEventLine::streamed(id(0, 1), "codex:fast", tool_call(0));
  EXPECT_EQ(entries[0], event_index_entry_text(writer.session_path(),
                                               *HistoryLabels::make({{"env", "ci"}}), first));
}

TEST_F(HistoryDirTest, AFailedEventLineIsToldApartFromAFailedIndex) {
  const HistoryWriter writer = open_writer();
  // No event has been written yet, so the name is still free for a directory.
  fs::create_directory(event_index());  // the event index cannot be opened as a file
  auto indexed = writer.append_event_tracked(id(0, 1), "codex", tool_call(0));
  ASSERT_FALSE(indexed.has_value());
  EXPECT_EQ(indexed.error().stage, EventAppendError::Stage::kIndex);
  // The line is written before the index is tried and stays when indexing fails. A caller told
  // `kIndex` must therefore not write the event again.
  EXPECT_EQ(lines_of(writer.session_file()).size(), 1u);

  fs::remove(writer.session_file());
  fs::create_directory(writer.session_file());  // nor the session file
  auto written = writer.append_event_tracked(id(0, 1), "codex", tool_call(1));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().stage, EventAppendError::Stage::kLine);
}

TEST_F(HistoryDirTest, AppendingKeepsThePermissionBits) {
  const HistoryWriter writer = open_writer();
  ASSERT_TRUE(writer.append_event_tracked(id(0, 1), "claude-code", tool_call(0)));
  // Opening made the run index, and the event append made the other two, so all three are there to
  // change. 0640 differs from the 0600 they were made with, so a reset by the later appends would
  // show.
  for (const fs::path& file : {index(), event_index(), writer.session_file()}) {
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  }
  ASSERT_TRUE(writer.append_event_tracked(id(0, 1), "claude-code", tool_call(1)));
  ASSERT_TRUE(
      writer.append_with_id(id(0, 1), PermissionMode::kAuto, std::nullopt, "p", ok_result()));
  for (const fs::path& file : {index(), event_index(), writer.session_file()}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << file;
  }
}

// Looks at the path itself and not at a link's target. The mask drops the file type and keeps the
// permission and special bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(HistoryDirTest, NewDirectoriesAndFilesAreTheUsersAlone) {
  const HistoryWriter writer = open_writer();
  ASSERT_TRUE(writer.append_event_tracked(id(0, 1), "claude-code", tool_call(0)));
  ASSERT_TRUE(
      writer.append_with_id(id(0, 1), PermissionMode::kAuto, std::nullopt, "p", ok_result()));
  EXPECT_EQ(mode_of(dir()), 0700u);
  EXPECT_EQ(mode_of(dir() / slug()), 0700u);
  for (const fs::path& file :
       {index(), event_index(), dir() / history::kLockFile, writer.session_file()}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
}

TEST_F(HistoryDirTest, ADirectoryOthersCanChangeIsRefused) {
  // Run for what it leaves on disk: both directories, with proper permissions. The writer itself
  // is thrown away.
  open_writer();
  for (const fs::path& shared : {dir(), dir() / slug()}) {
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    auto writer = HistoryWriter::open(dir(), project(), "s", HistoryLabels());
    ASSERT_FALSE(writer.has_value()) << shared;
    EXPECT_EQ(writer.error().message(),
              fmt::format("could not access history under `{}`: writable by its group or by others",
                          shared.string()));
    // Restored so that the next round, and the ownership check after the loop, fail for their own
    // reason alone.
    ASSERT_EQ(::chmod(shared.c_str(), 0700), 0);
  }
  // Giving a directory to another user needs root, so this part runs only then. It comes last
  // because the ownership is not put back.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
    auto writer = HistoryWriter::open(dir(), project(), "s", HistoryLabels());
    ASSERT_FALSE(writer.has_value());
    EXPECT_EQ(writer.error().message(),
              fmt::format("could not access history under `{}`: owned by another user",
                          dir().string()));
  }
}

// A link or FIFO planted at any history file's name is neither followed nor
// waited on: the append fails and nothing outside the history changes.
TEST_F(HistoryDirTest, NoFileIsOpenedThroughALinkOrOnAFifo) {
  const HistoryWriter writer = open_writer();
  // Makes the files that opening does not, so that each of the four can be moved aside below.
  ASSERT_TRUE(writer.append_event_tracked(id(0, 1), "claude-code", tool_call(0)));
  const fs::path victim = tmp_.file("victim", "precious\n");
  // The dangling link's target. If this path ever appears, a file was created through the link.
  const fs::path made = tmp_.root() / "made";
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> plants = {
      {"link", [&](const fs::path& at) { fs::create_symlink(victim, at); }},
      {"dangling link", [&](const fs::path& at) { fs::create_symlink(made, at); }},
      {"FIFO", [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  // Run 1 is used above. Each of the twelve rounds takes a new id, so no append can skip the run
  // index because the id is already there.
  unsigned run = 2;
  for (const fs::path& file :
       {index(), event_index(), dir() / history::kLockFile, writer.session_file()}) {
    for (const auto& [what, plant] : plants) {
      const fs::path saved = tmp_.root() / "saved";
      fs::rename(file, saved);
      plant(file);
      const bool event =
          writer.append_event_tracked(id(0, run), "claude-code", tool_call(0)).has_value();
      const bool appended =
          writer.append_with_id(id(0, run++), PermissionMode::kAuto, std::nullopt, "p", ok_result())
              .has_value();
      // An append that does not use the planted file may well succeed, so the round fails only
      // when both did.
      EXPECT_FALSE(event && appended) << what << " at " << file;
      EXPECT_EQ(read_text_file(victim), "precious\n") << what << " at " << file;
      EXPECT_FALSE(fs::exists(made)) << what << " at " << file;
      // Removes the link itself and not its target. The saved file then goes back, so each round
      // starts from a working history.
      fs::remove(file);
      fs::rename(saved, file);
    }
  }
}

// Waits for a forked child and returns its wait status.
int wait_for(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

TEST_F(HistoryDirTest, TwoProcessesAppendingKeepBothIndexesWellFormed) {
  constexpr unsigned kRuns = 30;
  std::vector<pid_t> children;
  for (unsigned process = 1; process <= 2; ++process) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The parent goes on to start the other child. The child falls through to the work below and
    // leaves by `_exit`, so it does not fork again.
    if (pid != 0) {
      children.push_back(pid);
      continue;
    }
    // Opened after the fork, so each child has its own process id in its session file name and
    // takes its own locks.
    auto writer = HistoryWriter::open(dir(), project(), fmt::format("writer {}", process),
                                      *HistoryLabels::make({{"process", std::to_string(process)}}));
    // `_exit` ends the child without running the destructors and exit handlers it inherited from
    // the test. Status 2 means that opening failed, and 1 that an append did.
    if (!writer) ::_exit(2);
    for (unsigned n = 0; n < kRuns; ++n) {
      RunResult result = ok_result();
      result.text = std::string(1000 * process, 'x');  // lines of different lengths
      result.events = std::vector{tool_call(0), tool_call(1)};
      // Event 0 is written as if streamed and then named in the last argument, so the run append
      // adds only event 1 and the run line. That is three lines for each run.
      if (!writer->append_event_tracked(id(process, n), "claude-code", tool_call(0)) ||
          !writer->append_with_id(id(process, n), PermissionMode::kAuto, std::nullopt, "p", result,
                                  {0})) {
        ::_exit(1);
      }
    }
    ::_exit(0);
  }
  // Waiting starts only after both children have been forked, so that their appends can overlap.
  for (pid_t pid : children) {
    const int status = wait_for(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  const std::vector<std::string> index_lines = lines_of(index());
  ASSERT_EQ(index_lines.size(), 2 * kRuns);
  EXPECT_EQ(read_index_entries(*read_text_file(index())).size(), 2 * kRuns);
  const std::vector<std::string> event_lines = lines_of(event_index());
  // Only the streamed event of each run is in the event index: 60 entries for 60 runs, although
  // each run has two events.
  ASSERT_EQ(event_lines.size(), 2 * kRuns);
  for (const std::string& line : event_lines) {
    auto value = codec::parse(line);
    ASSERT_TRUE(value.has_value()) << line;
    EXPECT_NE(value->find("line"), nullptr);
  }
  auto files = history::read_session_files(dir() / slug());
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 2u);
  for (const fs::path& file : *files) {
    const std::vector<std::string> lines = lines_of(file);
    // 30 runs of three lines make 90 in each file.
    EXPECT_EQ(lines.size(), 3 * kRuns);
    for (const std::string& line : lines) EXPECT_TRUE(parse_history_line(line)) << line;
  }
  auto reconciled = history::reconcile_index(dir());
  ASSERT_TRUE(reconciled.has_value());
  EXPECT_EQ(reconciled->run_ids.size(), 2 * kRuns);
  EXPECT_EQ(reconciled->index_len, fs::file_size(index()));
}

// A writer killed after its run line reached the session file, while it was
// writing the run's index entry, leaves a torn index line and an unindexed
// run; the next writer to open the directory repairs both.
TEST_F(HistoryDirTest, AKilledWriterIsRepairedByTheNextOpening) {
  const HistoryWriter earlier = open_writer("earlier");
  ASSERT_TRUE(
      earlier.append_with_id(id(0, 1), PermissionMode::kAuto, std::nullopt, "p", ok_result()));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto writer = HistoryWriter::open(dir(), project(), "killed", HistoryLabels());
    if (!writer) ::_exit(2);
    auto session = history::open_session_for_append(writer->session_file());
    // Leaves one whole run line that has no index entry, then 30 bytes of another run's line. The
    // first run can be recovered; the second cannot.
    if (!session || !write_all(session->get(), run_line(id(9, 1), writer->session_stem()) + "\n") ||
        !write_all(session->get(), run_line(id(9, 2)).substr(0, 30))) {
      ::_exit(1);
    }
    auto lock = UniqueFd::open(dir() / history::kLockFile, O_RDWR);
    auto index_fd = UniqueFd::open(dir() / history::kIndexFile, O_WRONLY | O_APPEND);
    // The lock is held as a real writer would hold it, and 40 bytes of an entry go in without a
    // line feed. The kill that follows lets the system close the files and so release the locks,
    // without which the next opening would wait forever.
    if (!lock || !lock_exclusive(lock->get()) || !index_fd ||
        !write_all(index_fd->get(), entry_line("x", id(9, 1)).substr(0, 40))) {
      ::_exit(1);
    }
    ::raise(SIGKILL);
  }
  const int status = wait_for(pid);
  // A normal exit would mean that a setup step failed before the kill, and the checks below would
  // prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  const HistoryWriter next = open_writer("next");
  const std::vector<std::string> lines = lines_of(index());
  // The torn 40 bytes are gone and the lost run has its entry. Without the cut, the new entry
  // would have been joined to them and neither would parse.
  ASSERT_EQ(lines.size(), 2u);
  const std::vector<HistoryIndexEntry> entries = read_index_entries(*read_text_file(index()));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].record.history_id, id(0, 1));
  EXPECT_EQ(entries[1].record.history_id, id(9, 1));
  // The path comes from the session file where the run was found, not from the "x" in the torn
  // entry.
  EXPECT_TRUE(entries[1].session_path.starts_with(slug() + "/killed-"));
  ASSERT_TRUE(next.append_with_id(id(0, 2), PermissionMode::kAuto, std::nullopt, "p", ok_result()));
  EXPECT_EQ(lines_of(index()).size(), 3u);
}

}  // namespace
}  // namespace tessary
