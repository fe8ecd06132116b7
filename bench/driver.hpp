// What the bench drivers share: the private stack's settings from the
// environment (bench/lib.sh exports them), the pool on them, medians of
// timed runs and the process's own memory figures.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "store/db.hpp"

namespace velmora::bench {

using Clock = std::chrono::steady_clock;

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The pool on the stack's MariaDB, working in database DB; says why on
// stderr when it cannot be opened.
inline bool open_env_pool(const std::string& db, int64_t max_idle) {
  store::PoolSettings s;
  s.host_port = env("VELMORA_MYSQL_HOST") + ":" + env("VELMORA_MYSQL_PORT");
  s.database = db;
  s.user = env("VELMORA_MYSQL_USER");
  s.password = env("VELMORA_MYSQL_PASSWORD");
  s.max_idle = max_idle;
  if (std::error_code e = store::open_pool(s)) {
    std::cerr << "pool: " << e.message() << "\n";
    return false;
  }
  return true;
}

inline double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    t.push_back(ms_since(t0));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// A figure of /proc/self/status in MiB (VmRSS, VmHWM).
inline double status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
  return 0;
}

// Clears the peak resident set so that VmHWM measures from now on.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace velmora::bench
