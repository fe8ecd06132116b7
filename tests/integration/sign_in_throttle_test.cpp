// The sign-in throttle on the real stack: counts in Redis, names resolved by
// the database, and the whole road through nginx as deployed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "account_fixture.hpp"
#include "controllers/AdminController.hpp"
#include "models/Account/sign_in_throttle.hpp"
#include "support/http_harness.hpp"
#include "support/process.hpp"
#include "web/context.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

namespace {

namespace fs = std::filesystem;
namespace account = velmora::models::Account;
namespace vt = velmora::testing;
using account::SignInAttempt;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Spelled out with the colon that stands between a cache's prefix and its keys, so that the tests
// read and change the raw Redis entries without going through the code they check. Its length is
// also what count_keys cuts off.
constexpr std::string_view kCounts = "velmora_signin_fail:";

// The counts on a Redis database of the test's own, names resolved on a
// database of its own.
class Throttle : public account_test::AccountStack {
 protected:
  // GTEST_SKIP and fatal assertions leave just the function they stand in, so a skip or failure in
  // the base SetUp still comes back here. The check after that call keeps the rest from running on
  // a stack that was not set up.
  void SetUp() override {
    AccountStack::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    seed(alice());
    account_test::Capture quiet(STDOUT_FILENO);
    account::redisCache_SignInFail = open_cache(std::string(account::kSignInFailPrefix));
  }
  // The cache pointer and the limits are process-wide. Left as they were, the next test in this
  // binary would start with this test's Redis database or with limits it had lowered.
  void TearDown() override {
    account::redisCache_SignInFail.reset();
    account::sign_in_limits = {};
    AccountStack::TearDown();
  }

  // The name goes through the database, so its fold and uuid follow the collation t_user has at
  // that moment; a test that alters the column must do so before it calls this. The uuid is empty
  // when no account matches, while the fold is there either way.
  static account::SignInName name_of(const std::string& user) {
    auto [err, name] = account::Read_AdminSignInName(user);
    EXPECT_FALSE(err) << err.message();
    return name;
  }

  // An attempt that is dropped without succeeded() or withdrawn() stays counted, which is how the
  // tests below make failures without a password. delay() reflects the attempts before this one
  // and leaves this one out.
  static SignInAttempt attempt(const std::string& user, const std::string& address) {
    return SignInAttempt(name_of(user), user, address);
  }

  static void attempts(const std::string& user, const std::string& address, int times) {
    for (int i = 0; i < times; ++i) attempt(user, address);
  }

  // A missing key reads as an empty string and not as "0", so a test can tell a count that was
  // removed from one that was brought down to zero.
  std::string count(const std::string& key) {
    const auto v = redis({"GET", std::string(kCounts) + key});
    return v.nil ? "" : v.text;
  }

  // Names that belong to an account are counted under its uuid, so every spelling that reaches
  // alice shares this key. Names without an account are counted as "name:" followed by their fold.
  std::string alice_key() const { return "user:" + alice().T_uuid; }

