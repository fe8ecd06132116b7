/*
 * Checks the limit set shown on every item of a company's sensor directory, first by calling the
 * model and then through the HTTP route. The model cases put five cache entries into different
 * states and take the single-sensor reads as the expected answer. The HTTP cases replace the
 * process-wide token, account and parameter caches, pointing them at a real Redis watched through
 * MONITOR or at an in-process server whose replies a script chooses. A request goes from token to
 * account to the company's sensors and then to their limit sets, so the caches must be opened
 * before it is sent.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controllers/DataController.hpp"
#include "device_server_fixture.hpp"
#include "error/kind.hpp"
#include "json/writer.hpp"
#include "models/Account/account.hpp"
#include "models/Device/device_sensor.hpp"
#include "store/error.hpp"
#include "support/http_harness.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

// The directory's store work done in batches must answer what the
// one-sensor-at-a-time reads answer, in few commands, and must never match
// a partial or malformed batch reply to sensors.
namespace device_test {
namespace {

namespace Device = velmora::models::Device;
namespace account = velmora::models::Account;
namespace web = velmora::web;
using velmora::controllers::DataController;

constexpr const char* kToken = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The whole body is compared, so indentation and field order count as well as the code.
const std::string kOutage =
    "{\n  \"Code\": 503,\n  \"Msg\": \"service unavailable\",\n  \"Data\": null\n}";
// T_pid 7 is the company under which the HTTP tests add their sensors. The document is looked up
// by "uuid-7", the value stored under the token.
constexpr const char* kAccountDocument =
    R"({"Id":7,"T_uuid":"uuid-7","T_pid":7,"T_pids":"","T_power":0,"T_user":"op","T_pass":"",)"
    R"("T_name":"Operator","T_phone":"","T_mail":"","T_wx":"","T_State":1,)"
    R"("CreateTime":"0001-01-01T00:00:00Z","UpdateTime":"0001-01-01T00:00:00Z"})";

// Comparing the written text covers every field the writer emits with one string comparison.
std::string compact(const Device::DeviceSensorParameter_R& r) {
  velmora::json::Writer w(false);
  Device::write_json(w, r);
  return w.take();
}

// Only the lower limit varies, so a set that lands on the wrong sensor shows up as a wrong
// T_Tlower. The state cases store 100 to 104 here while the table rows hold 1 to 5, which also
// tells a cached set from a table one.
std::string cached_document(int lower) {
  return R"({"T_Tlower":)" + std::to_string(lower) +
         R"(,"T_Tupper":8,"T_RHlower":30,"T_RHupper":80,"T_time":"2024-01-02T03:04:05+08:00"})";
}

// --- Cache states of one page, against the one-at-a-time reads -----------

enum class Entry { document, absent, wrong_type, empty };

struct StateCase {
  const char* name;
  std::vector<Entry> entries;  // one per sensor, in page order
};

class DirectoryCacheStates : public DeviceTest, public ::testing::WithParamInterface<StateCase> {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The sort value equals the index, so page position i is sensor PAGE0i and can be compared by
    // index.
    for (int i = 0; i < 5; ++i) add(Sensor{.sn = "PAGE0" + std::to_string(i), .sort = i});
    // Rows the database answers with: the newest set of two, one sent set,
    // a serial stored in another letter case, and none for the last sensor.
    add(LimitSet{.sn = "PAGE00", .tl = 1, .update_time = "2024-01-01 00:00:00"});
    add(LimitSet{.sn = "PAGE00", .tl = 2, .update_time = "2024-03-01 00:00:00"});
    add(LimitSet{.sn = "PAGE01", .tl = 3, .state = 2, .send_state = 1});
    // Matching batch rows to sensors by exact bytes would leave PAGE02 without this set, while the
    // single read finds it.
    add(LimitSet{.sn = "page02", .tl = 4});
    add(LimitSet{.sn = "PAGE03", .tl = 5, .state = 3});
  }
};

// The page is read once in a batch, then each sensor is read alone, and the two results are
// compared position by position. No limit values are written down here: the single read defines
// what is right for every cache state.
TEST_P(DirectoryCacheStates, EachItemHasTheLimitSetOfTheSingleRead) {
  const StateCase& c = GetParam();
  for (size_t i = 0; i < c.entries.size(); ++i) {
    // Serial and sensor number joined by a bar: for i = 3 the key is "PAGE03|1", matching the
    // single read of ("PAGE03", 1) below.
    const std::string key = "PAGE0" + std::to_string(i) + "|1";
    switch (c.entries[i]) {
      case Entry::document:
        cache(key, cached_document(100 + static_cast<int>(i)));
        break;
      case Entry::wrong_type:
        // LPUSH turns the key into a list. Redis answers a GET of it with a type error but gives a
        // null for it inside an MGET, so the two ways of reading see different replies and must
        // still agree. The ':' is the integer reply holding the list's length.
        ASSERT_EQ(vt::redis_command({"LPUSH", prefix_ + ":" + key, "x"}).type, ':');
        break;
      case Entry::empty:
        // An existing key with an empty value comes back as an empty string, not as the null of a
        // missing key.
        cache(key, "");
        break;
      case Entry::absent:
        break;
    }
  }
  Capture out(1);
  Device::DeviceSensorList page;
  ASSERT_FALSE(Device::Read_DeviceSensor_class_ALL_1(1, 0, 1, 10, "", "", "", page));
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) {
    Device::DeviceSensorParameter_R set;
    bool found = false;
    // A directory item has no such flag, so `found` is left uncompared and only the resulting set
    // counts.
    ASSERT_FALSE(Device::Read_V2DeviceSensorParameter("PAGE0" + std::to_string(i), 1, set, found));
    expected.push_back(compact(set));
  }
  out.text();
  // Must stop the test on a mismatch, because the loop below uses the page index on `expected`,
  // which has five entries.
  ASSERT_EQ(page.list.size(), 5u);
  EXPECT_EQ(page.cnt, 5);
  for (size_t i = 0; i < page.list.size(); ++i) {
    EXPECT_EQ(compact(page.list[i].T_DeviceSensorParameter), expected[i]) << "sensor " << i;
  }
}

// The mixed cases put misses between hits. With entries 0, 2 and 4 cached, a batch that closed up
// the gaps would give sensor 1 the set of sensor 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryCacheStates,
    ::testing::Values(StateCase{"all_cached", std::vector<Entry>(5, Entry::document)},
                      StateCase{"none_cached", std::vector<Entry>(5, Entry::absent)},
                      StateCase{"some_cached",
                                {Entry::document, Entry::absent, Entry::document, Entry::absent,
                                 Entry::document}},
                      StateCase{"wrong_type_key",
                                {Entry::wrong_type, Entry::document, Entry::wrong_type,
                                 Entry::absent, Entry::document}},
                      StateCase{"empty_value",
                                {Entry::empty, Entry::absent, Entry::document, Entry::empty,
                                 Entry::absent}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A Redis of the test's own that answers as told -----------------------

/// Speaks RESP on loopback; each command is answered with the bytes that
/// `answer` gives, after which the connection is closed when it says so.
class ScriptedRedis {
 public:
  // The bytes go out exactly as given, so a script can also send a malformed or unfinished reply.
  struct Answer {
    std::string bytes;
    bool close = false;
  };
  using Script = std::function<Answer(const std::vector<std::string>&)>;

  // Port 0 lets the system pick a free port, which getsockname then reads back. The socket is
  // already listening when the constructor returns, so a client may connect at once.
  explicit ScriptedRedis(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when the listening socket is ready and all the members the thread uses have
    // been constructed.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~ScriptedRedis() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // The acceptor is joined before the sessions, so that no new thread can be added to
    // `sessions_` while it is being walked.
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      // Wakes sessions blocked in recv, which then return. The lock ends with this block because a
      // session may still need the mutex to record a command; holding it through the joins could
      // deadlock.
      for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : sessions_) t.join();
  }

  int port() const { return port_; }

  /// The commands received, by name, in order.
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  // One thread per connection, since three caches are pointed at the same port and each may keep
  // its connection open.
  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      clients_.push_back(fd);
      sessions_.emplace_back([this, fd] { session(fd); });
    }
  }

  // Bytes are collected until one whole command can be parsed, then that command is recorded and
  // answered. The loop ends when the peer closes, when recv fails or when the script asks for a
  // close.
  void session(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
      std::vector<std::string> args;
      size_t used = 0;
      while (!parse(in, args, used)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(fd);
          return;
        }
        in.append(buf, static_cast<size_t>(n));
      }
      // Drops just the parsed command. Bytes of a following pipelined command stay and are parsed
      // before the next recv.
      in.erase(0, used);
      {
        std::lock_guard lock(mutex_);
        // An array of zero elements parses successfully and leaves no name to record.
        names_.push_back(args.empty() ? "" : args[0]);
      }
      // Called without the lock and possibly from several session threads at once, so a script
      // must not change shared state unguarded. MSG_NOSIGNAL below turns a write to a departed
      // client into an error instead of a SIGPIPE that would end the process.
      const Answer answer = script_(args);
      (void)::send(fd, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
      if (answer.close) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        return;
      }
    }
  }

  // One array of bulk strings from the front of `in`.
  static bool parse(const std::string& in, std::vector<std::string>& args, size_t& used) {
    // Each attempt starts again from the front and sets `used` only on success. For
    // "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n" the arguments are GET and k, and `used` is 20.
    args.clear();
    size_t pos = 0;
    auto line = [&](char type, long& value) {
      if (pos >= in.size() || in[pos] != type) return false;
      const size_t end = in.find("\r\n", pos);
      if (end == std::string::npos) return false;
      value = std::stol(in.substr(pos + 1, end - pos - 1));
      pos = end + 2;
      return true;
    };
    long count = 0;
    if (!line('*', count)) return false;
    for (long i = 0; i < count; ++i) {
      long length = 0;
      if (!line('$', length)) return false;
      // The extra 2 is the line end after the payload. The payload is cut by its length, so it may
      // itself contain line ends.
      if (in.size() < pos + static_cast<size_t>(length) + 2) return false;
      args.push_back(in.substr(pos, static_cast<size_t>(length)));
      pos += static_cast<size_t>(length) + 2;
    }
    used = pos;
    return true;
  }

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> sessions_;
  std::vector<std::string> names_;
};

// The length counts bytes: bulk("uuid-7") is "$6\r\nuuid-7\r\n".
std::string bulk(std::string_view s) {
  return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n";
}

// --- The directory over HTTP ----------------------------------------------

class DirectoryRequest : public DeviceServerTest {
 protected:
  void SetUp() override {
    DeviceServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    router_.add("Data/Device_Sensor_List", "post", &DataController::Device_Sensor_List);
    start_server();
  }

  /// Opens the token, account and parameter caches on `port` under prefixes
  /// that start with `marker`.
  void open_caches(int port, const std::string& marker) {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    auto settings = [&](const std::string& stem) {
      // The prefix and the key are joined by a colon in Redis, so with marker "m" the token lies
      // under "m_tokey:" followed by the token. Tests that seed keys directly must use the same
      // stems.
      velmora::store::CacheSettings c{marker + stem, address, "0", ""};
      c.connect_timeout = std::chrono::milliseconds(1000);
      c.command_timeout = std::chrono::milliseconds(1000);
      return c;
    };
    Capture quiet(1);
    // These are the globals the handlers read, so this has to run before directory().
    account::redisCache_Admin = velmora::store::Cache::open(settings("_admin"));
    account::redisCache_Tokey = velmora::store::Cache::open(settings("_tokey"));
    Device::redisCache_DeviceSensorParameter = velmora::store::Cache::open(settings("_param"));
  }

  vt::Response directory() {
    // No form fields are sent, so the page number and page size take their defaults, and ten
    // sensors still fit on the one page.
    const std::string req = std::string(
                                "POST /Data/Device_Sensor_List HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Connection: close\r\nCookie: User_tokey=") +
                            kToken + "\r\nContent-Length: 0\r\n\r\n";
    Capture out(1);
    Capture err(2);
    vt::Connection c(server_->port());
    vt::Response r = c.roundtrip(req);
    // Kept so that a failing test can show what the server printed.
    printed_ = out.text();
    return r;
  }

  std::string printed_;
};

TEST_F(DirectoryRequest, TenCachedSensorsTakeThreeCommands) {
  const std::string marker = vt::unique_name("dircount");
  open_caches(vt::stack().redis_port, marker);
  for (int i = 0; i < 10; ++i) {
    // Serials run from COUNT10 to COUNT19, and each cached lower limit is the sensor's position.
    // The tenth item must therefore show 9.
    const std::string sn = "COUNT" + std::to_string(10 + i);
    add(Sensor{.sn = sn, .pid = 7, .sort = i});
    ASSERT_EQ(
        vt::redis_command({"SETEX", marker + "_param:" + sn + "|1", "60", cached_document(i)}).type,
        '+');
  }
  ASSERT_EQ(vt::redis_command({"SET", marker + "_admin:uuid-7", kAccountDocument}).type, '+');
  ASSERT_EQ(
      vt::redis_command({"SETEX", marker + "_tokey:" + std::string(kToken), "600", "uuid-7"}).type,
      '+');

  // Opened after the keys are seeded: the SETEX and SET commands contain the marker too and would
  // otherwise be counted.
  vt::RedisConnection monitor(vt::stack().redis_port);
  ASSERT_EQ(monitor.command({"MONITOR"}).text, "OK");
  const vt::Response r = directory();
  ASSERT_EQ(r.status, 200) << r.body;
  boost::json::value v = boost::json::parse(r.body);
  ASSERT_EQ(v.at("Data").at("DeviceSensor_lite").as_array().size(), 10u) << r.body;
  EXPECT_EQ(v.at("Data")
                .at("DeviceSensor_lite")
                .at(9)
                .at("T_DeviceSensorParameter")
                .at("T_Tlower")
                .to_number<double>(),
            9);
  // The sentinel marks the end of the request's commands in the stream.
  const std::string sentinel = marker + "_end";
  vt::redis_command({"ECHO", sentinel});
  std::vector<std::string> seen;
  for (;;) {
    const std::string line = monitor.command({}).text;
    // Checked before the marker filter, because the sentinel itself starts with the marker. Lines
    // without the marker, such as a SELECT or another client's commands, are skipped.
    if (line.find(sentinel) != std::string::npos) break;
    if (line.find(marker) == std::string::npos) continue;
    const size_t name = line.find("] \"") + 3;
    seen.push_back(line.substr(name, line.find('"', name) - name));
  }
  // Token, account, then one MGET for the ten limit sets together.
  EXPECT_EQ(seen, (std::vector<std::string>{"GETEX", "GET", "MGET"}));
  // The renewal restarts the token's lifetime as the store of 7200 s did.
  const vt::RespValue ttl = vt::redis_command({"TTL", marker + "_tokey:" + std::string(kToken)});
  // The key was seeded with 600 s, so a value near 7200 can only come from the renewal. Ten
  // seconds are allowed for a slow run.
  EXPECT_GT(ttl.integer, 7190);
  EXPECT_LE(ttl.integer, 7200);
}

TEST_F(DirectoryRequest, TokenReplyCutShortIsAnOutage) {
  ScriptedRedis redis([](const std::vector<std::string>& args) -> ScriptedRedis::Answer {
    if (args[0] == "SELECT") return {"+OK\r\n"};
    // Announces six bytes, sends three and closes. The fragment "uui" must be taken neither as a
    // user nor as a missing token, which would answer with a refusal instead of 503.
    if (args[0] == "GETEX") return {"$6\r\nuui", true};
    return {"$-1\r\n"};
  });
  open_caches(redis.port(), "cut");
  add(Sensor{.sn = "CUT01", .pid = 7});
  const vt::Response r = directory();
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.body, kOutage);
}

// MGET answers that must not be matched to the page's sensors: the items
// take their limit sets from the table, as on a cache miss.
struct BadBatch {
  const char* name;
  std::string reply;
  bool close;
  bool outage;  // how get_many reports it
};

class DirectoryBadBatch : public DirectoryRequest,
                          public ::testing::WithParamInterface<BadBatch> {};

TEST_P(DirectoryBadBatch, ReadsEveryLimitSetFromTheTable) {
  const BadBatch& c = GetParam();
  ScriptedRedis redis([&](const std::vector<std::string>& args) -> ScriptedRedis::Answer {
    if (args[0] == "SELECT") return {"+OK\r\n"};
    if (args[0] == "GETEX") return {bulk("uuid-7")};
    // Sent for any GET, whatever its key. It holds no limits, so falling back to single cache
    // reads would not produce the values expected below.
    if (args[0] == "GET") return {bulk(kAccountDocument)};
    if (args[0] == "MGET") return {c.reply, c.close};
    return {"-ERR unexpected\r\n"};
  });
  open_caches(redis.port(), "bad");
  add(Sensor{.sn = "BATCH1", .pid = 7, .sort = 1});
  add(Sensor{.sn = "BATCH2", .pid = 7, .sort = 2});
  // The table holds 1 and 2 while the bad replies carry 90 and 91, so a cached value that slips
  // through is visible.
  add(LimitSet{.sn = "BATCH1", .tl = 1});
  add(LimitSet{.sn = "BATCH2", .tl = 2});

  // Starts with an entry in it, so that the check for emptiness proves get_many cleared the output
  // on failure.
  std::vector<std::optional<std::string>> values{std::string("stale")};
  const std::vector<std::string> keys{"BATCH1|1", "BATCH2|1"};
  const std::error_code err = Device::redisCache_DeviceSensorParameter->get_many(keys, values);
  ASSERT_TRUE(err);
  EXPECT_EQ(velmora::error::is_outage(err), c.outage) << err.message();
  EXPECT_TRUE(values.empty());

  const vt::Response r = directory();
  ASSERT_EQ(r.status, 200) << r.body << printed_;
  boost::json::value v = boost::json::parse(r.body);
  const auto& items = v.at("Data").at("DeviceSensor_lite").as_array();
  ASSERT_EQ(items.size(), 2u) << r.body;
  EXPECT_EQ(items.at(0).at("T_DeviceSensorParameter").at("T_Tlower").to_number<double>(), 1)
      << r.body;
  EXPECT_EQ(items.at(1).at("T_DeviceSensorParameter").at("T_Tlower").to_number<double>(), 2)
      << r.body;
}

// Two keys are asked for, so arrays of one and three are miscounted, and the integer case has the
// right count with a wrong element type. The last case promises two values and closes after one;
// it alone counts as an outage, since the others are complete replies from a server that is up.
INSTANTIATE_TEST_SUITE_P(
    Replies, DirectoryBadBatch,
    ::testing::Values(
        BadBatch{"one_value_short", "*1\r\n" + bulk(cached_document(90)), false, false},
        BadBatch{"one_value_too_many",
                 "*3\r\n" + bulk(cached_document(90)) + bulk(cached_document(91)) + "$-1\r\n",
                 false, false},
        BadBatch{"integer_among_values", "*2\r\n" + bulk(cached_document(90)) + ":1\r\n", false,
                 false},
        BadBatch{"not_an_array", bulk(cached_document(90)), false, false},
        BadBatch{"cut_after_the_first_value", "*2\r\n" + bulk(cached_document(90)), true, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace device_test
