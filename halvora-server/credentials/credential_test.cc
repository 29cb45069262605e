/*
 * Checks which texts the bearer credential, its verifier, the webhook's shared secret and the
 * operator's credential accept, and with which sentence they refuse the rest. Texts go in through
 * the `make` and `read` factories, and refusals are compared with the header's constants. What the
 * factories accept is then offered near misses of its own text, and must admit the exact one
 * alone. The tests share no state, so they can run in any order.
 */
#include "halvora-server/credentials/credential.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace halvora_server {
namespace {

// The alphabet of URL-safe Base64: `+`, `/` and the padding `=` fail. An empty text passes, so the
// caller checks the length separately.
bool url_safe(std::string_view text) {
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Several texts break more than one rule, and the expected reason fixes which check wins. "\t\n"
// holds control characters but counts as empty, and "secret\t" is refused for its tab before its
// edge is considered. Blank comes first, then characters, then edge spaces.
TEST(ApiCredential, TextsAreCheckedInOrder) {
  const struct {
    std::string text;
    std::string_view refusal;  // empty when accepted
  } cases[] = {
      {"", kEmptyCredential},
      {"   ", kEmptyCredential},
      {"\t\n", kEmptyCredential},
      {"\u00a0", kEmptyCredential},  // Unicode white space alone is empty too
      {"secret\t", kUncarriedCharacter},
      {"\nsecret", kUncarriedCharacter},
      {"s\x7f", kUncarriedCharacter},
      {"caf\u00e9", kUncarriedCharacter},
      {" secret", kEdgeSpace},
      {"secret ", kEdgeSpace},
      {"a secret inside", ""},
      {"~!@#$%^&*()", ""},
  };
  for (const auto& c : cases) {
    const auto made = ApiCredential::make(c.text);
    if (c.refusal.empty()) {
      ASSERT_TRUE(made.has_value()) << c.text;
      EXPECT_EQ(made->text(), c.text);
    } else {
      ASSERT_FALSE(made.has_value()) << c.text;
      EXPECT_EQ(made.error().reason, c.refusal) << c.text;
    }
  }
}

// 32 bytes are 256 bits: 42 characters of 6 bits carry 252, and a 43rd carries the last 4.
TEST(ApiCredential, GeneratedCredentialsAre43UrlSafeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const auto made = ApiCredential::generate();
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->text().size(), 43u);
    EXPECT_TRUE(url_safe(made->text())) << made->text();
    EXPECT_TRUE(ApiCredential::make(made->text()).has_value());
    seen.insert(made->text());
  }
  // The set drops duplicates, so a size of 8 means that no two of the generated texts were equal.
  EXPECT_EQ(seen.size(), 8u);
}

// The near misses cover a shorter and a longer text, a change of case, and a difference in only
// the last or only the first byte, so a comparison that skips either end is caught.
TEST(ApiCredential, AdmitsOnlyItsOwnTextExactly) {
  const auto credential = ApiCredential::make("open sesame");
  ASSERT_TRUE(credential.has_value());
  EXPECT_TRUE(credential->admits("open sesame"));
  for (const std::string_view other :
       {"", "open sesam", "open sesame ", "Open sesame", "open sesamf", "xpen sesame"}) {
    EXPECT_FALSE(credential->admits(other)) << other;
  }
}

TEST(CredentialVerifier, TextFormReadsBackAndAdmitsTheCredential) {
  const auto credential = ApiCredential::make("open sesame");
  ASSERT_TRUE(credential.has_value());
  const CredentialVerifier verifier = credential->verifier();
  const std::string text = verifier.to_string();
  // "sha256:" takes 7 characters and the digest 64, which makes 71.
  EXPECT_EQ(text.size(), 71u);
  // The SHA-256 of "open sesame".
  EXPECT_EQ(text, "sha256:41ef4bb0b23661e66301aac36066912dac037827b4ae63a7b1165a5aa93ed4eb");
  const auto read = CredentialVerifier::read(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, verifier);
  EXPECT_TRUE(read->admits("open sesame"));
  EXPECT_FALSE(read->admits("open sesame "));
  EXPECT_FALSE(read->admits(""));
}

