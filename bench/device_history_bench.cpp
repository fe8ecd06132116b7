// Figures of the history and directory endpoints beside their floors: what the
// bare client libraries take for the same statements and commands.
//
//   velmora_device_history_bench page DB       page 1 of the small and big sensor
//   velmora_device_history_bench export DB     one and ten concurrent exports, identity and gzip,
//                                              and a page of 10^8 records
//   velmora_device_history_bench month DB      a sensor-month in one answer, identity and gzip
//   velmora_device_history_bench serve DB      serves the data routes until stdin closes
//   velmora_device_history_bench floor DB      the directory's store work, 64 threads
#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "controllers/DataController.hpp"
#include "directory_statements.hpp"
#include "driver.hpp"
#include "json/writer.hpp"
#include "models/Account/account.hpp"
#include "models/Account/admin.hpp"
#include "models/Device/device_history.hpp"
#include "models/Device/device_sensor_parameter.hpp"
#include "models/schema.hpp"
#include "store/cache.hpp"
#include "store/db.hpp"
#include "store/schema.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

using namespace velmora;
using bench::Clock;
using bench::env;
using bench::median_ms;
using bench::ms_since;
using bench::reset_peak;

namespace {

// The token ties three places together: open_stores() stores it in the token cache, post_once()
// sends it as the User_tokey cookie, and floor_mode() builds its Redis keys from it.
constexpr const char* kToken = "0f8fad5b-d9cb-469f-a165-70867728950e";

double peak_mib() { return bench::status_mib("VmHWM"); }
double rss_mib() { return bench::status_mib("VmRSS"); }

void open_stores(const std::string& db) {
  if (!bench::open_env_pool(db, 80)) std::exit(1);
  // Exports are recorded in the audit trail before they are answered.
  if (!store::sync_schema({&models::schema::Audit()}, "InnoDB", [](std::string_view) {})) {
    std::cerr << "the audit table could not be made\n";
    std::exit(1);
  }
  const std::string redis = "127.0.0.1:" + env("VELMORA_REDIS_PORT");
  models::Account::redisCache_Admin = store::Cache::open({"redis_Cold_User_Admin", redis, "0", ""});
  models::Account::redisCache_Tokey = store::Cache::open({"redis_Cold_User_Tokey", redis, "0", ""});
  models::Device::redisCache_DeviceSensorParameter =
      store::Cache::open({"redis_DeviceSensorParameter", redis, "0", ""});
  models::Account::Admin a;
  a.Id = 1;
  a.T_uuid = "bench-uuid";
  a.T_pid = 1;
  a.T_name = "bench";
  a.T_State = 1;
  (void)models::Account::Redis_Admin_Set(a);
  (void)models::Account::redisCache_Tokey->put(kToken, a.T_uuid, std::chrono::hours(2));
}

// Console lines of the service go to a file so they cost what they cost in
// production without flooding the terminal.
void quiet_console() {
  // The redirection works on descriptor 1 itself, so it covers every way of writing to standard
  // output. A mode that wants to print its figures must dup() the descriptor beforehand and put it
  // back afterwards.
  const int fd = ::open("/dev/null", O_WRONLY);
  dup2(fd, 1);
  // Descriptor 1 now refers to the opened device on its own, so the extra descriptor can go.
  close(fd);
}

// Calls the model directly, without HTTP, for a sensor of each size, then times the COUNT alone so
// that its share can be taken out of the page's time.
int page_mode(const std::string& db) {
  open_stores(db);
  // Keeps the real standard output reachable. It has to come before quiet_console(), which
  // replaces descriptor 1.
  const int saved = dup(1);
  quiet_console();
  // Asks for page 1 with 10 rows and empty time bounds. The page object is new in each run, so no
  // run reuses rows or memory held by an earlier one.
  auto page1 = [](const char* snid) {
    return median_ms(15, [&] {
      models::Device::DeviceDataPage p;
      (void)models::Device::Read_DeviceData_By_T_snid_List(1, snid, "", "", 1, 10, p);
    });
  };
  const double small = page1("SMALL1K_SENSOR,1");
  const double big = page1("BIG1M_SENSOR,1");
  // The table name is joined into the text because a placeholder can stand only for a value, not
  // for an identifier. The t_id is a value and is bound.
  auto count_ms = [](const char* table) {
    return median_ms(15, [&] {
      (void)store::query(std::string("SELECT COUNT(ID) FROM `") + table + "` WHERE t_id = ?",
                         {int64_t{1}}, {store::Column::integer}, [](const store::Row&) {});
    });
  };
  const double small_count = count_ms("z_device_data_SMALL1K_SENSOR");
  const double big_count = count_ms("z_device_data_BIG1M_SENSOR");
  // A million pairs in 64 MiB: malformed pieces, serials of no sensor of the
  // company, and one sensor. More pairs than History_MaxSensors: refused
  // after one pass over the text.
  std::string snid;
  // Reserving the full size up front avoids repeated reallocation and copying while the text
  // grows.
  snid.reserve(64u << 20);
  // i % 4 cycles through the four kinds of piece, and i inside the made-up serials makes each of
  // them different. The loop stops 64 bytes short of 64 MiB to leave room for the last pieces.
  for (int i = 0; snid.size() < (64u << 20) - 64; ++i) {
    if (i % 4 == 0)
      snid += "NOSUCHSENSOR" + std::to_string(i) + ",1|";
    else if (i % 4 == 1)
      snid += "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r,s,t,u,v,w,x,y,z,0123|";
    else if (i % 4 == 2)
      snid += "bad-serial-" + std::to_string(i) + ",1|";
    else
      snid += "||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||";
  }
  // The one existing sensor stands at the very end, behind all the useless text.
  snid += "SMALL1K_SENSOR,1";
  auto t0 = Clock::now();
  models::Device::DeviceDataPage huge;
  const std::error_code huge_err =
      models::Device::Read_DeviceData_By_T_snid_List(1, snid, "", "", 1, 10, huge);
  // The time is taken before the output is restored and printed, so neither counts towards it.
  const double huge_ms = ms_since(t0);
  // Must come before the first printf, or the figures would go to /dev/null too.
  dup2(saved, 1);
  std::printf("T_snid of %zu MiB: %.0f ms, %s\n", snid.size() >> 20, huge_ms,
              huge_err ? huge_err.message().c_str() : "read");
  std::printf("page 1 (10 rows)        1k: %8.2f ms   1M: %8.2f ms   ratio %.1fx\n", small, big,
              big / small);
  std::printf("  of which COUNT        1k: %8.2f ms   1M: %8.2f ms\n", small_count, big_count);
  // These are differences of two medians measured separately, not the median of a difference, so
  // noise can shift them and even make a small one negative.
  std::printf("  without the COUNT     1k: %8.2f ms   1M: %8.2f ms\n", small - small_count,
              big - big_count);
  return 0;
}

// Registers the two data routes for export_mode(), month_mode() and serve_mode(). Each of them
// fills the router before it hands it to serve().
void add_routes(web::Router& r) {
  using controllers::DataController;
  r.add("Data/Device_Sensor_List", "post", &DataController::Device_Sensor_List);
  r.add("Data/Device_Sensor_Data_More", "post", &DataController::Device_Sensor_Data_More);
}

// Starts a listening server on the loopback address, or ends the process if it cannot listen. Port
// 0 lets the system choose a free port, which callers read back with server->port(). In each
// caller the router is declared before the server and so is destroyed after it.
std::unique_ptr<web::Server> serve(web::Router& router, uint16_t port = 0) {
  web::ServerSettings s;
  s.address = "127.0.0.1";
  // The view and static directories are meant not to exist, so that only the registered routes
  // have something to answer with.
  s.views_dir = "/nonexistent-views";
  s.static_dir = "/nonexistent-static";
  s.work_dir = "/tmp";
  // Without the access log, the timed requests do not pay for a log line each.
  s.access_log = false;
  // One operation thread per client connection of the directory run.
  s.workers = 64;
  auto server = std::make_unique<web::Server>(s, router);
  if (auto ec = server->listen("127.0.0.1", port)) {
    std::cerr << "listen: " << ec.message() << "\n";
    std::exit(1);
  }
  return server;
}

// Posts `body` to the history endpoint and reads the answer to its end, as a
// client saving a file would; returns the bytes on the wire (header
// included).
size_t post_once(uint16_t port, const std::string& body, bool gzip) {
  // Connection: close lets the client find the end of the answer without parsing it: the server
  // closes the connection and recv returns 0. Content-Length is taken from the body, so any form
  // text can be passed.
  const std::string req =
      "POST /Data/Device_Sensor_Data_More HTTP/1.1\r\nHost: b\r\n"
      "Connection: close\r\nCookie: User_tokey=" +
      std::string(kToken) + "\r\n" + (gzip ? "Accept-Encoding: gzip\r\n" : "") +
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // Counts what arrives without decoding it, so with gzip this is the compressed size.
  size_t total = 0;
  // One fixed 64 KiB buffer is overwritten by each recv. Client and server share this process, so
  // keeping the answer would show up in the memory growth measured for the server.
  char buf[1 << 16];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) total += static_cast<size_t>(n);
  ::close(fd);
  return total;
}

