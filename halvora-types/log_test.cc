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

}  // namespace
}  // namespace halvora::log
