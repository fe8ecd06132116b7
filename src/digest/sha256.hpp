#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// SHA-256 of texts given piece by piece, from OpenSSL's libcrypto: files and
// records are proved by it, so it must be the standard function, not our own.
namespace velmora::digest {

using Sha256Value = std::array<unsigned char, 32>;

/// An incremental SHA-256. A context the library cannot make (no memory)
/// aborts: there is no digest to fall back on.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  /// The digest of everything given; the object starts over afterwards.
  [[nodiscard]] Sha256Value finish();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

/// The SHA-256 of `bytes` at once.
[[nodiscard]] Sha256Value sha256(std::string_view bytes);

/// Lower-case hexadecimal, 64 characters.
[[nodiscard]] std::string hex(const Sha256Value& v);

/// Standard base64 with padding (RFC 4648 section 4), as RFC 9530 writes digests.
[[nodiscard]] std::string base64(const Sha256Value& v);

}  // namespace velmora::digest