// Requests what export_mode() times and prints as the export of the million-row sensor. gzip only
// adds the Accept-Encoding header.
size_t export_once(uint16_t port, bool gzip = false) {
  return post_once(port, "page_z=9999&T_snid=BIG1M_SENSOR,1", gzip);
}

// Floor, server and clients all run in this one process, so the figures from /proc/self include
// the client side as well. Each measurement takes the resident set, resets the peak, does the work
// and then reads the new peak.
int export_mode(const std::string& db) {
  open_stores(db);
  web::Router router;
  add_routes(router);
  const int saved = dup(1);
  quiet_console();
  auto server = serve(router);

  // Floor: the bare rows statement streamed, and its rows as indented JSON.
  // The flat form writes them at the top level without limits; the document
  // form writes them where the answer has them (two levels deeper) with the
  // row's limit set, so its bytes are the answer's.
  struct Limits {
    // The zeros and the empty name are also what the flat form writes for each row.
    std::string name;
    float tl = 0, tu = 0, rhl = 0, rhu = 0;
  };
  // Keyed by the parameter set's ID, which the history rows carry in t_sp. It is loaded once
  // before the runs, so the document floor pays for the lookup of each row but not for this
  // statement.
  std::unordered_map<int64_t, Limits> limit_sets;
  (void)store::query(
      "SELECT ID, t_name, t__tlower, t__tupper, t__r_hlower, t__r_hupper FROM "
      "device_sensor_parameter WHERE t_sn = 'BIG1M_SENSOR' AND t_id = 1",
      {},
      {store::Column::integer, store::Column::text, store::Column::real, store::Column::real,
       store::Column::real, store::Column::real},
      [&](const store::Row& q) {
        // The indexes follow the order of the SELECT list: ID, name, lower and upper temperature
        // limit, lower and upper humidity limit.
        limit_sets[q.integer(0)] = {std::string(q.text(1)), static_cast<float>(q.real(2)),
                                    static_cast<float>(q.real(3)), static_cast<float>(q.real(4)),
                                    static_cast<float>(q.real(5))};
      });
  const Limits no_limits;
  // Shared by the writer's callback and the loop below, which copies it after each floor run,
  // before the next run sets it back to 0.
  size_t floor_bytes = 0;
  const auto floor_once = [&](bool as_document) {
    floor_bytes = 0;
    // The writer hands over finished chunks and the callback only adds up their sizes. No document
    // is kept, so the floor's memory growth is not that of the JSON text.
    json::Writer w(true, [&](std::string_view c) { floor_bytes += c.size(); });
    if (as_document) {
      // The envelope of the answer: two nested objects around the array, closed again in the same
      // number after it.
      w.begin_object();
      w.member("Code", 200);
      w.member("Msg", "ok!");
      w.key("Data");
      w.begin_object();
      w.key("DeviceSensor_data");
    }
    w.begin_array();
    (void)store::query(
        "SELECT t_id, t_sp, t_t, t_rh, t_site, DATE_FORMAT(t_time, '%Y-%m-%d %H:%i:%s') FROM "
        "`z_device_data_BIG1M_SENSOR` WHERE t_id = ? ORDER BY t_time DESC, ID DESC",
        {int64_t{1}},
        {store::Column::integer, store::Column::integer, store::Column::real, store::Column::real,
         store::Column::text, store::Column::text},
        [&](const store::Row& q) {
          // Points at the shared empty limits or into the map, so no name is copied per row. Both
          // outlive the statement and are not changed while it runs.
          const Limits* l = &no_limits;
          if (as_document) {
            auto it = limit_sets.find(q.integer(1));
            // A row whose t_sp matches no loaded set keeps the empty name and zero limits.
            if (it != limit_sets.end()) l = &it->second;
          }
          w.begin_object();
          w.member("T_id", q.integer(0));
          w.member("T_name", l->name);
          w.member("T_t", static_cast<float>(q.real(2)));
          w.member("T_rh", static_cast<float>(q.real(3)));
          w.member("T_Site", q.text(4));
          w.member("T_tl", l->tl);
          w.member("T_tu", l->tu);
          w.member("T_rhl", l->rhl);
          w.member("T_rhu", l->rhu);
          w.member("T_time", q.text(5));
          w.end_object();
        });
    w.end_array();
    if (as_document) {
      w.end_object();
      w.end_object();
    }
    // Passes on what the writer still holds, so that floor_bytes is complete when the caller reads
    // it.
    w.flush();
  };
  // Floors and service alternate, each figure the median of its runs, so
  // that load from elsewhere on the machine tilts no side.
  const char* runs_env = std::getenv("BENCH_RUNS");
  // Unset means 3 runs. atoi turns text without a number into 0, and the maximum raises that and
  // negative values to 1, so the medians below have at least one time to pick from.
  const int runs = std::max(1, runs_env ? std::atoi(runs_env) : 3);
  std::vector<double> flat_times, doc_times, export_times, gzip_times;
  double floor_peak = 0, export_peak = 0;
  size_t flat_bytes = 0, doc_bytes = 0, bytes = 0, gzip_bytes = 0;
  for (int i = 0; i < runs; ++i) {
    for (bool as_document : {false, true}) {
      // Taken before the peak is reset. The growth is the later peak minus this base: 60 MiB
      // before and a peak of 75 MiB give 15 MiB.
      const double base = rss_mib();
      reset_peak();
      const auto t0 = Clock::now();
      floor_once(as_document);
      (as_document ? doc_times : flat_times).push_back(ms_since(t0));
      (as_document ? doc_bytes : flat_bytes) = floor_bytes;
      // One maximum over both forms and all runs, although it is printed on the flat line.
      floor_peak = std::max(floor_peak, peak_mib() - base);
    }
    const double base2 = rss_mib();
    reset_peak();
    const auto t0 = Clock::now();
    // Overwritten in each run, so the size printed is that of the last run.
    bytes = export_once(server->port());
    export_times.push_back(ms_since(t0));
    // Read before the gzip request starts, so that the gzip run adds nothing to the identity
    // export's peak.
    export_peak = std::max(export_peak, peak_mib() - base2);
    const auto t1 = Clock::now();
    gzip_bytes = export_once(server->port(), true);
    gzip_times.push_back(ms_since(t1));
  }
  // Takes the vector by value, so sorting leaves the caller's times in their order.
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double flat_ms = median(flat_times);
  const double doc_ms = median(doc_times);
  const double export_ms = median(export_times);
  const double gzip_ms = median(gzip_times);

  const double base3 = rss_mib();
  reset_peak();
  auto t0 = Clock::now();
  std::vector<std::thread> clients;
  // Ten client threads add to this total at the same time, so it has to be atomic.
  std::atomic<size_t> ten_bytes{0};
  for (int i = 0; i < 10; ++i)
    clients.emplace_back([&] { ten_bytes += export_once(server->port()); });
  // Waiting for all clients makes ten_ms the time until the slowest one has its whole answer.
  for (auto& c : clients) c.join();
  const double ten_ms = ms_since(t0);
  const double ten_peak = peak_mib() - base3;

  // A page longer than the whole history takes the export's road: its memory
  // is the export's, not the page length's.
  const double base4 = rss_mib();
  reset_peak();
  const auto t2 = Clock::now();
  // The page length of 10^8 is a hundred times the million rows of the sensor, so a buffer sized
  // by the request would show up clearly in the peak.
  const size_t long_page_bytes =
      post_once(server->port(), "page_z=100000000&T_snid=BIG1M_SENSOR,1", false);
  const double long_page_ms = ms_since(t2);
  const double long_page_peak = peak_mib() - base4;
  // Stopped while the output is still redirected, so lines written during the stop do not mix with
  // the results.
  server->stop();

  dup2(saved, 1);
  std::printf("export 1M rows   floor, flat    : %6.0f ms  %6.1f MiB growth  (%zu JSON bytes)\n",
              flat_ms, floor_peak, flat_bytes);
  std::printf("                 floor, document: %6.0f ms  (%zu JSON bytes)\n", doc_ms, doc_bytes);
  std::printf("                 HTTP           : %6.0f ms  %6.1f MiB growth  (%zu bytes)\n",
              export_ms, export_peak, bytes);
  std::printf("                 %.2fx the document floor, %.2fx the flat one (medians of %d)\n",
              export_ms / doc_ms, export_ms / flat_ms, runs);
  std::printf("ten concurrent   HTTP : %8.0f ms  %6.1f MiB growth  (%zu bytes)\n", ten_ms, ten_peak,
              ten_bytes.load());
  // Allows 16 MiB above the largest identity export: with a growth of 20 MiB there, the long page
  // may take up to 36 MiB.
  const double long_page_ceiling = export_peak + 16;
  std::printf(
      "page_z 100000000 HTTP : %8.0f ms  %6.1f MiB growth  (%zu bytes; ceiling %.1f MiB, "
      "the export's + 16) %s\n",
      long_page_ms, long_page_peak, long_page_bytes, long_page_ceiling,
      long_page_peak <= long_page_ceiling ? "ok" : "ABOVE CEILING");
  // Both sides are medians of the same alternating runs. 1150 ms against 1000 ms gives 1.15 and
  // passes, 1250 ms gives 1.25 and does not.
  const double gzip_ratio = gzip_ms / export_ms;
  std::printf("export 1M rows gzip: %6.0f ms, %zu bytes (%.1fx smaller); identity %6.0f ms\n",
              gzip_ms, gzip_bytes, static_cast<double>(bytes) / static_cast<double>(gzip_bytes),
              export_ms);
  std::printf("  time gzip/identity: %.2f (ceiling 1.20) %s\n", gzip_ratio,
              gzip_ratio <= 1.2 ? "ok" : "ABOVE CEILING");
  // A missed ceiling changes only the printed text, not the exit status, so a script has to look
  // for ABOVE CEILING.
  return 0;
}

