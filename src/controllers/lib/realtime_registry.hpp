#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The devices that the realtime loop asks for their current readings, keyed
// by serial number. Every access holds CountrySnMap_mutex.
namespace velmora::controllers::lib {

struct Cl_ {
  std::map<std::string, std::string> Uuid_list;
};

inline std::mutex CountrySnMap_mutex;
inline std::map<std::string, Cl_> CountrySnMap;

/// Empties the registry; called once at start-up.
void init_realtime_registry();

/// Adds `sn` (or replaces its entry).
void add_realtime_device(std::string_view sn, Cl_ entry = {});

/// The registered serial numbers at this moment.
std::vector<std::string> realtime_serials();

}  // namespace velmora::controllers::lib
