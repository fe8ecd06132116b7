#include <utility>

#include "conf/config.hpp"
#include "conf/settings.hpp"
#include "store/cache.hpp"

namespace velmora::store {

CacheSettings cache_settings(std::string prefix) {
  CacheSettings settings;
  settings.prefix = std::move(prefix);
  settings.address = conf::Redis_address;
  settings.db_num = conf::Redis_dbNum;
  settings.password = conf::Redis_password;
  settings.connect_timeout = std::chrono::seconds(conf::number("Redis_connectTimeout"));
  settings.command_timeout = std::chrono::seconds(conf::number("Redis_commandTimeout"));
  return settings;
}

}  // namespace velmora::store