// White space around the text is trimmed, but the prefix, the digit count and the lowercase are
// exact: 63 or 65 digits, a `g`, or a prefix in capitals is refused.
TEST(CredentialVerifier, ReadingRefusesAnythingButTheLowercaseForm) {
  const std::string digits(64, 'a');
  const struct {
    std::string text;
    bool accepted;
  } cases[] = {
      {"sha256:" + digits, true},
      {"\n  sha256:" + digits + "  \n\n", true},
      {"sha256:" + std::string(64, 'A'), false},
      {"sha256:" + std::string(63, 'a'), false},
      {"sha256:" + std::string(65, 'a'), false},
      {digits, false},
      {"SHA256:" + digits, false},
      {"sha256:" + std::string(63, 'a') + "g", false},
      {"sha256 " + digits, false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto read = CredentialVerifier::read(c.text);
    EXPECT_EQ(read.has_value(), c.accepted) << c.text;
    if (!read) {
      EXPECT_EQ(read.error().reason, kNoVerifier);
    }
  }
}

// The constant is joined from several literals, where a space is easily lost or doubled at a seam.
// Comparing it with a text split at other places exposes that.
TEST(CredentialVerifier, TheRefusalIsOneSentenceWithSingleSpaces) {
  EXPECT_EQ(kNoVerifier,
            "it is not `sha256:` followed by the 64 lowercase hexadecimal digits of a SHA-256 digest, which is what "
            "`halvora credential issue` and `halvora credential verifier` print");
}

// A blank secret is refused, yet the spaces around a real one belong to it and must be presented
// too. The list includes the secret written twice, which would pass a comparison that wrapped
// around to the secret's start.
TEST(SharedSecret, MatchesOnlyTheWholeSecret) {
  EXPECT_EQ(SharedSecret::make("").error().reason, kEmptySecret);
  EXPECT_EQ(SharedSecret::make(" \t").error().reason, kEmptySecret);
  const auto secret = SharedSecret::make(" spaced secret ");
  ASSERT_TRUE(secret.has_value());
  EXPECT_TRUE(secret->matches(" spaced secret "));
  const std::optional<std::string_view> refused[] = {
      std::nullopt,     std::string_view(""), std::string_view("spaced secret"),
      " spaced secret", " spaced secret  ",   " spaced secret  spaced secret ",
      " spaced secreT ",
  };
  for (const auto& presented : refused) {
    EXPECT_FALSE(secret->matches(presented)) << presented.value_or("(nothing)");
  }
}

TEST(OperatorCredential, AdmitsByItsState) {
  const auto credential = ApiCredential::make("open sesame");
  ASSERT_TRUE(credential.has_value());
  const OperatorCredential none;
  const OperatorCredential plain(*credential);
  const OperatorCredential verified(credential->verifier());
  EXPECT_FALSE(none.configured());
  EXPECT_FALSE(none.admits("open sesame"));
  EXPECT_FALSE(none.admits(""));
  // Holding the credential itself or only its verifier must make no difference to who is admitted.
  for (const OperatorCredential* held : {&plain, &verified}) {
    EXPECT_TRUE(held->configured());
    EXPECT_TRUE(held->admits("open sesame"));
    EXPECT_FALSE(held->admits("open sesame!"));
    EXPECT_FALSE(held->admits(""));
  }
}

TEST(Digests, DifferInAnyByte) {
  const Digest a = sha256("a");
  EXPECT_TRUE(same_digest(a, sha256("a")));
  for (std::size_t i = 0; i < a.size(); ++i) {
    Digest b = a;
    // Flipping one bit guarantees a difference in byte `i` and nowhere else, so a comparison that
    // skipped that byte would fail here.
    b[i] ^= 0x80;
    EXPECT_FALSE(same_digest(a, b)) << i;
  }
}

}  // namespace
}  // namespace halvora_server
