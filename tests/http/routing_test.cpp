// Request handling order: Server header, method check, cross-origin filter,
// route lookup and the _method override.
#include <gtest/gtest.h>

#include "support/http_harness.hpp"
#include "web/controller.hpp"
#include "web/cors.hpp"

namespace velmora::testing {
namespace {

// Sends real HTTP requests to a server started for each test and tells from the answer which stage
// produced it. The controller's operations echo the request method or a parameter, so a body
// proves both that an operation ran and what it was given. The fixture puts the template, the
// routes and the cross-origin filter in place before starting the server, and the tests then only
// send requests. A 404 that carries cross-origin headers means the filter ran first, while a 405
// without them means the request stopped earlier.
class PageController : public web::Controller {
 public:
  void Login() {
    SetData("who", GetString("who"));
    SetTplName("login.html");
  }
  void Verify() { ServeText(200, "text/plain; charset=utf-8", "verified " + Method() + "\n"); }
  void Item() { ServeText(200, "text/plain; charset=utf-8", "item " + GetString("id") + "\n"); }
};

class RoutingTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    dir_.write("views/login.html", "<p>login {{who}}</p>");
    // The "*" accepts any known method, so PUT and a plain OPTIONS on this path also run Login.
    router_.add("/Login", "*", &PageController::Login);
    // Registered without a leading slash, with a trailing one and with a lower-case method, yet
    // POST /Login_verification must still match it.
    router_.add("Login_verification/", "post", &PageController::Verify);
    router_.add("/Items/:id", "get", &PageController::Item);
    web::install_cors_filter("*");
    start();
  }
};

const char* const kCorsHeaders[] = {"Access-Control-Allow-Origin",
                                    "Access-Control-Allow-Credentials",
                                    "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
                                    "Access-Control-Expose-Headers"};

// No route matches "/", but the filter runs before the lookup, so even the error page carries its
// headers.
TEST_F(RoutingTest, RootIsNotFoundWithServerAndCrossOriginHeaders) {
  auto r = get("/");
  EXPECT_EQ(r.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(r.header("Server"), "velmora");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<title>Not Found</title>"), std::string::npos);
  EXPECT_NE(r.body.find("The page you have requested has flown the coop."), std::string::npos);
  EXPECT_NE(r.body.find("href=\"/\""), std::string::npos);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "*");
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"),
            "Origin,Authorization,Access-Control-Allow-Origin");
  EXPECT_EQ(r.header("Access-Control-Expose-Headers"),
            "Content-Length,Access-Control-Allow-Origin");
  EXPECT_FALSE(r.has("Access-Control-Max-Age"));
}

// /Login is routed for any method, so this 405 cannot come from the route table; it comes from the
// check on the method name itself.
TEST_F(RoutingTest, UnknownMethodIsRefusedBeforeAnythingElse) {
  for (const char* method : {"FOO", "PURGE"}) {
    auto r = request(method, "/Login");
    EXPECT_EQ(r.status_line, "HTTP/1.1 405 Method Not Allowed") << method;
    EXPECT_EQ(r.header("Server"), "velmora");
    EXPECT_NE(r.body.find("The method you have requested Not Allowed."), std::string::npos);
    EXPECT_FALSE(r.has("Access-Control-Allow-Origin")) << "the filter runs after the check";
  }
}

// One row of the lookup table; body_part needs only to occur somewhere in the body, so a short
// piece of the error page is enough.
struct PathCase {
  const char* method;
  const char* target;
  int status;
  const char* body_part;
};

class RoutePaths : public RoutingTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(RoutePaths, Lookup) {
  const auto& c = GetParam();
  auto r = request(c.method, c.target);
  EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
  EXPECT_NE(r.body.find(c.body_part), std::string::npos) << r.body;
  EXPECT_EQ(r.header("Server"), "velmora");
}

// Doubled and trailing slashes are ignored and .html or .json is dropped, but .txt is not, and
// case matters. A GET on the POST-only route is 404, not 405. A _method of PATCH leaves the POST
// route running, and Method() still reports POST. In a parameter segment the extension stays, so
// /Items/42.json gives the id "42.json". An absolute URL is routed by its path alone.
INSTANTIATE_TEST_SUITE_P(
    Table, RoutePaths,
    ::testing::Values(
        PathCase{"GET", "/Login", 200, "<p>login </p>"}, PathCase{"GET", "/Login/", 200, "login"},
        PathCase{"GET", "//Login", 200, "login"}, PathCase{"GET", "/Login.html", 200, "login"},
        PathCase{"GET", "/Login.json?who=x", 200, "login x"},
        PathCase{"GET", "/Login.txt", 404, "flown the coop"},
        PathCase{"GET", "/login", 404, "flown the coop"},
        PathCase{"GET", "/Login/extra", 404, "flown the coop"},
        PathCase{"GET", "/Login_verification", 404, "flown the coop"},
        PathCase{"POST", "/Login_verification", 200, "verified POST"},
        PathCase{"POST", "/Login_verification?_method=PATCH", 200, "verified POST"},
        PathCase{"PUT", "/Login", 200, "login"}, PathCase{"GET", "/Items/42", 200, "item 42"},
        PathCase{"GET", "/Items/42.json", 200, "item 42.json"},
        PathCase{"GET", "/Items", 404, "flown the coop"},
        PathCase{"GET", "http://t/Login?who=p", 200, "login p"}));

