#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "console/console.hpp"

namespace velmora::web {

struct ServerSettings {
  std::string app_name = "velmora";
  std::string server_name = "velmora";
  std::string run_mode = "dev";
  int64_t port = 0;     // 0: port 80 on all interfaces
  std::string address;  // empty: all interfaces, IPv4 and IPv6
  std::filesystem::path views_dir = "views";
  std::filesystem::path static_dir = "static";
  std::filesystem::path work_dir = ".";  // favicon.ico / robots.txt
  unsigned workers = 0;                  // operation threads; 0: a default
  unsigned io_threads = 0;               // network threads; 0: one per core
  bool access_log = true;                // the per-request debug line
};

/// HTTPPort text as a decimal integer; missing or not a number gives 0.
int64_t port_setting(std::string_view text);

/// Installs the cross-origin filter for `pattern` before routing.
void install_cors_filter(std::string_view pattern);

/// Loads the page templates, listens and serves with the process-wide route
/// table until the listener fails. Returns the process exit status: non-zero
/// when a template does not parse, 0 after "ListenAndServe: " failures.
int run(const ServerSettings& settings);

class Router;

/// An HTTP server over a route table, run on threads of its own.
class Server {
 public:
  using LogHook = std::function<void(console::Level, std::string_view)>;

  /// `router` must outlive the server.
  Server(ServerSettings settings, const Router& router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Every log line also goes to `hook` (set before start).
  void set_log_hook(LogHook hook);

  /// Loads the templates and serves on 127.0.0.1 at a free port. Returns an
  /// error when a template does not parse or the socket cannot be opened.
  [[nodiscard]] std::error_code start();

  /// Loads the templates and serves on `address` (empty: all interfaces,
  /// IPv6 and IPv4) at `port` (0: a free port).
  [[nodiscard]] std::error_code listen(std::string_view address, uint16_t port);

  /// The bound port, 0 before listening.
  uint16_t port() const;

  /// Blocks until stop() is called from another thread.
  void wait();

  /// Closes the listener and every connection and joins the threads.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::web
