#include "models/Account/sign_in_throttle.hpp"

#include <algorithm>
#include <boost/asio/ip/network_v6.hpp>

#include "console/console.hpp"
#include "store/error.hpp"

namespace velmora::models::Account {
namespace {

constexpr std::chrono::milliseconds kMaxDelay{30000};
constexpr size_t kMaxTypedKey = 256;

void report(std::string_view what, const std::error_code& e) {
  if (e)
    console::out("sign-in throttle " + std::string(what) + ": redis (sign-in counts) " +
                 e.message());
}

// The count this attempt got, 0 when it could not be counted.
std::error_code count(store::Cache* cache, const std::string& key, int64_t& n) {
  n = 0;
  if (cache == nullptr) return store::CacheConnectionErrc::unavailable;
  return store::count_with_expiry(*cache, key, kSignInFailWindow, n);
}

std::error_code uncount(store::Cache* cache, const std::string& key) {
  if (cache == nullptr) return store::CacheConnectionErrc::unavailable;
  return store::uncount(*cache, key);
}

}  // namespace

std::chrono::milliseconds failure_delay(int64_t failures, int64_t free,
                                        std::chrono::milliseconds first) {
  if (failures < free) return std::chrono::milliseconds{0};
  const int64_t doublings = failures - free;
  // 2^40 times any first delay of a millisecond or more passes the cap.
  if (doublings >= 40) return kMaxDelay;
  return std::min(kMaxDelay, first * (int64_t{1} << doublings));
}

std::string user_count_key(const SignInName& name, std::string_view typed) {
  if (!name.uuid.empty()) return "user:" + name.uuid;
  if (!name.fold.empty()) return "name:" + name.fold;
  while (!typed.empty() && typed.back() == ' ') typed.remove_suffix(1);
  std::string key = "typed:";
  for (char c : typed.substr(0, kMaxTypedKey))
    key += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return key;
}

std::string address_count_key(std::string_view address) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  const ip::address_v6 v6 = ip::make_address_v6(std::string(address), ec);
  if (ec || v6.is_v4_mapped()) return "addr:" + std::string(address);
  return "addr:" + ip::make_network_v6(v6, 64).canonical().to_string();
}

SignInAttempt::SignInAttempt(const SignInName& name, std::string_view typed,
                             std::string_view address)
    : user_key_(user_count_key(name, typed)), address_key_(address_count_key(address)) {
  const std::shared_ptr<store::Cache> cache = redisCache_SignInFail;
  const SignInLimits limits = sign_in_limits;
  int64_t user = 0;
  int64_t from = 0;
  std::error_code e = count(cache.get(), user_key_, user);
  user_counted_ = !e;
  // One line per attempt is enough when Redis is down.
  if (!e) {
    e = count(cache.get(), address_key_, from);
    address_counted_ = !e;
  }
  report("count", e);
  // The count includes this attempt; its delay is that of the ones before.
  delay_ = std::max(failure_delay(user - 1, limits.user_free, limits.first_delay),
                    failure_delay(from - 1, limits.address_free, limits.first_delay));
}

void SignInAttempt::succeeded() const {
  const std::shared_ptr<store::Cache> cache = redisCache_SignInFail;
  std::error_code e =
      cache ? store::del(*cache, user_key_) : store::CacheConnectionErrc::unavailable;
  // Cleared rather than taken back, the address's count would be reset by
  // anyone holding one account between guesses at others.
  if (!e && address_counted_) e = uncount(cache.get(), address_key_);
  report("clear", e);
}

void SignInAttempt::withdrawn() const {
  const std::shared_ptr<store::Cache> cache = redisCache_SignInFail;
  std::error_code e;
  if (user_counted_) e = uncount(cache.get(), user_key_);
  if (!e && address_counted_) e = uncount(cache.get(), address_key_);
  report("withdraw", e);
}

}  // namespace velmora::models::Account
