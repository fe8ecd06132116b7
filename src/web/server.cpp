#include "web/server.hpp"

#include <sys/sendfile.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "text/ascii.hpp"
#include "text/integer.hpp"
#include "web/compression.hpp"
#include "web/context.hpp"
#include "web/cors.hpp"
#include "web/failure.hpp"
#include "web/multipart.hpp"
#include "web/pages.hpp"
#include "web/response_head.hpp"
#include "web/router.hpp"
#include "web/static_files.hpp"
#include "web/templates.hpp"
#include "web/url.hpp"

namespace velmora::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using console::Level;

namespace {

constexpr uint64_t kMemoryBodyLimit = 67108864;       // 64 MiB
constexpr uint64_t kMultipartBodyLimit = 1073741824;  // 1 GiB
constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr auto kReadTimeout = std::chrono::seconds(60);
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr uint64_t kLingerBytes = 4 * 1024 * 1024;
constexpr size_t kFileChunk = 64 * 1024;
constexpr size_t kSendfileChunk = 16 * 1024 * 1024;
constexpr std::string_view kHtml = "text/html; charset=utf-8";

const auto kTuple = asio::as_tuple(use_awaitable);

// Runs `f` on `pool` and resumes the awaiting coroutine on its own executor
// (the connection's strand), so I/O threads never run an operation.
template <class F>
awaitable<void> on_pool(asio::thread_pool& pool, F f) {
  return asio::async_initiate<decltype(use_awaitable), void()>(
      [&pool, f = std::move(f)](auto handler) mutable {
        asio::post(pool, [f = std::move(f), handler = std::move(handler)]() mutable {
          f();
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
        });
      },
      use_awaitable);
}

bool is_http_error(const beast::error_code& ec) {
  return ec.category() == beast::http::make_error_code(http::error::bad_target).category();
}

std::string host_of(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

std::string client_address(const http::fields& headers, const std::string& peer) {
  auto it = headers.find("X-Forwarded-For");
  if (it == headers.end()) return peer;
  std::string_view v(it->value().data(), it->value().size());
  v = v.substr(0, v.find(','));
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  if (v.empty()) return peer;
  if (v.front() == '[') {
    size_t close = v.find(']');
    if (close != std::string_view::npos) return std::string(v.substr(1, close - 1));
  }
  size_t colon = v.find(':');
  if (colon != std::string_view::npos && v.find(':', colon + 1) == std::string_view::npos) {
    v = v.substr(0, colon);
  }
  return std::string(v);
}

enum class After { keep, close, linger };

}  // namespace

int64_t port_setting(std::string_view text) { return text::parse_int64(text, false).value_or(0); }

struct Server::Impl {
  Impl(ServerSettings s, const Router& r)
      : settings(std::move(s)),
        router(r),
        templates(settings.views_dir, settings.run_mode == "dev",
                  [this](std::string_view line) { log(Level::error, line); }),
        statics{settings.static_dir, settings.work_dir} {
    unsigned n = settings.io_threads ? settings.io_threads
                                     : std::max(1u, std::thread::hardware_concurrency());
    // One single-threaded io_context per thread: a connection stays on its
    // thread and the threads share no scheduler lock.
    for (unsigned i = 0; i < n; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
    }
  }

  ServerSettings settings;
  const Router& router;
  LogHook hook;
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

  void log(Level level, std::string_view line) {
    console::log(level, line);
    if (hook) hook(level, line);
  }

  void request_stop() {
    std::lock_guard lock(mutex);
    stopping = true;
    cv.notify_all();
  }

  awaitable<void> accept_loop(tcp::acceptor& acceptor);
  awaitable<void> session(tcp::socket socket);
  awaitable<After> handle(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                          http::request_parser<http::empty_body>& parser, const std::string& peer);
  awaitable<bool> send(beast::tcp_stream& stream, Context& ctx, bool head, bool keep_alive);
  void run_operation(Context& ctx, const Router::Route& route);
  void render(Context& ctx);
  void fail(Context& ctx, std::string_view text, const std::vector<std::string>& stack);
  void finish(Context& ctx, bool failed);
};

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
    socket.set_option(tcp::no_delay(true), ec);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(std::move(socket)), asio::detached);
  }
}

