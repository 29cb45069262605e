// SHA-256 and random bytes from OpenSSL's libcrypto, loaded the first time
// they are needed instead of when the program starts. The same program is the
// operator's and the agent's quick command, most of whose commands never
// digest anything; and loading the library at run time, rather than linking
// a copy in, keeps the system's security updates reaching it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace halvora::crypto {

using Sha256 = std::array<std::uint8_t, 32>;

// Loads the library now; the sentence why when it cannot be. The server calls
// it at start, so that a missing library stops it there and not at its first
// digest.
std::expected<void, std::string> load();

// Both end the process with a line on stderr when the library cannot be
// loaded or fails: a wrong digest or predictable bytes would be worse.
Sha256 sha256(std::span<const std::uint8_t> bytes);
Sha256 sha256(std::string_view bytes);
void random_bytes(std::span<std::uint8_t> bytes);

// The digest in 64 lowercase hexadecimal digits, as records keep it.
std::string hex(const Sha256& digest);

// A SHA-256 digest taken over bytes that come in parts, none of them kept.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given; the stream takes nothing after it.
  Sha256 finish();

 private:
  void* context_;  // libcrypto's EVP_MD_CTX
};

}  // namespace halvora::crypto
