#include "halvora/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace halvora::journal {
namespace {

TEST(JournalLineTest, OneMessageIsOneLineWithThePriorityOrTheInstant) {
  using namespace std::string_literals;
  const Timestamp at = *Timestamp::from_str("2026-03-01T12:00:00.5Z");
  struct Case {
    bool journal;
    Priority priority;
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {false, Priority::kWarning, "halvora: warning: w",
       "2026-03-01T12:00:00.500Z halvora: warning: w\n"},
      {true, Priority::kError, "halvora will not start: x", "<3>halvora will not start: x\n"},
      {true, Priority::kWarning, "halvora: warning: w", "<4>halvora: warning: w\n"},
      {true, Priority::kNotice, "halvora: notice: n", "<5>halvora: notice: n\n"},
      {true, Priority::kInfo, "halvora is serving on 127.0.0.1:8420",
       "<6>halvora is serving on 127.0.0.1:8420\n"},
      // One message is one line, and in the journal one entry at its own
      // priority: what it carries can start no line, and give none a
      // priority of its own.
      {false, Priority::kWarning, "said\n<0>x\r\0y\u2028z\u0085"s,
       "2026-03-01T12:00:00.500Z said\\n<0>x\\r\\0y\\u{2028}z\\u{85}\n"},
      {true, Priority::kWarning, "said\n<0>x\r\0y\u2028z\u0085"s,
       "<4>said\\n<0>x\\r\\0y\\u{2028}z\\u{85}\n"},
      {true, Priority::kWarning, "first\n\nlast", "<4>first\\n\\nlast\n"},
      {true, Priority::kError, "\u202e\x7f\xff", "<3>\\u{202e}\\u{7f}\u00ff\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(line(c.journal, c.priority, c.text, at), c.written) << c.text;
  }
}

// Only the stream the service manager named is the journal: a file whose
// device and inode differ, however the variable is written, is not.
TEST(JournalStreamTest, OnlyTheNamedStreamIsTheJournal) {
  std::FILE* named = std::tmpfile();
  std::FILE* other = std::tmpfile();
  ASSERT_NE(named, nullptr);
  ASSERT_NE(other, nullptr);
  struct stat info {};
  ASSERT_EQ(::fstat(::fileno(named), &info), 0);
  const std::string dev = std::to_string(info.st_dev);
  const std::string ino = std::to_string(info.st_ino);
  const std::string right = dev + ":" + ino;
  EXPECT_TRUE(is_journal_stream(right.c_str(), ::fileno(named)));
  EXPECT_FALSE(is_journal_stream(right.c_str(), ::fileno(other)));
  EXPECT_FALSE(is_journal_stream(nullptr, ::fileno(named)));
  EXPECT_FALSE(is_journal_stream(right.c_str(), -1));
  for (const std::string& wrong :
       {std::string(), dev, dev + ":", ":" + ino, dev + ":" + ino + "x", dev + ":-" + ino,
        "x" + right, dev + " :" + ino, ino + ":" + dev}) {
    EXPECT_FALSE(is_journal_stream(wrong.c_str(), ::fileno(named))) << "\"" << wrong << "\"";
  }
  std::fclose(named);
  std::fclose(other);
}

}  // namespace
}  // namespace halvora::journal
