#pragma once

#include <string>

#include "digest/sha256.hpp"

namespace velmora::digest {

/// Standard base64 with padding (RFC 4648 section 4), as RFC 9530 writes a
/// digest in Repr-Digest; from libcrypto, beside the digest itself.
[[nodiscard]] std::string base64(const Sha256Value& v);

}  // namespace velmora::digest
