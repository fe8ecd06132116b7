#include "models/Account/tokey.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "console/console.hpp"
#include "models/Account/account.hpp"

namespace velmora::models::Account {
namespace {

std::mutex source_mutex;
RandomSource random_source;  // empty: system_random

RandomSource current_source() {
  std::lock_guard lock(source_mutex);
  return random_source;
}

}  // namespace

store::Error system_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      return store::Error{code, std::string("getrandom: ") + std::strerror(code)};
    }
    done += static_cast<size_t>(n);
  }
  return store::Error{};
}

void set_random_source(RandomSource source) {
  std::lock_guard lock(source_mutex);
  random_source = std::move(source);
}

std::string format_token(std::array<uint8_t, 16> b) {
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

std::pair<std::string, store::Error> Add_Tokey_Set(std::string_view Uuid) {
  RandomSource source = current_source();
  for (;;) {
    std::array<uint8_t, 16> bytes{};
    store::Error err = source ? source(bytes) : system_random(bytes);
    if (err) return {std::string(), std::move(err)};
    std::string token = format_token(bytes);
    // The test only guards against a token that is already live; it is not
    // atomic with the store below.
    if (redisCache_Tokey->exists(token)) {
      console::out_raw("申请 TOKEY 重复！重新生成。" + token);
      continue;
    }
    // A token that was never stored could not be resolved later, so the
    // sign-in must not hand it out.
    err = redisCache_Tokey->put(token, Uuid, std::chrono::seconds(kTokeyCacheSeconds));
    if (err) return {std::string(), std::move(err)};
    return {std::move(token), store::Error{}};
  }
}

std::pair<std::string, bool> Redis_Tokey_Get(std::string_view Tokey) {
  if (Tokey.size() < 10) return {std::string(), false};
  if (!redisCache_Tokey->exists(Tokey)) return {std::string(), false};
  auto uuid = redisCache_Tokey->get(Tokey);
  if (!uuid) return {std::string(), false};
  // Sliding expiry: the renewal does not depend on the account lookup.
  (void)redisCache_Tokey->put(Tokey, *uuid, std::chrono::seconds(kTokeyCacheSeconds));
  return {std::move(*uuid), true};
}

}  // namespace velmora::models::Account
