#include "web/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <cstdlib>
#include <future>
#include <limits>

#include "web/pages.hpp"
#include "web/request_head.hpp"
#include "web/server_impl.hpp"
#include "web/transport.hpp"

namespace velmora::web {

using asio::awaitable;
using console::Level;

namespace {

constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr auto kLingerTimeout = std::chrono::milliseconds(2000);
constexpr auto kShortLinger = std::chrono::milliseconds(200);
// How long stop() waits for operations once their connections are closed.
constexpr auto kStopGrace = std::chrono::milliseconds(500);

int64_t ticks_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Whether the buffered bytes hold a whole head, which the parser then reads
// without waiting for the peer.
bool head_buffered(const beast::flat_buffer& buffer) {
  const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
  return bytes.find("\r\n\r\n") != std::string_view::npos;
}

std::string host_of(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

// The answer to a head that cannot be trusted; it closes the connection.
std::string bad_request_answer(const std::string& server_name) {
  return "HTTP/1.1 400 Bad Request\r\nServer: " + server_name +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\nContent-Length: 16\r\n\r\n400 Bad Request\n";
}

// The answer to a head that did not come in time; it closes the connection.
std::string late_answer(const std::string& server_name) {
  return "HTTP/1.1 408 Request Timeout\r\nServer: " + server_name +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\nContent-Length: 20\r\n\r\n408 Request Timeout\n";
}

}  // namespace

Server::Impl::Impl(ServerSettings s, const Router& r)
    : settings(std::move(s)),
      router(r),
      body_budget(settings.body_memory_budget),
      templates(settings.views_dir, settings.run_mode == "dev",
                [this](std::string_view line) { log(Level::error, line); }),
      statics{settings.static_dir, settings.work_dir} {
  unsigned n =
      settings.io_threads ? settings.io_threads : std::max(1u, std::thread::hardware_concurrency());
  // One single-threaded io_context per thread: a connection stays on its
  // thread and the threads share no scheduler lock.
  for (unsigned i = 0; i < n; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
  }
}

void Server::Impl::request_stop() {
  std::lock_guard lock(mutex);
  stopping = true;
  cv.notify_all();
}

void Server::Impl::wake() {
  std::lock_guard lock(mutex);
  woken = true;
  cv.notify_all();
}

awaitable<void> Server::Impl::accept_loop(tcp::acceptor& acceptor) {
  while (acceptor.is_open()) {
    auto& target = *contexts[next_context++ % contexts.size()];
    auto [ec, socket] = co_await acceptor.async_accept(target, kTuple);
    if (ec == asio::error::operation_aborted || draining.load()) {
      // The drain closed the listener; what it accepted is served.
      if (!ec) admit(std::move(socket));
      co_return;
    }
    if (ec) {
      // Out of descriptors or a connection reset before accept: not fatal.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
          ec.value() == ENFILE || ec == asio::error::no_buffer_space) {
        asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(10));
        co_await t.async_wait(kTuple);
        continue;
      }
      log(Level::critical, "ListenAndServe: " + ec.message());
      request_stop();
      co_return;
    }
    admit(std::move(socket));
  }
}

void Server::Impl::admit(tcp::socket socket) {
  auto ex = socket.get_executor();
  // At the cap a newcomer takes the place of an idle kept-alive connection;
  // the count stays above the cap until that one has gone.
  if (open.fetch_add(1) >= settings.max_connections && !make_room()) {
    open.fetch_sub(1);
    last_turn_away.store(ticks_now());
    asio::co_spawn(ex, turn_away(std::move(socket)), asio::detached);
    return;
  }
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  asio::co_spawn(ex, session(std::move(socket)), asio::detached);
}

bool Server::Impl::make_room() {
  std::lock_guard lock(sessions_mutex);
  Session* oldest = nullptr;
  int64_t since = std::numeric_limits<int64_t>::max();
  for (Session* s : sessions) {
    if (!s->kept.load() || !s->waiting.load() || s->claimed.load()) continue;
    if (const int64_t t = s->waiting_since.load(); t < since) {
      since = t;
      oldest = s;
    }
  }
  if (oldest == nullptr) return false;
  oldest->claimed.store(true);
  asio::post(*oldest->home, [this, s = oldest, id = oldest->id] {
    std::lock_guard lock(sessions_mutex);
    if (!sessions.contains(s) || s->id != id) return;
    // A request that came meanwhile is answered, as the connection's last.
    s->evicted = true;
    beast::error_code ec;
    if (s->waiting.load()) s->stream->socket().cancel(ec);
  });
  return true;
}

