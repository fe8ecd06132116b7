#pragma once

#include <cstdint>

// The bounds a history request is served within; set at start, read per request.
namespace velmora::models::Device {

struct HistoryLimits {
  /// Page lengths above this are written to a file as they are read, not held.
  int64_t spool_above = 10000;
  /// Requests naming more sensor pairs than this are refused unread.
  int64_t max_sensors = 1000;
};

/// The limits in force (the defaults until set).
[[nodiscard]] HistoryLimits history_limits();

/// Replaces the limits in force; values below 1 take their defaults.
void set_history_limits(const HistoryLimits& limits);

/// The limits of the settings History_SpoolAbove and History_MaxSensors
/// (absent, 0 or malformed: the defaults).
[[nodiscard]] HistoryLimits history_limits_from_settings();

}  // namespace velmora::models::Device
