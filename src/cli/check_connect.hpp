#pragma once

#include <chrono>
#include <string>
#include <vector>

// `velmora --check-config --connect`: whether the database, Redis and the
// broker answer with the settings start-up would take.
namespace velmora::cli {

/// Longest wait for the broker's CONNACK; the broker has no connect time-out
/// setting of its own.
inline constexpr std::chrono::seconds kBrokerProbeTimeout{5};

/// One server tried.
struct Probe {
  std::string server{};   // "database", "redis", "broker"
  std::string address{};  // host:port tried, without secrets
  bool answered = false;
  std::chrono::milliseconds elapsed{0};
  std::string why{};   // what failed; empty when it answered
  std::string keys{};  // the settings to look at when it failed
};

/// Tries the three servers of the loaded configuration (conf::load_from), at
/// once, each bounded by its connect time-out; results in the order above.
std::vector<Probe> probe_servers();

/// The line for `p`: "database 127.0.0.1:3306: answered in 3 ms", or
/// "redis 127.0.0.1:1: Connection refused after 0 ms (Redis_address)".
std::string probe_line(const Probe& p);

}  // namespace velmora::cli
