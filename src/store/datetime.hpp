#pragma once

namespace velmora::store {

/// A DATETIME column as its local wall-clock reading; `null` for NULL and for
/// the zero date 0000-00-00 00:00:00.
struct DateTime {
  bool null = true;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int microsecond = 0;
};

}  // namespace velmora::store
