// The sensor directory's store work done by bare clients, to set the service
// beside:
//
//   directory_bench serve DB PORT          serves Data/Device_Sensor_List until stdin closes
//   directory_bench pipelined DB SECONDS   3 Redis round trips + the 2 statements, 64 threads
//   directory_bench single DB SECONDS      25 commands one reply at a time + the 2 statements
//
// The client modes print "<requests/s> <CPU µs per request>".
#include <hiredis/hiredis.h>
#include <mysql.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "controllers/DataController.hpp"
#include "directory_statements.hpp"
#include "driver.hpp"
#include "models/Account/account.hpp"
#include "models/Device/device_sensor_parameter.hpp"
#include "store/cache.hpp"
#include "store/db.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

using namespace velmora;
using bench::env;

namespace {

constexpr const char* kToken = "0f8fad5b-d9cb-469f-a165-70867728950e";
// One number sets both sides: the client threads here, and in serve mode the workers and the pool,
// 2 * 64 + 16 = 144 connections.
constexpr int kClients = 64;
constexpr int kSensors = 10;

// User plus system time of the whole process, all threads together. The work of the Redis and
// MySQL servers is not in it when they run as processes of their own.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Writes no token or admin record to Redis, so the sign-in of a request has to find them stored
// there beforehand.
int serve(const std::string& db, uint16_t port) {
  // Page and count run side by side: two connections per request in flight.
  if (!bench::open_env_pool(db, 2 * kClients + 16)) return 1;
  const std::string redis = "127.0.0.1:" + env("VELMORA_REDIS_PORT");
  // These caches are static and shared by the handlers, so they are set before the server listens.
  models::Account::redisCache_Admin = store::Cache::open({"redis_Cold_User_Admin", redis, "0", ""});
  models::Account::redisCache_Tokey = store::Cache::open({"redis_Cold_User_Tokey", redis, "0", ""});
  models::Device::redisCache_DeviceSensorParameter =
      store::Cache::open({"redis_DeviceSensorParameter", redis, "0", ""});
  web::Router router;
  router.add("Data/Device_Sensor_List", "post", &controllers::DataController::Device_Sensor_List);
  web::ServerSettings settings;
  settings.address = "127.0.0.1";
  settings.views_dir = "/nonexistent-views";
  settings.static_dir = "/nonexistent-static";
  settings.work_dir = "/tmp";
  settings.access_log = false;
  settings.workers = kClients;
  web::Server server(settings, router);
  if (auto ec = server.listen("127.0.0.1", port)) {
    std::cerr << "listen: " << ec.message() << "\n";
    return 1;
  }
  char c;
  // Blocks until end of input or a read error; bytes that do arrive are thrown away.
  while (::read(0, &c, 1) > 0) {
  }
  server.stop();
  return 0;
}

// A closed loop: each thread sends its next request only once the last is answered. Replies are
// freed unread, so a missing key counts like a found one, and the keys must be filled beforehand
// for the figures to mean hits.
int client(const std::string& db, int seconds, bool pipelined) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  const int port = std::stoi(env("VELMORA_REDIS_PORT"));
  // Built once, DIR100|1 to DIR109|1, and left unchanged while the threads run: their argument
  // lists point into these strings.
  std::vector<std::string> keys;
  for (int i = 0; i < kSensors; ++i) {
    keys.push_back("redis_DeviceSensorParameter:DIR" + std::to_string(100 + i) + "|1");
  }
  const std::string token_key = std::string("redis_Cold_User_Tokey:") + kToken;
  const double cpu0 = cpu_seconds();
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&] {
      // Connections belong to one thread each, since neither client library lets threads use one
      // at the same time.
      redisContext* r = redisConnect("127.0.0.1", port);
      MYSQL* m = mysql_init(nullptr);
      if (!mysql_real_connect(
              m, env("VELMORA_MYSQL_HOST").c_str(), env("VELMORA_MYSQL_USER").c_str(),
              env("VELMORA_MYSQL_PASSWORD").c_str(), db.c_str(),
              static_cast<unsigned>(std::stoi(env("VELMORA_MYSQL_PORT"))), nullptr, 0)) {
        std::cerr << mysql_error(m) << "\n";
        return;
      }
      std::vector<const char*> argv{"MGET"};
      // Lengths run parallel to argv, 4 being that of "MGET"; with ten keys the command has 11
      // arguments.
      std::vector<size_t> lens{4};
      for (const std::string& k : keys) {
        argv.push_back(k.c_str());
        lens.push_back(k.size());
      }
      while (!stop) {
        if (pipelined) {
          // GETEX reads the token and renews its two hours in one trip, where the other branch
          // needs EXISTS, GET and SETEX.
          freeReplyObject(redisCommand(r, "GETEX %s EX 7200", token_key.c_str()));
          freeReplyObject(redisCommand(r, "GET redis_Cold_User_Admin:bench-uuid"));
          velmora::bench::run_directory_statements(m);
          freeReplyObject(
              redisCommandArgv(r, static_cast<int>(argv.size()), argv.data(), lens.data()));
        } else {
          auto cmd = [&](const char* f, const std::string& k) {
            freeReplyObject(redisCommand(r, f, k.c_str()));
          };
          // Five sign-in commands here and two for each of ten sensors below make the 25, each
          // waiting for its reply.
          cmd("EXISTS %s", token_key);
          cmd("GET %s", token_key);
          freeReplyObject(redisCommand(r, "SETEX %s 7200 bench-uuid", token_key.c_str()));
          cmd("EXISTS %s", "redis_Cold_User_Admin:bench-uuid");
          cmd("GET %s", "redis_Cold_User_Admin:bench-uuid");
          velmora::bench::run_directory_statements(m);
          for (const std::string& k : keys) {
            cmd("EXISTS %s", k);
            cmd("GET %s", k);
          }
        }
        // Counted only when complete. The flag is looked at between requests, so one under way at
        // the stop still finishes and counts.
        ++done;
      }
      mysql_close(m);
      redisFree(r);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  // Joining first makes the count final and brings all the threads' CPU time into the reading
  // below.
  for (auto& t : threads) t.join();
  const double cpu = cpu_seconds() - cpu0;
  const double n = static_cast<double>(done.load());
  // 64000 requests in 10 s using 3.2 CPU seconds print "6400 50.0". With no request done the
  // second figure is 0.0 instead of a division by zero.
  std::printf("%.0f %.1f\n", n / seconds, n > 0 ? cpu / n * 1e6 : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: " << argv[0] << " serve|pipelined|single DB PORT|SECONDS\n";
    return 64;
  }
  const std::string mode = argv[1], db = argv[2];
  // The last argument is a port here and a duration in the client modes, where it must be above
  // zero because the rate is divided by it.
  if (mode == "serve") return serve(db, static_cast<uint16_t>(std::stoi(argv[3])));
  if (mode == "pipelined") return client(db, std::stoi(argv[3]), true);
  if (mode == "single") return client(db, std::stoi(argv[3]), false);
  return 64;
}