// On a route registered for POST only, an override to PUT or DELETE is refused with a short
// plain-text body instead of the HTML error page that an unknown method gets.
TEST_F(RoutingTest, MethodOverrideOnPostRoutesAnswersPlain405) {
  for (const char* target :
       {"/Login_verification?_method=PUT", "/Login_verification?_method=DELETE"}) {
    auto r = request("POST", target);
    EXPECT_EQ(r.status_line, "HTTP/1.1 405 Method Not Allowed") << target;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "Method Not Allowed\n");
  }
  // The override may also come from the body form.
  auto r = request("POST", "/Login_verification",
                   "Content-Type: application/x-www-form-urlencoded\r\n", "_method=PUT");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method Not Allowed\n");
}

// The same override passes here because the route accepts any method; the other query parameter
// still reaches the template.
TEST_F(RoutingTest, MethodOverrideOnAnyRouteStillRuns) {
  auto r = request("POST", "/Login?_method=PUT&who=me");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>login me</p>");
}

// The filter answers a preflight itself, before the route lookup, so a path without a route gives
// 200 and an empty body instead of 404.
TEST_F(RoutingTest, PreflightOfUnroutedPathWithoutAllowMethods) {
  auto r = request("OPTIONS", "/nowhere", "Access-Control-Request-Method: POST\r\n");
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.header("Server"), "velmora");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r.header("Access-Control-Expose-Headers"),
            "Content-Length,Access-Control-Allow-Origin");
  // Asking for a concrete method such as POST gets no Allow-Methods header back; only a request
  // for "*" does, as PreflightForAnyMethod shows.
  EXPECT_FALSE(r.has("Access-Control-Allow-Methods"));
  EXPECT_FALSE(r.has("Access-Control-Allow-Headers"));
  EXPECT_EQ(r.body, "");
}

// Requested names are matched against the allowed list without regard to case and returned as the
// client wrote them. X-Other is not on the list and drops out, and the space after the comma is
// trimmed, leaving "authorization,ORIGIN".
TEST_F(RoutingTest, PreflightAllowHeadersKeepRequestSpelling) {
  auto r = request("OPTIONS", "/Login",
                   "Access-Control-Request-Headers: authorization, X-Other,ORIGIN\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "authorization,ORIGIN");
  EXPECT_FALSE(r.has("Access-Control-Allow-Methods"));
  EXPECT_EQ(r.body, "") << "a preflight never reaches the operation";
}

TEST_F(RoutingTest, PreflightForAnyMethod) {
  auto r = request("OPTIONS", "/Login", "Access-Control-Request-Method: *\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "*");
}

// Without an Access-Control-Request header, OPTIONS is an ordinary request: it reaches Login and
// gets the full set of cross-origin headers.
TEST_F(RoutingTest, OptionsWithoutPreflightHeadersIsRouted) {
  auto r = request("OPTIONS", "/Login");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>login </p>");
  for (const char* h : kCorsHeaders) EXPECT_TRUE(r.has(h)) << h;
}

// The 404 sits between two good requests to show that an error answer leaves the connection
// usable.
TEST_F(RoutingTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Connection c(port());
  auto a = c.roundtrip("GET /Login?who=a HTTP/1.1\r\nHost: t\r\n\r\n");
  auto b = c.roundtrip("GET /nope HTTP/1.1\r\nHost: t\r\n\r\n");
  auto d = c.roundtrip("GET /Login?who=d HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(a.body, "<p>login a</p>");
  EXPECT_EQ(b.status, 404);
  EXPECT_EQ(d.body, "<p>login d</p>");
}

// All three requests go out in one send. The server must consume exactly the 3 body bytes of the
// POST; otherwise "abc" would run into the next request line and spoil the third answer.
TEST_F(RoutingTest, PipelinedRequestsAreAnsweredInOrder) {
  Connection c(port());
  c.send(
      "GET /Login?who=1 HTTP/1.1\r\nHost: t\r\n\r\n"
      "POST /Login_verification HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
      "GET /Login?who=3 HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(c.read().body, "<p>login 1</p>");
  EXPECT_EQ(c.read().body, "verified POST\n");
  EXPECT_EQ(c.read().body, "<p>login 3</p>");
}

}  // namespace
}  // namespace velmora::testing
