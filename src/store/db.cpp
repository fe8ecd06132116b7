#include "store/db.hpp"

#include <errmsg.h>
#include <mysql.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "console/console.hpp"
#include "metrics/metrics.hpp"
#include "text/ascii.hpp"
#include "text/host_port.hpp"

namespace velmora::store {
namespace {

constexpr unsigned kConnectTimeoutSeconds = 10;
constexpr unsigned kIoTimeoutSeconds = 30;
// Large enough for every declared varchar in utf8mb4; longer values are
// fetched column by column and the buffer grows for the rows after.
constexpr size_t kInitialTextBuffer = 1024;
constexpr size_t kKeptTextBuffer = size_t{64} * 1024;

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// ER_UNKNOWN_COM_ERROR, which a Galera node answers to every statement while
// it is not part of the primary component ("WSREP has not yet prepared node
// for application use").
constexpr unsigned kNodeNotPrepared = 1047;

// A connection lost before any row was read is worth one more try, and so is
// a node that stopped serving: the new connection goes to one that serves.
bool connection_lost(const std::error_code& ec) {
  return ec == DbConnectionErrc::lost || ec == DbConnectionErrc::node_not_ready;
}

// Client codes (2000-2999) leave the connection in an unknown state; server
// errors (a refused statement) leave it usable.
bool client_error(unsigned code) { return code >= 2000 && code < 3000; }

// The one place the driver's numbers become this layer's codes. `connecting`:
// any failure of mysql_real_connect means the server cannot be used.
std::error_code from_mysql(unsigned code, bool connecting) {
  switch (code) {
    case CR_OUT_OF_MEMORY:
      return DbConnectionErrc::out_of_memory;
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
      // A read or write time-out surfaces as a lost connection too.
      return connecting ? DbConnectionErrc::connect_failed : DbConnectionErrc::lost;
    case kNodeNotPrepared:
      return DbConnectionErrc::node_not_ready;
    default:
      break;
  }
  if (connecting) return DbConnectionErrc::connect_failed;
  if (code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR || code == CR_UNKNOWN_HOST) {
    return DbConnectionErrc::connect_failed;
  }
  if (client_error(code) || code == 0) return DbConnectionErrc::client_failure;
  return statement_error(static_cast<int>(code));
}

std::error_code connection_failure(MYSQL* c, bool connecting) {
  return from_mysql(mysql_errno(c), connecting);
}
std::error_code statement_failure(MYSQL_STMT* s) { return from_mysql(mysql_stmt_errno(s), false); }

// A row the network lost while streaming leaves its code on the connection
// only, and must read as the lost connection, not as a client fault.
std::error_code fetch_failure(MYSQL* c, MYSQL_STMT* s) {
  const unsigned code = mysql_stmt_errno(s);
  return from_mysql(code != 0 || c == nullptr ? code : mysql_errno(c), false);
}

struct Cell {
  int64_t integer = 0;
  double real = 0;
  MYSQL_TIME time{};
  std::vector<char> text;
  unsigned long length = 0;
  my_bool null = 0;
  my_bool error = 0;
};

// A statement kept prepared on its connection with its result buffers, so a
// repeated query costs one round trip and no allocation for its cells.
struct Prepared {
  Prepared() = default;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() {
    if (s != nullptr) mysql_stmt_close(s);
  }

  std::string sql;
  MYSQL_STMT* s = nullptr;
  std::vector<Column> kinds;  // what `cells` are bound as; empty before the first run
  std::vector<Cell> cells;
  std::vector<MYSQL_BIND> binds;
};

// One pooled connection and its prepared statements, most recently used last.
struct Connection {
  static constexpr size_t kStatements = 16;

  MYSQL* c = nullptr;
  size_t node = 0;  // index of the server in the pool's list
  std::vector<std::unique_ptr<Prepared>> statements;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    // Statements first: closing one tells the server while it can still hear.
    statements.clear();
    if (c != nullptr) mysql_close(c);
  }

