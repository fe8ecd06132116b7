/*
 * Checks the routing table, the two helpers that normalise request targets, and the CORS decision,
 * each through plain function calls without a server. Most tests walk a local table of inputs and
 * wanted results, and print the failing input with the message. The unknown-method test also
 * captures standard output, because the router reports that mistake as a console line.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/console_capture.hpp"

#include "web/cors.hpp"
#include "web/router.hpp"
#include "web/url.hpp"

namespace velmora::web {
namespace {

// Patterns and requests meet in a normal form: "b" is found as "/b", "post" serves POST, and
// doubled or trailing slashes do not count. A "*" route covers the methods in kMethods and no
// others, so FOO finds nothing.
TEST(Router, AnyRoutesInEveryTableMethodRoutesInOne) {
  Router r;
  r.add("/a/", "*", [](Context&) {});
  r.add("b", "post", [](Context&) {});
  r.add("/c/:id/x", "GET", [](Context&) {});
  for (auto m : kMethods) EXPECT_NE(r.match(m, "/a").route, nullptr) << m;
  EXPECT_NE(r.match("POST", "/b").route, nullptr);
  EXPECT_EQ(r.match("GET", "/b").route, nullptr);
  EXPECT_EQ(r.match("FOO", "/a").route, nullptr);
  // The empty segments drop out, which leaves c, 7.xml and x; the middle one fills :id with its
  // dot intact.
  auto m = r.match("GET", "///c//7.xml/x/");
  ASSERT_NE(m.route, nullptr);
  EXPECT_EQ(m.route->pattern, "/c/:id/x");
  ASSERT_EQ(m.params.size(), 1u);
  EXPECT_EQ(m.params[0], (std::pair<std::string, std::string>{"id", "7.xml"}));
  // A parameter needs a segment of its own, so two segments cannot match this three-segment
  // pattern.
  EXPECT_EQ(r.match("GET", "/c/x").route, nullptr);
}

// The second case puts a line break into the method name. It must be printed as %0A, or the report
// would spread over two lines and the count below would fail.
TEST(Router, UnknownMethodIsNamedAtStartAndAddsNothing) {
  struct Case {
    const char* methods;
    const char* line;
  };
  for (const Case& c : {Case{"pots", "route /Data/x: unknown method \"pots\""},
                        Case{"po\nst", "route /Data/x: unknown method \"po%0Ast\""}}) {
    Router r;
    // The capture has to begin before the route is added, since the line is printed during add.
    velmora::testing::ConsoleCapture out(STDOUT_FILENO);
    r.add("/Data/x/", c.methods, [](Context&) {});
    const auto lines = out.lines();
    ASSERT_EQ(lines.size(), 1u) << c.methods;
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    for (auto m : kMethods) EXPECT_EQ(r.match(m, "/Data/x").route, nullptr) << m;
  }
}

// A trailing slash survives, and a final ".." leaves one behind: "/a/b/.." becomes "/a/". Going
// above the root stays at the root.
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"", "/"},           {"/", "/"},         {"/a/b", "/a/b"},
                        {"/a//b/", "/a/b/"}, {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
                        {"/../../x", "/x"},  {"/a/..", "/"},     {"/a/b/..", "/a/"}};
  for (const auto& c : cases) EXPECT_EQ(clean_path(c.in), c.out) << c.in;
}

// Only http and https targets, in either letter case, lose their scheme and host. A missing path
// becomes "/", also in front of a query; other forms pass through unchanged.
TEST(OriginForm, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"/Login?a=1", "/Login?a=1"}, {"http://h:80/Login?a=1", "/Login?a=1"},
                        {"HTTPS://h/a/b", "/a/b"},    {"http://h", "/"},
                        {"http://h?a=1", "/?a=1"},    {"*", "*"},
                        {"ftp://h/x", "ftp://h/x"}};
  for (const auto& c : cases) EXPECT_EQ(origin_form(c.in), c.out) << c.in;
}

// OPTIONS alone is no preflight; one of the two request headers must be filled. In a preflight the
// allowed methods are sent only for "*", and the allowed headers are the requested ones that are
// on the list, in the caller's spelling: "authorization, X-Other" gives "authorization".
TEST(Cors, PreflightRules) {
  struct Case {
    const char* method;
    const char* acrm;
    const char* acrh;
    bool preflight;
    const char* allow_methods;  // null: absent
    const char* allow_headers;  // null: absent
  };
  const Case cases[] = {
      {"OPTIONS", "POST", "", true, nullptr, nullptr},
      {"OPTIONS", "*", "", true, "*", nullptr},
      {"OPTIONS", "", "authorization, X-Other", true, nullptr, "authorization"},
      {"OPTIONS", "GET", " origin ,Authorization,access-control-allow-origin", true, nullptr,
       "origin,Authorization,access-control-allow-origin"},
      {"OPTIONS", "", "", false, "*", "Origin,Authorization,Access-Control-Allow-Origin"},
      {"GET", "POST", "Origin", false, "*", "Origin,Authorization,Access-Control-Allow-Origin"},
  };
  for (const auto& c : cases) {
    auto d = cors_decide(c.method, c.acrm, c.acrh);
    EXPECT_EQ(d.preflight, c.preflight) << c.method << " " << c.acrm << " " << c.acrh;
    // The pointer leads into d.headers, so it is valid only while d lives, that is for this round
    // of the loop.
    auto find = [&](std::string_view name) -> const std::string* {
      for (const auto& [k, v] : d.headers) {
        if (k == name) return &v;
      }
      return nullptr;
    };
    auto check = [&](std::string_view name, const char* want) {
      const std::string* got = find(name);
      if (want == nullptr) {
        EXPECT_EQ(got, nullptr) << name << " for " << c.acrh;
      } else {
        // This guards the dereference below. A failed ASSERT returns from the lambda only, so the
        // remaining headers are still checked.
        ASSERT_NE(got, nullptr) << name;
        EXPECT_EQ(*got, want);
      }
    };
    check("Access-Control-Allow-Methods", c.allow_methods);
    check("Access-Control-Allow-Headers", c.allow_headers);
    check("Access-Control-Allow-Origin", "*");
    check("Access-Control-Allow-Credentials", "true");
    check("Access-Control-Expose-Headers", "Content-Length,Access-Control-Allow-Origin");
    check("Access-Control-Max-Age", nullptr);
  }
}

}  // namespace
}  // namespace velmora::web