void Server::Impl::close_listener(tcp::acceptor& acceptor) {
  beast::error_code ec;
  if (!acceptor.is_open()) return;
  // Closing resets the connections the kernel has completed but nobody
  // accepted, whose clients may have sent a request already.
  acceptor.non_blocking(true, ec);
  while (!ec) {
    auto& target = *contexts[next_context++ % contexts.size()];
    tcp::socket socket = acceptor.accept(target, ec);
    if (!ec) admit(std::move(socket));
  }
  acceptor.close(ec);
}

awaitable<void> Server::Impl::turn_away(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  http::response<http::string_body> res{http::status::service_unavailable, 11};
  res.set(http::field::server, settings.server_name);
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::retry_after, "1");
  res.keep_alive(false);
  res.body() = error_page(503);
  res.prepare_payload();
  stream.expires_after(kLingerTimeout);
  auto [wec, n] = co_await http::async_write(stream, res, kTuple);
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // A request the client already sent would make closing reset the
  // connection before it reads the answer.
  if (!wec) co_await linger(stream, kShortLinger);
  stream.socket().close(ec);
}

void Server::Impl::close_sessions(asio::io_context& home) {
  std::lock_guard lock(sessions_mutex);
  for (Session* s : sessions) {
    if (s->home != &home) continue;
    beast::error_code ec;
    s->stream->socket().close(ec);
  }
}

