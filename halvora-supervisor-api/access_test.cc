/*
 * Pins down the exact sentences, refusals and environment variables of turn access, with each test
 * running a table of cases through the public functions. Refusals are compared as whole
 * `SupervisorError` values, so the kind, the wording and the fields left at their defaults must
 * all match.
 */
#include "halvora-supervisor-api/access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvora {
namespace {

// Also serves as the `Unavailable` case among the sentences below.
const SupervisorError kNoSession{
    SupervisorError::Unavailable{"a run in no session is issued no credential"}};
const SupervisorError kNotIntact{SupervisorError::Unavailable{
    "the credential minted for this run is not one a request carries intact"}};

TEST(SupervisorErrorTest, EachVariantHasItsSentence) {
  // `TooLong` is listed twice because its sentence has two forms, with and without a detail.
  const std::vector<std::pair<SupervisorError, std::string>> cases = {
      {{SupervisorError::InvalidAnswer{"missing field `why`"}},
       "the agent's answer failed validation: missing field `why`"},
      {{SupervisorError::IdentityRefused{"unknown session"}},
       "the harness refused the identity: unknown session"},
      {kNoSession, "the harness is unavailable: a run in no session is issued no credential"},
      {{SupervisorError::TooLong{}}, "the turn took too long"},
      {{SupervisorError::TooLong{"`codex` was stopped at the turn's bound of 900 s: Reconnecting..."}},
       "the turn took too long: `codex` was stopped at the turn's bound of 900 s: Reconnecting..."},
      {{SupervisorError::OutOfBounds{"its processes reached the turn's bound of 512 tasks"}},
       "the turn ran out of its bounds: its processes reached the turn's bound of 512 tasks"},
  };
  for (const auto& [error, sentence] : cases) {
    EXPECT_EQ(error.message(), sentence);
  }
}

TEST(TurnSessionTest, RefusesOnlyABlankName) {
  // One character that is not white space is enough to be accepted, so " print 1 " passes. "\xff"
  // is not valid UTF-8 and counts as such a character. The last row holds white space outside
  // ASCII, which a check byte by byte would miss.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"halvora-print", true},
      {" print 1 ", true},
      {"\u200b", true},  // a zero-width space is no white space
      {"\xff", true},
      {"", false},
      {"   ", false},
      {"\t\n\v\f\r", false},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\u0085", false},
  };
  for (const auto& [name, accepted] : cases) {
    SCOPED_TRACE(name);
    auto session = TurnSession::make(name);
    if (!accepted) {
      // An assertion that ends the test, since reading `error()` from a session that was made
      // would be undefined.
      ASSERT_FALSE(session.has_value());
      EXPECT_EQ(session.error(), kNoSession);
      continue;
    }
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->name(), name);  // kept untrimmed
  }
}

TEST(TurnPassTest, TakesOnlyACredentialOfPrintableAsciiWithoutSpace) {
  // "!" is 0x21 and "~" is 0x7E, the two ends of the accepted range; the space (0x20) and 0x7F lie
  // just outside it. The string with a zero byte needs its length given, or it would end at "a"
  // and be accepted.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"~", true},          {"!", true},      {"abcDEF012-_", true},           {"", false},
      {"abc ", false},      {"abc\n", false}, {std::string("a\0b", 3), false}, {"a\x7f", false},
      {"caf\u00e9", false},
  };
  for (const auto& [credential, accepted] : cases) {
    SCOPED_TRACE(credential);
    auto pass = TurnPass::make(std::nullopt, credential);
    if (!accepted) {
      ASSERT_FALSE(pass.has_value());
      EXPECT_EQ(pass.error(), kNotIntact);
      continue;
    }
    // Stops here on a refusal, because the next line reads the pass.
    ASSERT_TRUE(pass.has_value());
    EXPECT_EQ(pass->credential(), credential);
  }
}

using Environment = std::vector<std::pair<std::string, std::string>>;

TEST(TurnPassTest, PlacesTheServerOnlyWhenKnownThenTheCredential) {
  const std::array<std::uint8_t, 16> loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Shows the shortening of IPv6 text: 0x0d 0xb8 is written "db8", the run of zero groups becomes
  // "::" and the last group is "2a".
  const std::array<std::uint8_t, 16> documentation = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                                      0,    0,    0,    0,    0, 0, 0, 0x2a};
  // Differs from `mapped` only in bytes 10 and 11, zero here and 0xff there, and that alone
  // decides between hex groups and a dotted tail.
  const std::array<std::uint8_t, 16> compatible = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  const std::array<std::uint8_t, 16> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
  // Vectors compare in order, so the server must come before the credential. Port 0 is written out
  // like any other.
  const std::vector<std::pair<std::optional<SocketAddress>, Environment>> cases = {
      {std::nullopt, {{"HALVORA_CREDENTIAL", "secret"}}},
      {SocketAddress::v6(loopback6, 8080),
       {{"HALVORA_SERVER", "http://[::1]:8080"}, {"HALVORA_CREDENTIAL", "secret"}}},
      {SocketAddress::v6(documentation, 443),
       {{"HALVORA_SERVER", "http://[2001:db8::2a]:443"}, {"HALVORA_CREDENTIAL", "secret"}}},
      // Only an IPv4-mapped address keeps a dotted tail.
      {SocketAddress::v6(compatible, 80),
       {{"HALVORA_SERVER", "http://[::102:304]:80"}, {"HALVORA_CREDENTIAL", "secret"}}},
      {SocketAddress::v6(mapped, 80),
       {{"HALVORA_SERVER", "http://[::ffff:1.2.3.4]:80"}, {"HALVORA_CREDENTIAL", "secret"}}},
      {SocketAddress::v4({127, 0, 0, 1}, 0),
       {{"HALVORA_SERVER", "http://127.0.0.1:0"}, {"HALVORA_CREDENTIAL", "secret"}}},
  };
  for (const auto& [server, environment] : cases) {
    // The same credential throughout, so that only the server changes what is expected.
    auto pass = TurnPass::make(server, "secret");
    ASSERT_TRUE(pass.has_value());
    EXPECT_EQ(pass->environment(), environment);
  }
}

}  // namespace
}  // namespace halvora
