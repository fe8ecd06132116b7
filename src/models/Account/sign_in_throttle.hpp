#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "models/Account/admin.hpp"
#include "store/cache.hpp"

// Slows repeated failed sign-ins down without locking anyone out: the counts
// live in Redis so that every instance of the service sees the same ones.
namespace velmora::models::Account {

/// Key prefix of the attempt counts ("velmora_signin_fail:user:<uuid>",
/// "velmora_signin_fail:name:<fold>", "velmora_signin_fail:addr:<address>").
inline constexpr std::string_view kSignInFailPrefix = "velmora_signin_fail";

/// How long an attempt counts, from the first one of a count.
inline constexpr std::chrono::seconds kSignInFailWindow{900};

/// How many failures cost nothing and what the first delay is.
struct SignInLimits {
  int64_t user_free = 5;      // of one account, or one name that is none
  int64_t address_free = 20;  // from one address
  std::chrono::milliseconds first_delay{1000};
};

/// The limits in force; set before serving (tests shorten them), read-only
/// afterwards.
inline SignInLimits sign_in_limits;

/// The attempt counts; opened by init() (tests may assign their own). A null
/// handle reads as an unavailable cache.
inline std::shared_ptr<store::Cache> redisCache_SignInFail;

/// The delay for `failures` earlier failures when `free` of them cost nothing:
/// `first` at `free`, doubling with each further failure, at most 30 s.
[[nodiscard]] std::chrono::milliseconds failure_delay(int64_t failures, int64_t free,
                                                      std::chrono::milliseconds first);

/// The user part of a count's key: the account's uuid when the name resolves
/// to one, else the name's fold; `typed` (ASCII case and trailing blanks
/// folded, at most 256 bytes) only when the name could not be resolved.
[[nodiscard]] std::string user_count_key(const SignInName& name, std::string_view typed);

/// The address part of a count's key: the address, IPv6 ones cut to their
/// /64 (one subscriber's network, whose addresses are free to rotate).
[[nodiscard]] std::string address_count_key(std::string_view address);

/// One sign-in attempt as the throttle sees it.
class SignInAttempt {
 public:
  /// Counts the attempt for the user and the address before the password is
  /// checked; the delay follows from the counts it got. When Redis fails it
  /// prints a line and the attempt goes undelayed: sign-in never waits on an
  /// outage.
  SignInAttempt(const SignInName& name, std::string_view typed, std::string_view address);

  /// How long the answer is held back: the delay of the failures counted
  /// before this attempt.
  std::chrono::milliseconds delay() const { return delay_; }

  /// The password was right: clears the user's count and takes this attempt
  /// off the address's, so that it costs nothing. Failures are printed.
  void succeeded() const;
  /// The password could not be checked: takes this attempt off both counts.
  void withdrawn() const;

 private:
  std::string user_key_;
  std::string address_key_;
  bool user_counted_ = false;
  bool address_counted_ = false;
  std::chrono::milliseconds delay_{0};
};

}  // namespace velmora::models::Account
