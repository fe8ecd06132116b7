#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// SHA-256 from OpenSSL's libcrypto: the audit chain and file digests need the
// exact standard function, which is not ours to write.
namespace velmora::digest {

using Sha256Value = std::array<uint8_t, 32>;

/// An incremental SHA-256, for texts handed over in pieces (a spooled file).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  /// The digest of everything updated so far; the object starts over after it.
  [[nodiscard]] Sha256Value finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The digest of `bytes` in one call.
[[nodiscard]] Sha256Value sha256(std::string_view bytes);

/// The 64 lower-case hexadecimal digits of `value`.
[[nodiscard]] std::string hex(const Sha256Value& value);

}  // namespace velmora::digest
