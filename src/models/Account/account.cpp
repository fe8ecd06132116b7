#include "models/Account/account.hpp"

#include "models/schema.hpp"

namespace velmora::models::Account {

void init() {
  store::register_record(schema::Admin());
  redisCache_Admin = store::Cache::open(store::cache_settings("redis_Cold_User_Admin"));
  redisCache_Tokey = store::Cache::open(store::cache_settings("redis_Cold_User_Tokey"));
}

}  // namespace velmora::models::Account
