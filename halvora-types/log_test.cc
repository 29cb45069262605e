#include "halvora-types/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvora::log {
namespace {

TEST(Log, WritesNowhereUntilASinkIsInstalled) {
  write(Level::kError, "dropped");  // no sink: nothing happens

  std::vector<std::string> lines;
  install([&](Level level, std::string_view message) {
    lines.push_back(std::string(level_name(level)) + ": " + std::string(message));
  });
  warning("an expiry pass failed: {}", "the store is locked");
  error("{} of {}", 1, 2);
  debug("quiet");
  install({});
  error("after");

  EXPECT_EQ(lines, (std::vector<std::string>{"warning: an expiry pass failed: the store is locked",
                                             "error: 1 of 2", "debug: quiet"}));
}

// What a log line may show of a URL: never a user's password, a query's
// token or signature, or a fragment; the rest as configured.
TEST(Log, AShownUrlCarriesNoUserQueryOrFragment) {
  struct Case {
    std::string_view url, shown;
  };
  const Case cases[] = {
      {"http://192.168.1.20:5000", "http://192.168.1.20:5000"},
      {"https://cam.example/snap.jpg?X-Amz-Signature=abc&X-Amz-Credential=key",
       "https://cam.example/snap.jpg?\u2026"},
      {"http://127.0.0.1:8080/?action=snapshot#frame", "http://127.0.0.1:8080/?\u2026#\u2026"},
      {"http://cam/snap#token=abc", "http://cam/snap#\u2026"},
      {"https://user:secret@cam.example:8443/snap", "https://cam.example:8443/snap"},
      {"http://a@b@cam/x?t=1", "http://cam/x?\u2026"},
      // A "?" or "#" in a password is no query or fragment.
      {"http://user:p?ss@cam/x", "http://cam/x"},
      {"http://user:p#ss@cam:8080?t=1", "http://cam:8080?\u2026"},
      // An "@" in the path or the query is no user information.
      {"http://cam/users/@me", "http://cam/users/@me"},
      {"http://cam/x?to=a@b", "http://cam/x?\u2026"},
      // Not URLs that parse, shown the same way.
      {"user:secret@cam/snap?t=1", "cam/snap?\u2026"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(shown_url(c.url), c.shown) << c.url;
}

// Whatever a message carries, it is written as one line: nothing in it ends
// the line, starts another or turns it around, and the rest reads as it was.
TEST(Log, AMessageIsOneLineWhateverItCarries) {
  using namespace std::string_literals;
  struct Case {
    std::string message, line;
  };
  const Case cases[] = {
      {"the printer answered 500", "the printer answered 500"},
      {"a\0<0>b"s, "a\\0<0>b"},
      {"a\n<0>b", "a\\n<0>b"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {"a\x1b[31mred", "a\\u{1b}[31mred"},
      {"a\x7f" "b", "a\\u{7f}b"},
      {"next\u0085line", "next\\u{85}line"},
      {"line\u2028para\u2029", "line\\u{2028}para\\u{2029}"},
      {"\u202egnp.exe", "\\u{202e}gnp.exe"},
      {"\u2066isolate\u2069\u200f", "\\u{2066}isolate\\u{2069}\\u{200f}"},
      // A malformed byte is the character of its value: a lone C1 byte is
      // escaped, a cut sequence's first byte reads as Latin-1.
      {"a\x85" "b\xc3", "a\\u{85}b\u00c3"},
      {"caf\u00e9 \u2014 \U0001F5A8", "caf\u00e9 \u2014 \U0001F5A8"},
      // What a site escaped already is not escaped again.
      {"said \\n twice", "said \\n twice"},
  };
  for (const Case& c : cases) {
    const std::string line = one_line(c.message);
    EXPECT_EQ(line, c.line) << c.message;
    EXPECT_EQ(line.find_first_of("\n\r\0"s), std::string::npos) << c.message;
  }
}

// A message longer than a line may be is cut, so that the journal never
// splits it into an entry the server did not write.
TEST(Log, ALongMessageIsCutBelowTheJournalsLongestLine) {
  std::string widest;  // each character written as eight bytes
  for (std::size_t i = 0; i < 10 * kLineCharacters; ++i) widest += "\u2029";
  const std::string line = one_line(widest);
  EXPECT_LT(line.size(), 48u * 1024 - 100);
  EXPECT_TRUE(line.ends_with("\u2026")) << line.substr(line.size() - 20);
  EXPECT_EQ(one_line(std::string(kLineCharacters, 'x')), std::string(kLineCharacters, 'x'));
}

}  // namespace
}  // namespace halvora::log
