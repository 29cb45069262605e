// The operator's bearer credential, the verifier the server prefers to hold
// in its place, the webhook's shared secret, and whom a running server admits
// as the operator. Every comparison here takes a time that depends only on
// the lengths involved, never on where two texts differ.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace halvora_server {

using Digest = std::array<std::uint8_t, 32>;

// Why a text was refused, or why no credential could be made: one sentence
// without a subject, which the caller places after the key, file or command
// it concerns.
struct CredentialRefusal {
  std::string reason;
  friend bool operator==(const CredentialRefusal&, const CredentialRefusal&) = default;
};

inline constexpr std::string_view kEmptyCredential =
    "it is empty, and anything that can reach this server's API can command a printer";
inline constexpr std::string_view kUncarriedCharacter =
    "it carries a control character or a character outside printable ASCII, which no "
    "`Authorization` header carries intact";
inline constexpr std::string_view kEdgeSpace =
    "it begins or ends with a space, which an `Authorization` header does not carry";
inline constexpr std::string_view kNoVerifier =
    "it is not `sha256:` followed by the 64 lowercase hexadecimal digits "
    "of a SHA-256 digest, which is what `halvora credential issue` "
    "and `halvora credential verifier` print";
inline constexpr std::string_view kEmptySecret =
    "it is empty, and anything that can post to the ingress can pause a printer";

Digest sha256(std::string_view bytes);

// Whether two digests are equal, visiting every byte whatever they hold.
bool same_digest(const Digest& a, const Digest& b);

// 32 bytes of the operating system's random source, in URL-safe Base64
// without padding: 43 characters. Fails with the source's own error.
std::expected<std::string, CredentialRefusal> mint_token();

class CredentialVerifier;

class ApiCredential {
 public:
  // Keeps the text exactly as given; refuses one of the three reasons above.
  static std::expected<ApiCredential, CredentialRefusal> make(std::string text);
  static std::expected<ApiCredential, CredentialRefusal> generate();

  const std::string& text() const { return text_; }
  CredentialVerifier verifier() const;
  // Same length and every byte equal; a text of another length is not compared.
  bool admits(std::string_view presented) const;

 private:
  explicit ApiCredential(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

// The SHA-256 digest of a credential's text; written "sha256:" and 64
// lowercase hexadecimal digits.
class CredentialVerifier {
 public:
  explicit CredentialVerifier(const Digest& digest) : digest_(digest) {}

  // Trims white space at both ends; refuses with `kNoVerifier`.
  static std::expected<CredentialVerifier, CredentialRefusal> read(std::string_view text);

  bool admits(std::string_view presented) const;
  std::string to_string() const;
  const Digest& digest() const { return digest_; }

  friend bool operator==(const CredentialVerifier&, const CredentialVerifier&) = default;

 private:
  Digest digest_;
};

// The webhook's shared secret, held exactly as configured.
class SharedSecret {
 public:
  static std::expected<SharedSecret, CredentialRefusal> make(std::string text);

  // Nothing presented, an empty text, or any other text than the secret is false.
  bool matches(std::optional<std::string_view> presented) const;

 private:
  explicit SharedSecret(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

// Whom the server admits as the operator; settled at start, then read-only.
class OperatorCredential {
 public:
  OperatorCredential() = default;  // none: nobody is the operator
  explicit OperatorCredential(CredentialVerifier verifier) : held_(std::move(verifier)) {}
  explicit OperatorCredential(ApiCredential credential) : held_(std::move(credential)) {}

  bool configured() const { return !std::holds_alternative<std::monostate>(held_); }
  bool admits(std::string_view presented) const;

 private:
  std::variant<std::monostate, CredentialVerifier, ApiCredential> held_;
};

}  // namespace halvora_server
