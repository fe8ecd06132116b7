#include "digest/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace velmora::digest {

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
  ~Context() { EVP_MD_CTX_free(md); }
};

namespace {

void start(EVP_MD_CTX* md) {
  if (EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) std::abort();
}

}  // namespace

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr) std::abort();
  start(ctx_->md);
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) std::abort();
}

Sha256Value Sha256::finish() {
  Sha256Value v{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_->md, v.data(), &n) != 1 || n != v.size()) std::abort();
  start(ctx_->md);
  return v;
}

Sha256Value sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string hex(const Sha256Value& v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(v.size() * 2);
  for (unsigned char c : v) {
    s += kHex[c >> 4];
    s += kHex[c & 0xf];
  }
  return s;
}

std::string base64(const Sha256Value& v) {
  // 4 characters per 3 bytes, rounded up, and the terminating zero.
  unsigned char out[4 * ((sizeof(Sha256Value) + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, v.data(), static_cast<int>(v.size()));
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

}  // namespace velmora::digest
