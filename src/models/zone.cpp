/*
 * Works out the name of the host's time zone and converts between instants, wall-clock times and
 * their texts. Wall-clock times travel as civil seconds, the local date and time counted as if it
 * were UTC, so wall equals instant plus offset. The name is chosen from sources gathered
 * beforehand, while offsets come from the C library. LocalClock::place builds on offset_at and
 * keeps the offsets of the last day asked about, which makes it a mutating call.
 */
#include "models/zone.hpp"

#include <unistd.h>

#include <sys/stat.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace velmora::models {
namespace {

constexpr std::string_view kZoneInfo = "/usr/share/zoneinfo/";

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A relative name without "..": what the zone database can hold.
bool plausible(std::string_view name) {
  return !name.empty() && name.front() != '/' && name.find("..") == std::string_view::npos;
}

bool zone_file_exists(std::string_view name) {
  // The name is checked before it is joined to the directory, so an absolute name or one with ".."
  // never reaches stat. S_ISREG then turns down directories such as "America".
  if (!plausible(name)) return false;
  struct stat st {};
  const std::string path = std::string(kZoneInfo) + std::string(name);
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string zone_name(const ZoneSources& sources) {
  if (sources.tz) {
    std::string_view tz = *sources.tz;
    // POSIX lets a zone name be written ":Area/City".
    if (!tz.empty() && tz.front() == ':') tz.remove_prefix(1);
    // A POSIX rule such as "<+08>-8" is plausible but has no zone file, so the search goes on to
    // the next source. Without an is_zone callback TZ is passed over altogether.
    if (plausible(tz) && sources.is_zone && sources.is_zone(tz)) return std::string(tz);
  }
  if (sources.timezone_file) {
    const std::string_view name = trim(*sources.timezone_file);
    if (plausible(name)) return std::string(name);
  }
  if (sources.localtime_link) {
    const std::string& link = *sources.localtime_link;
    constexpr std::string_view kMark = "zoneinfo/";
    // Matching the mark anywhere handles absolute and relative links alike:
    // "../usr/share/zoneinfo/Europe/Paris" gives "Europe/Paris". Only the part after the mark has
    // to be plausible.
    if (const size_t at = link.find(kMark); at != std::string::npos) {
      const std::string_view name = std::string_view(link).substr(at + kMark.size());
      if (plausible(name)) return std::string(name);
    }
  }
  return "UTC";
}

std::string local_zone_name() {
  ZoneSources s;
  if (const char* tz = std::getenv("TZ")) s.tz = tz;
  if (std::ifstream in("/etc/timezone"); in) {
    std::string line;
    std::getline(in, line);
    s.timezone_file = line;
  }
  char target[PATH_MAX];
  const ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
  // readlink writes no terminating NUL, so the length it returns bounds the string. It returns -1
  // when the path is not a link, which leaves this source empty.
  if (n > 0) s.localtime_link = std::string(target, static_cast<size_t>(n));
  s.is_zone = zone_file_exists;
  return zone_name(s);
}

std::string utc_offset_text(long seconds_east) {
  const char sign = seconds_east < 0 ? '-' : '+';
  // The sign is split off first because dividing a negative number would put a minus on both
  // parts. -12600 becomes 12600 and prints as "UTC-03:30".
  const long a = seconds_east < 0 ? -seconds_east : seconds_east;
  char buf[32];
  std::snprintf(buf, sizeof buf, "UTC%c%02ld:%02ld", sign, a / 3600, a / 60 % 60);
  return buf;
}

std::string iso_offset_text(long seconds_east) {
  const char sign = seconds_east < 0 ? '-' : '+';
  const long a = seconds_east < 0 ? -seconds_east : seconds_east;
  char buf[32];
  // Offsets with odd seconds occur in old local mean times: 1172 prints as "+00:19:32".
  if (a % 60 != 0) {
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld:%02ld", sign, a / 3600, a / 60 % 60, a % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, a / 60 % 60);
  }
  return buf;
}

void append_civil_text(std::string& out, int64_t wall, char separator) {
  int64_t days = wall / 86400;
  int64_t rem = wall % 86400;
  // Division truncates towards zero, so times before 1970 need flooring: -1 gives day 0 and
  // remainder -1, corrected to day -1 and 86399, which is 23:59:59 on 1969-12-31.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // civil_from_days
  const int64_t z = days + 719468;
  // Days are counted from 0000-03-01 in eras of 400 years, 146097 days each. Starting years in
  // March puts the leap day last. Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306, mp
  // 10, and so 1970-01-01.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, hence the added one.
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  // Written digit by digit: exports write two of these per row.
  char buf[48];
  size_t n = 0;
  // The digit code below holds for four-digit years only; others have a varying length, so n is
  // taken from snprintf.
  if (y < 0 || y > 9999) {
    n = static_cast<size_t>(std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y)));
  } else {
    const auto yy = static_cast<unsigned>(y);
    buf[0] = static_cast<char>('0' + yy / 1000);
    buf[1] = static_cast<char>('0' + yy / 100 % 10);
    buf[2] = static_cast<char>('0' + yy / 10 % 10);
    buf[3] = static_cast<char>('0' + yy % 10);
    n = 4;
  }
  const auto two = [&](unsigned v) {
    buf[n++] = static_cast<char>('0' + v / 10);
    buf[n++] = static_cast<char>('0' + v % 10);
  };
  const auto r = static_cast<unsigned>(rem);
  buf[n++] = '-';
  two(m);
  buf[n++] = '-';
  two(d);
  buf[n++] = separator;
  two(r / 3600);
  buf[n++] = ':';
  two(r / 60 % 60);
  buf[n++] = ':';
  two(r % 60);
  out.append(buf, n);
}

