/*
 * Makes, checks and compares the secrets that admit callers. Text enters through the `make` and
 * `read` functions, which refuse bad input with a `CredentialRefusal`, so the comparing methods
 * can rely on what was checked there. `OperatorCredential` passes a presented text to whichever
 * form it holds: a verifier hashes it and compares digests, a plaintext credential compares bytes.
 * The comparisons fold their differences into one value and look at it after the last byte, so the
 * time taken does not tell where the first mismatch was.
 */
#include "halvora-server/credentials/credential.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <system_error>

#include "codec/utf8.h"
#include "halvora-types/crypto.h"

namespace halvora_server {
namespace {

// Keeps the compiler from seeing through a value, so a comparison cannot be
// turned into one that stops at the first difference.
inline std::uint8_t opaque(std::uint8_t v) {
  // The empty assembly claims to read and change `v`, so the optimizer can assume nothing about
  // its value afterwards.
  asm volatile("" : "+r"(v));
  return v;
}

// 1 when equal, 0 otherwise, without a branch.
inline std::uint8_t equal_byte(std::uint8_t a, std::uint8_t b) {
  const unsigned diff = static_cast<unsigned>(a ^ b);
  // For equal bytes `diff` is 0 and the result is 0 ^ 1 = 1. For 0x41 and 0x43 `diff` is 2, `diff
  // | -diff` is 0xFFFFFFFE, shifted 0xFFFFFF, and the flipped low bit is 0.
  return opaque(static_cast<std::uint8_t>(((diff | (0u - diff)) >> 8) ^ 1u) & 1u);
}

std::expected<void, CredentialRefusal> fill_random(std::uint8_t* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    // The call may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from `filled`.
    const ssize_t got = ::getrandom(out + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CredentialRefusal{std::system_category().message(errno)});
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

std::string url_safe_base64(const std::uint8_t* bytes, std::size_t size) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The unpadded length, rounded up: 32 bytes give (128 + 2) / 3 = 43 characters, 40 from ten full
  // groups and 3 from the last two bytes.
  out.reserve((size * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (size - i == 1) {
    const std::uint32_t n = bytes[i] << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (size - i == 2) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::optional<CredentialRefusal> credential_refusal(std::string_view text) {
  // Blank text goes first, which also makes `front` and `back` below valid.
  if (codec::trim_unicode_space(text).empty()) {
    return CredentialRefusal{std::string(kEmptyCredential)};
  }
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Printable ASCII passes; tabs, newlines, DEL and the bytes of any non-ASCII character do not.
    // Spaces inside are allowed, and those at the edges are refused below.
    if (b < 0x20 || b > 0x7E) return CredentialRefusal{std::string(kUncarriedCharacter)};
  }
  if (text.front() == ' ' || text.back() == ' ') {
    return CredentialRefusal{std::string(kEdgeSpace)};
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Digest sha256(std::string_view bytes) {
  return halvora::crypto::sha256(bytes);
}

bool same_digest(const Digest& a, const Digest& b) {
  std::uint8_t all = 1;
  for (std::size_t i = 0; i < a.size(); ++i) all &= equal_byte(a[i], b[i]);
  return opaque(all) == 1;
}

std::expected<std::string, CredentialRefusal> mint_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto filled = fill_random(bytes.data(), bytes.size()); !filled) {
    return std::unexpected(std::move(filled.error()));
  }
  return url_safe_base64(bytes.data(), bytes.size());
}

std::expected<ApiCredential, CredentialRefusal> ApiCredential::make(std::string text) {
  if (auto refused = credential_refusal(text)) return std::unexpected(std::move(*refused));
  return ApiCredential(std::move(text));
}

std::expected<ApiCredential, CredentialRefusal> ApiCredential::generate() {
  auto token = mint_token();
  if (!token) return std::unexpected(std::move(token.error()));
  // Needs no `credential_refusal`: the token is 43 characters from an alphabet without spaces or
  // control characters.
  return ApiCredential(std::move(*token));
}

CredentialVerifier ApiCredential::verifier() const { return CredentialVerifier(sha256(text_)); }

bool ApiCredential::admits(std::string_view presented) const {
  // The loop reads both texts by one index, so the lengths must agree first.
  if (presented.size() != text_.size()) return false;
  std::uint8_t all = 1;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    all &= equal_byte(static_cast<std::uint8_t>(presented[i]),
                      static_cast<std::uint8_t>(text_[i]));
  }
  return opaque(all) == 1;
}

std::expected<CredentialVerifier, CredentialRefusal> CredentialVerifier::read(
    std::string_view text) {
  const std::string_view trimmed = codec::trim_unicode_space(text);
  constexpr std::string_view kPrefix = "sha256:";
  // Exactly 7 + 64 characters after trimming, which keeps the indexes below in range.
  if (trimmed.size() != kPrefix.size() + 64 || !trimmed.starts_with(kPrefix)) {
    return std::unexpected(CredentialRefusal{std::string(kNoVerifier)});
  }
  Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = hex_value(trimmed[kPrefix.size() + 2 * i]);
    const int low = hex_value(trimmed[kPrefix.size() + 2 * i + 1]);
    if (high < 0 || low < 0) return std::unexpected(CredentialRefusal{std::string(kNoVerifier)});
    // Two digits make a byte: "a3" gives 10 << 4 | 3 = 163. Uppercase digits are refused, as
    // `hex_value` gives -1 for them.
    digest[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return CredentialVerifier(digest);
}

bool CredentialVerifier::admits(std::string_view presented) const {
  return same_digest(sha256(presented), digest_);
}

std::string CredentialVerifier::to_string() const {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out = "sha256:";
  for (const std::uint8_t b : digest_) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::expected<SharedSecret, CredentialRefusal> SharedSecret::make(std::string text) {
  // `matches` takes a remainder by the length of the text, so an empty secret must not get
  // through. Other text is kept untrimmed.
  if (codec::trim_unicode_space(text).empty()) {
    return std::unexpected(CredentialRefusal{std::string(kEmptySecret)});
  }
  return SharedSecret(std::move(text));
}

bool SharedSecret::matches(std::optional<std::string_view> presented) const {
  if (!presented) return false;
  // The lengths count as a difference too: against the secret "ab", "abab" matches at each wrapped
  // index, but 2 ^ 4 = 6 keeps the result from being 0.
  std::size_t accumulator = text_.size() ^ presented->size();
  for (std::size_t i = 0; i < presented->size(); ++i) {
    accumulator |= opaque(static_cast<std::uint8_t>((*presented)[i] ^ text_[i % text_.size()]));
  }
  return accumulator == 0;
}

bool OperatorCredential::admits(std::string_view presented) const {
  if (const auto* verifier = std::get_if<CredentialVerifier>(&held_)) {
    return verifier->admits(presented);
  }
  if (const auto* credential = std::get_if<ApiCredential>(&held_)) {
    return credential->admits(presented);
  }
  // Neither form is held, so nobody is admitted.
  return false;
}

}  // namespace halvora_server
