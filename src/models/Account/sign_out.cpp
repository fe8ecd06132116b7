/*
 * Ends a token's life by deleting its cache entry; a null cache handle is reported as unavailable,
 * not dereferenced.
 */
#include "models/Account/sign_out.hpp"

#include "models/Account/account.hpp"
#include "store/cache.hpp"
#include "store/error.hpp"

namespace velmora::models::Account {

std::error_code Redis_Tokey_Del(std::string_view Tokey) {
  if (!redisCache_Tokey) return store::CacheConnectionErrc::unavailable;
  return store::del(*redisCache_Tokey, Tokey);
}

}  // namespace velmora::models::Account
