#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::web {

struct ServerSettings {
  std::string app_name = "velmora";
  std::string server_name = "velmora";
  std::string run_mode = "dev";
  int64_t port = 0;             // 0: port 80 on all interfaces
  std::string address;          // empty: all interfaces, IPv4 and IPv6
  std::filesystem::path views_dir = "views";
  std::filesystem::path static_dir = "static";
  std::filesystem::path work_dir = ".";  // favicon.ico / robots.txt
  unsigned workers = 0;         // operation threads; 0: a default
};

/// HTTPPort text as a decimal integer; missing or not a number gives 0.
int64_t port_setting(std::string_view text);

/// Installs the cross-origin filter for `pattern` before routing.
void install_cors_filter(std::string_view pattern);

/// Loads the page templates, listens and serves with the process-wide route
/// table until the listener fails. Returns the process exit status: non-zero
/// when a template does not parse, 0 after "ListenAndServe: " failures.
int run(const ServerSettings& settings);

}  // namespace velmora::web
