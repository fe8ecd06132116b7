// Serves a static directory with no routes until SIGINT/SIGTERM, for load
// tests of the web layer: http_server_bench STATIC_DIR PORT [IO_THREADS [log]]
// The access log is off unless asked for, like the nginx it is compared with.
#include <csignal>
#include <cstdlib>
#include <string>

#include "console/console.hpp"
#include "web/cors.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

using namespace velmora;

int main(int argc, char** argv) {
  if (argc < 3) {
    console::err("usage: http_server_bench STATIC_DIR PORT [IO_THREADS [log]]");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before any thread starts, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  web::ServerSettings settings;
  settings.static_dir = argv[1];
  settings.work_dir = argv[1];
  settings.views_dir = std::string(argv[1]) + "/no-views";
  if (argc > 3) settings.io_threads = static_cast<unsigned>(std::atoi(argv[3]));
  settings.access_log = argc > 4 && std::string(argv[4]) == "log";
  web::install_cors_filter("*");
  web::Router router;
  web::Server server(settings, router);
  auto port = static_cast<uint16_t>(std::atoi(argv[2]));
  if (auto ec = server.listen("127.0.0.1", port)) {
    console::err("listen: " + ec.message());
    return 1;
  }
  console::log(console::Level::info,
               "http server Running on http://127.0.0.1:" + std::to_string(server.port()));
  int sig = 0;
  sigwait(&signals, &sig);
  server.stop();
  return 0;
}
