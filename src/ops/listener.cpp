/*
 * Serves health, readiness and metrics over HTTP on its own thread. listen binds the address,
 * queues the accept loop and then starts the network thread; the loop gives each connection a
 * session coroutine. A session reads a request, has answer computed on the worker pool, and writes
 * the response back from the network thread, so a slow check does not hold up other connections.
 * stop ends the network thread before waiting for the workers, and the destructor calls it.
 */
#include "ops/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "console/console.hpp"
#include "ops/readiness.hpp"
#include "text/host_port.hpp"

namespace velmora::ops {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

class OpsCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "ops"; }
  std::string message(int value) const override {
    switch (static_cast<OpsErrc>(value)) {
      case OpsErrc::bad_address:
        return "not an ip:port address";
    }
    return "ops failure";
  }
};

constexpr auto kIdleLimit = std::chrono::seconds(15);
const auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

const std::error_category& ops_category() {
  // Error categories are compared by address, so every code has to refer to this one object.
  static const OpsCategory category;
  return category;
}

// Found by argument-dependent lookup when an OpsErrc is returned as a std::error_code.
std::error_code make_error_code(OpsErrc e) { return {static_cast<int>(e), ops_category()}; }

std::error_code parse_listen_address(std::string_view text, ListenAddress& out) {
  text::HostPort hp;
  // Only literal addresses pass, so no name is ever resolved. Port 0 is accepted and lets the
  // system choose a free port.
  if (text::parse_host_port(text, hp, {.zero_port = true}) || !text::is_ip_literal(hp.host)) {
    return OpsErrc::bad_address;
  }
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(hp.host, ec);
  if (ec) return OpsErrc::bad_address;
  // Stored in the library's own spelling, so "0:0:0:0:0:0:0:1" becomes "::1"; `out` is untouched
  // on failure.
  out.host = ip.to_string();
  out.port = hp.port;
  return {};
}

OpsResponse answer(std::string_view method, std::string_view path, const Readiness& readiness,
                   const std::function<std::string()>& metrics) {
  // The method is judged before the path, so a POST to an unknown path gets 405, not 404. HEAD
  // receives the full body here and session withholds it.
  if (method != "GET" && method != "HEAD")
    return {405, "text/plain; charset=utf-8", "method not allowed\n"};
  if (path == "/healthz") return {200, "text/plain; charset=utf-8", "ok\n"};
  if (path == "/readyz") {
    Readiness::Report r = readiness.check();
    return {r.ready ? 200 : 503, "application/json; charset=utf-8", std::move(r.json) + "\n"};
  }
  if (path == "/metrics") return {200, "text/plain; version=0.0.4; charset=utf-8", metrics()};
  return {404, "text/plain; charset=utf-8", "not found\n"};
}

struct Listener::Impl {
  Impl(const Readiness& r, std::function<std::string()> m) : readiness(r), metrics(std::move(m)) {}

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(tcp::socket socket);

  // Held by reference: the Readiness must outlive the listener.
  const Readiness& readiness;
  const std::function<std::string()> metrics;
  asio::io_context io{1};
  // Readiness checks block for up to their limit: off the network thread.
  asio::thread_pool workers{2};
  // Empty until listen has succeeded, because an acceptor needs the bound socket.
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  uint16_t port = 0;
};

asio::awaitable<void> Listener::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kTuple);
    // Closing the acceptor ends the loop; other accept errors concern a single attempt and the
    // loop goes on.
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(io, session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> Listener::Impl::session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::empty_body> req;
    // Set anew for each request, so the limit covers both waiting on a kept-alive connection and
    // reading the request.
    stream.expires_after(kIdleLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, req, kTuple);
    // A timeout, a malformed request and a client that has closed all end the session without a
    // response.
    if (ec) break;
    const std::string method(req.method_string());
    std::string path(req.target());
    // Routing ignores the query: "/metrics?x=1" is answered as "/metrics".
    if (const size_t q = path.find('?'); q != std::string::npos) path.resize(q);

    OpsResponse out =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(OpsResponse)>(
            [&](auto handler) {
              // The references stay valid because the coroutine, whose frame holds method and
              // path, is suspended until the handler runs.
              asio::post(workers, [&, handler = std::move(handler)]() mutable {
                OpsResponse r = answer(method, path, readiness, metrics);
                auto ex = asio::get_associated_executor(handler, io.get_executor());
                // The handler resumes the coroutine, so it is posted back to the network thread;
                // called directly, it would continue the session and use the stream on a worker.
                asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable {
                  std::move(handler)(std::move(r));
                });
              });
            },
            asio::use_awaitable);

    http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
    res.set(http::field::content_type, out.content_type);
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.body() = method == "HEAD" ? std::string() : std::move(out.body);
    res.prepare_payload();
    // prepare_payload has just set the length of the empty body. HEAD must announce what GET would
    // send, 3 for "ok\n"; out.body still holds it because it is moved only for other methods.
    if (method == "HEAD") res.content_length(out.body.size());
    stream.expires_after(kIdleLimit);
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

Listener::Listener(const Readiness& readiness, std::function<std::string()> metrics)
    : impl_(std::make_unique<Impl>(readiness, std::move(metrics))) {}

Listener::~Listener() {
  // A destructor cannot hand the failure on: it is printed instead.
  try {
    stop();
  } catch (const std::exception& e) {
    console::err(std::string("ops listener stop: ") + e.what());
  }
}

std::error_code Listener::listen(const ListenAddress& address) {
  boost::system::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address(address.host, ec), address.port);
  if (ec) return OpsErrc::bad_address;
  // Set up as a local, so a failure at any step closes the socket and leaves the listener as it
  // was.
  tcp::acceptor a(impl_->io);
  if (a.open(ep.protocol(), ec); ec) return ec;
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (a.bind(ep, ec); ec) return ec;
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) return ec;
  // Read back from the socket, since a requested port 0 has been replaced by the real one.
  impl_->port = a.local_endpoint().port();
  impl_->acceptor.emplace(std::move(a));
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
  return {};
}

uint16_t Listener::port() const { return impl_->port; }

void Listener::stop() {
  // Nothing to do if listen never succeeded or stop has already run, so the destructor may follow
  // an explicit stop.
  if (!impl_ || !impl_->thread.joinable()) return;
  asio::post(impl_->io, [this] {
    boost::system::error_code ignored;
    impl_->acceptor->close(ignored);
  });
  impl_->io.stop();
  impl_->thread.join();
  // Joined last: with the network thread gone, no session can post further work, and a check still
  // running is waited for before the members it uses go away.
  impl_->workers.join();
}

}  // namespace velmora::ops
