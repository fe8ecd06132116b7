// Fills the database and the parameter cache named by conf/app.conf with a
// demo company, as the platform's device services would, and with --live keeps
// appending readings. Run it in the service's working directory.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "conf/config.hpp"
#include "console/console.hpp"
#include "models/Account/account.hpp"
#include "models/Device/device_init.hpp"
#include "models/Product/product.hpp"
#include "seed.hpp"
#include "store/registration.hpp"

using namespace velmora;

namespace {

// Written by the signal handler and polled by the live loop; setting a flag is all the handler
// does, as little else is allowed there.
std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

// An unset variable and an empty one look the same to the callers, which also spares them a null
// pointer.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Hands the status back so that callers can print and leave in one statement: 0 when help was
// asked for, 64 for wrong arguments.
int usage(int status) {
  console::err(
      "usage: velmora_demo [--live] [--interval=SECONDS] [--reset-password]\n"
      "  Seeds the demo company into the stores of conf/app.conf; a second run changes nothing.\n"
      "  --live            then append one reading per sensor every interval (default 5 s) until "
      "stopped\n"
      "  --reset-password  give the demo account a new password\n"
      "  VELMORA_DEMO_PASSWORD       password for a new (or reset) demo account; generated when "
      "unset\n"
      "  VELMORA_DEMO_PASSWORD_FILE  file (mode 600) that receives that password;\n"
      "                              default $VELMORA_STACK_DIR/demo-password when that is set");
  return status;
}

}  // namespace

// Arguments are checked before any store is touched, so a mistyped option changes nothing. Seeding
// runs in both modes, and --live only adds the loop after it.
int main(int argc, char** argv) {
  bool live = false;
  int interval = 5;
  demo::SeedOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--live") {
      live = true;
    } else if (arg.starts_with("--interval=")) {
      // The pointer into argv skips the option's name and stays null-terminated, as atoi needs.
      // Text without a leading number gives 0 and is refused by the check below.
      interval = std::atoi(argv[i] + std::string_view("--interval=").size());
      if (interval < 1) return usage(64);
    } else if (arg == "--reset-password") {
      options.reset_password = true;
    } else if (arg == "--help" || arg == "-h") {
      return usage(0);
    } else {
      return usage(64);
    }
  }
  options.password = env("VELMORA_DEMO_PASSWORD");
  options.password_file = env("VELMORA_DEMO_PASSWORD_FILE");
  // A file named outright wins; the stack directory only supplies a default, and without either
  // the path stays empty.
  if (options.password_file.empty() && !env("VELMORA_STACK_DIR").empty()) {
    options.password_file = env("VELMORA_STACK_DIR") + "/demo-password";
  }

  // The same start-up as the service up to its schema, so the tables exist.
  conf::load();
  models::Account::init();
  models::Product::init();
  models::Device::init();
  store::register_database();
  store::sync_schema();

  const auto started = std::chrono::steady_clock::now();
  demo::SeedCounts counts;
  // An Error counts as true when something failed. The summary and the live loop are then skipped,
  // and the process ends with status 1.
  if (demo::Error e = demo::seed(options, counts)) {
    console::err("demo: " + e.message());
    return 1;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  console::out("demo: added " + std::to_string(counts.devices) + " devices, " +
               std::to_string(counts.sensors) + " sensors, " + std::to_string(counts.limit_sets) +
               " limit sets, " + std::to_string(counts.readings) + " readings, " +
               std::to_string(counts.cache_entries) + " cache entries in " + std::to_string(ms) +
               " ms");
  if (!live) return 0;

  // Installed only after seeding, so until then Ctrl-C ends the process in the ordinary way rather
  // than setting a flag that nobody reads.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  console::out("demo: appending readings every " + std::to_string(interval) +
               " s; stop with Ctrl-C");
  while (!g_stop) {
    // Sleeps in steps of 100 ms, 50 of them for the default interval, so a stop request is noticed
    // in about a tenth of a second and not after the whole interval.
    for (int i = 0; i < interval * 10 && !g_stop; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (g_stop) break;
    int appended = 0;
    // A failed round does not end the program. Continuing leads back to the wait above, so the
    // next attempt comes one interval later instead of at once.
    if (demo::Error e = demo::append_live_readings(appended)) {
      console::err("demo: " + e.message());
      continue;
    }
    console::out("demo: " + std::to_string(appended) + " live readings");
  }
  return 0;
}
