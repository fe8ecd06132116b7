/*
 * Drives the account routes over real loopback connections to an in-process server, and checks the
 * HTTP answers together with what reaches Redis and the log. The fixture seeds two accounts,
 * writes small marker pages into a temporary views directory and starts the server on them. A
 * request is built as text by request(), sent and parsed by exchange(), and judged as a Response.
 * Tests of signed-in pages first get a token from sign_in_token() and hand it back by cookie or
 * query. Caches and the random source are process-wide, so a test replaces them after SetUp and
 * before its request.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "account_fixture.hpp"
#include "controllers/AdminController.hpp"
#include "web/context.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using account_test::AccountStack;
using account_test::Admin;
using account_test::Capture;
using controllers::AdminController;

struct Response {
  // Stays 0 when no complete header block arrived, so a check for a real status fails instead of
  // passing by accident.
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const {
    // A missing header and an empty one both give "", so has() is needed to tell them apart. With
    // repeated names this yields just one of the values, which is why the cookie test counts
    // set-cookie before reading it.
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

/// Sends `request` as is and reads the answer until the server closes.
Response exchange(uint16_t port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("connect failed");
  }
  // Limits each wait for data to 20 seconds. A timeout ends the read loop below just as a close
  // does, so a hung server shows up as a failed expectation and not as a stuck test run.
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // One send may take just part of a large request, such as the two-megabyte sign-in, so the rest
  // is sent from where the last call stopped.
  for (size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would kill the whole test process.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // A failed send does not end the exchange: the server may have answered before reading the
    // full request, and that answer is still read below.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, n);
  close(fd);

  Response r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // Takes the three digits after the first space: in "HTTP/1.1 200 OK" the space is at index 8, so
  // characters 9 to 11 give 200.
  r.status = std::stoi(status_line.substr(status_line.find(' ') + 1, 3));
  while (line_end != std::string::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    // The last header line has no line break after it, because head was cut before the blank line.
    // The length is then npos, which takes the rest of the string and also ends the loop.
    std::string line =
        head.substr(start, line_end == std::string::npos ? line_end : line_end - start);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t value = line.find_first_not_of(' ', colon + 1);
    r.headers.emplace(name, value == std::string::npos ? "" : line.substr(value));
  }
  return r;
}

// Percent-encodes bytes for a form body, working on unsigned values so that bytes above 127 index
// kHex correctly: 0xff becomes %FF, a NUL becomes %00 and a space becomes %20. This lets the
// refused cases carry arbitrary bytes without breaking the field separators.
std::string form_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The whole body of a refused sign-in, compared byte for byte, indentation included. The refusal
// is in Code; the HTTP status stays 200.
const std::string kRefused =
    "{\n  \"Code\": 202,\n  \"Msg\": \"账号密码错误!\",\n  \"Data\": null\n}";

/// The account routes served in-process from a views directory of the test's.
class AccountHttp : public AccountStack {
 protected:
  void SetUp() override {
    AccountStack::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before the stores are used.
    if (IsSkipped() || HasFatalFailure()) return;
    seed(alice());
    seed(bob());

    // The process id keeps test processes running at the same time from writing to or deleting
    // each other's pages.
    views_ = fs::temp_directory_path() / ("account-views-" + std::to_string(getpid()));
    fs::create_directories(views_);
    std::ofstream(views_ / "login.html") << "LOGIN";
    // The upper-case words show which page was rendered, and the placeholders show how account
    // values are filled in and escaped.
    std::ofstream(views_ / "index.html") << "INDEX {{Admin_name}} {{Admin_root}}";
    std::ofstream(views_ / "home.html") << "HOME {{T_name}}";

    router_.add("/", "*", &AdminController::Root);
    router_.add("/Login", "*", &AdminController::Login);
    router_.add("/Login_verification", "post", &AdminController::Login_verification);
    router_.add("/Index", "*", &AdminController::Index);
    router_.add("/Home", "*", &AdminController::Home);
    start(views_);
  }

  void TearDown() override {
    // The server goes first, so that it is no longer serving when its views directory is deleted
    // and the base fixture is torn down.
    if (server_) server_->stop();
    server_.reset();
    // Empty when SetUp returned early. This is the temporary directory even after start() was
    // given another one, so a test that serves the source tree's pages does not have them deleted.
    if (!views_.empty()) fs::remove_all(views_);
    AccountStack::TearDown();
  }

  // Replaces a running server, if there is one, with a new one on the given directory. Routes are
  // kept in router_ and carry over, while the port has to be read again from server_, as request()
  // does. A failed start is a fatal failure that returns from here but not from the caller.
  void start(const fs::path& views) {
    if (server_) server_->stop();
    web::ServerSettings settings;
    settings.address = "127.0.0.1";
    settings.views_dir = views;
    settings.static_dir = views / "static";
    settings.work_dir = views;
    settings.access_log = false;
    server_ = std::make_unique<web::Server>(settings, router_);
    Capture quiet(STDOUT_FILENO);
    auto ec = server_->start();
    ASSERT_FALSE(ec) << ec.message();
  }

  Response request(const std::string& method, const std::string& target,
                   const std::string& extra_headers = "", const std::string& body = "") {
    // Connection: close is what ends the read loop in exchange(), which reads until the peer
    // closes and does not look at Content-Length.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                      "Connection: close\r\n" + extra_headers;
    // A POST without a body still announces Content-Length: 0, which the query string sign-in
    // relies on to send a well-formed request.
    if (!body.empty() || method == "POST") {
      req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    return exchange(server_->port(), req);
  }

  Response sign_in(std::string_view user, std::string_view pass) {
    return request("POST", "/Login_verification", "",
                   "vorn_username=" + form_escape(user) + "&vorn_password=" + form_escape(pass));
  }

  // Signs alice in and returns the token once Redis is seen to hold it. An answer without a stored
  // token gives "", so a caller can stop on an empty result.
  std::string sign_in_token() {
    Capture quiet(STDERR_FILENO);
    Response r = sign_in("alice", "pw-alice");
    EXPECT_EQ(r.status, 200);
    return redis({"GET", "redis_Cold_User_Tokey:" + token_of(r)}).nil ? "" : token_of(r);
  }

  static std::string token_of(const Response& r) {
    std::smatch m;
    // Requires a quoted value, so the null Data of a refusal gives "" and not the text null.
    std::regex data("\"Data\": \"([^\"]*)\"");
    return std::regex_search(r.body, m, data) ? m[1].str() : "";
  }

  fs::path views_;
  web::Router router_;
  std::unique_ptr<web::Server> server_;
};

TEST_F(AccountHttp, SignInAnswersTheTokenAndSetsTheCookie) {
  Capture err(STDERR_FILENO);
  // Taken before the request, so the cookie's expiry should be this time plus one hour and the
  // time the request took; the check below allows five seconds either way.
  auto before = std::chrono::system_clock::now();
  Response r = sign_in("alice", "pw-alice");
  std::string logged = err.text();

  ASSERT_EQ(r.status, 200);
  std::string token = token_of(r);
  EXPECT_EQ(r.body, "{\n  \"Code\": 200,\n  \"Msg\": \"OK!\",\n  \"Data\": \"" + token + "\"\n}");
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");

  ASSERT_EQ(r.headers.count("set-cookie"), 1u);
  std::smatch m;
  std::string cookie = r.header("set-cookie");
  ASSERT_TRUE(std::regex_match(
      cookie, m,
      std::regex("User_tokey=([0-9a-f-]{36}); Expires=((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d{2} "
                 "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} "
                 "\\d{2}:\\d{2}:\\d{2}) UTC; Max-Age=3600; Path=/")))
      << cookie;
  EXPECT_EQ(m[1].str(), token);
  std::tm tm{};
  ASSERT_TRUE(strptime(m[2].str().c_str(), "%a, %d %b %Y %H:%M:%S", &tm));
  // The captured date leaves out the UTC suffix, so timegm is needed to read the fields as UTC;
  // mktime would shift them by the local zone.
  auto expires = std::chrono::system_clock::from_time_t(timegm(&tm));
  EXPECT_LE(std::chrono::abs(expires - (before + std::chrono::hours(1))), std::chrono::seconds(5));

  EXPECT_EQ(redis({"GET", "redis_Cold_User_Tokey:" + token}).text, alice().T_uuid);
  // One second of slack below 7200, as TTL counts down from the moment of storing. The token thus
  // outlives the cookie, whose Max-Age is 3600.
  EXPECT_GE(redis({"TTL", "redis_Cold_User_Tokey:" + token}).integer, 7199);
  // The cached account is expected without its password, so the reference copy has it cleared
  // before being turned into a document.
  Admin copy = alice();
  copy.T_pass.clear();
  EXPECT_EQ(redis({"GET", "redis_Cold_User_Admin:" + alice().T_uuid}).text, doc_of(copy));
  EXPECT_GE(redis({"TTL", "redis_Cold_User_Admin:" + alice().T_uuid}).integer, 86399);

  EXPECT_NE(logged.find("Login_verification alice\n"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("pw-alice"), std::string::npos);
}

TEST_F(AccountHttp, SignInLineCannotBeSplitByTheUserName) {
  Capture err(STDERR_FILENO);
  Response r = sign_in("x\n2026/01/01 00:00:00 forged\r", "nope");
  std::string logged = err.text();
  EXPECT_EQ(r.status, 200);
  // The name was sent percent-encoded and decoded by the server: spaces, slashes and colons appear
  // plainly in the log, while the line feed and carriage return are written as %0A and %0D. The
  // entry therefore stays on one line.
  EXPECT_NE(logged.find("Login_verification x%0A2026/01/01 00:00:00 forged%0D\n"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("\n2026/01/01 00:00:00 forged"), std::string::npos) << logged;
}

TEST_F(AccountHttp, CredentialsInTheQueryStringAreAccepted) {
  Capture quiet(STDERR_FILENO);
  // The body is empty here, so both fields can come from nowhere but the query.
  Response r = request("POST", "/Login_verification?vorn_username=alice&vorn_password=pw-alice");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.has("set-cookie"));
}

struct Refused {
  const char* name;
  std::string user;
  std::string pass;
};

class RefusedHttpSignIn : public AccountHttp, public ::testing::WithParamInterface<Refused> {};

TEST_P(RefusedHttpSignIn, AnswersCode202WithoutCookie) {
  Capture err(STDERR_FILENO);
  Capture out(STDOUT_FILENO);
  Response r = sign_in(GetParam().user, GetParam().pass);
  out.text();
  std::string logged = err.text();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kRefused);
  EXPECT_FALSE(r.has("set-cookie"));
  // Counts keys in the whole database, so it covers both a token and a cached account, and needs a
  // database that is empty when the test starts.
  EXPECT_EQ(redis({"DBSIZE"}).integer, 0);
  // Searching for an empty string succeeds at position 0, so the "absent" case would fail here
  // without having logged anything.
  if (!GetParam().pass.empty()) {
    EXPECT_EQ(logged.find(GetParam().pass), std::string::npos);
  }
}

// The NUL case gives explicit lengths, 6 and 9, because a plain literal would be cut at the NUL
// and become alice's valid credentials. The one_megabyte case needs no escaping and makes a body
// of 14 + 1048576 + 15 + 1048576 = 2097181 bytes.
INSTANTIATE_TEST_SUITE_P(
    Credentials, RefusedHttpSignIn,
    ::testing::Values(Refused{"wrong_password", "alice", "pw-bob"},
                      Refused{"inactive_account", "bob", "pw-bob"}, Refused{"absent", "", ""},
                      Refused{"quotes", "alice\" OR \"\"=\"", "' OR '1'='1"},
                      Refused{"backslashes", "alice\\", "\\\\pw-alice"},
                      Refused{"percent", "%", "%%"},
                      Refused{"nul", std::string("alice\0", 6), std::string("pw-alice\0", 9)},
                      Refused{"one_megabyte", std::string(1 << 20, 'u'), std::string(1 << 20, 'p')},
                      Refused{"invalid_utf8", "alice\xff", "pw-\xc3\x28"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountHttp, TokenThatCannotBeStoredFailsTheSignIn) {
  // Swapped after SetUp, so the credentials still match and the failure comes from storing the
  // token. That is answered as a temporary condition, 503 with Retry-After, where a failing random
  // source in the next test gives 500.
  models::Account::redisCache_Tokey = unavailable_cache("redis_Cold_User_Tokey");
  Capture quiet_err(STDERR_FILENO);
  Capture quiet_out(STDOUT_FILENO);
  Response r = sign_in("alice", "pw-alice");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header("retry-after"), "1");
  EXPECT_FALSE(r.has("set-cookie"));
  EXPECT_EQ(r.body.find("\"OK!\""), std::string::npos);
}

TEST_F(AccountHttp, RandomSourceFailureFailsTheSignIn) {
  models::Account::set_random_source(
      [](std::span<uint8_t>) { return std::error_code(EIO, std::system_category()); });
  Capture quiet_err(STDERR_FILENO);
  Capture quiet_out(STDOUT_FILENO);
  Response r = sign_in("alice", "pw-alice");
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.has("set-cookie"));
}

struct Redirect {
  const char* name;
  std::string method;
  std::string target;
  std::string location;
  // False for HEAD and POST, whose redirects have an empty body; content_type is separate because
  // HEAD still carries the header while POST does not.
  bool html_body;
  bool content_type;
};

class NotSignedIn : public AccountHttp, public ::testing::WithParamInterface<Redirect> {};

TEST_P(NotSignedIn, IsSentToLogin) {
  Capture quiet(STDOUT_FILENO);
  Response r = request(GetParam().method, GetParam().target);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("location"), GetParam().location);
  EXPECT_EQ(r.has("content-type"), GetParam().content_type);
  if (GetParam().html_body) {
    EXPECT_NE(r.body.find("Found"), std::string::npos);
  } else {
    EXPECT_EQ(r.body, "");
  }
  // The markers are upper case, so a redirect body that mentions /Index does not match by mistake.
  EXPECT_EQ(r.body.find("INDEX"), std::string::npos);
  EXPECT_EQ(r.body.find("HOME"), std::string::npos);
}

// The locations match a relative Login resolved against the request path: /Index gives /Login, but
// /Index/ gives /Index/Login.
INSTANTIATE_TEST_SUITE_P(
    Requests, NotSignedIn,
    ::testing::Values(
        Redirect{"root", "GET", "/", "/Index", true, true},
        Redirect{"get_index", "GET", "/Index", "/Login", true, true},
        Redirect{"head_index", "HEAD", "/Index", "/Login", false, true},
        Redirect{"post_index", "POST", "/Index", "/Login", false, false},
        Redirect{"get_home", "GET", "/Home", "/Login", true, true},
        Redirect{"trailing_slash", "GET", "/Index/", "/Index/Login", true, true},
        Redirect{"short_token", "GET", "/Index?User_tokey=123456789", "/Login", true, true},
        Redirect{"unknown_token", "GET", "/Home?User_tokey=00000000-0000-4000-8000-000000000000",
                 "/Login", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountHttp, HomeWithoutTokenSaysSo) {
  Capture out(STDOUT_FILENO);
  Response r = request("GET", "/Home");
  std::string printed = out.text();
  EXPECT_EQ(r.status, 302);
  EXPECT_NE(printed.find("当前未登录，请先登录!\n"), std::string::npos) << printed;
}

TEST_F(AccountHttp, TrailingSlashTargetIsNotARoute) {
  Capture quiet(STDOUT_FILENO);
  // Follows the location that /Index/ redirects to and shows that the router has no such path, so
  // that redirect ends in a 404.
  EXPECT_EQ(request("GET", "/Index/Login").status, 404);
}

TEST_F(AccountHttp, SignedInPagesRenderTheAccount) {
  std::string token = sign_in_token();
  ASSERT_FALSE(token.empty());
  Capture quiet_out(STDOUT_FILENO);
  Capture quiet_err(STDERR_FILENO);

  Response by_value = request("GET", "/Index?User_tokey=" + token);
  EXPECT_EQ(by_value.status, 200);
  // The account name is "Alice <A&B>", so this also checks that template values are HTML-escaped.
  EXPECT_EQ(by_value.body, "INDEX Alice &lt;A&amp;B&gt; 11");

  Response by_cookie = request("GET", "/Home", "Cookie: User_tokey=" + token + "\r\n");
  EXPECT_EQ(by_cookie.status, 200);
  EXPECT_EQ(by_cookie.body, "HOME Alice &lt;A&amp;B&gt;");

  // The cookie is looked at first, even when it holds an unknown token.
  Response shadowed = request("GET", "/Index?User_tokey=" + token,
                              "Cookie: User_tokey=00000000-0000-4000-8000-000000000000\r\n");
  EXPECT_EQ(shadowed.status, 302);
}

TEST_F(AccountHttp, LoginPageNeedsNoToken) {
  Capture quiet(STDOUT_FILENO);
  Response r = request("GET", "/Login");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "LOGIN");
}

TEST_F(AccountHttp, ShippedPagesRender) {
  // Falls back to the current directory when the variable is unset; if no pages are found there,
  // the test is skipped.
  fs::path shipped =
      fs::path(std::getenv("VELMORA_SOURCE_DIR") ? std::getenv("VELMORA_SOURCE_DIR") : ".") /
      "views";
  if (!fs::exists(shipped / "login.html") || !fs::exists(shipped / "index.html")) {
    GTEST_SKIP() << "no views/ in the source tree";
  }
  std::string token = sign_in_token();
  // The token is kept in Redis and not in the server object, so it remains valid across this
  // restart.
  start(shipped);
  Capture quiet_out(STDOUT_FILENO);
  Capture quiet_err(STDERR_FILENO);
  Response login = request("GET", "/Login");
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.body.find("vorn_username"), std::string::npos);
  Response index = request("GET", "/Index", "Cookie: User_tokey=" + token + "\r\n");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("Alice &lt;A&amp;B&gt;"), std::string::npos);
}

}  // namespace
