#include "digest/base64.hpp"

#include <openssl/evp.h>

namespace velmora::digest {

std::string base64(const Sha256Value& v) {
  // Four characters for every three bytes begun, and the terminating zero.
  unsigned char out[4 * ((sizeof(Sha256Value) + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, v.data(), static_cast<int>(v.size()));
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

}  // namespace velmora::digest
