/*
 * Finds libcrypto's functions at run time and computes digests and random bytes through them. The
 * first call that needs the library opens it, and the outcome, a table of pointers or an error
 * sentence, is kept for the rest of the process. `load` hands a failed outcome back to its caller,
 * while the digest and random functions end the process on it. A stream owns one context from its
 * constructor to its destructor, and its updates must come before its single `finish`.
 */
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

// `decltype` takes each pointer's type from OpenSSL's header without using the function itself, so
// calls are type checked while nothing here has to be linked against libcrypto.
struct Library {
  decltype(&::EVP_Digest) digest;
  decltype(&::EVP_sha256) sha256;
  decltype(&::RAND_bytes) rand_bytes;
  decltype(&::EVP_MD_CTX_new) context_new;
  decltype(&::EVP_MD_CTX_free) context_free;
  decltype(&::EVP_DigestInit_ex) digest_init;
  decltype(&::EVP_DigestUpdate) digest_update;
  decltype(&::EVP_DigestFinal_ex) digest_final;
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
  opened->find(lib.context_new, "EVP_MD_CTX_new");
  opened->find(lib.context_free, "EVP_MD_CTX_free");
  opened->find(lib.digest_init, "EVP_DigestInit_ex");
  opened->find(lib.digest_update, "EVP_DigestUpdate");
  opened->find(lib.digest_final, "EVP_DigestFinal_ex");
  if (!opened->missing().empty()) {
    return std::unexpected(
        fmt::format("the libcrypto installed ({}) has no `{}`", kSoname, opened->missing()));
  }
  return lib;
}

const std::expected<Library, std::string>& loaded() {
  // A local static is initialised once, even when several threads arrive together. A failure is
  // kept as well, so a library installed later is not noticed until the process restarts.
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
  // libcrypto returns 1 for success. The size it writes back must be 32, or the array would not be
  // exactly filled by the digest.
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

Sha256Stream::Sha256Stream() {
  const Library& lib = library();
  EVP_MD_CTX* context = lib.context_new();
  if (context == nullptr || lib.digest_init(context, lib.sha256(), nullptr) != 1) {
    fail("libcrypto failed to begin a SHA-256 digest");
  }
  context_ = context;
}

// Frees the context whether or not `finish` was called, since finishing a digest does not free it.
Sha256Stream::~Sha256Stream() { library().context_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256Stream::update(std::string_view bytes) {
  if (library().digest_update(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) != 1) {
    fail("libcrypto failed to compute a SHA-256 digest");
  }
}

Sha256 Sha256Stream::finish() {
  Sha256 digest{};
  unsigned int size = 0;
  if (library().digest_final(static_cast<EVP_MD_CTX*>(context_), digest.data(), &size) != 1 ||
      size != digest.size()) {
    fail("libcrypto failed to compute a SHA-256 digest");
  }
  return digest;
}

std::string hex(const Sha256& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (const std::uint8_t byte : digest) {
    // The high four bits come first, so the byte 0xa7 gives "a7" and 32 bytes give 64 digits.
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0xf]);
  }
  return text;
}

}  // namespace halvora::crypto
