#include "halvora-types/raw.h"

#include <openssl/evp.h>

namespace halvora {

std::string RawBytes::to_string() const {
  // Four characters for every started group of three bytes, and the NUL
  // EVP_EncodeBlock appends.
  std::string out((bytes_.size() + 2) / 3 * 4 + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_.data(),
                                      static_cast<int>(bytes_.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace halvora
