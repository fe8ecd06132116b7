#include "web/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <cstdlib>
#include <future>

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
  for (;;) {
    auto& target = *contexts[next_context++ % contexts.size()];
    auto [ec, socket] = co_await acceptor.async_accept(target, kTuple);
    if (ec == asio::error::operation_aborted) co_return;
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
    if (draining.load()) {
      socket.close(ec);
      continue;
    }
    auto ex = socket.get_executor();
    if (open.fetch_add(1) >= settings.max_connections) {
      open.fetch_sub(1);
      asio::co_spawn(ex, turn_away(std::move(socket)), asio::detached);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(ex, session(std::move(socket)), asio::detached);
  }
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
  if (!wec) co_await linger(stream, std::chrono::milliseconds(200));
  stream.socket().close(ec);
}

void Server::Impl::close_idle_sessions(asio::io_context& home) {
  std::lock_guard lock(sessions_mutex);
  for (Session* s : sessions) {
    if (s->home != &home || !s->idle) continue;
    beast::error_code ec;
    s->stream->socket().cancel(ec);
  }
}

awaitable<void> Server::Impl::session(tcp::socket socket) {
  beast::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  std::string peer = ec ? std::string() : host_of(remote);
  auto& home = static_cast<asio::io_context&>(socket.get_executor().context());
  beast::tcp_stream stream(std::move(socket));
  Session self{&home, &stream};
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

  beast::flat_buffer buffer;
  After after = After::close;
  try {
    // The drain flag is read on this thread before every wait for a head,
    // and close_idle_sessions runs on it too: no idle wait is missed.
    while (!draining.load()) {
      http::request_parser<http::empty_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);
      stream.expires_after(kIoTimeout);
      self.idle = true;
      auto [rec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
      self.idle = false;
      if (rec) {
        if (is_http_error(rec) && rec != http::error::end_of_stream &&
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
      after = co_await handle(exchange, peer);
      if (after != After::keep) break;
    }
  } catch (const std::exception& e) {
    log(Level::error, "connection: " + log_safe(e.what()));
    after = After::close;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (after == After::linger) co_await linger(stream, kLingerTimeout);
  stream.socket().close(ec);
}

Server::Server(ServerSettings settings, const Router& router)
    : impl_(std::make_unique<Impl>(std::move(settings), router)) {}

// A shutdown that throws ends the process (destructors are noexcept), which is
// what a half-stopped server should do.
// NOLINTNEXTLINE(bugprone-exception-escape)
Server::~Server() { stop(); }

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

void Server::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait(lock, [&] { return impl_->stopping || impl_->stopped || impl_->woken; });
}

bool Server::drain(std::chrono::milliseconds limit) {
  auto& im = *impl_;
  if (!im.draining.exchange(true) && im.settings.on_drain) im.settings.on_drain();
  if (im.threads.empty()) return true;
  // The acceptors and the sessions belong to their io_context threads.
  std::promise<void> closed;
  asio::post(*im.contexts[0], [&im, &closed] {
    for (auto& a : im.acceptors) {
      boost::system::error_code ec;
      a.close(ec);
    }
    closed.set_value();
  });
  closed.get_future().wait();
  for (auto& c : im.contexts) {
    asio::post(*c, [&im, home = c.get()] { im.close_idle_sessions(*home); });
  }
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
  asio::post(*im.contexts[0], [&im] {
    for (auto& a : im.acceptors) {
      boost::system::error_code ec;
      a.close(ec);
    }
  });
  // Operations may still be running: let them finish before the connections go.
  if (im.pool) im.pool->join();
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
    server.drain(limit);
    const size_t cut = server.open_connections();
    server.stop();
    console::log(Level::info, "http server drained, " + std::to_string(cut) + " connections cut");
  }
  return 0;
}

}  // namespace velmora::web
