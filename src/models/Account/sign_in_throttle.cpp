#include "models/Account/sign_in_throttle.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "console/console.hpp"
#include "store/error.hpp"
#include "text/integer.hpp"

namespace velmora::models::Account {
namespace {

constexpr std::chrono::milliseconds kFirstDelay{1000};
constexpr std::chrono::milliseconds kMaxDelay{30000};
constexpr size_t kMaxUserKey = 256;

// Opened on first use; tests set their own before.
std::shared_ptr<store::Cache> counts() {
  static std::mutex opening;
  std::lock_guard lock(opening);
  if (!redisCache_SignInFail)
    redisCache_SignInFail =
        store::Cache::open(store::cache_settings(std::string(kSignInFailPrefix)));
  return redisCache_SignInFail;
}

int64_t read_count(store::Cache& cache, const std::string& key) {
  const std::optional<std::string> v = cache.get(key);
  if (!v) return 0;
  return text::parse_int64(*v, true).value_or(0);
}

void report(std::string_view what, const std::error_code& e) {
  if (e) console::out("sign-in throttle " + std::string(what) + ": " + e.message());
}

}  // namespace

std::chrono::milliseconds failure_delay(int64_t failures, int64_t free) {
  if (failures < free) return std::chrono::milliseconds{0};
  const int64_t doublings = failures - free;
  // 2^5 s already passes the cap.
  if (doublings >= 5) return kMaxDelay;
  return std::min(kMaxDelay, kFirstDelay * (int64_t{1} << doublings));
}

std::string user_count_key(std::string_view user) {
  while (!user.empty() && user.back() == ' ') user.remove_suffix(1);
  std::string key = "user:";
  for (char c : user.substr(0, kMaxUserKey))
    key += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return key;
}

SignInAttempt::SignInAttempt(std::string_view user, std::string_view address)
    : user_key_(user_count_key(user)), address_key_("addr:" + std::string(address)) {
  const std::shared_ptr<store::Cache> cache = counts();
  if (!cache->available()) return;
  delay_ = std::max(failure_delay(read_count(*cache, user_key_), kUserFreeFailures),
                    failure_delay(read_count(*cache, address_key_), kAddressFreeFailures));
}

void SignInAttempt::failed() const {
  int64_t n = 0;
  std::error_code e = store::count_with_expiry(*counts(), user_key_, kSignInFailWindow, n);
  report("count", e);
  // One line per attempt is enough when Redis is down.
  if (e) return;
  report("count", store::count_with_expiry(*counts(), address_key_, kSignInFailWindow, n));
}

void SignInAttempt::succeeded() const { report("clear", store::del(*counts(), user_key_)); }

}  // namespace velmora::models::Account
