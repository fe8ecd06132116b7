#include "models/Account/tokey.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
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

std::error_code system_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    done += static_cast<size_t>(n);
  }
  return {};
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

std::pair<std::string, std::error_code> Add_Tokey_Set(std::string_view Uuid) {
  RandomSource source = current_source();
  for (;;) {
    std::array<uint8_t, 16> bytes{};
    std::error_code err = source ? source(bytes) : system_random(bytes);
    if (err) return {std::string(), err};
    std::string token = format_token(bytes);
    // The test only guards against a token that is already live; it is not
    // atomic with the store below.
    bool live = false;
    if ((err = redisCache_Tokey->exists(token, live))) return {std::string(), err};
    if (live) {
      console::out_raw("申请 TOKEY 重复！重新生成。" + token);
      continue;
    }
    // A token that was never stored could not be resolved later, so the
    // sign-in must not hand it out.
    err = redisCache_Tokey->put(token, Uuid, std::chrono::seconds(kTokeyCacheSeconds));
    if (err) return {std::string(), err};
    return {std::move(token), std::error_code{}};
  }
}

std::error_code Redis_Tokey_Get(std::string_view Tokey, std::optional<std::string>& uuid) {
  uuid.reset();
  if (Tokey.size() < 10) return {};
  // Sliding expiry: the renewal travels with the read, before and apart from
  // the account lookup.
  return redisCache_Tokey->get_renew(Tokey, std::chrono::seconds(kTokeyCacheSeconds), uuid);
}

}  // namespace velmora::models::Account
