// Operations: pages, failures, JSON answers, redirects, concurrency and the
// access log.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include <vector>
#include "error/kind.hpp"
#include "support/http_harness.hpp"
#include "web/context.hpp"
#include "web/controller.hpp"
#include "web/cors.hpp"
#include "web/failure.hpp"
#include "web/status.hpp"

namespace velmora::testing {
namespace {

class TestController : public web::Controller {
 public:
  void Page() {
    SetData("name", GetString("name"));
    SetData("n", GetInt64("n"));
    SetData("c", GetCookie("User_tokey"));
    SetTplName("page.html");
  }
  // SetUp writes no login.html, so the failure comes when the page is rendered and not inside this
  // method.
  void Missing() { SetTplName("login.html"); }
  // The angle brackets let the test see that the message is escaped on the error page.
  void Broken() { throw web::Failure("store <down>"); }
  void Json() {
    ServeJSON([](json::Writer& w) {
      w.begin_object();
      w.member("Code", 200);
      w.member("Msg", "ok!");
      w.end_object();
    });
  }
  void JsonNaN() {
    ServeJSON([](json::Writer& w) {
      w.begin_object();
      // JSON has no form for NaN, so writing the answer has to fail after the object was begun.
      w.member("v", std::nan(""));
      w.end_object();
    });
  }
  // Writes the array 0 to n-1, so the query decides the size of the answer, from empty to far
  // beyond a small buffer.
  void Spooled() {
    ServeJSONSpooled([this](json::Writer& w) {
      int64_t n = GetInt64("n");
      w.begin_array();
      for (int64_t i = 0; i < n; ++i) w.value(i);
      w.end_array();
    });
  }
  void SpooledNaN() {
    ServeJSONSpooled([](json::Writer& w) {
      w.begin_array();
      // Gives infinity and not NaN; JSON can express neither, so it fails in the same way.
      w.value(1.0 / 0.0);
      w.end_array();
    });
  }
  // Adds the cookie before redirecting so that the test can check that headers set earlier
  // survive. It serves two routes, because a relative target depends on the path of the request.
  void Go() {
    AddHeader("Set-Cookie", "a=1; Path=/");
    Redirect(GetString("to"), 302);
  }
  // Sets a status and writes no body, which leaves the sending to the server once the operation
  // has returned.
  void Status() { SetStatus(204); }
  void Source() { ServeText(200, "text/plain", source_address()); }
};

class OperationTest : public ServerFixture {
 protected:
  // Templates and routes are in place before a test calls start(), because templates are parsed at
  // start-up.
  void SetUp() override {
    ServerFixture::SetUp();
    dir_.write("views/page.html", "name={{name}} n={{n}} c={{c}}");
    dir_.write("views/Data/List.tpl", "list");
    router_.add("/Page", "*", &TestController::Page);
    router_.add("/Missing", "*", &TestController::Missing);
    router_.add("/Broken", "*", &TestController::Broken);
    router_.add("/Json", "*", &TestController::Json);
    router_.add("/JsonNaN", "*", &TestController::JsonNaN);
    router_.add("/Spooled", "*", &TestController::Spooled);
    router_.add("/SpooledNaN", "*", &TestController::SpooledNaN);
    router_.add("/Index", "*", &TestController::Go);
    router_.add("/Home/Go", "*", &TestController::Go);
    router_.add("/Status", "*", &TestController::Status);
    router_.add("/Source", "*", &TestController::Source);
    // A plain function can also pick a template, by setting tpl_name and writing nothing itself.
    router_.add("/Data/List", "*", [](web::Context& ctx) { ctx.tpl_name = "Data/List.tpl"; });
    router_.add("/Throw", "*", [](web::Context&) { throw std::runtime_error("plain failure"); });
  }
};

TEST_F(OperationTest, PageIsRenderedWithEscapedValues) {
  start();
  // The number is too large for 64 bits and is clamped to the maximum, 9223372036854775807. With
  // the cookie sent twice, the first value counts.
  auto r = get("/Page?name=%3Cb%3E&n=99999999999999999999",
               "Cookie: other=x; User_tokey=first\r\nCookie: User_tokey=second\r\n");
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "name=&lt;b&gt; n=9223372036854775807 c=first");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  // Text that is not wholly a number gives 0 and not 12, and absent parameters render as empty.
  EXPECT_EQ(get("/Page?n=12x").body, "name= n=0 c=");
  EXPECT_EQ(get("/Data/List").body, "list") << "templates below the views directory";
}

TEST_F(OperationTest, MissingTemplateFailsWithApplicationErrorPage) {
  web::install_cors_filter("*");
  start();
  auto r = get("/Missing?x=1", "X-Forwarded-For: 203.0.113.9:5555, 10.0.0.1\r\n");
  EXPECT_EQ(r.status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(r.header("Server"), "velmora");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << "the filter ran before the failure";
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"),
            "Origin,Authorization,Access-Control-Allow-Origin");
  // Counted, because a header added both by the filter and by the failure answer would appear
  // twice.
  EXPECT_EQ(r.count("Access-Control-Allow-Methods"), 1);
  std::string text =
      "can't find templatefile in the path:" + settings().views_dir.string() + "/login.html";
  // The page escapes the apostrophe while the log keeps it. substr(5) drops the five characters of
  // "can't", and the escaped form is put in front of the rest.
  std::string escaped = "can&#39;t" + text.substr(5);
  EXPECT_NE(r.body.find("<h1>velmora:" + escaped + "</h1>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("Request Method: </td><td>GET"), std::string::npos);
  EXPECT_NE(r.body.find("Request URL: </td><td>/Missing?x=1"), std::string::npos);
  EXPECT_NE(r.body.find("RemoteAddr: </td><td>203.0.113.9"), std::string::npos);
  EXPECT_NE(r.body.find("Stack"), std::string::npos);
  EXPECT_TRUE(logged("the request url is /Missing"));
  EXPECT_TRUE(logged("Handler crashed with error " + text));
  EXPECT_FALSE(logged("|nomatch") || logged("r:/Missing")) << "no access line for a failure";
}

TEST_F(OperationTest, FailuresAreCaughtLoggedWithStackAndEscaped) {
  start();
  auto r = get("/Broken");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("<h1>velmora:store &lt;down&gt;</h1>"), std::string::npos);
  // The stack names the frame that raised it, as file:line.
  EXPECT_NE(r.body.find("operation_test.cpp:"), std::string::npos) << r.body;
  // The page showed the frame above; this looks for the same frame in a critical log line, so that
  // the stack is also available to whoever reads the log.
  bool frame_logged = false;
  for (const auto& [level, line] : log_lines()) {
    if (level == console::Level::critical &&
        line.find("operation_test.cpp:") != std::string::npos) {
      frame_logged = true;
    }
  }
  EXPECT_TRUE(frame_logged);
  // An ordinary std::runtime_error is handled like web::Failure, so operations need no special
  // exception type to get the error page.
  auto plain = get("/Throw");
  EXPECT_EQ(plain.status, 500);
  EXPECT_NE(plain.body.find("velmora:plain failure"), std::string::npos);
  // The server goes on serving.
  EXPECT_EQ(get("/Json").status, 200);
}

TEST_F(OperationTest, JsonAnswers) {
  start();
  auto r = get("/Json");
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  // Members are indented by two spaces and no line break follows the closing brace.
  EXPECT_EQ(r.body, "{\n  \"Code\": 200,\n  \"Msg\": \"ok!\"\n}");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  // The two ways of writing JSON must fail alike. A 500 is still possible because the status has
  // not been sent when the bad value turns up.
  for (const char* target : {"/JsonNaN", "/SpooledNaN"}) {
    auto bad = get(target);
    EXPECT_EQ(bad.status, 500) << target;
    EXPECT_EQ(bad.header("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_FALSE(bad.body.empty());
    EXPECT_EQ(bad.body.back(), '\n');
  }
}

TEST_F(OperationTest, SpooledJsonHasExactLength) {
  start();
  // Zero covers the empty array, which has no line breaks inside. 200000 numbers make about 1.9
  // MB, a size at which a wrong length or a lost piece would show.
  for (int n : {0, 3, 200000}) {
    Connection c(port());
    auto r = c.roundtrip("GET /Spooled?n=" + std::to_string(n) + " HTTP/1.1\r\nHost: t\r\n\r\n");
    // Builds the expected text by hand: n = 3 gives "[", then 0, 1 and 2 on lines of their own
    // indented by two spaces, then "]", 17 bytes in total.
    std::string expected = n == 0 ? "[]" : "[";
    for (int i = 0; i < n; ++i) expected += (i ? ",\n  " : "\n  ") + std::to_string(i);
    if (n > 0) expected += "\n]";
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(expected.size()));
    // Compared inside EXPECT_TRUE so that a mismatch prints n and not two bodies of megabytes.
    EXPECT_TRUE(r.body == expected) << n;
    // Exactly that many bytes: the next answer parses cleanly.
    EXPECT_EQ(c.roundtrip("GET /Json HTTP/1.1\r\nHost: t\r\n\r\n").status, 200);
  }
}

TEST_F(OperationTest, Redirects) {
  web::install_cors_filter("*");
  start();
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  };
  // Relative targets resolve against the directory of the request path: Login from /Index gives
  // /Login, but from /Index/ gives /Index/Login. Dot segments and double slashes are removed, and
  // bytes outside ASCII are percent-encoded again after the query was decoded.
  const Case cases[] = {
      {"GET", "/Index?to=Login", "/Login"},      {"GET", "/Index/?to=Login", "/Index/Login"},
      {"GET", "/Home/Go?to=../Login", "/Login"}, {"GET", "/Home/Go?to=./a//b", "/Home/a/b"},
      {"GET", "/Index?to=/abs/x", "/abs/x"},     {"GET", "/Index?to=%E7%99%BB", "/%E7%99%BB"},
  };
  for (const auto& c : cases) {
    auto r = request(c.method, c.target);
    EXPECT_EQ(r.status_line, "HTTP/1.1 302 Found") << c.target;
    EXPECT_EQ(r.header("Location"), c.location) << c.target;
    EXPECT_EQ(r.body, "<a href=\"" + std::string(c.location) + "\">Found</a>.\n");
  }
  auto get_r = request("GET", "/Index?to=Login");
  EXPECT_EQ(get_r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get_r.header("Server"), "velmora");
  EXPECT_EQ(get_r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(get_r.header("Set-Cookie"), "a=1; Path=/");
  auto head = request("HEAD", "/Index?to=Login");
  EXPECT_EQ(head.status, 302);
  EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");
  // The short HTML body and its type belong to GET; a POST gets just the status and the Location.
  auto post = request("POST", "/Index?to=Login");
  EXPECT_EQ(post.status, 302);
  EXPECT_EQ(post.header("Location"), "/Login");
  EXPECT_FALSE(post.has("Content-Type"));
  EXPECT_EQ(post.body, "");
}

TEST_F(OperationTest, StatusWithoutBodyIsSentAfterTheOperation) {
  start();
  auto r = get("/Status");
  EXPECT_EQ(r.status_line, "HTTP/1.1 204 No Content");
  EXPECT_EQ(r.body, "");
}

TEST_F(OperationTest, SlowOperationDoesNotStallOtherConnections) {
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  // The lambda refers to locals of the test, so the test releases it and reads its answer before
  // returning.
  router_.add("/Slow", "*", [&](web::Context& ctx) {
    entered.count_down();
    released.wait();
    ctx.write(200, "text/plain; charset=utf-8", "slow\n");
  });
  dir_.write("static/s.txt", "static");
  start();
  Connection slow(port());
  slow.send("GET /Slow HTTP/1.1\r\nHost: t\r\n\r\n");
  // Without this wait the requests below could be served before /Slow has taken its worker, and
  // would prove nothing.
  entered.wait();
  // The operation is blocked; static files, routing answers and other
  // operations are still served.
  EXPECT_EQ(get("/static/s.txt").body, "static");
  EXPECT_EQ(get("/nowhere").status, 404);
  EXPECT_EQ(request("FOO", "/").status, 405);
  EXPECT_EQ(get("/Json").status, 200);
  // The checks above are EXPECT and not ASSERT, so a failed one still gets here and the blocked
  // operation is let go.
  release.set_value();
  EXPECT_EQ(slow.read().body, "slow\n");
}

TEST_F(OperationTest, AccessLogLine) {
  start();
  get("/Json", "X-Forwarded-For: 198.51.100.7\r\n");
  get("/nowhere");
  std::vector<std::string> lines;
  for (const auto& [level, line] : log_lines()) {
    // Access lines are logged at debug level, which separates them from other output.
    if (level == console::Level::debug) lines.push_back(line);
  }
  // Must stop the test on failure, since lines[0] and lines[1] are read below.
  ASSERT_EQ(lines.size(), 2u);
  // |client|colour status reset|elapsed|match|colour method reset path
  std::string a = lines[0];
  // The address is right-aligned in 15 columns, enough for the longest IPv4 address: 3 spaces + 12
  // characters, and with the two bars 17.
  EXPECT_EQ(a.substr(0, 17), "|   198.51.100.7|");
  // 8 bytes of colour, 5 of " 200 ", 4 of reset and the bar make 18. The elapsed time therefore
  // starts at 17 + 18 = 35.
  EXPECT_EQ(a.substr(17, 18), "\x1b[97;42m 200 \x1b[0m|");
  size_t bar = a.find('|', 35);
  ASSERT_NE(bar, std::string::npos);
  std::string elapsed = a.substr(35, bar - 35);
  // Only the width and the unit's last letter are checked, as the time itself differs from run to
  // run.
  EXPECT_GE(elapsed.size(), 13u) << "elapsed is right-aligned in 13 columns";
  EXPECT_TRUE(elapsed.ends_with("s")) << elapsed;
  EXPECT_EQ(a.substr(bar), "|   match|\x1b[97;44m GET     \x1b[0m /Json   r:/Json");
  std::string b = lines[1];
  EXPECT_EQ(b.substr(0, 17), "|      127.0.0.1|");
  // The colour follows the status: a green background for 200, a yellow one for 404.
  EXPECT_EQ(b.substr(17, 18), "\x1b[90;43m 404 \x1b[0m|");
  // A request without a route ends with its path, without the "r:" part that names the matched
  // pattern.
  EXPECT_TRUE(b.ends_with("| nomatch|\x1b[97;44m GET     \x1b[0m /nowhere")) << b;
}

// A decoded path may carry line breaks and escapes; none may reach the log
// as such, or a request could write lines of its own.
TEST_F(OperationTest, ControlBytesInThePathCannotForgeLogLines) {
  router_.add("/Fail/:rest", "*", [](web::Context&) { throw web::Failure("down"); });
  start();
  // The encoded bytes are a line feed, a carriage return, an escape and a NUL. One path goes
  // through the access log and the next through the failure log, since both print it.
  EXPECT_EQ(get("/nowhere%0A2026/01/01%20[C]%20forged%0D%1B[2J%00").status, 404);
  EXPECT_EQ(get("/Fail/a%0Aforged").status, 500);
  // The explicit length 3 keeps the NUL in the search set, where a plain C string would end. The
  // escape byte is left out because the colours of access lines contain it.
  for (const auto& [level, line] : log_lines()) {
    EXPECT_EQ(line.find_first_of(std::string_view("\n\r\0", 3)), std::string::npos) << line;
  }
  // Control bytes are shown percent-encoded again, while the encoded space appears as a plain one.
  EXPECT_TRUE(logged(" /nowhere%0A2026/01/01 [C] forged%0D%1B[2J%00"));
  EXPECT_TRUE(logged("the request url is /Fail/a%0Aforged"));
}

TEST(TemplateLoad, UnparsableTemplateStopsStart) {
  TempDir dir;
  dir.write("views/sub/bad.tpl", "{{#open}} never closed");
  web::ServerSettings s;
  s.views_dir = dir.path() / "views";
  s.io_threads = 1;
  web::Router router;
  web::Server server(s, router);
  std::vector<std::string> lines;
  // Set before start(), because the parse error is reported during it.
  server.set_log_hook([&](console::Level, std::string_view l) { lines.emplace_back(l); });
  EXPECT_TRUE(server.start());
  EXPECT_EQ(server.port(), 0) << "nothing listens";
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 tests for a prefix. The parser's own message follows the path and is
  // left unchecked.
  EXPECT_EQ(
      lines[0].rfind("parse template err: " + (s.views_dir / "sub/bad.tpl").string() + " ", 0), 0u)
      << lines[0];
}

// Unlike a template that does not parse, an absent directory is no error: the server listens
// without templates.
TEST(TemplateLoad, MissingViewsDirectoryIsFine) {
  TempDir dir;
  web::ServerSettings s;
  s.views_dir = dir.path() / "none";
  s.io_threads = 1;
  web::Router router;
  web::Server server(s, router);
  EXPECT_FALSE(server.start());
  EXPECT_NE(server.port(), 0);
}

TEST_F(OperationTest, DevModeReloadsAndKeepsLastGoodVersion) {
  start();
  EXPECT_EQ(get("/Data/List").body, "list");
  dir_.write("views/Data/List.tpl", "list v2 {{name}}");
  // The new text is used without a restart. Nothing sets name, so it renders as empty and the
  // space before it remains.
  EXPECT_EQ(get("/Data/List").body, "list v2 ");
  // An opened section that is not closed does not parse, so the version loaded before it must stay
  // in use.
  dir_.write("views/Data/List.tpl", "{{#broken}}");
  auto r = get("/Data/List");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "list v2 ") << "the last version that parsed";
  EXPECT_TRUE(logged("parse template err: "));
}

TEST_F(OperationTest, ProductionModeKeepsLoadedTemplates) {
  auto s = settings();
  // The one setting that differs from the test above; with it the file changed after start() is
  // not read again.
  s.run_mode = "prod";
  start(s);
  dir_.write("views/Data/List.tpl", "changed");
  EXPECT_EQ(get("/Data/List").body, "list");
}

}  // namespace
}  // namespace velmora::testing

