// One request, step by step: method, static files, body, cross-origin
// filter, route, operation, answer.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>
#include <boost/stacktrace.hpp>

#include "text/ascii.hpp"
#include "web/body_reader.hpp"
#include "web/compression.hpp"
#include "web/cors.hpp"
#include "web/failure.hpp"
#include "web/forwarded.hpp"
#include "web/pages.hpp"
#include "web/server_impl.hpp"
#include "web/status.hpp"
#include "web/transport.hpp"
#include "web/url.hpp"

namespace velmora::web {

using asio::awaitable;
using asio::use_awaitable;
using console::Level;

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
// Bytes of a next request kept while an answer is delayed.
constexpr size_t kPipelinedLimit = size_t{64} * 1024;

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

}  // namespace

void Server::Impl::observe(std::string_view route, std::string_view method, int status,
                           Context::Clock::time_point started) {
  if (!settings.observer) return;
  settings.observer(RequestRecord{
      route, method, status,
      std::chrono::duration_cast<std::chrono::nanoseconds>(Context::Clock::now() - started)});
}

awaitable<After> Server::Impl::respond(Exchange& x, After after) {
  // The wait holds no worker, and ends with the client: a client that left
  // must not keep its connection slot for the rest of the delay.
  if (x.ctx.answer_delay.count() > 0 &&
      !co_await wait_while_connected(x.stream, x.buffer, x.ctx.answer_delay, kPipelinedLimit)) {
    co_return After::close;
  }
  const bool keep = x.keep_alive && !x.last && after == After::keep && !draining.load();
  const int status = static_cast<int>(x.ctx.response.result_int());
  const bool sent = co_await send_response(x.stream, x.ctx, x.head, keep);
  observe(x.route, x.ctx.request_method, status, x.ctx.started);
  if (!sent) co_return After::close;
  co_return keep ? After::keep : after == After::keep ? After::close : after;
}

void Server::Impl::error_answer(Context& ctx, int status) {
  ctx.write(status, kHtml, error_page(status));
  // The status line carries the same phrase as the page.
  if (status == 413) ctx.response.reason("Request Entity Too Large");
  if (status == 503) ctx.response.set(http::field::retry_after, "1");
  finish(ctx, false);
}

awaitable<std::optional<After>> Server::Impl::read_request_body(Exchange& x) {
  using Outcome = BodyRead::Outcome;
  auto read = co_await read_body(x.stream, x.buffer, x.parser, x.ctx, x.reservation,
                                 x.head_after_body, settings.min_body_bytes_per_second);
  switch (read.outcome) {
    case Outcome::ok:
      co_return std::nullopt;
    case Outcome::too_large:
      log(Level::error, "http: request body too large");
      error_answer(x.ctx, 413);
      co_return co_await respond(x, After::linger);
    case Outcome::over_budget:
      log(Level::error, "http: request bodies in memory would exceed their budget");
      error_answer(x.ctx, 503);
      co_return co_await respond(x, After::linger);
    case Outcome::too_slow:
      log(Level::error, "http: request body too slow");
      error_answer(x.ctx, 408);
      co_return co_await respond(x, After::linger);
    case Outcome::failed:
      log(Level::error, log_safe(read.error));
      error_answer(x.ctx, 500);
      co_return co_await respond(x, read.consumed ? After::keep : After::linger);
    case Outcome::unreadable:
      // Broken framing: nothing after it on the connection can be trusted.
      if (is_http_error(read.read_error) && read.read_error != http::error::partial_message) {
        x.ctx.write(400, "text/plain; charset=utf-8", "400 Bad Request\n");
        co_await send_response(x.stream, x.ctx, false, false);
        observe(x.route, x.ctx.request_method, 400, x.ctx.started);
      }
      co_return After::close;
    case Outcome::closed:
      co_return After::close;
  }
  co_return After::close;
}

void Server::Impl::keep_only_cors_headers(Context& ctx) {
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
  ctx.body_file.reset();
  ctx.shared_body.reset();
}

