#include "halvora-types/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "halvora-types/shared_library.h"

namespace halvora::crypto {
namespace {

// The soname of OpenSSL 3's libcrypto, whose headers the entries' types come from.
constexpr const char* kSoname = "libcrypto.so.3";

struct Library {
  decltype(&::EVP_Digest) digest;
  decltype(&::EVP_sha256) sha256;
  decltype(&::RAND_bytes) rand_bytes;
};

std::expected<Library, std::string> open_library() {
  auto opened = SharedLibrary::open(kSoname);
  if (!opened) {
    return std::unexpected(fmt::format(
        "OpenSSL's libcrypto could not be loaded ({}); install the libssl3 package",
        opened.error()));
  }
  Library lib{};
  opened->find(lib.digest, "EVP_Digest");
  opened->find(lib.sha256, "EVP_sha256");
  opened->find(lib.rand_bytes, "RAND_bytes");
  if (!opened->missing().empty()) {
    return std::unexpected(
        fmt::format("the libcrypto installed ({}) has no `{}`", kSoname, opened->missing()));
  }
  return lib;
}

const std::expected<Library, std::string>& loaded() {
  static const std::expected<Library, std::string> library = open_library();
  return library;
}

[[noreturn]] void fail(std::string_view what) {
  std::fputs(fmt::format("halvora: {}\n", what).c_str(), stderr);
  std::abort();
}

const Library& library() {
  const auto& lib = loaded();
  if (!lib) fail(lib.error());
  return *lib;
}

}  // namespace

std::expected<void, std::string> load() {
  const auto& lib = loaded();
  if (!lib) return std::unexpected(lib.error());
  return {};
}

Sha256 sha256(std::span<const std::uint8_t> bytes) {
  const Library& lib = library();
  Sha256 digest{};
  unsigned int size = 0;
  if (lib.digest(bytes.data(), bytes.size(), digest.data(), &size, lib.sha256(), nullptr) != 1 ||
      size != digest.size()) {
    fail("libcrypto failed to compute a SHA-256 digest");
  }
  return digest;
}

Sha256 sha256(std::string_view bytes) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void random_bytes(std::span<std::uint8_t> bytes) {
  const Library& lib = library();
  if (lib.rand_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    fail("the random source failed");
  }
}

}  // namespace halvora::crypto
