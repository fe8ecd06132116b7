#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

// Which sensors a company owns, and the serial each is stored under: the
// database compares serials under its collation, while a measurement table
// is named by the stored serial's exact bytes.
namespace velmora::models::Device {

/// The ownership checks of one request: each distinct pair is asked once.
/// Requests naming many pairs compare them with the company's sensors read
/// in one statement, and ask the database only where its collation might
/// equate texts that differ in bytes.
class SensorOwnership {
 public:
  /// `candidates`: how many pairs the request may ask about.
  SensorOwnership(int64_t pid, size_t candidates);

  /// The stored serial of the company's sensor that (`sn`, `id`) names, or
  /// nothing. A rejected statement prints its line and reads as nothing; an
  /// outage is kept in error() and reads as nothing.
  [[nodiscard]] std::optional<std::string> stored_serial(std::string_view sn, int64_t id);

  /// The first outage met.
  [[nodiscard]] const std::error_code& error() const { return error_; }

 private:
  std::optional<std::string> ask(std::string_view sn, int64_t id);
  void prefetch();

  int64_t pid_;
  bool prefetched_ = false;
  bool irregular_ = false;  // a stored serial outside [A-Za-z0-9_]
  std::unordered_set<std::string> exact_;
  std::unordered_set<std::string> folded_;
  std::unordered_map<std::string, std::optional<std::string>> asked_;
  std::error_code error_;
};

}  // namespace velmora::models::Device
