#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "store/datetime.hpp"
#include "store/error.hpp"

// The MySQL connection pool ("default") and its statements. Every statement
// is a server-side prepared statement with bound parameters and bound results.
namespace velmora::store {

/// A bound statement parameter.
using Param = std::variant<std::nullptr_t, int64_t, double, std::string_view>;

/// How a result column is bound.
enum class Column { integer, real, text, datetime };

/// One fetched row; valid only during the row callback. NULL reads as 0,
/// empty text or a null DateTime.
class Row {
 public:
  virtual ~Row() = default;
  virtual bool is_null(size_t i) const = 0;
  virtual int64_t integer(size_t i) const = 0;
  virtual double real(size_t i) const = 0;
  virtual std::string_view text(size_t i) const = 0;
  virtual DateTime datetime(size_t i) const = 0;
};

struct PoolSettings {
  // host:port over TCP, or a comma-separated list of them: the nodes of a
  // cluster in the order they are tried.
  std::string host_port;
  std::string database;
  std::string user;
  std::string password;
  int64_t max_idle = 0;                     // 0 or less: no idle connection kept
  int64_t max_open = 0;                     // 0 or less: no limit; callers wait at the limit
  std::chrono::seconds connect_timeout{0};  // 0: the built-in 10 s
  // Each read or write on a connection; 0: the built-in 30 s. A server that
  // stops answering then fails the statement instead of holding the request.
  std::chrono::seconds io_timeout{0};
};

/// Runs one statement on a pooled connection and calls `on_row` for each
/// result row, in order. `columns` says how to bind each result column. A
/// connection lost before any row was read (2006/2013) is retried once on a
/// fresh connection. Returns the failure, translated once here: a
/// DbConnectionErrc (outage) or a statement error (the server's number).
[[nodiscard]] std::error_code query(std::string_view sql, std::initializer_list<Param> params,
                                    std::initializer_list<Column> columns,
                                    const std::function<void(const Row&)>& on_row);

/// query() with the parameters and result columns given as ranges, for
/// statements whose shape is known only at run time.
[[nodiscard]] std::error_code query_list(std::string_view sql, std::span<const Param> params,
                                         std::span<const Column> columns,
                                         const std::function<void(const Row&)>& on_row);

/// Runs `side` on a store thread while the caller runs `main`, for two
/// statements that need not wait on each other; returns when both are done.
/// When many callers are in here at once, no store thread is free, or none
/// has picked `side` up by the time `main` is done, the caller runs it
/// itself, so a busy process degrades to one after the other without waking
/// a thread for it.
void concurrently(const std::function<void()>& side, const std::function<void()>& main);

/// Runs one statement without parameters or results (DDL).
[[nodiscard]] std::error_code exec(std::string_view sql);

/// Opens the "default" pool (utf8mb4, local-time DATETIME) and pings it.
/// Replaces an earlier pool (tests). Returns the ping's failure, with the
/// driver's own text in `detail` when given (for a list, each node's).
///
/// With several nodes, a new connection goes to the node in use, and when
/// that one does not answer or is not ready to serve (a Galera node whose
/// wsrep_ready is OFF or whose wsrep_local_state is not 4, Synced; a server
/// without those counts as ready), to the next in the list that does, which
/// is then the node in use. A statement answered "not ready" (1047) counts
/// as a lost connection. One address is used as it is, unchecked.
[[nodiscard]] std::error_code open_pool(const PoolSettings& settings,
                                        std::string* detail = nullptr);

/// Pings the database on a connection of the "default" pool, as a statement
/// would get one (an idle one, else a new one; one dropped while idle is
/// replaced once); with several nodes it asks whether the node is ready
/// instead. Returns not_registered before open_pool(), else the connection
/// failure, counted as a statement's would be.
[[nodiscard]] std::error_code ping_pool();

/// A TCP server address split from "host:port" ("[v6]:port" too).
struct Endpoint {
  std::string host;
  unsigned port = 0;
};

/// Splits `host_port`; DbConnectionErrc::bad_address when the port is
/// missing, not a number or out of range (`detail` says which).
[[nodiscard]] std::error_code parse_endpoint(std::string_view host_port, Endpoint& out,
                                             std::string* detail = nullptr);

/// Splits a comma-separated list of endpoints, in order; bad_address as
/// parse_endpoint() says, naming the entry at fault.
[[nodiscard]] std::error_code parse_endpoints(std::string_view list, std::vector<Endpoint>& out,
                                              std::string* detail = nullptr);

/// Open and idle connection counts of the "default" pool and the node new
/// connections go to, as written in the address setting (zeros and empty
/// before open_pool()).
struct PoolStats {
  int64_t open = 0;
  int64_t idle = 0;
  std::string node;
};
PoolStats pool_stats();

}  // namespace velmora::store
