#include "models/Account/sign_out.hpp"

#include "models/Account/account.hpp"
#include "store/cache.hpp"

namespace velmora::models::Account {

store::Error Redis_Tokey_Del(std::string_view Tokey) {
  if (!redisCache_Tokey) return {0, "token cache not open"};
  return store::del(*redisCache_Tokey, Tokey);
}

}  // namespace velmora::models::Account
