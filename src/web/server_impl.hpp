#pragma once

// The server's shared state, seen by the listener (server.cpp) and the
// request pipeline (pipeline.cpp) only.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "web/body_budget.hpp"
#include "web/context.hpp"
#include "web/router.hpp"
#include "web/server.hpp"
#include "web/static_files.hpp"
#include "web/templates.hpp"

namespace velmora::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

/// What a connection does after an answer.
enum class After { keep, close, linger };

/// One open connection, as the listener and the drain see it. The stream is
/// touched only on the thread of its io_context; the flags are read by others.
struct Session {
  asio::io_context* home;
  beast::tcp_stream* stream;
  uint64_t id;                            // tells a session from a later one at the same address
  std::atomic<bool> waiting{true};        // no byte of a (next) request yet
  std::atomic<bool> kept{false};          // a request was answered: waiting means idle keep-alive
  std::atomic<int64_t> waiting_since{0};  // steady clock ticks
  std::atomic<bool> claimed{false};       // chosen to make room for a new connection
  bool evicted = false;                   // home thread only: the current request is its last
};

/// The state of one request while the pipeline works on it. It lives in the
/// connection's coroutine frame: the request's own frame then stays small
/// enough for the I/O thread's frame cache instead of the heap.
struct Exchange {
  Exchange(beast::tcp_stream& s, beast::flat_buffer& b, http::request_parser<http::empty_body>& p,
           BodyBudget& budget)
      : stream(s), buffer(b), parser(p), reservation(budget) {}

  beast::tcp_stream& stream;
  beast::flat_buffer& buffer;
  http::request_parser<http::empty_body>& parser;
  // Declared before the context: the form it counts is freed first, and only
  // then are its bytes given back.
  BodyBudget::Reservation reservation;  // held until the request ends
  Context ctx;
  std::optional<http::request_header<>> head_after_body;
  bool head = false;
  bool keep_alive = true;
  bool last = false;       // answered with Connection: close whatever the request asks
  std::string_view route;  // for observers
};

struct Server::Impl {
  Impl(ServerSettings s, const Router& r);

  ServerSettings settings;
  const Router& router;
  LogHook hook;
  BodyBudget body_budget;
  std::atomic<bool> listening{false};
  std::atomic<bool> draining{false};
  // The connection count and the registry outlive the io_contexts: their
  // destruction ends suspended sessions, which unregister themselves.
  std::atomic<size_t> open{0};
  std::atomic<uint64_t> next_session{0};
  std::atomic<int64_t> last_turn_away{0};  // steady clock ticks; 0: never
  std::atomic<size_t> operations{0};       // running on the pool
  std::mutex sessions_mutex;
  std::condition_variable sessions_cv;
  std::unordered_set<Session*> sessions;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  size_t next_context = 0;
  // Declared after the io_contexts: pending operations hold coroutine frames
  // whose sockets belong to them.
  std::optional<asio::thread_pool> pool;
  std::vector<tcp::acceptor> acceptors;
  std::vector<std::thread> threads;
  TemplateStore templates;
  StaticDirs statics;
  uint16_t port = 0;
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  bool stopped = false;
  bool woken = false;      // run() was asked to drain
  bool abandoned = false;  // stop() left operations running: this state must stay

  void log(console::Level level, std::string_view line) {
    console::log(level, line);
    if (hook) hook(level, line);
  }

  void request_stop();
  void wake();

  // The listener and the connection (server.cpp).
  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor);
  /// Serves `socket`, in place of the longest-idle kept-alive connection at
  /// the cap, or turns it away when there is none.
  void admit(tcp::socket socket);
  /// Closes the longest-idle kept-alive connection on its thread; false when none is idle.
  bool make_room();
  /// Serves the connections the listener has queued, then closes it.
  void close_listener(tcp::acceptor& acceptor);
  asio::awaitable<void> turn_away(tcp::socket socket);
  asio::awaitable<void> session(tcp::socket socket);
  void close_sessions(asio::io_context& home);

  // One request (pipeline.cpp).
  asio::awaitable<After> handle(Exchange& x, const std::string& peer);
  /// Reads the body; an After when the request was answered (or the
  /// connection failed) and nothing further runs.
  asio::awaitable<std::optional<After>> read_request_body(Exchange& x);
  asio::awaitable<After> respond(Exchange& x, After after);
  void observe(std::string_view route, std::string_view method, int status,
               Context::Clock::time_point started);
  void error_answer(Context& ctx, int status);
  void unavailable_answer(Context& ctx);
  void run_operation(Context& ctx, const Router::Route& route);
  void render(Context& ctx);
  void fail(Context& ctx, std::string_view text, const std::vector<std::string>& stack);
  void keep_only_cors_headers(Context& ctx);
  void finish(Context& ctx, bool failed);
};

}  // namespace velmora::web