  /// The cached statement for `sql`, moved to the most recent place; null when none.
  Prepared* find(std::string_view sql) {
    for (size_t i = statements.size(); i-- > 0;) {
      if (statements[i]->sql == sql) {
        std::rotate(statements.begin() + static_cast<std::ptrdiff_t>(i),
                    statements.begin() + static_cast<std::ptrdiff_t>(i) + 1, statements.end());
        return statements.back().get();
      }
    }
    return nullptr;
  }

  Prepared* keep(std::unique_ptr<Prepared> p) {
    if (statements.size() >= kStatements) statements.erase(statements.begin());
    statements.push_back(std::move(p));
    return statements.back().get();
  }

  /// Closes and forgets `p`, whose state after a failure is not to be trusted.
  void forget(Prepared* p) {
    for (auto it = statements.begin(); it != statements.end(); ++it) {
      if (it->get() == p) {
        statements.erase(it);
        return;
      }
    }
  }
};

// Whether the server behind `c` may serve: a Galera node must be ready and
// Synced; a server without the two status variables is no Galera node.
// Returns node_not_ready with the reason in `why`, or the query's failure.
std::error_code node_ready(MYSQL* c, std::string* why) {
  constexpr std::string_view kStatus =
      "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_ready', 'wsrep_local_state')";
  if (mysql_real_query(c, kStatus.data(), kStatus.size()) != 0) {
    if (why != nullptr) *why = mysql_error(c);
    return connection_failure(c, false);
  }
  MYSQL_RES* result = mysql_store_result(c);
  if (result == nullptr) {
    if (why != nullptr) *why = mysql_error(c);
    return connection_failure(c, false);
  }
  std::string ready;
  std::string state;
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    if (row[0] == nullptr || row[1] == nullptr) continue;
    (std::string_view(row[0]) == "wsrep_ready" ? ready : state) = row[1];
  }
  mysql_free_result(result);
  if (state.empty() || (ready == "ON" && state == "4")) return {};
  if (why != nullptr) {
    *why = "not ready to serve (wsrep_ready " + ready + ", wsrep_local_state " + state + ")";
  }
  return DbConnectionErrc::node_not_ready;
}

// One server of the list: where to connect and how the setting names it.
struct Node {
  Endpoint endpoint;
  std::string address;
};

class Pool {
 public:
  Pool(PoolSettings settings, std::vector<Node> nodes)
      : settings_(std::move(settings)), nodes_(std::move(nodes)) {
    max_open_ = std::max<int64_t>(settings_.max_open, 0);
    max_idle_ = std::max<int64_t>(settings_.max_idle, 0);
    if (max_open_ > 0 && max_open_ < max_idle_) max_idle_ = max_open_;
  }

