/*
 * Pins down which URLs and keys are accepted, what they become and the exact sentence each refusal
 * gives. The endpoint tests run tables of URLs through Endpoint::parse, one for successes and one
 * for refusals. The configuration tests go through OctoPrintConfig::make and cover the defaults,
 * the key checks and which of two faults is reported.
 */
#include "halvora-octoprint/config.h"

#include <gtest/gtest.h>

namespace halvora::octoprint {
namespace {

TEST(EndpointTest, ParsesHostPortAndPrefix) {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    std::string prefix;
    std::string shown;
  };
  // The rows cover trimmed white space, the default port, a signed port, repeated trailing
  // slashes, the port limits 0 and 65535, a bracketed IPv6 host, and a query that stays part of
  // the prefix.
  const Case cases[] = {
      {"  http://octopi.local \n", "octopi.local", 80, "", "http://octopi.local:80"},
      {"http://10.0.0.5:5000/octoprint/", "10.0.0.5", 5000, "/octoprint",
       "http://10.0.0.5:5000/octoprint"},
      {"http://h:+8080/a//", "h", 8080, "/a", "http://h:8080/a"},
      {"http://h:0/", "h", 0, "", "http://h:0"},
      {"http://h:65535", "h", 65535, "", "http://h:65535"},
      {"http://[::1]:8080", "[::1]", 8080, "", "http://[::1]:8080"},
      {"http://h/p?q=1#f", "h", 80, "/p?q=1#f", "http://h:80/p?q=1#f"},
  };
  for (const Case& c : cases) {
    auto endpoint = Endpoint::parse(c.url);
    // ASSERT leaves the test before the dereferences below. The streamed text is evaluated only on
    // failure, so error() is not called on a result that holds a value.
    ASSERT_TRUE(endpoint) << c.url << ": " << endpoint.error().message();
    EXPECT_EQ(endpoint->host, c.host) << c.url;
    EXPECT_EQ(endpoint->port, c.port) << c.url;
    EXPECT_EQ(endpoint->path_prefix, c.prefix) << c.url;
    // The column named shown is compared with to_string(), which keeps the query and fragment;
    // shown() itself is checked after the loop.
    EXPECT_EQ(endpoint->to_string(), c.shown) << c.url;
  }
  // What a message shows of it carries no query or fragment.
  EXPECT_EQ(Endpoint::parse("http://h/p?q=1#f")->shown(), "http://h:80/p?\u2026#\u2026");
}

TEST(EndpointTest, RefusesWithTheirSentences) {
  struct Case {
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {" https://h",
       "the OctoPrint base URL \" https://h\" is not spelled with http://, which is "
       "the one scheme this adapter speaks"},
      {"HTTP://h",
       "the OctoPrint base URL \"HTTP://h\" is not spelled with http://, which is the "
       "one scheme this adapter speaks"},
      {"http://", "the OctoPrint base URL \"http://\" names no host"},
      {"http:///api", "the OctoPrint base URL \"http:///api\" names no host"},
      {"http://:8080", "the OctoPrint base URL \"http://:8080\" names no host"},
      {"http://h:abc", "the OctoPrint base URL names \"abc\", which is no port"},
      {"http://:x", "the OctoPrint base URL names \"x\", which is no port"},
      {"http://h:", "the OctoPrint base URL names \"\", which is no port"},
      {"http://h:65536", "the OctoPrint base URL names \"65536\", which is no port"},
      {"http://h:-1", "the OctoPrint base URL names \"-1\", which is no port"},
      {"http://h:+", "the OctoPrint base URL names \"+\", which is no port"},
      {"http://[::1]", "the OctoPrint base URL names \"1]\", which is no port"},
      {"http://h/a\r\nX-Evil: 1",
       "the OctoPrint base URL \"http://h/a\\r\\nX-Evil: 1\" contains a "
       "control character, which no request can carry"},
      // A refusal shows no query, fragment or password.
      {"https://h/p?token=abc#f",
       "the OctoPrint base URL \"https://h/p?\u2026#\u2026\" is not spelled with http://, which is "
       "the one scheme this adapter speaks"},
      {"http://user:secret@h:5000/",
       "the OctoPrint base URL \"http://h:5000/\" carries user information, which this adapter "
       "never sends: OctoPrint is asked with `octoprint.api_key` alone, so leave the user and "
       "password out"},
      {"http://user:secret@h",
       "the OctoPrint base URL \"http://h\" carries user information, which this adapter "
       "never sends: OctoPrint is asked with `octoprint.api_key` alone, so leave the user and "
       "password out"},
  };
  for (const Case& c : cases) {
    auto endpoint = Endpoint::parse(c.url);
    ASSERT_FALSE(endpoint) << c.url;
    EXPECT_EQ(endpoint.error().message(), c.message);
  }
}

TEST(OctoPrintConfigTest, KeepsTheKeyAsGivenWithDefaults) {
  auto config = OctoPrintConfig::make("http://h", " key ");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->api_key, " key ");
  EXPECT_EQ(config->timeout, std::chrono::seconds(10));
  EXPECT_EQ(config->fan, FanMode::kCommandable);
}

TEST(OctoPrintConfigTest, RefusesEmptyOrControlKeysAfterTheUrl) {
  // Not an empty string but three spaces, so this passes only if the key is trimmed before the
  // emptiness test.
  auto blank = OctoPrintConfig::make("http://h", "   ");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().about_api_key());
  EXPECT_EQ(blank.error().message(),
            "the OctoPrint API key is empty, and this instance authenticates every request");

  // The line break sits inside the key, where trimming cannot reach it, so the control check has
  // to catch it.
  auto control = OctoPrintConfig::make("http://h", "abc\r\nX-Evil: 1");
  ASSERT_FALSE(control);
  EXPECT_TRUE(control.error().about_api_key());
  // The key is a secret: the refusal does not repeat it.
  EXPECT_EQ(control.error().message(),
            "the OctoPrint API key contains a control character, which no request header can "
            "carry");

  // Both arguments are wrong here. The URL is checked first, so the cause is WrongScheme and
  // about_api_key() is false.
  auto both = OctoPrintConfig::make("ftp://h", "");
  ASSERT_FALSE(both);
  EXPECT_FALSE(both.error().about_api_key());
  EXPECT_TRUE(std::holds_alternative<ConfigError::WrongScheme>(both.error().cause));
}

}  // namespace
}  // namespace halvora::octoprint
