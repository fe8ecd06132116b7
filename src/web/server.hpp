#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "console/console.hpp"

namespace velmora::web {

class Server;

/// What one answered request was, for observers.
struct RequestRecord {
  std::string_view
      route;  // the matched route pattern; "static" for a static file; "" when none matched
  std::string_view method;  // request method as sent
  int status;
  std::chrono::nanoseconds elapsed;
};
using RequestObserver = std::function<void(const RequestRecord&)>;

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
  size_t max_connections = 10000;        // beyond it: 503 and closed
  // Peers whose X-Forwarded-For names the client for decisions about it
  // (sign-in throttling); anyone else could write any address there.
  std::vector<std::string> trusted_proxies{"127.0.0.1", "::1"};
  uint64_t body_memory_budget = uint64_t{256} << 20;  // request bodies held at once
  // The rate a request body must keep up after 5 s from its head, or 408; 0: no minimum.
  uint64_t min_body_bytes_per_second = 1024;
  std::chrono::milliseconds drain_limit{10000};
  std::function<void()> on_drain;  // called once when draining starts, before the listener closes
  std::function<void(Server&)> on_listening;  // called after listen() succeeded, before serving
  // run() only: called before the server it handed to on_listening goes, so
  // whoever kept it stops reading it.
  std::function<void()> on_released;
  RequestObserver observer;  // called once per answered request (any thread, must be cheap)
  // A request head must be whole this long after accept (a fresh connection)
  // or after its first byte (a kept-alive one); else 408 and closed.
  std::chrono::milliseconds head_timeout{10000};
  // How long a kept-alive connection may wait for the first byte of its next
  // request; above a reverse proxy's keep-alive time-out, so the proxy closes first.
  std::chrono::milliseconds idle_timeout{75000};
};

/// Loads the page templates, listens and serves with the process-wide route
/// table until the listener fails or SIGTERM/SIGINT drains it. Returns the
/// process exit status: non-zero when a template does not parse, 0 after
/// "ListenAndServe: " failures and after a drain.
int run(const ServerSettings& settings);

class Router;

/// An HTTP server over a route table, run on threads of its own.
class Server {
 public:
  using LogHook = std::function<void(console::Level, std::string_view)>;

  /// `router` must outlive the server.
  Server(ServerSettings settings, const Router& router);
  ~Server();  // NOLINT(bugprone-exception-escape): see server.cpp
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Every log line also goes to `hook` (set before start).
  void set_log_hook(LogHook hook);

  /// Loads the templates and serves on 127.0.0.1 at a free port. Returns an
  /// error when a template does not parse or the socket cannot be opened.
  [[nodiscard]] std::error_code start();

  /// Loads the templates and serves on `address` (empty: all interfaces,
  /// IPv6 and IPv4) at `port` (0: a free port). A call after one that
  /// succeeded returns an error and leaves the running server as it is.
  [[nodiscard]] std::error_code listen(std::string_view address, uint16_t port);

  /// The bound port, 0 before listening.
  uint16_t port() const;

  /// The connections being served now.
  size_t open_connections() const;

  /// The connections with a request on them (not waiting for a next one).
  size_t requests_in_flight() const;

  /// True while connections are being turned away at the cap (one was
  /// within the last second).
  bool saturated() const;

  /// Blocks until stop() is called from another thread.
  void wait();

  /// Stops accepting (serves what the listeners had queued, then closes
  /// them) and waits up to `limit` for every connection to end: requests in
  /// flight and requests arriving on kept-alive connections are answered with
  /// `Connection: close`. Returns whether all ended in time. stop() may follow.
  bool drain(std::chrono::milliseconds limit);

  /// Closes the listener and every connection, waits half a second at most
  /// for operations still running and joins the I/O threads. Operations
  /// that run longer are left on their threads with the state they use,
  /// which then stays until the process ends.
  void stop();

 private:
  friend int run(const ServerSettings& settings);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::web
