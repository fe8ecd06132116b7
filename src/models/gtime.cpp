/*
 * Converts between wall-clock fields, unix seconds and two text forms. wall_seconds turns fields
 * into seconds as if they were UTC and civil_from_seconds reverses it; a zone offset is subtracted
 * on the way in and added on the way out. from_local takes that offset from the C library,
 * parse_rfc3339 from the text. Both parsers go through parse_fields, which checks shape and ranges
 * before any arithmetic, and both printers through put_date_time. The zero time skips the
 * arithmetic and prints as fixed text.
 */
#include "models/gtime.hpp"

#include <time.h>

#include <charconv>

namespace velmora::models {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// C++ division truncates towards zero, which would put times before 1970 on the wrong day: -1 /
// 86400 is 0, while floor_div gives -1. The divisor must not be 0.
int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its shifted year and moves no other date.
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  // Day of the year counted from 1 March: 1 March gives 0 and 1 January gives 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 the era is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

// Inverse of days_from_civil with the time of day split off first. For s = -1, days is -1 and sod
// is 86399, giving 1969-12-31 23:59:59.
Civil civil_from_seconds(int64_t s) {
  const int64_t days = floor_div(s, kSecondsPerDay);
  const int64_t sod = s - days * kSecondsPerDay;
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out of doe before dividing by 365, so the last day of a leap year does not
  // spill into the next year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  Civil c;
  // Undoes the March-based year: January and February belong to the following calendar year.
  c.year = yoe + era * 400 + (m <= 2);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  return c;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// The local zone's offset from UTC at the instant `t`; 0 when the C library
// cannot tell.
int32_t local_offset(int64_t t) {
  const auto tt = static_cast<time_t>(t);
  struct tm tm;
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// kLocalZone is a marker, not an offset: the local offset is looked up for the instant, so it
// follows daylight saving changes.
int32_t shown_offset(const Time& t) {
  return t.zone_offset == Time::kLocalZone ? local_offset(t.unix_seconds) : t.zone_offset;
}

void put_digits(std::string& out, int64_t v, int width) {
  // The sign is not counted in the width: -5 with width 4 gives "-0005".
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const int n = static_cast<int>(r.ptr - buf);
  if (n < width) out.append(static_cast<size_t>(width - n), '0');
  out.append(buf, r.ptr);
}

void put_date_time(std::string& out, const Civil& c, char separator) {
  put_digits(out, c.year, 4);
  out.push_back('-');
  put_digits(out, c.month, 2);
  out.push_back('-');
  put_digits(out, c.day, 2);
  out.push_back(separator);
  put_digits(out, c.hour, 2);
  out.push_back(':');
  put_digits(out, c.minute, 2);
  out.push_back(':');
  put_digits(out, c.second, 2);
}

// Reads exactly `n` digits at s[pos].
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // The bounds check comes before any read, and out is left untouched on failure.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "YYYY-MM-DD?hh:mm:ss" with range checks; `sep` accepts the separator.
template <class Sep>
bool parse_fields(std::string_view s, Sep sep, Fields& f) {
  // Makes the fixed indexes below valid. Longer text passes, so callers must check what follows
  // the 19th character.
  if (s.size() < 19) return false;
  if (!digits(s, 0, 4, f.year) || s[4] != '-' || !digits(s, 5, 2, f.month) || s[7] != '-' ||
      !digits(s, 8, 2, f.day) || !sep(s[10]) || !digits(s, 11, 2, f.hour) || s[13] != ':' ||
      !digits(s, 14, 2, f.minute) || s[16] != ':' || !digits(s, 17, 2, f.second)) {
    return false;
  }
  // The month is tested before the day because days_in_month uses it as an array index. A leap
  // second, 60, is refused.
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= days_in_month(f.year, f.month) &&
         f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

int64_t wall_seconds(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s) {
  // Months out of 1..12 carry into the year, as mktime does.
  const int64_t carry = floor_div(mo - 1, 12);
  // Month 13 of 2023 becomes January 2024; month 0 gives a carry of -1 and becomes December of the
  // year before.
  y += carry;
  mo -= carry * 12;
  // The day is added to the first of the month, so a day beyond the month's end runs on into the
  // next month.
  return (days_from_civil(y, mo, 1) + d - 1) * kSecondsPerDay + h * 3600 + mi * 60 + s;
}

}  // namespace

Time Time::from_local(const store::DateTime& dt) {
  if (dt.null) return Time{};
  int64_t micro = dt.microsecond;
  // Brings the microseconds into 0..999999: -1 becomes 999999 with one second borrowed.
  int64_t extra = floor_div(micro, 1000000);
  micro -= extra * 1000000;
  const int64_t wall =
      wall_seconds(dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second) + extra;
  // The offset in force at the instant, found from a first guess. A reading
  // in a skipped hour is taken with the offset after the change; one in a
  // repeated hour is its first occurrence.
  const int32_t first = local_offset(wall);
  // The first offset was looked up as if the wall time were UTC, which can land on the wrong side
  // of a zone change. With +1 turning to +2 at 01:00 UTC, a reading of 01:30 first gets +2; the
  // resulting 23:30 UTC has +1, so the result is 00:30 UTC.
  int64_t t = wall - first;
  const int32_t second = local_offset(t);
  if (second != first) t = wall - second;
  Time r;
  r.unix_seconds = t;
  r.nanos = static_cast<int32_t>(micro * 1000);
  return r;
}

std::string Time::local_text() const {
  std::string out;
  out.reserve(19);
  if (is_zero()) {
    out = "0001-01-01 00:00:00";
    return out;
  }
  put_date_time(out, civil_from_seconds(unix_seconds + shown_offset(*this)), ' ');
  return out;
}

std::string Time::rfc3339() const {
  if (is_zero()) return "0001-01-01T00:00:00Z";
  const int32_t offset = shown_offset(*this);
  const Civil c = civil_from_seconds(unix_seconds + offset);
  // The format has room for four year digits only, so other years give an empty string that
  // callers must expect.
  if (c.year < 0 || c.year > 9999) return {};
  std::string out;
  out.reserve(35);
  put_date_time(out, c, 'T');
  if (nanos != 0) {
    char frac[9];
    int32_t n = nanos;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    // Trailing zeros are dropped: 120000000 nanoseconds print as ".12". A nonzero value leaves at
    // least one digit.
    size_t len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, len);
  }
  if (offset == 0) {
    out.push_back('Z');
  } else {
    // Seconds of an offset (old local mean times) are not shown.
    int32_t minutes = offset / 60;
    // The sign comes from the whole minutes, before they are made positive: -19800 seconds is -330
    // minutes and prints "-05:30", while -30 seconds prints "+00:00".
    out.push_back(minutes < 0 ? '-' : '+');
    if (minutes < 0) minutes = -minutes;
    put_digits(out, minutes / 60, 2);
    out.push_back(':');
    put_digits(out, minutes % 60, 2);
  }
  return out;
}

std::optional<Time> Time::parse_rfc3339(std::string_view s) {
  Fields f;
  if (!parse_fields(
          s, [](char c) { return c == 'T' || c == 't'; }, f))
    return std::nullopt;
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    // RFC 3339 sets no limit on fraction digits; beyond nanoseconds they are
    // truncated.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n++ < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" reads 5 and is multiplied by ten eight
    // times, giving 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  // The zone is mandatory; a text ending after the seconds or the fraction is refused.
  if (pos >= s.size()) return std::nullopt;
  int32_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone.
  if (pos != s.size()) return std::nullopt;
  Time t;
  // A positive offset means local time is ahead of UTC, so it is subtracted: 12:00:00+02:00 is
  // 10:00:00 UTC.
  t.unix_seconds = wall_seconds(f.year, f.month, f.day, f.hour, f.minute, f.second) - offset;
  t.nanos = nanos;
  // Keeps the offset as written, so rfc3339() shows the time in the zone it was given in.
  t.zone_offset = offset;
  return t;
}

std::optional<Time> Time::parse_local_text(std::string_view s) {
  Fields f;
  // The exact length rules out fractions and zones, which this form does not carry.
  if (s.size() != 19 || !parse_fields(
                            s, [](char c) { return c == ' '; }, f))
    return std::nullopt;
  store::DateTime dt;
  dt.null = false;
  dt.year = f.year;
  dt.month = f.month;
  dt.day = f.day;
  dt.hour = f.hour;
  dt.minute = f.minute;
  dt.second = f.second;
  return from_local(dt);
}

bool is_wall_clock_text(std::string_view s) {
  Fields f;
  // Ranges count as well as shape: "0000-00-00 00:00:00" has the right form but fails on month 0.
  return s.size() == 19 && parse_fields(
                               s, [](char c) { return c == ' '; }, f);
}

}  // namespace velmora::models
