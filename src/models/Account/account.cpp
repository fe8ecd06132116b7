/*
 * Registers the account record, then fills the shared cache handles. They are assigned without a
 * lock, so init() must finish before other threads use them.
 */
#include "models/Account/account.hpp"

#include "models/Account/sign_in_throttle.hpp"
#include "models/schema.hpp"

namespace velmora::models::Account {

void init() {
  store::register_record(schema::Admin());
  redisCache_Admin = store::Cache::open(store::cache_settings("redis_Cold_User_Admin"));
  redisCache_Tokey = store::Cache::open(store::cache_settings("redis_Cold_User_Tokey"));
  redisCache_SignInFail = store::Cache::open(store::cache_settings(std::string(kSignInFailPrefix)));
}

}  // namespace velmora::models::Account
