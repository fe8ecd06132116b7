/*
 * Wraps a libcrypto digest context behind an opaque State, which keeps OpenSSL out of the header.
 * The context is initialised on construction and again at the end of finish, so update may follow
 * either one.
 */
#include "digest/sha256.hpp"

#include <openssl/evp.h>

#include <new>

namespace velmora::digest {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    // Only allocation fails here: the digest is built into the library.
    EVP_MD_CTX_free(state_->ctx);
    // The destructor does not run for a constructor that throws, hence the release just before.
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(std::string_view bytes) {
  // An empty view may hold a null pointer and would add nothing to the digest.
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

Sha256Value Sha256::finish() {
  Sha256Value out{};
  unsigned length = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &length);
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  return out;
}

Sha256Value sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string hex(const Sha256Value& value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size() * 2);
  for (uint8_t b : value) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

}  // namespace velmora::digest