awaitable<void> Server::Impl::session(tcp::socket socket) {
  beast::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  std::string peer = ec ? std::string() : host_of(remote);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  After after = After::close;
  try {
    for (;;) {
      http::request_parser<http::empty_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);
      stream.expires_after(kReadTimeout);
      auto [rec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
      if (rec) {
        if (is_http_error(rec) && rec != http::error::end_of_stream &&
            rec != http::error::partial_message) {
          // Nothing about the request can be trusted: answer plainly and close.
          static constexpr std::string_view kBadRequest =
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\nContent-Length: 16\r\n\r\n400 Bad Request\n";
          std::string answer(kBadRequest);
          answer.insert(answer.find("\r\n") + 2, "Server: " + settings.server_name + "\r\n");
          stream.expires_after(kReadTimeout);
          co_await asio::async_write(stream, asio::buffer(answer), kTuple);
        }
        after = After::close;
        break;
      }
      after = co_await handle(stream, buffer, parser, peer);
      if (after != After::keep) break;
    }
  } catch (const std::exception& e) {
    log(Level::error, std::string("connection: ") + e.what());
    after = After::close;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (after == After::linger) {
    // Read what the client still sends so that closing does not reset the
    // connection before it has read the answer.
    stream.expires_after(kLingerTimeout);
    std::vector<char> sink(16 * 1024);
    uint64_t total = 0;
    while (total < kLingerBytes) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
      total += n;
    }
  }
  stream.socket().close(ec);
}

awaitable<bool> Server::Impl::send(beast::tcp_stream& stream, Context& ctx, bool head,
                                   bool keep_alive) {
  auto& res = ctx.response;
  res.keep_alive(keep_alive);
  stream.expires_after(kReadTimeout);
  if (!head && !ctx.body_file.open()) {
    std::string wire;
    append_response_head(res, wire);
    const std::array<asio::const_buffer, 2> parts{asio::buffer(wire), asio::buffer(res.body())};
    auto [ec, n] = co_await asio::async_write(stream, parts, kTuple);
    co_return !ec;
  }
  // Header alone, then the body (if any) from the file.
  http::response<http::empty_body> header(std::move(res.base()));
  http::response_serializer<http::empty_body> sr(header);
  auto [ec, n] = co_await http::async_write_header(stream, sr, kTuple);
  if (ec) co_return false;
  if (head || !ctx.body_file.open()) co_return true;
  uint64_t offset = ctx.body_file.offset();
  uint64_t left = ctx.body_file.length();
  // The file goes to the socket inside the kernel; a file system or socket
  // that cannot do that takes the copying loop below for the rest.
  auto& socket = stream.socket();
  beast::error_code blocking;
  socket.native_non_blocking(true, blocking);
  while (left > 0 && !blocking) {
    auto from = static_cast<off_t>(offset);
    const auto want = static_cast<size_t>(std::min<uint64_t>(left, kSendfileChunk));
    const ssize_t sent = ::sendfile(socket.native_handle(), ctx.body_file.fd(), &from, want);
    if (sent > 0) {
      offset += static_cast<uint64_t>(sent);
      left -= static_cast<uint64_t>(sent);
      continue;
    }
    if (sent == 0) co_return false;  // the file is shorter than promised
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    asio::steady_timer timer(socket.get_executor(), kReadTimeout);
    auto ready =
        co_await (socket.async_wait(tcp::socket::wait_write, kTuple) || timer.async_wait(kTuple));
    if (ready.index() != 0) co_return false;  // the client stopped reading
    if (auto [wec] = std::get<0>(ready); wec) co_return false;
  }
  if (left == 0) co_return true;
  std::vector<char> chunk(kFileChunk);
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    ssize_t got = ::pread(ctx.body_file.fd(), chunk.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) co_return false;  // the length is promised: only closing is honest now
    stream.expires_after(kReadTimeout);
    auto [wec, wn] = co_await asio::async_write(
        stream, asio::buffer(chunk.data(), static_cast<size_t>(got)), kTuple);
    if (wec) co_return false;
    offset += static_cast<uint64_t>(got);
    left -= static_cast<uint64_t>(got);
  }
  co_return true;
}

