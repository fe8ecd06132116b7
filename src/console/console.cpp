#include "console/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace velmora::console {
namespace {

std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

void write_all(int fd, std::string_view text) {
  std::lock_guard lock(write_mutex());
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void write_line(int fd, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  write_all(fd, buf);
}

}  // namespace

void out(std::string_view line) { write_line(STDOUT_FILENO, line); }

void out_raw(std::string_view text) { write_all(STDOUT_FILENO, text); }

void err(std::string_view line) { write_line(STDERR_FILENO, line); }

std::string local_datetime_slashes() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[80];  // room for any int field values: -Wformat-truncation checks that
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void stdlog(std::string_view line) {
  std::string buf = local_datetime_slashes();
  buf.push_back(' ');
  buf.append(line);
  err(buf);
}

void log(Level level, std::string_view message) {
  static constexpr const char* kMarks[] = {"[C]", "[E]", "[W]", "[N]", "[I]", "[D]"};
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  char msbuf[8];
  std::snprintf(msbuf, sizeof msbuf, ".%03d", static_cast<int>(ms.count()));
  std::string buf = local_datetime_slashes();
  buf.append(msbuf);
  buf.push_back(' ');
  buf.append(kMarks[static_cast<int>(level)]);
  buf.push_back(' ');
  buf.append(message);
  out(buf);
}

}  // namespace velmora::console
