#include "models/Device/device_data.hpp"

namespace velmora::models::Device {

std::string history_record_columns() { return kDeviceDataHistoryValues.columns() + ", t_time"; }

void assign_record_time(std::string& out, const store::DateTime& t) {
  static constexpr std::string_view kZeroTimeText = "0001-01-01 00:00:00";
  if (t.null) {
    out.assign(kZeroTimeText);
    return;
  }
  char buf[19];
  const auto put = [&buf](size_t at, int v, size_t width) {
    for (size_t i = width; i-- > 0; v /= 10) buf[at + i] = static_cast<char>('0' + v % 10);
  };
  put(0, t.year, 4);
  buf[4] = '-';
  put(5, t.month, 2);
  buf[7] = '-';
  put(8, t.day, 2);
  buf[10] = ' ';
  put(11, t.hour, 2);
  buf[13] = ':';
  put(14, t.minute, 2);
  buf[16] = ':';
  put(17, t.second, 2);
  const std::string_view text(buf, sizeof buf);
  // Fields every month has need no check; other texts (a zero month or day,
  // the 30th of February) are checked whole and show the zero time if no
  // wall-clock time.
  const bool plain = t.year >= 0 && t.year <= 9999 && t.month >= 1 && t.month <= 12 &&
                     t.day >= 1 && t.day <= 28 && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 &&
                     t.minute <= 59 && t.second >= 0 && t.second <= 59;
  out.assign(plain || is_wall_clock_text(text) ? text : kZeroTimeText);
}

std::string summary_point_columns() { return kDeviceDataPointValues.columns() + ", t_time"; }

}  // namespace velmora::models::Device
