#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "store/cache.hpp"

// Slows repeated failed sign-ins down without locking anyone out: the counts
// live in Redis so that every instance of the service sees the same ones.
namespace velmora::models::Account {

/// Key prefix of the failure counts ("velmora_signin_fail:user:<name>" and
/// "velmora_signin_fail:addr:<address>").
inline constexpr std::string_view kSignInFailPrefix = "velmora_signin_fail";

/// How long a failure counts.
inline constexpr std::chrono::seconds kSignInFailWindow{900};

/// Failures of one user name, then of one address, before attempts slow down.
inline constexpr int64_t kUserFreeFailures = 5;
inline constexpr int64_t kAddressFreeFailures = 20;

/// The failure counts; opened on the first sign-in unless set before (tests).
inline std::shared_ptr<store::Cache> redisCache_SignInFail;

/// The delay for `failures` earlier failures when `free` of them cost
/// nothing: 1 s at `free`, doubling with each further failure, at most 30 s.
[[nodiscard]] std::chrono::milliseconds failure_delay(int64_t failures, int64_t free);

/// The user-name part of a count's key: the name as the account lookup
/// compares it (ASCII case and trailing blanks do not matter), at most 256
/// bytes.
[[nodiscard]] std::string user_count_key(std::string_view user);

/// One sign-in attempt as the throttle sees it.
class SignInAttempt {
 public:
  /// Reads the counts of `user` and `address`. A Redis failure reads as no
  /// failure, so sign-in never waits on an outage.
  SignInAttempt(std::string_view user, std::string_view address);

  /// How long the answer is held back.
  std::chrono::milliseconds delay() const { return delay_; }

  /// Counts a failure for the user name and the address.
  void failed() const;
  /// Clears the user name's count.
  void succeeded() const;

 private:
  std::string user_key_;
  std::string address_key_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace velmora::models::Account