namespace velmora::testing {
namespace {

TEST(Run, StartFailuresGiveTheirExitStatus) {
  TempDir dir;
  web::Router router;
  web::ServerSettings taken;
  taken.views_dir = dir.path() / "none";
  taken.io_threads = 1;
  web::Server holder(taken, router);
  ASSERT_FALSE(holder.start());

  web::ServerSettings s = taken;
  s.address = "127.0.0.1";
  // The port is already held by the first server, so run() cannot open its listener.
  s.port = holder.port();
  EXPECT_EQ(web::run(s), 0) << "a listener that cannot open ends the process normally";

  dir.write("views/bad.html", "{{/closed}}");
  // The port is still taken here, yet the status is no longer 0, so templates are parsed before
  // the listener is opened.
  s.views_dir = dir.path() / "views";
  EXPECT_NE(web::run(s), 0) << "a template that does not parse stops start-up";
}

// A forwarded address decides about a client only when a proxy we trust
// wrote it; anyone else could name any address there.
TEST_F(OperationTest, ForwardedAddressCountsOnlyFromTrustedProxies) {
  struct Case {
    std::vector<std::string> trusted;
    const char* forwarded;
    const char* source;
  };
  // The test connects from 127.0.0.1. The header counts when that address is in the list; without
  // a header, with an empty list or with another proxy listed, the address of the connection
  // itself is used.
  const Case cases[] = {
      {{"127.0.0.1", "::1"}, "X-Forwarded-For: 203.0.113.9, 10.0.0.1\r\n", "203.0.113.9"},
      {{"127.0.0.1", "::1"}, "", "127.0.0.1"},
      {{}, "X-Forwarded-For: 203.0.113.9\r\n", "127.0.0.1"},
      {{"192.0.2.1"}, "X-Forwarded-For: 203.0.113.9\r\n", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    web::ServerSettings s = settings();
    s.trusted_proxies = c.trusted;
    start(s);
    EXPECT_EQ(get("/Source", c.forwarded).body, c.source) << c.forwarded;
  }
}

}  // namespace
}  // namespace velmora::testing

namespace velmora::testing {
namespace {

// Pairs the number of the kind with its category. Both are needed, since an error_code's number
// has meaning only within its category.
std::error_code kind_code(error::Kind kind) {
  return {static_cast<int>(kind), error::kind_category()};
}

TEST(StatusOf, MapsFailureKindsToStatuses) {
  struct Case {
    std::error_code ec;
    int status;
  };
  // Outages and bad input have statuses of their own. Codes from another category, such as
  // connection_refused, and the empty code fall back to 500.
  const Case cases[] = {
      {kind_code(error::Kind::outage), 503},
      {kind_code(error::Kind::bad_input), 400},
      {kind_code(error::Kind::rejected), 500},
      {kind_code(error::Kind::internal), 500},
      {std::make_error_code(std::errc::connection_refused), 500},
      {std::error_code(), 500},
  };
  for (const auto& c : cases) EXPECT_EQ(web::status_of(c.ec), c.status) << c.ec.message();
}

class OutageTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    router_.add("/Down", "*", [](web::Context&) {
      // The line break and the internal text let the test check both that the log escapes them and
      // that the page does not show them.
      throw std::system_error(kind_code(error::Kind::outage), "cache\nforged line");
    });
    router_.add("/Refused", "*", [](web::Context&) {
      throw std::system_error(kind_code(error::Kind::rejected), "statement refused");
    });
  }
};

TEST_F(OutageTest, OutageIsUnavailableWithRetryAndNoStack) {
  web::install_cors_filter("*");
  start();
  auto r = get("/Down");
  EXPECT_EQ(r.status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(r.header("Retry-After"), "1");
  EXPECT_EQ(r.header("Server"), "velmora");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << "the filter ran before the failure";
  EXPECT_EQ(r.count("Access-Control-Allow-Methods"), 1);
  EXPECT_NE(r.body.find("<h1>Service Unavailable</h1>"), std::string::npos) << r.body;
  // An outage gets a plain page without stack or message, unlike the 500 page, which shows both.
  EXPECT_EQ(r.body.find("Stack"), std::string::npos);
  EXPECT_EQ(r.body.find("forged"), std::string::npos) << "internal details stay in the log";
  // The line break in the message is logged as %0A, so the entry stays on one line.
  EXPECT_TRUE(logged("/Down: cache%0Aforged line"));
  EXPECT_FALSE(logged("Handler crashed"));
  // Any other failure kind is still a fault of ours.
  auto refused = get("/Refused");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("velmora:statement refused"), std::string::npos);
  // Retry-After invites the client to try again, which fits an outage but not a refused statement.
  EXPECT_FALSE(refused.has("Retry-After"));
}

}  // namespace
}  // namespace velmora::testing
