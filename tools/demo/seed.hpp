#pragma once

#include <cstdint>
#include <string>

#include "store/error.hpp"

// Writes the demo company into the database and the parameter cache, as the
// platform's other services would. Every step looks first and writes only
// what is missing, so a second run changes nothing.
namespace velmora::demo {

struct SeedOptions {
  std::string password;       // for a new demo account; generated when empty
  std::string password_file;  // where a new or reset password is kept (mode 600)
  bool reset_password = false;
};

struct SeedCounts {
  int devices = 0, sensors = 0, limit_sets = 0, cache_entries = 0;
  int64_t readings = 0;
};

/// Ensures the demo account, devices, sensors, limit sets, measurement tables
/// and cache entries exist. Returns the first failure; what was written
/// before it stays.
[[nodiscard]] store::Error seed(const SeedOptions& options, SeedCounts& counts);

/// Appends one reading per demo sensor, stamped now, under its current limit
/// set. Returns the first failure.
[[nodiscard]] store::Error append_live_readings(int& appended);

}  // namespace velmora::demo
