/*
 * Keeps the shared device map behind its mutex. Each function here locks CountrySnMap_mutex
 * itself, so a caller that already holds this non-recursive mutex must not call them.
 */
#include "controllers/lib/realtime_registry.hpp"

#include <utility>

namespace velmora::controllers::lib {

void init_realtime_registry() {
  std::lock_guard lock(CountrySnMap_mutex);
  CountrySnMap.clear();
}

void add_realtime_device(std::string_view sn, Cl_ entry) {
  std::lock_guard lock(CountrySnMap_mutex);
  CountrySnMap.insert_or_assign(std::string(sn), std::move(entry));
}

// Returns copies, in key order, that stay valid after the lock is released.
std::vector<std::string> realtime_serials() {
  std::lock_guard lock(CountrySnMap_mutex);
  std::vector<std::string> keys;
  keys.reserve(CountrySnMap.size());
  for (const auto& [sn, entry] : CountrySnMap) keys.push_back(sn);
  return keys;
}

}  // namespace velmora::controllers::lib
