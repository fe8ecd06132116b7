#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Complete, so that binding a member of a controller does not make the
// std::function overload ask whether the controller derives from Context.
#include "web/context.hpp"
#include "web/controller.hpp"

namespace velmora::web {

/// The sixteen recognised request methods, in a fixed order.
inline constexpr std::array<std::string_view, 16> kMethods = {
    "GET",     "POST",  "PUT",  "DELETE", "PATCH",    "OPTIONS",   "HEAD", "TRACE",
    "CONNECT", "MKCOL", "COPY", "MOVE",   "PROPFIND", "PROPPATCH", "LOCK", "UNLOCK"};

/// Index of `method` (upper case) in kMethods, or -1 when it is not one.
int method_index(std::string_view method);

/// The route table: per-method tables of segment patterns bound to
/// operations. Filled during start-up, read without locks afterwards.
class Router {
 public:
  using Operation = std::function<void(Context&)>;

  /// methods: "*" for every recognised method, or one lower- or upper-case
  /// method name such as "post". Leading and trailing slashes of `pattern`
  /// are stripped. A method that is none of kMethods adds nothing and prints
  /// a line naming the route and the method.
  void add(std::string_view pattern, std::string_view methods, Operation op);

  /// Binds `op` of a controller class C; a fresh C is made per request.
  template <class C>
  void add(std::string_view pattern, std::string_view methods, void (C::*op)()) {
    add(pattern, methods, [op](Context& ctx) {
      C controller;
      controller.attach(ctx);
      (controller.*op)();
    });
  }

  struct Route;
  struct Match {
    const Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
  };

  /// Looks `path` up in the table of `method` (an upper-case method name).
  Match match(std::string_view method, std::string_view path) const;

 private:
  std::vector<std::shared_ptr<Route>> routes_;
  std::array<std::vector<const Route*>, kMethods.size()> tables_;
};

struct Router::Route {
  std::string pattern;                // "/" and the pattern without outer slashes
  std::vector<std::string> segments;  // ":name" segments capture a parameter
  bool any = false;                   // registered for every method
  int method = -1;                    // index in kMethods when not `any`
  Operation op;
};

/// The process-wide route table.
Router& routes();

}  // namespace velmora::web