  // Drives the sign-in endpoint on a context of its own.
  std::pair<int64_t, milliseconds> sign_in(const std::string& user, const std::string& pass,
                                           const std::string& address = "10.0.0.1") {
    // No server or socket is involved: the handler runs on a context filled by hand. The delay is
    // read from answer_delay instead of being timed, so a test can check a wait of four seconds
    // without waiting for it.
    velmora::web::Context ctx;
    ctx.client_address = address;
    ctx.source_address = address;
    ctx.form = {{"vorn_username", user}, {"vorn_password", pass}};
    velmora::controllers::AdminController c;
    c.attach(ctx);
    {
      // Just stderr is held back here. The throttle's own lines go to stdout and must still reach
      // the capture that the outage test puts around this call.
      account_test::Capture quiet(STDERR_FILENO);
      c.Login_verification();
    }
    const boost::json::value v = boost::json::parse(ctx.response.body());
    return {v.at("Code").as_int64(), ctx.answer_delay};
  }
};

TEST_F(Throttle, EachAttemptIsDelayedByTheAttemptsBeforeIt) {
  // A new address each round keeps every address count at one, so the name's count alone decides
  // the delay. With five free attempts, k = 5 has four before it and waits nothing, while k = 6
  // has five before it and waits the first delay of one second.
  for (int k = 1; k <= 12; ++k) {
    const std::string address = "10.0.0." + std::to_string(k);
    EXPECT_EQ(attempt("nobody", address).delay(), account::failure_delay(k - 1, 5, seconds{1}))
        << "attempt " << k;
  }
  // No account is called "nobody", so the count is kept under the fold. It includes the twelfth
  // attempt itself, although that attempt's delay was worked out from eleven.
  EXPECT_EQ(count("name:" + name_of("nobody").fold), "12");
  // One person's typos behind a shared address leave the others alone.
  EXPECT_EQ(attempt("someone-else", "10.0.0.12").delay(), milliseconds{0});
}

// Twenty names with one failure apiece stay far below the limit for a name, so the second of delay
// can come from the address alone: the twenty attempts before this one use up its free ones. From
// the other address "fresh" has a single failure behind it and waits nothing. The first address
// ends at 21 because the attempt that was delayed counts too.
TEST_F(Throttle, AddressCountsAcrossNames) {
  for (int i = 0; i < 20; ++i) attempts("name" + std::to_string(i), "192.0.2.7", 1);
  EXPECT_EQ(attempt("fresh", "192.0.2.7").delay(), seconds{1});
  EXPECT_EQ(attempt("fresh", "192.0.2.8").delay(), milliseconds{0});
  EXPECT_EQ(count("addr:192.0.2.7"), "21");
}

TEST_F(Throttle, CountsExpireFifteenMinutesAfterTheFirstAttempt) {
  attempts("alice", "10.0.0.1", 1);
  EXPECT_EQ(redis({"TTL", std::string(kCounts) + alice_key()}).integer, 900);
  EXPECT_EQ(redis({"TTL", std::string(kCounts) + "addr:10.0.0.1"}).integer, 900);
  // Shortening the remaining time by hand stands in for waiting. If the next attempt set the
  // period again, the TTL would be back near 900 instead of at most 100. "ALICE " with its
  // trailing space is the same name to the column, so it has to raise this count to 2 and not open
  // another.
  redis({"EXPIRE", std::string(kCounts) + alice_key(), "100"});
  attempts("ALICE ", "10.0.0.1", 1);
  // A later attempt neither restarts the period nor starts a count of its own.
  EXPECT_LE(redis({"TTL", std::string(kCounts) + alice_key()}).integer, 100);
  EXPECT_EQ(count(alice_key()), "2");
}

TEST_F(Throttle, SignInAnswersStayTheSameAndSuccessCostsNothing) {
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(sign_in("alice", "wrong"), std::pair(int64_t{202}, milliseconds{0}));
  // Five failures came before, so this sixth attempt gets the first delay, and the wait doubles
  // from there: 1 s, 2 s, then 4 s for the right password with seven failures before it. The code
  // stays 202 throughout, so the answer itself does not show that the throttle is at work.
  EXPECT_EQ(sign_in("alice", "wrong"), std::pair(int64_t{202}, milliseconds{seconds{1}}));
  EXPECT_EQ(sign_in("Alice", "wrong"), std::pair(int64_t{202}, milliseconds{seconds{2}}));
  EXPECT_EQ(sign_in("alice", "pw-alice"), std::pair(int64_t{200}, milliseconds{seconds{4}}));
  // Success removes the name's count altogether, which is why the wrong password after it is
  // answered without delay. The address had seven failures, went to eight with the successful
  // attempt, back to seven when that was taken off, and to eight with the last failure.
  EXPECT_EQ(count(alice_key()), "");
  EXPECT_EQ(sign_in("alice", "wrong"), std::pair(int64_t{202}, milliseconds{0}));
  // Eight failures from the address; the right password took its own off.
  EXPECT_EQ(count("addr:10.0.0.1"), "8");
}

TEST_F(Throttle, WithdrawnAttemptsLeaveTheCountsAsTheyWere) {
  attempts("alice", "10.0.0.1", 3);
  // The fourth attempt raises both counts to 4 and its withdrawal brings both back to 3.
  attempt("alice", "10.0.0.1").withdrawn();
  EXPECT_EQ(count(alice_key()), "3");
  EXPECT_EQ(count("addr:10.0.0.1"), "3");
  // A count that ended meanwhile is not brought back as a negative one.
  const SignInAttempt late = attempt("alice", "10.0.0.9");
  // Deleting the keys while the attempt is still open plays the part of an expiry. A plain DECR on
  // a missing key would create it at -1 with no lifetime, so neither call may write to a count
  // that is gone.
  redis({"DEL", std::string(kCounts) + alice_key(), std::string(kCounts) + "addr:10.0.0.9"});
  late.withdrawn();
  late.succeeded();
  EXPECT_EQ(redis({"EXISTS", std::string(kCounts) + alice_key()}).integer, 0);
  EXPECT_EQ(redis({"EXISTS", std::string(kCounts) + "addr:10.0.0.9"}).integer, 0);
  // Taking an attempt back must leave the period alone: a count without a lifetime would hold its
  // failures against the address for good.
  EXPECT_EQ(redis({"TTL", std::string(kCounts) + "addr:10.0.0.1"}).integer, 900);
}

TEST_F(Throttle, RedisOutageNeverDelaysSignInButIsPrinted) {
  // Nine failures are on record in the working Redis, enough to delay a sign-in if they could be
  // read. A zero delay below therefore shows that the outage lets the attempt through, not that
  // there was nothing to count.
  attempts("alice", "10.0.0.1", 9);
  // Two ways of having no Redis: a cache that exists but cannot connect, and no cache object at
  // all, as before start-up has opened one. The null pointer must take the same path as the outage
  // and print the same lines.
  for (auto cache : {unavailable_cache(std::string(account::kSignInFailPrefix)),
                     std::shared_ptr<velmora::store::Cache>()}) {
    account::redisCache_SignInFail = cache;
    account_test::Capture out(STDOUT_FILENO);
    EXPECT_EQ(sign_in("alice", "wrong"), std::pair(int64_t{202}, milliseconds{0}));
    EXPECT_EQ(sign_in("alice", "pw-alice").first, 200);
    const std::string lines = out.text();
    EXPECT_NE(lines.find("sign-in throttle count: redis (sign-in counts)"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find("sign-in throttle clear: redis (sign-in counts)"), std::string::npos)
        << lines;
  }
}

TEST_F(Throttle, CountsOpenAtStartWithTheOtherCaches) {
  std::string database;
  // The service runs as a process of its own, so it has to be told the names of this test's
  // database and Redis database. Otherwise it would not find alice, and count() would look in the
  // wrong place.
  ASSERT_FALSE(
      velmora::store::query("SELECT DATABASE()", {}, {velmora::store::Column::text},
                            [&](const velmora::store::Row& row) { database = row.text(0); }));
  const int port = vt::unused_port();
  std::string conf =
      vt::stack_app_conf(database, "Redis_dbNum = " + std::to_string(redis_db()) + "\n");
  const std::string key = "HTTPPort = ";
  const size_t at = conf.find(key) + key.size();
  // Replaces what stands between "HTTPPort = " and the end of that line. The configuration must
  // already contain the setting, since the position is worked out from where it is found.
  conf.replace(at, conf.find('\n', at) - at, std::to_string(port));
  const vt::ServiceDir dir(conf);
  vt::ChildProcess service({vt::velmora_binary()}, dir.path());
  ASSERT_TRUE(service.wait_for_out("http server Running on", seconds{60})) << service.out();
  const std::string out = service.out();
  const size_t tokens = out.find(R"({"key":"redis_Cold_User_Tokey")");
  const size_t counts = out.find(R"({"key":"velmora_signin_fail")");
  ASSERT_NE(counts, std::string::npos) << out;
  // The caches print their lines in the order they are opened. If the token line were missing,
  // find would return npos, the largest size_t, and this comparison would fail as well.
  EXPECT_LT(tokens, counts) << out;
  EXPECT_LT(counts, out.find("http server Running on")) << out;

  const std::string body = "vorn_username=alice&vorn_password=wrong";
  vt::Connection c(static_cast<uint16_t>(port));
  c.send(
      "POST /Login_verification HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  // A refused sign-in is still HTTP status 200, the refusal being in the body's Code. The proof
  // that the service's throttle works is the count in Redis together with the absence of any
  // throttle line in its output.
  EXPECT_EQ(c.read().status, 200);
  EXPECT_EQ(count(alice_key()), "1");
  EXPECT_EQ(service.out().find("sign-in throttle"), std::string::npos) << service.out();
}

TEST_F(Throttle, NamesPastTheColumnsWidthFoldAsWhatItHolds) {
  // The column holds 256 characters, so longer input must fold like its first 256; a caller could
  // otherwise get a fresh count for one name by adding characters at the end. A name of 255
  // characters fits as it is and has to differ.
  const std::string held = name_of(std::string(256, 'u')).fold;
  EXPECT_EQ(name_of(std::string(300, 'u')).fold, held);
  EXPECT_EQ(name_of(std::string(1 << 20, 'u')).fold, held);
  EXPECT_NE(name_of("").fold, held);
  EXPECT_NE(name_of(std::string(255, 'u')).fold, held);
  // Bytes that are no UTF-8 fold as the database reads them, not to the
  // account they start like.
  EXPECT_EQ(name_of("alice\xff").fold, name_of("alice\xfe").fold);
  EXPECT_EQ(name_of("alice\xff").uuid, "");
}

// Which typed names reach alice's count, as the column's collation compares
// them: the same names share one fold, whether or not an account has it.
struct FoldCase {
  // Becomes part of the test's name, so it has to keep to letters, digits and underscores.
  const char* name;
  const char* collation;
  // Spellings that must find alice's account and share her fold.
  std::vector<std::string> same;
  // Spellings that must find no account and must fold differently, so that failures on them never
  // slow alice down.
  std::vector<std::string> other;
};

class SignInNames : public Throttle, public ::testing::WithParamInterface<FoldCase> {};

TEST_P(SignInNames, FollowTheColumnsCollation) {
  const FoldCase& c = GetParam();
  // The table is altered after alice was seeded, so her row is compared under the new collation.
  // name_of has to follow it with no list of equal characters of its own.
  sql(std::string("ALTER TABLE admin MODIFY t_user varchar(256) COLLATE ") + c.collation);
  const std::string fold = name_of("alice").fold;
  EXPECT_EQ(fold.size(), 64u);
  for (const std::string& typed : c.same) {
    const account::SignInName name = name_of(typed);
    EXPECT_EQ(name.uuid, alice().T_uuid) << typed;
    EXPECT_EQ(name.fold, fold) << typed;
  }
  for (const std::string& typed : c.other) {
    const account::SignInName name = name_of(typed);
    EXPECT_EQ(name.uuid, "") << typed;
    EXPECT_NE(name.fold, fold) << typed;
  }
}

// The cases differ where the collations do. general_ci ignores case and accents but keeps the
// full-width letter apart, unicode_ci treats that as equal too, and bin ignores neither case nor
// accents. Trailing spaces are ignored by all three, while a tab or a leading space makes another
// name under both ci collations.
INSTANTIATE_TEST_SUITE_P(
    Collations, SignInNames,
    ::testing::Values(
        FoldCase{"general_ci",
                 "utf8mb4_general_ci",
                 {"alice", "ALICE", "alice   ", "álice", "ÁLICE"},
                 {"ａlice", "alice\t", "alic", "alicee", " alice"}},
        FoldCase{"unicode_ci",
                 "utf8mb4_unicode_ci",
                 {"alice", "ALICE  ", "álice", "ａlice", "ＡＬＩＣＥ"},
                 {"alice\t", "alic", "alicee", " alice"}},
        FoldCase{"bin", "utf8mb4_bin", {"alice", "alice  "}, {"ALICE", "álice", "ａlice"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The service as deployed: nginx in front, passing $proxy_add_x_forwarded_for,
// the service trusting the loopback peer that nginx is. Clients connect from
// other loopback addresses, which nothing trusts.
class ThroughNginx : public Throttle {
 protected:
  // nginx is looked for first, so a machine without it skips before any database is set up. The
  // service has to be listening before nginx starts, because its port is written into the nginx
  // configuration.
  void SetUp() override {
    nginx_ = nginx_binary();
    if (nginx_.empty()) GTEST_SKIP() << "no nginx binary (tools/install-deps.sh installs it)";
    Throttle::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A collation under which width variants are equal too.
    sql("ALTER TABLE admin MODIFY t_user varchar(256) COLLATE utf8mb4_unicode_ci");
    // Both free counts are set out of reach so that a test can lower the one it is about and know
    // where a delay came from. These tests wait for real, so the first delay is a tenth of a
    // second.
    account::sign_in_limits = {
        .user_free = 100, .address_free = 100, .first_delay = milliseconds{100}};

    router_.add("/Login_verification", "post",
                &velmora::controllers::AdminController::Login_verification);
    velmora::web::ServerSettings settings;
    settings.address = "127.0.0.1";
    settings.access_log = false;
    server_ = std::make_unique<velmora::web::Server>(settings, router_);
    {
      account_test::Capture quiet(STDOUT_FILENO);
      auto ec = server_->start();
      ASSERT_FALSE(ec) << ec.message();
    }
    start_nginx();
  }

  // googletest runs this after a skipped or failed SetUp too, hence the checks for parts that were
  // never made. The order is front to back: nginx, then the service, then the cache and database
  // that its handlers use.
  void TearDown() override {
    if (nginx_process_) nginx_process_->stop(seconds{5});
    nginx_process_.reset();
    if (server_) server_->stop();
    server_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
    Throttle::TearDown();
  }

  // Adds the system directories because an ordinary user's PATH often lacks them. For "/a:/b" the
  // loop takes positions 0 to 2, then 3 to 5, and ends when i becomes 6. Empty entries, such as
  // the one an unset PATH leaves in front, are passed over.
  static std::string nginx_binary() {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/usr/local/sbin";
    for (size_t i = 0; i <= dirs.size();) {
      size_t j = dirs.find(':', i);
      if (j == std::string::npos) j = dirs.size();
      const fs::path candidate = fs::path(dirs.substr(i, j - i)) / "nginx";
      if (j > i && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      i = j + 1;
    }
    return "";
  }

  // The proxy settings of tools/instances.sh, one worker, in a directory of
  // the test's.
  void start_nginx() {
    dir_ = fs::temp_directory_path() / vt::unique_name("nginx");
    fs::create_directories(dir_ / "tmp");
    // A root master's workers run as nobody and still open these paths.
    for (const fs::path& p : {dir_, dir_ / "tmp"})
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    port_ = vt::unused_port();
    const std::string d = dir_.string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before nginx reads it. The pid file, error log and temporary paths all lie in the test's
    // directory, so nginx needs no right to write to its built-in locations. Connections to the
    // service can be kept alive only with HTTP/1.1 and an emptied Connection header.
    std::ofstream(dir_ / "nginx.conf")
        << "worker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d
        << "/error.log warn;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << d << "/tmp/body;\n  proxy_temp_path " << d
        << "/tmp/proxy;\n  fastcgi_temp_path " << d << "/tmp/fastcgi;\n  uwsgi_temp_path " << d
        << "/tmp/uwsgi;\n  scgi_temp_path " << d << "/tmp/scgi;\n"
        << "  upstream velmora {\n    server 127.0.0.1:" << server_->port()
        << ";\n    keepalive 16;\n  }\n  server {\n    listen 127.0.0.1:" << port_
        << ";\n    location / {\n      proxy_pass http://velmora;\n"
        << "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
        << "      proxy_set_header Host $host;\n"
        << "      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
        << "    }\n  }\n}\n";
    // With "daemon off" nginx stays the child that was started; as a daemon it would detach and
    // TearDown could not stop it.
    nginx_process_ = std::make_unique<vt::ChildProcess>(
        std::vector<std::string>{nginx_, "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;"}, d);
    ASSERT_TRUE(nginx_process_->started());
    const auto give_up = std::chrono::steady_clock::now() + seconds{10};
    for (;;) {
      // Started does not mean listening, so connect until it works, every 20 ms for up to ten
      // seconds. The probe sends nothing and therefore counts no attempt.
      const int fd = vt::connect_loopback(port_);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), give_up)
          << "nginx did not listen: " << nginx_process_->err();
      std::this_thread::sleep_for(milliseconds{20});
    }
  }

  // A code of 0 means that no Code was found in the answer, for instance after a timeout or an
  // error page from nginx.
  struct Answer {
    int64_t code = 0;
    milliseconds took{0};
  };

  // One sign-in through nginx from the loopback address `from`.
  Answer post(const std::string& from, const std::string& user, const std::string& pass,
              const std::string& forwarded = "") {
    const std::string body = "vorn_username=" + escape(user) + "&vorn_password=" + escape(pass);
    // "Connection: close" is required: exchange reads until the other side closes and would
    // otherwise sit out its receive timeout.
    std::string req = "POST /Login_verification HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (!forwarded.empty()) req += "X-Forwarded-For: " + forwarded + "\r\n";
    req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto started = std::chrono::steady_clock::now();
    const std::string raw = exchange(from, req);
    Answer a;
    a.took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    const size_t at = raw.find("\"Code\": ");
    // The 8 is the length of the searched text, quotes, colon and space included; atoll then stops
    // at the first character that is no digit.
    if (at != std::string::npos) a.code = std::atoll(raw.c_str() + at + 8);
    return a;
  }

  std::string exchange(const std::string& from, const std::string& request) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port_));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Twenty seconds is far above the longest delay expected here. When it runs out, recv fails
    // and the caller gets whatever had arrived.
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string raw;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      ADD_FAILURE() << "cannot reach nginx from " << from;
      ::close(fd);
      return raw;
    }
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      raw.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return raw;
  }

  static std::string escape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned, since a negative char is undefined for isalnum and would give a wrong
    // index after the shift. "á" is the bytes C3 A1 and becomes %C3%A1; a space becomes %20.
    for (unsigned char c : s) {
      if (std::isalnum(c)) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }

  // The prefix is cut off so that a result can be handed straight to count(). KEYS promises no
  // order, hence the sort before tests compare whole lists.
  std::vector<std::string> count_keys(const std::string& pattern) {
    std::vector<std::string> keys;
    for (const auto& k : redis({"KEYS", std::string(kCounts) + pattern}).elements)
      keys.push_back(k.text.substr(kCounts.size()));
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  std::string nginx_;
  fs::path dir_;
  // The port nginx listens on, which is where the clients connect; the service has another.
  int port_ = 0;
  // Declared before the server that is built with it, so it is destroyed after it.
  velmora::web::Router router_;
  std::unique_ptr<velmora::web::Server> server_;
  std::unique_ptr<vt::ChildProcess> nginx_process_;
};

TEST_F(ThroughNginx, ForgedForwardedForStillCountsTheClient) {
  account::sign_in_limits.address_free = 3;
  Answer last;
  for (int i = 1; i <= 5; ++i) {
    const std::string n = std::to_string(i);
    // Names and forged entries both rotate; only the address stays.
    last =
        post("127.0.0.2", "user" + n, "wrong", "198.51.100." + n + ", 127.0.0.1, 203.0.113." + n);
    EXPECT_EQ(last.code, 202) << "attempt " << i;
  }
  // Three attempts are free: the fourth waits 100 ms and the fifth 200 ms. nginx appends the real
  // peer to the forged list, and the count must be kept under that last entry, not under the
  // loopback address planted in the middle.
  EXPECT_GE(last.took, milliseconds{200});
  EXPECT_EQ(count("addr:127.0.0.2"), "5");
  EXPECT_EQ(post("127.0.0.3", "user1", "wrong", "127.0.0.2").code, 202);
  EXPECT_EQ(count_keys("addr:*"), (std::vector<std::string>{"addr:127.0.0.2", "addr:127.0.0.3"}));
}

TEST_F(ThroughNginx, AccentAndWidthVariantsShareOneCount) {
  account::sign_in_limits.user_free = 3;
  const std::vector<std::string> variants{"alice", "ALICE ", "álice", "ａlice"};
  Answer last;
  for (size_t i = 0; i < variants.size(); ++i) {
    // A fresh address each time: only the name's count can delay.
    last = post("127.0.0." + std::to_string(10 + i), variants[i], "wrong");
    EXPECT_EQ(last.code, 202) << variants[i];
  }
  // With three free attempts, the fourth spelling is delayed only if the first three went to the
  // same count.
  EXPECT_GE(last.took, milliseconds{100});
  EXPECT_EQ(count(alice_key()), "4");
  // The same variants of a name no account has.
  const std::vector<std::string> ghosts{"ghost", "GHOST ", "ghóst", "ｇhost"};
  for (size_t i = 0; i < ghosts.size(); ++i)
    EXPECT_EQ(post("127.0.0." + std::to_string(20 + i), ghosts[i], "wrong").code, 202) << ghosts[i];
  const std::vector<std::string> names = count_keys("name:*");
  // One key for four spellings shows that the fold works without an account to tie them together.
  // Separate handling here would also reveal which names exist.
  ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
  EXPECT_EQ(count(names[0]), "4");
  EXPECT_EQ(count_keys("user:*"), std::vector<std::string>{alice_key()});
}

TEST_F(ThroughNginx, ParallelBurstIsDelayedAsTheSameAttemptsInTurn) {
  account::sign_in_limits.user_free = 2;
  constexpr int kBurst = 6;
  std::vector<Answer> answers(kBurst);
  std::vector<std::thread> clients;
  // Every thread writes to its own element of a vector that is already at full size, so no lock is
  // needed.
  for (int i = 0; i < kBurst; ++i)
    clients.emplace_back(
        [&, i] { answers[static_cast<size_t>(i)] = post("127.0.0.2", "alice", "wrong"); });
  for (std::thread& t : clients) t.join();
  std::vector<milliseconds> took;
  for (const Answer& a : answers) {
    EXPECT_EQ(a.code, 202);
    took.push_back(a.took);
  }
  // Answers may finish in any order, so they are sorted before they are compared with the delays
  // for 0 to 5 earlier failures: 0, 0, 100, 200, 400 and 800 ms. If attempts read the count before
  // raising it, several of the burst would see the same low number and come back too early.
  std::sort(took.begin(), took.end());
  // The k-th answer waits as if k-1 failures had come before it.
  for (int k = 1; k <= kBurst; ++k)
    EXPECT_GE(took[static_cast<size_t>(k - 1)], account::failure_delay(k - 1, 2, milliseconds{100}))
        << "answer " << k;
  EXPECT_EQ(count(alice_key()), "6");

  // The right password then waits for the six, and clears the name's count;
  // the address keeps the six failures.
  const Answer right = post("127.0.0.2", "alice", "pw-alice");
  EXPECT_EQ(right.code, 200);
  // Six failures with two free make the fifth step of the doubling: 100, 200, 400, 800, 1600 ms.
  EXPECT_GE(right.took, milliseconds{1600});
  EXPECT_EQ(count(alice_key()), "");
  EXPECT_EQ(count("addr:127.0.0.2"), "6");
}

}  // namespace
