#pragma once

#include <cstdint>
#include <string>
#include <system_error>

// Writes the demo company into the database and the parameter cache, as the
// platform's other services would. Every step looks first and writes only
// what is missing, so a second run changes nothing.
namespace velmora::demo {

/// A failure of the demo tool: the code and what was being done.
struct Error {
  std::error_code code;
  std::string context;  // empty: the code says it all

  Error() = default;
  Error(std::error_code c) : code(c) {}  // NOLINT: store results convert
  Error(std::error_code c, std::string what) : code(c), context(std::move(what)) {}

  explicit operator bool() const { return static_cast<bool>(code); }
  std::string message() const {
    return context.empty() ? code.message() : context + ": " + code.message();
  }
};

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
[[nodiscard]] Error seed(const SeedOptions& options, SeedCounts& counts);

/// Appends one reading per demo sensor, stamped now, under its current limit
/// set. Returns the first failure.
[[nodiscard]] Error append_live_readings(int& appended);

}  // namespace velmora::demo
