/*
 * Runs the wrappers against the real libcrypto of the machine: the library loads, known texts give
 * their known digests both whole and in parts, and random bytes differ between draws.
 */
#include "halvora-types/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace halvora::crypto {
namespace {

TEST(CryptoTest, LoadsTheSystemLibrary) { EXPECT_TRUE(load().has_value()); }

TEST(CryptoTest, Sha256MatchesKnownDigests) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [text, digest] : cases) {
    EXPECT_EQ(hex(sha256(text)), digest) << text;
    // The same bytes given in parts of every size.
    for (std::size_t part = 1; part <= 7; ++part) {
      // `finish` ends a stream, so each part size needs a new one. With "abc" and parts of 2 it is
      // given "ab" and then "c", as `substr` shortens the last part; the empty text gets no update
      // at all.
      Sha256Stream stream;
      for (std::size_t at = 0; at < text.size(); at += part) stream.update(text.substr(at, part));
      EXPECT_EQ(hex(stream.finish()), digest) << text << " in parts of " << part;
    }
  }
}

TEST(CryptoTest, RandomBytesFillTheWholeSpan) {
  std::array<std::uint8_t, 64> first{};
  std::array<std::uint8_t, 64> second{};
  random_bytes(first);
  random_bytes(second);
  // Two draws of 512 bits agree, or either stays all zero, only by a fault.
  EXPECT_NE(first, second);
  const std::array<std::uint8_t, 64> zero{};
  EXPECT_NE(first, zero);
  EXPECT_NE(second, zero);
}

}  // namespace
}  // namespace halvora::crypto
