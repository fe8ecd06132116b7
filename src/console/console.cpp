/*
 * Writes text to standard output and standard error through one path: write_all takes out colour
 * escapes where the stream should not get them, then writes under a process-wide lock. The colour
 * choice and the remembered terminal answers are atomics, read without that lock. A call to
 * set_colour forgets those answers, so the next check in automatic mode asks the system again.
 */
#include "console/console.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace velmora::console {
namespace {

// Built on first use, so a static initialiser elsewhere can already write.
std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

std::atomic<Colour> g_choice{Colour::automatic};
// Whether standard output and standard error are terminals; -1 until asked.
std::atomic<int> g_tty[2] = {-1, -1};

bool is_terminal(int fd) {
  // Slot 1 is standard error; any other descriptor shares slot 0.
  std::atomic<int>& known = g_tty[fd == STDERR_FILENO ? 1 : 0];
  int tty = known.load(std::memory_order_relaxed);
  if (tty < 0) {
    tty = ::isatty(fd) == 1 ? 1 : 0;
    known.store(tty, std::memory_order_relaxed);
  }
  return tty == 1;
}

void write_all(int fd, std::string_view text) {
  // Declared outside the block because `text` may view it until the loop ends.
  std::string plain;
  if (text.find('\x1b') != std::string_view::npos && !colour_enabled(fd)) {
    plain = strip_colour(text);
    text = plain;
  }
  std::lock_guard lock(write_mutex());
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal came before any byte was written, so try again. Any other error drops the rest of
      // the text, and the caller is not told.
      if (errno == EINTR) continue;
      return;
    }
    // One write may take only part of the text; the lock stays held until the rest is out.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void write_line(int fd, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  // Joined to the line before the lock is taken; written apart, another thread's text could come
  // between.
  buf.push_back('\n');
  write_all(fd, buf);
}

}  // namespace

std::optional<Colour> parse_colour(std::string_view setting) {
  std::string lower;
  for (const char c : setting)
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  if (lower.empty() || lower == "auto") return Colour::automatic;
  if (lower == "on") return Colour::on;
  if (lower == "off") return Colour::off;
  return std::nullopt;
}

void set_colour(Colour choice) {
  g_choice.store(choice, std::memory_order_relaxed);
  // Asked again: the streams may have been redirected since.
  for (auto& tty : g_tty) tty.store(-1, std::memory_order_relaxed);
}

bool colour_enabled(int fd) {
  switch (g_choice.load(std::memory_order_relaxed)) {
    case Colour::on:
      return true;
    case Colour::off:
      return false;
    case Colour::automatic:
      break;
  }
  return is_terminal(fd);
}

std::string strip_colour(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      // Only a sequence ending in 'm' is dropped: ESC[31mred becomes red. For ESC[2K the ESC is
      // copied below and the scan goes on at '['.
      if (j < text.size() && text[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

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
  // Indexed by the enum's value, so kMarks must keep the order of Level: warning is 2, "[W]".
  buf.append(kMarks[static_cast<int>(level)]);
  buf.push_back(' ');
  buf.append(message);
  out(buf);
}

}  // namespace velmora::console
