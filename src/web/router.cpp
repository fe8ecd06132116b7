/*
 * Finds the operation for a request by its method and path. Adding a route cuts its pattern into
 * segments and enters it in the table of its method, or in every table for "*". Matching cuts the
 * request path the same way and walks one table in order of registration, so the first route that
 * fits wins, even if a later one is more specific.
 */
#include "web/router.hpp"

#include <algorithm>
#include <cctype>

#include "console/console.hpp"
#include "web/pages.hpp"

namespace velmora::web {
namespace {

// Runs of slashes make no empty segments: "/a//b/" gives "a" and "b". The views point into path,
// which must outlive them.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool segment_matches(std::string_view route_seg, std::string_view path_seg) {
  if (route_seg == path_seg) return true;
  for (std::string_view suffix : {".json", ".xml", ".html"}) {
    // A path segment "user.json" matches the route segment "user"; the suffix is dropped only for
    // this comparison.
    if (path_seg.size() > suffix.size() && path_seg.ends_with(suffix) &&
        path_seg.substr(0, path_seg.size() - suffix.size()) == route_seg) {
      return true;
    }
  }
  return false;
}

}  // namespace

int method_index(std::string_view method) {
  for (size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) return static_cast<int>(i);
  }
  return -1;
}

void Router::add(std::string_view pattern, std::string_view methods, Operation op) {
  auto route = std::make_shared<Route>();
  while (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
  while (!pattern.empty() && pattern.back() == '/') pattern.remove_suffix(1);
  route->pattern = "/" + std::string(pattern);
  for (auto seg : split_segments(pattern)) route->segments.emplace_back(seg);
  route->op = std::move(op);
  if (methods == "*") {
    route->any = true;
    for (auto& table : tables_) table.push_back(route.get());
  } else {
    std::string upper(methods);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    route->method = method_index(upper);
    if (route->method < 0) {
      // No request can carry it, so the route could never run: say so at
      // start-up instead of leaving a dead path.
      console::log(console::Level::error, "route " + log_safe(route->pattern) +
                                              ": unknown method \"" + log_safe(methods) +
                                              "\", route not added");
      // Leaving before routes_ takes the route frees it, which is fine as no table points to it
      // yet.
      return;
    }
    tables_[static_cast<size_t>(route->method)].push_back(route.get());
  }
  // Moving the shared_ptr leaves the Route at its address, so the raw pointers in tables_ stay
  // valid while routes_ grows.
  routes_.push_back(std::move(route));
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  int index = method_index(method);
  if (index < 0) return m;
  auto segs = split_segments(path);
  for (const Route* route : tables_[static_cast<size_t>(index)]) {
    if (route->segments.size() != segs.size()) continue;
    bool ok = true;
    // Fresh for each candidate, so captures of a route that fails later do not reach the result.
    std::vector<std::pair<std::string, std::string>> params;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& rs = route->segments[i];
      // A lone ":" is literal text. A capture takes the whole segment, so ":id" on "7.json" gives
      // id "7.json".
      if (rs.size() > 1 && rs[0] == ':') {
        params.emplace_back(rs.substr(1), std::string(segs[i]));
      } else {
        ok = segment_matches(rs, segs[i]);
      }
    }
    if (ok) {
      m.route = route;
      m.params = std::move(params);
      return m;
    }
  }
  return m;
}

Router& routes() {
  static Router r;
  return r;
}

}  // namespace velmora::web