awaitable<void> Server::Impl::session(tcp::socket socket) {
  const auto accepted = std::chrono::steady_clock::now();
  beast::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  std::string peer = ec ? std::string() : host_of(remote);
  auto& home = static_cast<asio::io_context&>(socket.get_executor().context());
  beast::tcp_stream stream(std::move(socket));
  Session self{&home, &stream, next_session.fetch_add(1)};
  self.waiting_since.store(ticks_now());
  {
    std::lock_guard lock(sessions_mutex);
    sessions.insert(&self);
  }
  // Runs also when the io_context is destroyed with this session suspended.
  struct Unregister {
    Impl& im;
    Session& self;
    ~Unregister() {
      std::lock_guard lock(im.sessions_mutex);
      im.sessions.erase(&self);
      im.open.fetch_sub(1);
      im.sessions_cv.notify_all();
    }
  } unregister{*this, self};

  ReadDeadline deadline(stream);
  beast::flat_buffer buffer;
  After after = After::close;
  bool late = false;  // the head did not come in time
  try {
    for (bool kept = false;; kept = true) {
      // The first bytes of a head. A fresh connection has head_timeout from
      // accept for the whole head; a kept-alive one waits up to idle_timeout
      // for them, then has head_timeout for the rest.
      if (buffer.size() == 0) {
        self.waiting_since.store(ticks_now());
        self.waiting.store(true);
        if (kept) {
          stream.expires_after(settings.idle_timeout);
        } else {
          stream.expires_never();
          deadline.arm(accepted + settings.head_timeout);
        }
        auto [rec, n] = co_await stream.async_read_some(
            buffer.prepare(beast::read_size(buffer, kHeaderLimit)), kTuple);
        self.waiting.store(false);
        if (rec) {
          late = !kept && deadline.disarm();
          break;
        }
        buffer.commit(n);
      }
      self.waiting.store(false);
      if (!kept && deadline.passed()) {
        late = true;
        break;
      }
      if (kept) {
        stream.expires_never();
        if (!head_buffered(buffer)) {
          deadline.arm(std::chrono::steady_clock::now() + settings.head_timeout);
        }
      }
      http::request_parser<http::empty_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);
      auto [rec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
      const bool timed_out = deadline.disarm();
      if (rec) {
        if (timed_out) {
          late = true;
        } else if (is_http_error(rec) && rec != http::error::end_of_stream &&
                   rec != http::error::partial_message) {
          // Nothing about the request can be trusted: answer plainly and close.
          co_await send_raw(stream, bad_request_answer(settings.server_name));
        }
        after = After::close;
        break;
      }
      if (auto fault = check_request_head(parser.get()); fault != HeadFault::none) {
        log(Level::error, "http: bad request head: " + std::string(describe(fault)));
        co_await send_raw(stream, bad_request_answer(settings.server_name));
        const auto method = parser.get().method_string();
        observe("", std::string_view(method.data(), method.size()), 400, Context::Clock::now());
        after = After::linger;
        break;
      }
      Exchange exchange(stream, buffer, parser, body_budget);
      exchange.last = self.evicted;
      after = co_await handle(exchange, peer);
      self.kept.store(true);
      if (after != After::keep) break;
    }
  } catch (const std::exception& e) {
    log(Level::error, "connection: " + log_safe(e.what()));
    after = After::close;
  }
  if (late && stream.socket().is_open()) {
    co_await send_raw(stream, late_answer(settings.server_name));
    after = After::linger;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (after == After::linger) co_await linger(stream, late ? kShortLinger : kLingerTimeout);
  stream.socket().close(ec);
}

Server::Server(ServerSettings settings, const Router& router)
    : impl_(std::make_unique<Impl>(std::move(settings), router)) {}

// A shutdown that throws ends the process (destructors are noexcept), which is
// what a half-stopped server should do.
// NOLINTNEXTLINE(bugprone-exception-escape)
Server::~Server() {
  stop();
  if (!impl_->abandoned) return;
  // Operations left running still use this state; it is kept, reachable, for
  // the rest of the process (never destroyed: they may outlive static
  // destruction). A failed allocation ends the process, as above.
  static std::mutex mutex;
  // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new)
  static auto* left = new std::vector<std::unique_ptr<Impl>>();
  std::lock_guard lock(mutex);
  left->push_back(std::move(impl_));
}

void Server::set_log_hook(LogHook hook) { impl_->hook = std::move(hook); }

std::error_code Server::start() { return listen("127.0.0.1", 0); }

std::error_code Server::listen(std::string_view address, uint16_t port) {
  auto& im = *impl_;
  if (im.listening.exchange(true)) return std::make_error_code(std::errc::already_connected);
  // A failed attempt leaves the server as it was: listen may be tried again.
  struct Retry {
    std::atomic<bool>& listening;
    bool done = false;
    ~Retry() {
      if (!done) listening = false;
    }
  } retry{im.listening};

  if (!im.templates.load()) return std::make_error_code(std::errc::invalid_argument);
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (address.empty()) {
    endpoints.emplace_back(asio::ip::address_v6::any(), port);
  } else {
    auto addr = asio::ip::make_address(address, ec);
    if (ec) {
      tcp::resolver resolver(*im.contexts[0]);
      auto results = resolver.resolve(std::string(address), std::to_string(port), ec);
      if (ec) return ec;
      if (results.empty()) return std::make_error_code(std::errc::invalid_argument);
      addr = results.begin()->endpoint().address();
    }
    endpoints.emplace_back(addr, port);
  }
  tcp::acceptor acceptor(*im.contexts[0]);
  tcp::endpoint ep = endpoints.front();
  acceptor.open(ep.protocol(), ec);
  if (ec && address.empty()) {
    // No IPv6 on this host: all IPv4 interfaces then.
    ep = tcp::endpoint(asio::ip::address_v4::any(), port);
    acceptor.open(ep.protocol(), ec);
  } else if (!ec && address.empty()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) return ec;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return ec;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ec;
  im.port = acceptor.local_endpoint().port();
  im.acceptors.push_back(std::move(acceptor));
  retry.done = true;

  if (im.settings.on_listening) im.settings.on_listening(*this);
  im.pool.emplace(im.settings.workers ? im.settings.workers : 64);
  asio::co_spawn(*im.contexts[0], im.accept_loop(im.acceptors.back()), asio::detached);
  for (auto& c : im.contexts) {
    im.work.push_back(asio::make_work_guard(*c));
    im.threads.emplace_back([ctx = c.get()] { ctx->run(); });
  }
  return {};
}

uint16_t Server::port() const { return impl_->port; }

size_t Server::open_connections() const { return impl_->open.load(); }

size_t Server::requests_in_flight() const {
  std::lock_guard lock(impl_->sessions_mutex);
  size_t n = 0;
  for (const Session* s : impl_->sessions) n += s->waiting.load() ? 0 : 1;
  return n;
}

bool Server::saturated() const {
  const int64_t last = impl_->last_turn_away.load();
  const auto since = std::chrono::steady_clock::duration(ticks_now() - last);
  return last != 0 && since < std::chrono::seconds(1);
}

void Server::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait(lock, [&] { return impl_->stopping || impl_->stopped || impl_->woken; });
}