void Server::Impl::fail(Context& ctx, std::string_view text,
                        const std::vector<std::string>& stack) {
  log(Level::critical, "the request url is " + log_safe(ctx.path));
  log(Level::critical, "Handler crashed with error " + std::string(text));
  for (const auto& line : stack) log(Level::critical, line);
  http::response<http::string_body> fresh;
  fresh.version(ctx.response.version());
  fresh.set(http::field::server, settings.server_name);
  // The filter ran before the operation: its headers stay on this answer too.
  for (const auto& f : ctx.response) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    if (name.size() > 15 && text::iequals(name.substr(0, 15), "Access-Control-")) {
      fresh.insert(f.name_string(), f.value());
    }
  }
  ctx.response = std::move(fresh);
  ctx.write(500, kHtml,
            failure_page(settings.app_name, text, ctx.request_method, ctx.target,
                         ctx.client_address, stack));
}

void Server::Impl::render(Context& ctx) {
  std::string body;
  auto result = templates.render(ctx.tpl_name, ctx.data, body);
  if (result == TemplateStore::Result::not_found) {
    throw Failure("can't find templatefile in the path:" + settings.views_dir.string() + "/" +
                  ctx.tpl_name);
  }
  auto& res = ctx.response;
  res.result(http::status::ok);
  if (res.find(http::field::content_type) == res.end()) {
    res.set(http::field::content_type, kHtml);
  }
  res.body() = std::move(body);
  res.content_length(res.body().size());
  ctx.written = true;
  if (auto ec = compress_answer(res, ctx.request_headers, kAnswerLevel)) {
    log(Level::error, "gzip: " + ec.message());
  }
}

void Server::Impl::run_operation(Context& ctx, const Router::Route& route) {
  try {
    route.op(ctx);
    if (!ctx.written && !ctx.status_set) render(ctx);
  } catch (const Failure& f) {
    fail(ctx, f.what(), stack_lines(f.stack()));
    return;
  } catch (const std::exception& e) {
    fail(ctx, e.what(), stack_lines(boost::stacktrace::stacktrace()));
    return;
  } catch (...) {
    fail(ctx, "unknown failure", stack_lines(boost::stacktrace::stacktrace()));
    return;
  }
  finish(ctx, false);
}

// Steps after the answer is decided: the access log line and a status that
// was set without a body.
void Server::Impl::finish(Context& ctx, bool failed) {
  if (!ctx.written) {
    if (!ctx.status_set) ctx.response.result(http::status::ok);
    ctx.response.body().clear();
    ctx.response.content_length(0);
    ctx.written = true;
  }
  if (failed || !settings.access_log) return;
  auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Context::Clock::now() - ctx.started);
  log(Level::debug, access_line(ctx.client_address, static_cast<int>(ctx.response.result_int()),
                                elapsed, ctx.request_method, ctx.path, ctx.route_pattern));
}