// One sensor-month (8640 rows) in one in-memory answer, as a chart page
// asks for it: bytes on the wire and time with and without gzip.
int month_mode(const std::string& db) {
  open_stores(db);
  web::Router router;
  add_routes(router);
  const int saved = dup(1);
  quiet_console();
  auto server = serve(router);
  const std::string body = "page_z=8640&T_snid=MONTH_SENSOR,1";
  // Set by each timed request, so they end up with the sizes of the last run.
  size_t plain = 0, packed = 0;
  const double plain_ms = median_ms(9, [&] { plain = post_once(server->port(), body, false); });
  const double packed_ms = median_ms(9, [&] { packed = post_once(server->port(), body, true); });
  server->stop();
  dup2(saved, 1);
  // 102400 bytes, compared with the count from post_once(), which includes the response header.
  // Exactly the ceiling still passes.
  constexpr size_t kCeiling = 100 * 1024;
  std::printf("sensor-month (8640 rows) identity: %8zu bytes %7.1f ms\n", plain, plain_ms);
  std::printf("sensor-month (8640 rows) gzip    : %8zu bytes %7.1f ms  (ceiling %zu bytes) %s\n",
              packed, packed_ms, kCeiling, packed <= kCeiling ? "ok" : "ABOVE CEILING");
  return 0;
}

