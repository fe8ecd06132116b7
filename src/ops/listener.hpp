#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

// The operations listener: /healthz, /readyz and /metrics on an address of
// their own, never on the public port.
namespace velmora::ops {

enum class OpsErrc {
  bad_address = 1,  // not "ip:port" / "[ipv6]:port" with a port 0-65535
};
const std::error_category& ops_category();
std::error_code make_error_code(OpsErrc e);

/// A listening address taken apart.
struct ListenAddress {
  std::string host;  // an IP literal, without brackets
  uint16_t port = 0;
};

/// Parses "127.0.0.1:9464" or "[::1]:9464"; host names are not taken, so
/// that the address cannot depend on name resolution at start.
[[nodiscard]] std::error_code parse_listen_address(std::string_view text, ListenAddress& out);

class Readiness;

/// One answer of the listener.
struct OpsResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

/// Answers `path` for GET/HEAD: /healthz, /readyz (from `readiness`),
/// /metrics (from `metrics`); anything else is 404.
OpsResponse answer(std::string_view method, std::string_view path, const Readiness& readiness,
                   const std::function<std::string()>& metrics);

class Listener {
 public:
  /// `readiness` must outlive the listener; `metrics` renders /metrics.
  Listener(const Readiness& readiness, std::function<std::string()> metrics);
  ~Listener();  // stops
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// Binds `address` and serves on a thread of its own. Returns the bind
  /// failure (address in use, not local).
  [[nodiscard]] std::error_code listen(const ListenAddress& address);
  /// The bound port; 0 before listen().
  uint16_t port() const;
  /// Closes the listener and its connections and joins the threads.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::ops

template <>
struct std::is_error_code_enum<velmora::ops::OpsErrc> : std::true_type {};