std::string civil_text(int64_t wall, char separator) {
  std::string s;
  append_civil_text(s, wall, separator);
  return s;
}

std::string iso_text(int64_t wall, long seconds_east) {
  return civil_text(wall, 'T') + iso_offset_text(seconds_east);
}

long LocalClock::offset_at(int64_t t) const {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  // localtime_r fails when the year does not fit in a tm; such an instant counts as offset 0.
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

WallPlacement LocalClock::place(int64_t wall) {
  int64_t day = wall / 86400;
  if (wall % 86400 < 0) --day;
  if (day != day_) {
    // Offsets change at most once within a few days in every zone in use.
    const int64_t noon = day * 86400 + 43200;
    // The day's noon is used as if it were an instant. It is off by the zone's offset, less than a
    // day, so samples two days either side still enclose the whole local day.
    before_ = offset_at(noon - int64_t{2} * 86400);
    after_ = offset_at(noon + int64_t{2} * 86400);
    plain_ = before_ == after_ && offset_at(noon) == before_;
    day_ = day;
  }
  WallPlacement p;
  p.offset_before = before_;
  p.offset_after = after_;
  if (plain_) {
    p.earlier = p.later = wall - before_;
    return p;
  }
  // Each reading holds only if its offset is really in force at the instant it yields. When +02:00
  // falls back to +01:00 at 01:00 UTC, wall 02:30 gives 00:30 and 01:30 UTC, both valid: repeated.
  // When +01:00 springs to +02:00 at 01:00 UTC, it gives 01:30 and 00:30 UTC, neither valid:
  // skipped, and 01:30 UTC is kept.
  const int64_t a = wall - before_;
  const int64_t b = wall - after_;
  const bool a_ok = offset_at(a) == before_;
  const bool b_ok = offset_at(b) == after_;
  if (a_ok && b_ok && a != b) {
    p.kind = WallPlacement::Kind::repeated;
    p.earlier = a < b ? a : b;
    p.later = a < b ? b : a;
  } else if (!a_ok && !b_ok) {
    p.kind = WallPlacement::Kind::skipped;
    p.earlier = p.later = a;
  } else {
    p.earlier = p.later = a_ok ? a : b;
  }
  return p;
}

std::vector<ZoneChange> LocalClock::changes(int64_t from, int64_t to, size_t max_count) const {
  std::vector<ZoneChange> out;
  if (to <= from) return out;
  // A day a step: no zone changes twice within one.
  constexpr int64_t kStep = 86400;
  // Bounded work for a period reaching back to a zero date: its last century.
  constexpr int64_t kSpan = int64_t{100} * 366 * kStep;
  int64_t t = to - from > kSpan ? to - kSpan : from;
  long off = offset_at(t);
  while (t < to && out.size() < max_count) {
    // Comparing the remaining distance shortens the last step so that it ends at `to`, and keeps t
    // + kStep from overshooting it.
    const int64_t next = to - t > kStep ? t + kStep : to;
    const long next_off = offset_at(next);
    if (next_off != off) {
      int64_t lo = t, hi = next;  // offset_at(lo) == off, offset_at(hi) != off
      // Halving keeps the old offset at lo and a different one at hi. It ends with them one second
      // apart, after at most 17 rounds for a day, so hi is the first second of the new offset.
      while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        (offset_at(mid) == off ? lo : hi) = mid;
      }
      out.push_back({hi, off, next_off});
      off = next_off;
    }
    t = next;
  }
  return out;
}

std::string local_utc_offset(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  return utc_offset_text(tm.tm_gmtoff);
}

std::string utc_ms_text(int64_t at_ms) {
  int64_t seconds = at_ms / 1000;
  int64_t ms = at_ms % 1000;
  // Floors as append_civil_text does: -1 ms becomes second -1 and 999 ms.
  if (ms < 0) {
    ms += 1000;
    seconds -= 1;
  }
  std::string out = civil_text(seconds, 'T');
  const std::string fraction = std::to_string(1000 + ms);  // "1042" for 42 ms
  out += '.';
  out += fraction.substr(1);
  out += 'Z';
  return out;
}

}  // namespace velmora::models