void Server::Impl::fail(Context& ctx, std::string_view text,
                        const std::vector<std::string>& stack) {
  log(Level::critical, "the request url is " + log_safe(ctx.path));
  log(Level::critical, "Handler crashed with error " + log_safe(text));
  for (const auto& line : stack) log(Level::critical, log_safe(line));
  keep_only_cors_headers(ctx);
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
  } catch (const std::system_error& e) {
    if (status_of(e.code()) == 503) {
      // A server this one depends on is away: the client may retry, and
      // there is no fault of ours to show a stack for.
      log(Level::error, "unavailable: " + log_safe(ctx.path) + ": " + log_safe(e.what()));
      keep_only_cors_headers(ctx);
      error_answer(ctx, 503);
      return;
    }
    fail(ctx, e.what(), stack_lines(boost::stacktrace::stacktrace()));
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

awaitable<After> Server::Impl::handle(Exchange& x, const std::string& peer) {
  Context& ctx = x.ctx;
  const auto& parser = x.parser;
  const auto& req = parser.get();
  ctx.request_headers = &req;
  ctx.request_method = std::string(req.method_string());
  ctx.method = ctx.request_method;
  ctx.target = std::string(req.target());
  // A target in absolute form (sent through a proxy) routes by its path.
  std::string origin;
  std::string_view target = ctx.target;
  if (target.empty() || target.front() != '/') {
    origin = origin_form(target);
    target = origin;
  }
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
  auto decoded = percent_decode(raw_path, false);
  ctx.path = decoded ? std::move(*decoded) : std::string(raw_path);
  ctx.client_address = client_address(req, peer);
  ctx.source_address = source_address(req, peer, settings.trusted_proxies);
  ctx.response.version(req.version());
  x.keep_alive = req.keep_alive();
  x.head = ctx.request_method == "HEAD";
  const bool get_or_head = x.head || ctx.request_method == "GET";
  // Answers before the body was read leave it unread on the connection.
  const After early = parser.is_done() ? After::keep : After::linger;

  // 1. Every answer names the server.
  ctx.response.set(http::field::server, settings.server_name);

  // 2. Only the recognised methods.
  if (method_index(ctx.request_method) < 0) {
    error_answer(ctx, 405);
    co_return co_await respond(x, early);
  }

  // 3. Static files.
  if (get_or_head) {
    auto outcome = serve_static(statics, ctx.path, req, ctx);
    if (outcome == StaticOutcome::forbidden || outcome == StaticOutcome::failed) {
      ctx.response = {};
      ctx.response.version(req.version());
      ctx.response.set(http::field::server, settings.server_name);
      ctx.body_file.reset();
      ctx.shared_body.reset();
      error_answer(ctx, outcome == StaticOutcome::failed ? 500 : 403);
      co_return co_await respond(x, early);
    }
    if (outcome == StaticOutcome::served) {
      x.route = "static";
      finish(ctx, false);
      co_return co_await respond(x, early);
    }
  }

  // 4. The body.
  if (!get_or_head && !parser.is_done()) {
    if (auto after = co_await read_request_body(x)) co_return *after;
  } else if (!parser.is_done()) {
    x.keep_alive = false;  // a GET/HEAD body is never read
  }
  // Not strict: a malformed pair is kept as sent, so this cannot fail.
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
      co_return co_await respond(x, After::keep);
    }
  }

  // 6. The route.
  auto match = router.match(ctx.request_method, ctx.path);
  if (match.route == nullptr) {
    error_answer(ctx, 404);
    co_return co_await respond(x, After::keep);
  }
  ctx.route_pattern = &match.route->pattern;
  ctx.params = std::move(match.params);
  x.route = match.route->pattern;

  // 7. The _method override picks the operation of a POST.
  if (ctx.request_method == "POST") {
    const std::string* override_method = ctx.value("_method");
    if (override_method && (*override_method == "PUT" || *override_method == "DELETE")) {
      ctx.method = *override_method;
      if (!match.route->any && match.route->method != method_index(ctx.method)) {
        ctx.write(405, "text/plain; charset=utf-8", "Method Not Allowed\n");
        finish(ctx, false);
        co_return co_await respond(x, After::keep);
      }
    }
  }

  // 8-10. The operation and the page, on the pool; the answer back here.
  const Router::Route& route = *match.route;
  co_await on_pool(*pool, [this, &ctx, &route] {
    ++operations;
    run_operation(ctx, route);
    --operations;
  });
  co_return co_await respond(x, After::keep);
}

}  // namespace velmora::web