awaitable<After> Server::Impl::handle(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                      http::request_parser<http::empty_body>& parser,
                                      const std::string& peer) {
  Context ctx;
  const auto& req = parser.get();
  ctx.request_headers = &req;
  ctx.request_method = std::string(req.method_string());
  ctx.method = ctx.request_method;
  ctx.target = std::string(req.target());
  // A target in absolute form (sent through a proxy) routes by its path.
  const std::string origin = origin_form(ctx.target);
  std::string_view target = origin;
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
  auto decoded = percent_decode(raw_path, false);
  ctx.path = decoded ? std::move(*decoded) : std::string(raw_path);
  ctx.client_address = client_address(req, peer);
  ctx.response.version(req.version());
  bool keep_alive = req.keep_alive();
  const bool head = ctx.request_method == "HEAD";
  const bool get_or_head = head || ctx.request_method == "GET";

  // Answers before the body was read leave it unread on the connection.
  auto early = [&]() -> After { return parser.is_done() ? After::keep : After::linger; };
  auto respond = [&](After after) -> awaitable<After> {
    bool keep = keep_alive && after == After::keep;
    bool ok = co_await send(stream, ctx, head, keep);
    if (!ok) co_return After::close;
    co_return keep ? After::keep : after == After::keep ? After::close : after;
  };
  auto error_answer = [&](int status) {
    ctx.write(status, kHtml, error_page(status));
    // The status line carries the same phrase as the page.
    if (status == 413) ctx.response.reason("Request Entity Too Large");
    finish(ctx, false);
  };

  // 1. Every answer names the server.
  ctx.response.set(http::field::server, settings.server_name);

  // 2. Only the recognised methods.
  if (method_index(ctx.request_method) < 0) {
    error_answer(405);
    co_return co_await respond(early());
  }

  // 3. Static files.
  if (get_or_head) {
    auto outcome = serve_static(statics, ctx.path, req, ctx);
    if (outcome == StaticOutcome::forbidden) {
      ctx.response = {};
      ctx.response.version(req.version());
      ctx.response.set(http::field::server, settings.server_name);
      ctx.body_file.reset();
      error_answer(403);
      co_return co_await respond(early());
    }
    if (outcome == StaticOutcome::served) {
      finish(ctx, false);
      co_return co_await respond(early());
    }
  }

  // 4. The body.
  std::optional<http::request_header<>> moved_header;
  if (!get_or_head && !parser.is_done()) {
    std::string content_type(req[http::field::content_type]);
    auto too_large = [&]() -> awaitable<After> {
      log(Level::error, "http: request body too large");
      error_answer(413);
      co_return co_await respond(After::linger);
    };
    auto body_failed = [&](const std::string& text, After after) -> awaitable<After> {
      log(Level::error, text);
      error_answer(500);
      co_return co_await respond(after);
    };
    // Broken framing: nothing after it on the connection can be trusted.
    auto unreadable = [&](const beast::error_code& ec) -> awaitable<After> {
      if (is_http_error(ec) && ec != http::error::partial_message) {
        ctx.write(400, "text/plain; charset=utf-8", "400 Bad Request\n");
        co_await send(stream, ctx, false, false);
      }
      co_return After::close;
    };
    // A client that waits for "100 Continue" would stall before sending the
    // body it announced; only a body that will be read gets the go-ahead.
    auto expect_continue = [&]() -> awaitable<bool> {
      if (req.version() < 11 ||
          !text::iequals(text::trim_blanks(ctx.header("Expect")), "100-continue")) {
        co_return true;
      }
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream.expires_after(kReadTimeout);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
      co_return !ec;
    };
    auto length = parser.content_length();
    if (content_type.find("multipart/form-data") != std::string::npos) {
      if (length && *length > kMultipartBodyLimit) co_return co_await too_large();
      std::string boundary = multipart_boundary(content_type);
      if (boundary.empty()) co_return co_await body_failed("multipart: no boundary", After::linger);
      if (!co_await expect_continue()) co_return After::close;
      http::request_parser<http::buffer_body> bp(std::move(parser));
      bp.body_limit(kMultipartBodyLimit);
      ctx.request_headers = &bp.get();
      MultipartParser mp(boundary, kMemoryBodyLimit);
      std::vector<char> chunk(kFileChunk);
      while (!bp.is_done()) {
        bp.get().body().data = chunk.data();
        bp.get().body().size = chunk.size();
        stream.expires_after(kReadTimeout);
        auto [ec, n] = co_await http::async_read(stream, buffer, bp, kTuple);
        if (ec == http::error::need_buffer) ec = {};
        size_t got = chunk.size() - bp.get().body().size;
        if (ec == http::error::body_limit) co_return co_await too_large();
        if (ec) co_return co_await unreadable(ec);
        auto st = mp.feed(std::string_view(chunk.data(), got));
        if (st == MultipartParser::Status::too_large) co_return co_await too_large();
        if (st == MultipartParser::Status::malformed) {
          co_return co_await body_failed(mp.error(), bp.is_done() ? After::keep : After::linger);
        }
      }
      if (mp.finish() != MultipartParser::Status::ok) {
        co_return co_await body_failed(mp.error(), After::keep);
      }
      ctx.form = mp.fields();
      moved_header.emplace(std::move(bp.get().base()));
    } else {
      if (length && *length > kMemoryBodyLimit) co_return co_await too_large();
      if (!co_await expect_continue()) co_return After::close;
      http::request_parser<http::string_body> sp(std::move(parser));
      sp.body_limit(kMemoryBodyLimit);
      stream.expires_after(kReadTimeout);
      auto [ec, n] = co_await http::async_read(stream, buffer, sp, kTuple);
      if (ec == http::error::body_limit) {
        ctx.request_headers = &sp.get();
        co_return co_await too_large();
      }
      if (ec) co_return co_await unreadable(ec);
      auto msg = sp.release();
      const auto& m = ctx.request_method;
      if ((m == "POST" || m == "PUT" || m == "PATCH") &&
          media_type(content_type) == "application/x-www-form-urlencoded") {
        if (!parse_urlencoded(msg.body(), ctx.form, true)) {
          ctx.request_headers = &msg;
          co_return co_await body_failed("invalid URL escape in the request body", After::keep);
        }
      }
      moved_header.emplace(std::move(msg.base()));
    }
    ctx.request_headers = &*moved_header;
  } else if (!parser.is_done()) {
    keep_alive = false;  // a GET/HEAD body is never read
  }
  (void)parse_urlencoded(query, ctx.form, false);

  // 5. The cross-origin filter.
  if (cors_applies(ctx.path)) {
    auto d = cors_decide(ctx.request_method, ctx.header("Access-Control-Request-Method"),
                         ctx.header("Access-Control-Request-Headers"));
    for (auto& [k, v] : d.headers) ctx.response.set(k, v);
    if (d.preflight) {
      ctx.write(200, "", std::string());
      ctx.response.erase(http::field::content_type);
      finish(ctx, false);
      co_return co_await respond(After::keep);
    }
  }

  // 6. The route.
  auto match = router.match(ctx.request_method, ctx.path);
  if (match.route == nullptr) {
    error_answer(404);
    co_return co_await respond(After::keep);
  }
  ctx.route_pattern = &match.route->pattern;
  ctx.params = std::move(match.params);

  // 7. The _method override picks the operation of a POST.
  if (ctx.request_method == "POST") {
    const std::string* override_method = ctx.value("_method");
    if (override_method && (*override_method == "PUT" || *override_method == "DELETE")) {
      ctx.method = *override_method;
      if (!match.route->any && match.route->method != method_index(ctx.method)) {
        ctx.write(405, "text/plain; charset=utf-8", "Method Not Allowed\n");
        finish(ctx, false);
        co_return co_await respond(After::keep);
      }
    }
  }

  // 8-10. The operation and the page, on the pool; the answer back here.
  const Router::Route& route = *match.route;
  co_await on_pool(*pool, [this, &ctx, &route] { run_operation(ctx, route); });
  co_return co_await respond(After::keep);
}

Server::Server(ServerSettings settings, const Router& router)
    : impl_(std::make_unique<Impl>(std::move(settings), router)) {}

Server::~Server() { stop(); }

void Server::set_log_hook(LogHook hook) { impl_->hook = std::move(hook); }

std::error_code Server::start() { return listen("127.0.0.1", 0); }

std::error_code Server::listen(std::string_view address, uint16_t port) {
  auto& im = *impl_;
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

  im.pool.emplace(im.settings.workers ? im.settings.workers : 64);
  asio::co_spawn(*im.contexts[0], im.accept_loop(im.acceptors.back()), asio::detached);
  for (auto& c : im.contexts) {
    im.work.push_back(asio::make_work_guard(*c));
    im.threads.emplace_back([ctx = c.get()] { ctx->run(); });
  }
  return {};
}

uint16_t Server::port() const { return impl_->port; }

void Server::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait(lock, [&] { return impl_->stopping || impl_->stopped; });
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
  return 0;
}

}  // namespace velmora::web