int serve_mode(const std::string& db, uint16_t port) {
  open_stores(db);
  web::Router router;
  add_routes(router);
  quiet_console();
  auto server = serve(router, port);
  // Goes to standard error because standard output is already redirected. With port 0 this line is
  // how the caller learns the chosen port.
  std::fprintf(stderr, "listening on %u\n", server->port());
  char c;
  // Input is read and thrown away. read returns 0 once the other end closes, so a script stops the
  // server by closing the pipe.
  while (::read(0, &c, 1) > 0) {
  }
  server->stop();
  return 0;
}

// The directory's store work without the service: per request the 5 commands
// of the sign-in check, EXISTS and GET for 10 sensors, the page and the count.
int floor_mode(const std::string& db, int seconds) {
  // The main thread sets this after the sleep. Each worker checks it only between requests, so a
  // request under way is finished and counted.
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  const int port = std::stoi(env("VELMORA_REDIS_PORT"));
  for (int t = 0; t < 64; ++t) {
    threads.emplace_back([&] {
      // Each thread has its own Redis and MySQL connection, since neither handle may be used by
      // several threads at once.
      redisContext* r = redisConnect("127.0.0.1", port);
      MYSQL* m = mysql_init(nullptr);
      if (!mysql_real_connect(
              m, env("VELMORA_MYSQL_HOST").c_str(), env("VELMORA_MYSQL_USER").c_str(),
              env("VELMORA_MYSQL_PASSWORD").c_str(), db.c_str(),
              static_cast<unsigned>(std::stoi(env("VELMORA_MYSQL_PORT"))), nullptr, 0)) {
        std::cerr << mysql_error(m) << "\n";
        return;
      }
      while (!stop) {
        // Sends one command and waits for its reply, so each call costs a full round trip. The
        // reply belongs to the caller and must be freed. %s passes the key as a single argument.
        auto cmd = [&](const char* f, const std::string& k) {
          freeReplyObject(redisCommand(r, f, k.c_str()));
        };
        cmd("EXISTS %s", std::string("redis_Cold_User_Tokey:") + kToken);
        cmd("GET %s", std::string("redis_Cold_User_Tokey:") + kToken);
        freeReplyObject(redisCommand(r, "SETEX redis_Cold_User_Tokey:%s 7200 bench-uuid", kToken));
        cmd("EXISTS %s", "redis_Cold_User_Admin:bench-uuid");
        cmd("GET %s", "redis_Cold_User_Admin:bench-uuid");
        velmora::bench::run_directory_statements(m);
        // Keys run from DIR100|1 to DIR109|1. Two commands for each make 20, and with the 5 above
        // a request takes 25 round trips to Redis.
        for (int i = 0; i < 10; ++i) {
          const std::string k = "redis_DeviceSensorParameter:DIR" + std::to_string(100 + i) + "|1";
          cmd("EXISTS %s", k);
          cmd("GET %s", k);
        }
        ++done;
      }
      mysql_close(m);
      redisFree(r);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  // Divides by the requested seconds, not by measured time: 5000 requests in a run of 10 seconds
  // print as 500.
  std::printf("directory store floor (64 threads): %.0f requests/s\n",
              static_cast<double>(done.load()) / seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " page|export|month|serve|floor DB [port|seconds]\n";
    return 64;
  }
  // An unknown mode falls through to the same status 64 as missing arguments. The optional third
  // argument is a port for serve, where 0 picks a free one, and a duration for floor, 10 seconds
  // by default.
  const std::string mode = argv[1], db = argv[2];
  if (mode == "page") return page_mode(db);
  if (mode == "export") return export_mode(db);
  if (mode == "month") return month_mode(db);
  if (mode == "serve")
    return serve_mode(db, argc > 3 ? static_cast<uint16_t>(std::stoi(argv[3])) : 0);
  if (mode == "floor") return floor_mode(db, argc > 3 ? std::stoi(argv[3]) : 10);
  return 64;
}
