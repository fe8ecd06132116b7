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
    if (plausible(tz) && sources.is_zone && sources.is_zone(tz)) return std::string(tz);
  }
  if (sources.timezone_file) {
    const std::string_view name = trim(*sources.timezone_file);
    if (plausible(name)) return std::string(name);
  }
  if (sources.localtime_link) {
    const std::string& link = *sources.localtime_link;
    constexpr std::string_view kMark = "zoneinfo/";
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
  if (n > 0) s.localtime_link = std::string(target, static_cast<size_t>(n));
  s.is_zone = zone_file_exists;
  return zone_name(s);
}

std::string utc_offset_text(long seconds_east) {
  const char sign = seconds_east < 0 ? '-' : '+';
  const long a = seconds_east < 0 ? -seconds_east : seconds_east;
  char buf[32];
  std::snprintf(buf, sizeof buf, "UTC%c%02ld:%02ld", sign, a / 3600, a / 60 % 60);
  return buf;
}

std::string local_utc_offset(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  return utc_offset_text(tm.tm_gmtoff);
}

}  // namespace velmora::models