  ~Pool() {
    for (Connection* c : idle_) delete c;
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  /// An idle connection (unless `fresh`) or a new one; waits while the open
  /// limit is reached. Returns the connect failure.
  std::error_code take(Connection*& out, bool fresh, std::string* detail = nullptr) {
    Connection* retired = nullptr;
    std::vector<Connection*> stale;
    // Connections to a node no longer in use close outside the lock.
    struct CloseStale {
      std::vector<Connection*>& list;
      ~CloseStale() {
        for (Connection* c : list) delete c;
      }
    } close_stale{stale};
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (const size_t in_use = current_.load(); in_use != idle_node_) {
          idle_node_ = in_use;
          const auto other = std::stable_partition(
              idle_.begin(), idle_.end(), [&](const Connection* c) { return c->node == in_use; });
          stale.insert(stale.end(), other, idle_.end());
          open_ -= idle_.end() - other;
          idle_.erase(other, idle_.end());
          freed_.notify_all();
        }
        if (!fresh && !idle_.empty()) {
          out = idle_.back();
          idle_.pop_back();
          return {};
        }
        if (max_open_ == 0 || open_ < max_open_) {
          ++open_;
          break;
        }
        if (!idle_.empty()) {
          // A fresh connection at the limit takes over the oldest idle slot.
          retired = idle_.front();
          idle_.erase(idle_.begin());
          break;
        }
        const auto waiting_since = std::chrono::steady_clock::now();
        freed_.wait(lock);
        metrics::add_mysql_pool_wait(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - waiting_since)
                .count());
      }
    }
    delete retired;
    std::error_code error = connect(out, detail);
    if (error) {
      metrics::count_store_error("mysql");
      std::lock_guard lock(mutex_);
      --open_;
      freed_.notify_one();
    }
    return error;
  }

  void give_back(Connection* c, bool usable) {
    {
      std::lock_guard lock(mutex_);
      // A connection to a node no longer in use is not kept.
      if (usable && c->node == current_.load() && static_cast<int64_t>(idle_.size()) < max_idle_) {
        idle_.push_back(c);
        freed_.notify_one();
        return;
      }
      --open_;
      freed_.notify_one();
    }
    delete c;
  }

  PoolStats stats() {
    std::lock_guard lock(mutex_);
    return {open_, static_cast<int64_t>(idle_.size()), nodes_[current_.load()].address};
  }

  size_t node_count() const { return nodes_.size(); }

  /// Makes `to` the node in use when `from` still is, and says so.
  void move_to(size_t from, size_t to, std::string_view why) {
    size_t expected = from;
    if (from == to || !current_.compare_exchange_strong(expected, to)) return;
    console::out("[ORM]" + console::local_datetime_slashes() + " database node `" +
                 nodes_[from].address + "` cannot be used (" + std::string(why) + "), using `" +
                 nodes_[to].address + "`");
  }

 private:
  // A connection to the node in use, else to the next in the list that
  // answers and is ready; `detail` gets the failure (each node's for a list).
  std::error_code connect(Connection*& out, std::string* detail) {
    const size_t n = nodes_.size();
    const size_t first = current_.load();
    std::error_code error;
    std::string why;
    std::string first_why;
    for (size_t k = 0; k < n; ++k) {
      const size_t i = (first + k) % n;
      std::string node_why;
      error = connect_node(i, out, &node_why);
      if (!error) {
        move_to(first, i, first_why);
        return {};
      }
      if (k == 0) first_why = node_why;
      if (n == 1) {
        why = std::move(node_why);
      } else {
        why += (why.empty() ? "" : "; ") + nodes_[i].address + ": " + node_why;
      }
    }
    if (detail != nullptr) *detail = std::move(why);
    return error;
  }

  std::error_code connect_node(size_t node, Connection*& out, std::string* detail) {
    init_library();
    MYSQL* c = mysql_init(nullptr);
    if (c == nullptr) return DbConnectionErrc::out_of_memory;
    my_bool reconnect = 0;
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    unsigned timeout = settings_.connect_timeout.count() > 0
                           ? static_cast<unsigned>(settings_.connect_timeout.count())
                           : kConnectTimeoutSeconds;
    unsigned io_timeout = settings_.io_timeout.count() > 0
                              ? static_cast<unsigned>(settings_.io_timeout.count())
                              : kIoTimeoutSeconds;
    mysql_options(c, MYSQL_OPT_RECONNECT, &reconnect);
    mysql_options(c, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_options(c, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(c, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(c, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
    mysql_options(c, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
    const char* database = settings_.database.empty() ? nullptr : settings_.database.c_str();
    const Endpoint& endpoint = nodes_[node].endpoint;
    if (mysql_real_connect(c, endpoint.host.c_str(), settings_.user.c_str(),
                           settings_.password.c_str(), database, endpoint.port, nullptr,
                           0) == nullptr) {
      std::error_code error = connection_failure(c, true);
      if (detail != nullptr) *detail = mysql_error(c);
      mysql_close(c);
      return error;
    }
    // One address is used as it is: there is no other node to prefer.
    if (nodes_.size() > 1) {
      if (std::error_code error = node_ready(c, detail)) {
        mysql_close(c);
        return error == DbConnectionErrc::node_not_ready ? error : DbConnectionErrc::connect_failed;
      }
    }
    out = new Connection;
    out->c = c;
    out->node = node;
    return {};
  }

  const PoolSettings settings_;
  const std::vector<Node> nodes_;
  std::atomic<size_t> current_{0};  // the node new connections go to
  size_t idle_node_ = 0;            // the node every idle connection is to
  int64_t max_open_ = 0;
  int64_t max_idle_ = 0;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<Connection*> idle_;  // most recently returned last
  int64_t open_ = 0;
};

std::mutex pool_mutex;
std::shared_ptr<Pool> default_pool;

std::shared_ptr<Pool> current_pool() {
  std::lock_guard lock(pool_mutex);
  return default_pool;
}

// Returns the connection to its pool on every path, closing it when the
// statement left it unusable (or an exception left rows unread).
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, Connection* c) : pool_(std::move(pool)), c_(c) {}
  ~Lease() { pool_->give_back(c_, usable_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Connection& get() const { return *c_; }
  void set_usable(bool usable) { usable_ = usable; }

 private:
  std::shared_ptr<Pool> pool_;
  Connection* c_;
  bool usable_ = false;
};

class BoundRow final : public Row {
 public:
  BoundRow(const std::vector<Cell>& cells, const std::vector<Column>& kinds)
      : cells_(cells), kinds_(kinds) {}

  bool is_null(size_t i) const override { return i >= cells_.size() || cells_[i].null != 0; }

  int64_t integer(size_t i) const override {
    if (is_null(i)) return 0;
    switch (kinds_[i]) {
      case Column::integer:
        return cells_[i].integer;
      case Column::real:
        return static_cast<int64_t>(cells_[i].real);
      default:
        return 0;
    }
  }

  double real(size_t i) const override {
    if (is_null(i)) return 0;
    switch (kinds_[i]) {
      case Column::real:
        return cells_[i].real;
      case Column::integer:
        return static_cast<double>(cells_[i].integer);
      default:
        return 0;
    }
  }

  std::string_view text(size_t i) const override {
    if (is_null(i) || kinds_[i] != Column::text) return {};
    const Cell& cell = cells_[i];
    return {cell.text.data(), std::min<size_t>(cell.length, cell.text.size())};
  }

  DateTime datetime(size_t i) const override {
    if (is_null(i) || kinds_[i] != Column::datetime) return {};
    const MYSQL_TIME& t = cells_[i].time;
    // The zero date other writers may store reads as the zero time, as NULL does.
    if (t.year == 0 && t.month == 0 && t.day == 0 && t.hour == 0 && t.minute == 0 &&
        t.second == 0 && t.second_part == 0) {
      return {};
    }
    DateTime out;
    out.null = false;
    out.year = static_cast<int>(t.year);
    out.month = static_cast<int>(t.month);
    out.day = static_cast<int>(t.day);
    out.hour = static_cast<int>(t.hour);
    out.minute = static_cast<int>(t.minute);
    out.second = static_cast<int>(t.second);
    out.microsecond = static_cast<int>(t.second_part);
    return out;
  }

 private:
  const std::vector<Cell>& cells_;
  const std::vector<Column>& kinds_;
};

void bind_cell(MYSQL_BIND& b, Cell& cell, Column kind) {
  std::memset(&b, 0, sizeof b);
  b.is_null = &cell.null;
  b.error = &cell.error;
  b.length = &cell.length;
  switch (kind) {
    case Column::integer:
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &cell.integer;
      break;
    case Column::real:
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &cell.real;
      break;
    case Column::text:
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = cell.text.data();
      b.buffer_length = cell.text.size();
      break;
    case Column::datetime:
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &cell.time;
      b.buffer_length = sizeof cell.time;
      break;
  }
}

struct Attempt {
  bool rows_delivered = false;
  bool usable = true;
};

std::error_code failure(Attempt& attempt, std::error_code error) {
  attempt.usable = error.category() != db_connection_category();
  return error;
}

void bind_param(MYSQL_BIND& b, const Param& p) {
  std::memset(&b, 0, sizeof b);
  if (std::holds_alternative<std::nullptr_t>(p)) {
    b.buffer_type = MYSQL_TYPE_NULL;
  } else if (const auto* i = std::get_if<int64_t>(&p)) {
    b.buffer_type = MYSQL_TYPE_LONGLONG;
    b.buffer = const_cast<int64_t*>(i);
  } else if (const auto* d = std::get_if<double>(&p)) {
    b.buffer_type = MYSQL_TYPE_DOUBLE;
    b.buffer = const_cast<double*>(d);
  } else {
    const auto& text = std::get<std::string_view>(p);
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = const_cast<char*>(text.data());
    b.buffer_length = text.size();
  }
}

// Binds the result cells of `p` as `columns`, reusing the cells of an
// earlier run of the same shape.
void bind_cells(Prepared& p, std::span<const Column> columns) {
  const bool same = std::equal(p.kinds.begin(), p.kinds.end(), columns.begin(), columns.end());
  if (!same) {
    p.kinds.assign(columns.begin(), columns.end());
    p.cells.assign(columns.size(), Cell{});
    p.binds.resize(columns.size());
  }
  for (size_t i = 0; i < p.cells.size(); ++i) {
    Cell& cell = p.cells[i];
    // One long value does not keep a large buffer for every later run.
    if (p.kinds[i] == Column::text &&
        (cell.text.size() < kInitialTextBuffer || cell.text.size() > kKeptTextBuffer)) {
      cell.text.resize(kInitialTextBuffer);
      cell.text.shrink_to_fit();
    }
    bind_cell(p.binds[i], cell, p.kinds[i]);
  }
}

// Executes the prepared `p` and streams its rows.
std::error_code execute(Prepared& p, std::span<const Param> params, std::span<const Column> columns,
                        const std::function<void(const Row&)>* on_row, Attempt& attempt) {
  MYSQL_STMT* s = p.s;
  if (mysql_stmt_param_count(s) != params.size()) {
    return DbStatementErrc::parameter_count;
  }
  std::array<MYSQL_BIND, 16> few;
  std::vector<MYSQL_BIND> many;
  MYSQL_BIND* param_binds = few.data();
  if (params.size() > few.size()) {
    many.resize(params.size());
    param_binds = many.data();
  }
  for (size_t i = 0; i < params.size(); ++i) bind_param(param_binds[i], params[i]);
  if (!params.empty() && mysql_stmt_bind_param(s, param_binds) != 0) {
    return failure(attempt, statement_failure(s));
  }
  if (mysql_stmt_execute(s) != 0) return failure(attempt, statement_failure(s));

  const unsigned fields = mysql_stmt_field_count(s);
  if (fields == 0) return {};
  if (fields != columns.size()) {
    // Closing the statement skips its unread rows.
    return DbStatementErrc::column_count;
  }

  bind_cells(p, columns);
  std::vector<Cell>& cells = p.cells;
  std::vector<MYSQL_BIND>& result_binds = p.binds;
  const std::vector<Column>& kinds = p.kinds;
  if (mysql_stmt_bind_result(s, result_binds.data()) != 0) {
    return failure(attempt, statement_failure(s));
  }

  // Rows stream from the server one at a time (no store_result): an export
  // of millions of rows never sits in memory.
  attempt.usable = false;  // until the result is read to its end
  BoundRow row(cells, kinds);
  for (;;) {
    int rc = mysql_stmt_fetch(s);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return failure(attempt, fetch_failure(s->mysql, s));
    if (rc == MYSQL_DATA_TRUNCATED) {
      bool grown = false;
      for (size_t i = 0; i < fields; ++i) {
        Cell& cell = cells[i];
        if (kinds[i] != Column::text || cell.null != 0 || cell.length <= cell.text.size()) continue;
        cell.text.resize(std::max<size_t>(cell.length, cell.text.size() * 2));
        bind_cell(result_binds[i], cell, kinds[i]);
        if (mysql_stmt_fetch_column(s, &result_binds[i], static_cast<unsigned>(i), 0) != 0) {
          return failure(attempt, statement_failure(s));
        }
        grown = true;
      }
      if (grown && mysql_stmt_bind_result(s, result_binds.data()) != 0) {
        return failure(attempt, statement_failure(s));
      }
    }
    attempt.rows_delivered = true;
    if (on_row != nullptr && *on_row) (*on_row)(row);
  }
  attempt.usable = true;
  return {};
}

// Runs `sql` on `conn` with the statement it keeps prepared for that text, or
// a newly prepared one, which is kept when it yields rows (the reads that
// repeat; DDL and writes are not kept).
std::error_code run_statement(Connection& conn, std::string_view sql, std::span<const Param> params,
                              std::span<const Column> columns,
                              const std::function<void(const Row&)>* on_row, Attempt& attempt) {
  for (int round = 0;; ++round) {
    Prepared* p = conn.find(sql);
    std::unique_ptr<Prepared> fresh;
    if (p == nullptr) {
      fresh = std::make_unique<Prepared>();
      fresh->s = mysql_stmt_init(conn.c);
      if (fresh->s == nullptr) return failure(attempt, connection_failure(conn.c, false));
      if (mysql_stmt_prepare(fresh->s, sql.data(), sql.size()) != 0) {
        return failure(attempt, statement_failure(fresh->s));
      }
      p = fresh.get();
    }
    std::error_code error = execute(*p, params, columns, on_row, attempt);
    if (!error) {
      if (fresh && mysql_stmt_field_count(fresh->s) > 0) {
        fresh->sql.assign(sql);
        conn.keep(std::move(fresh));
      }
      return {};
    }
    if (fresh) return error;
    conn.forget(p);
    // A kept statement the server no longer knows fails once more freshly
    // prepared, so keeping statements never changes an answer.
    if (round > 0 || !attempt.usable || attempt.rows_delivered) return error;
  }
}

std::error_code run(std::string_view sql, std::span<const Param> params,
                    std::span<const Column> columns,
                    const std::function<void(const Row&)>* on_row) {
  std::shared_ptr<Pool> pool = current_pool();
  if (!pool) return DbConnectionErrc::not_registered;
  for (int round = 0;; ++round) {
    Connection* c = nullptr;
    if (std::error_code error = pool->take(c, round > 0)) return error;
    Lease lease(pool, c);
    Attempt attempt;
    std::error_code error = run_statement(*c, sql, params, columns, on_row, attempt);
    lease.set_usable(attempt.usable);
    if (!error) return {};
    // An idle connection the server has dropped meanwhile: one more try on a
    // new connection, unless the caller has already seen rows.
    if (round == 0 && connection_lost(error) && !attempt.rows_delivered) continue;
    metrics::count_store_error("mysql");
    return error;
  }
}

// Threads that run the second of two independent statements. They live as
// long as the process, like the pools they use.
class SideRunner {
 public:
  static constexpr unsigned kThreads = 16;

  struct Task {
    const std::function<void()>* fn = nullptr;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  };

  static SideRunner& get() {
    // Never destroyed: its threads may still wait on it while the process exits.
    static SideRunner* runner = new SideRunner;
    return *runner;
  }

  /// Queues `task` for a waiting thread; false when none waits for work. A
  /// busy process gains nothing from the hand-off but its wake-ups.
  bool submit(Task& task) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= waiting_) return false;
      queue_.push_back(&task);
    }
    ready_.notify_one();
    return true;
  }

  /// Takes `task` back when no thread has started it.
  bool withdraw(Task& task) {
    std::lock_guard lock(mutex_);
    auto it = std::find(queue_.begin(), queue_.end(), &task);
    if (it == queue_.end()) return false;
    queue_.erase(it);
    return true;
  }

 private:
  SideRunner() {
    for (unsigned i = 0; i < kThreads; ++i) std::thread([this] { work(); }).detach();
  }

  void work() {
    for (;;) {
      Task* task = nullptr;
      {
        std::unique_lock lock(mutex_);
        ++waiting_;
        ready_.wait(lock, [this] { return !queue_.empty(); });
        --waiting_;
        task = queue_.front();
        queue_.pop_front();
      }
      (*task->fn)();
      // Notified under the lock: the caller cannot return and destroy the
      // task before this thread has let go of it.
      std::lock_guard lock(task->mutex);
      task->done = true;
      task->done_cv.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Task*> queue_;
  size_t waiting_ = 0;  // threads waiting for a task
};

}  // namespace

void concurrently(const std::function<void()>& side, const std::function<void()>& main) {
  // With this many callers already here the database and the CPU are kept
  // busy by them: a hand-off would add two wake-ups and save no time.
  constexpr int kBusyCallers = static_cast<int>(SideRunner::kThreads / 2);
  static std::atomic<int> callers{0};
  struct Leave {
    ~Leave() { callers.fetch_sub(1, std::memory_order_relaxed); }
  } leave;
  SideRunner& runner = SideRunner::get();
  SideRunner::Task task;
  task.fn = &side;
  if (callers.fetch_add(1, std::memory_order_relaxed) >= kBusyCallers || !runner.submit(task)) {
    main();
    side();
    return;
  }
  main();
  if (runner.withdraw(task)) {
    side();
    return;
  }
  std::unique_lock lock(task.mutex);
  task.done_cv.wait(lock, [&] { return task.done; });
}

std::error_code parse_endpoint(std::string_view host_port, Endpoint& out, std::string* detail) {
  text::HostPort hp;
  // ":3306" is this host, as the Redis address is.
  if (const std::error_code ec =
          text::parse_host_port(host_port, hp, {.empty_host = "127.0.0.1"})) {
    if (detail != nullptr) *detail = "address `" + std::string(host_port) + "` " + ec.message();
    return DbConnectionErrc::bad_address;
  }
  out.host = std::move(hp.host);
  out.port = hp.port;
  return {};
}

std::error_code parse_endpoints(std::string_view list, std::vector<Endpoint>& out,
                                std::string* detail) {
  std::vector<text::HostPort> parsed;
  std::string bad;
  if (const std::error_code ec =
          text::parse_host_port_list(list, parsed, {.empty_host = "127.0.0.1"}, &bad)) {
    if (detail != nullptr) {
      *detail = "address `" + (bad.empty() ? std::string(list) : bad) + "` " + ec.message();
    }
    return DbConnectionErrc::bad_address;
  }
  out.clear();
  for (text::HostPort& hp : parsed) out.push_back({std::move(hp.host), hp.port});
  return {};
}

std::error_code open_pool(const PoolSettings& settings, std::string* detail) {
  std::vector<Endpoint> endpoints;
  if (std::error_code error = parse_endpoints(settings.host_port, endpoints, detail)) {
    return error;
  }
  std::vector<Node> nodes;
  text::for_each_item(settings.host_port, ',', [&](std::string_view item) {
    nodes.push_back({std::move(endpoints[nodes.size()]), std::string(item)});
    return true;
  });
  auto pool = std::make_shared<Pool>(settings, std::move(nodes));
  {
    std::lock_guard lock(pool_mutex);
    default_pool = pool;
  }
  Connection* conn = nullptr;
  if (std::error_code error = pool->take(conn, true, detail)) return error;
  Lease lease(pool, conn);
  MYSQL* c = conn->c;
  if (mysql_ping(c) != 0) {
    if (detail != nullptr) *detail = mysql_error(c);
    return connection_failure(c, true);
  }
  lease.set_usable(true);
  return {};
}

std::error_code ping_pool() {
  std::shared_ptr<Pool> pool = current_pool();
  if (!pool) return DbConnectionErrc::not_registered;
  for (int round = 0;; ++round) {
    Connection* c = nullptr;
    if (std::error_code error = pool->take(c, round > 0)) return error;
    Lease lease(pool, c);
    std::error_code error;
    if (pool->node_count() > 1) {
      error = node_ready(c->c, nullptr);
    } else if (mysql_ping(c->c) != 0) {
      error = connection_failure(c->c, false);
    }
    if (!error) {
      lease.set_usable(true);
      return {};
    }
    if (round == 0 && connection_lost(error)) continue;
    metrics::count_store_error("mysql");
    return error;
  }
}

std::error_code query(std::string_view sql, std::initializer_list<Param> params,
                      std::initializer_list<Column> columns,
                      const std::function<void(const Row&)>& on_row) {
  return run(sql, {params.begin(), params.size()}, {columns.begin(), columns.size()}, &on_row);
}

std::error_code query_list(std::string_view sql, std::span<const Param> params,
                           std::span<const Column> columns,
                           const std::function<void(const Row&)>& on_row) {
  return run(sql, params, columns, &on_row);
}

std::error_code exec(std::string_view sql) { return run(sql, {}, {}, nullptr); }

PoolStats pool_stats() {
  std::shared_ptr<Pool> pool = current_pool();
  return pool ? pool->stats() : PoolStats{};
}

}  // namespace velmora::store