bool Server::drain(std::chrono::milliseconds limit) {
  auto& im = *impl_;
  if (!im.draining.exchange(true) && im.settings.on_drain) im.settings.on_drain();
  if (im.threads.empty()) return true;
  // The acceptors belong to the first io_context's thread. Kept-alive
  // connections stay open: a request already on its way over one is answered.
  std::promise<void> closed;
  asio::post(*im.contexts[0], [&im, &closed] {
    for (auto& a : im.acceptors) im.close_listener(a);
    closed.set_value();
  });
  closed.get_future().wait();
  std::unique_lock lock(im.sessions_mutex);
  return im.sessions_cv.wait_for(lock, limit, [&] { return im.open.load() == 0; });
}

void Server::stop() {
  auto& im = *impl_;
  {
    std::lock_guard lock(im.mutex);
    if (im.stopped) return;
    im.stopped = true;
    im.cv.notify_all();
  }
  if (im.threads.empty()) return;
  for (auto& c : im.contexts) {
    asio::post(*c, [&im, home = c.get()] {
      if (home == im.contexts[0].get()) {
        for (auto& a : im.acceptors) {
          boost::system::error_code ec;
          a.close(ec);
        }
      }
      im.close_sessions(*home);
    });
  }
  // With their sockets closed, connections end at once, except those whose
  // operation still runs on the pool.
  {
    std::unique_lock lock(im.sessions_mutex);
    im.sessions_cv.wait_for(lock, kStopGrace, [&] { return im.open.load() == 0; });
  }
  if (im.open.load() == 0) {
    if (im.pool) im.pool->join();
  } else {
    // Their threads cannot be stopped: the pool, the io_contexts and the
    // suspended connections they resume into stay, unrun, until the process ends.
    im.abandoned = true;
    im.log(Level::warning, "http server stopped with " + std::to_string(im.operations.load()) +
                               " operations still running");
  }
  im.work.clear();
  for (auto& c : im.contexts) c->stop();
  for (auto& t : im.threads) t.join();
  im.threads.clear();
}

int run(const ServerSettings& settings) {
  Server server(settings, routes());
  // Declared after the server, so it runs before the server is destroyed.
  struct Release {
    const std::function<void()>& released;
    ~Release() {
      if (released) released();
    }
  } release{settings.on_released};
  // Installed before listening, so a signal never finds the default action.
  asio::io_context signal_context(1);
  asio::signal_set signals(signal_context, SIGTERM, SIGINT);
  std::atomic<int> received{0};
  std::function<void()> await_signal = [&] {
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      // A second signal while draining: the operator wants out now.
      if (received.fetch_add(1) > 0) std::_Exit(1);
      server.impl_->wake();
      await_signal();
    });
  };
  await_signal();
  std::thread signal_thread([&] { signal_context.run(); });
  struct StopSignals {
    asio::io_context& context;
    std::thread& thread;
    ~StopSignals() {
      context.stop();
      thread.join();
    }
  } stop_signals{signal_context, signal_thread};

  if (settings.port < 0 || settings.port > 65535) {
    console::log(Level::critical,
                 "ListenAndServe: listen tcp: invalid port " + std::to_string(settings.port));
    return 0;
  }
  auto port = static_cast<uint16_t>(settings.port == 0 ? 80 : settings.port);
  auto ec = server.listen(settings.address, port);
  if (ec == std::errc::invalid_argument && ec.category() == std::generic_category()) return 1;
  if (ec) {
    console::log(Level::critical, "ListenAndServe: listen tcp " + settings.address + ":" +
                                      std::to_string(port) + ": " + ec.message());
    return 0;
  }
  console::log(Level::info,
               "http server Running on http://" + settings.address + ":" + std::to_string(port));
  server.wait();
  if (received.load() > 0) {
    const auto limit = settings.drain_limit;
    console::log(Level::info,
                 "http server draining, up to " +
                     std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) + " s");
    // Connections still open at the limit without a request on them are
    // idle kept-alive ones: closing them cuts nothing.
    const size_t cut = server.drain(limit) ? 0 : server.requests_in_flight();
    server.stop();
    console::log(Level::info, "http server drained, " + std::to_string(cut) + " connections cut");
  }
  return 0;
}

}  // namespace velmora::web
