/*
 * Checks how long a device stays in the process-wide watch registry, and who may put it there. The
 * Watch tests go through the HTTP route, where sign-in and company decide which serials are taken;
 * the WatchLifetime tests call the registry functions directly with made-up times, so they need no
 * server or waiting. Since the registry outlives a test, both groups reset it before and after
 * use.
 */
#include <boost/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "console_fixture.hpp"
#include "controllers/DataController.hpp"
#include "controllers/MqttServer/mqtt_handle.hpp"
#include "controllers/lib/realtime_registry.hpp"
#include "controllers/lib/realtime_watch.hpp"
#include "models/gtime.hpp"

namespace device_test {
namespace {

namespace lib = velmora::controllers::lib;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using velmora::controllers::DataController;

// Device serial to the uuids watching it.
std::map<std::string, std::vector<std::string>> registry() {
  std::map<std::string, std::vector<std::string>> out;
  std::lock_guard lock(lib::CountrySnMap_mutex);
  for (const auto& [sn, entry] : lib::CountrySnMap) {
    // Creates the entry even when nobody watches the device, so devices without watchers show up
    // with an empty list.
    auto& uuids = out[sn];
    for (const auto& [uuid, until] : entry.Uuid_list) uuids.push_back(uuid);
  }
  return out;
}

class Watch : public ConsoleTest {
 protected:
  void SetUp() override {
    lib::init_realtime_registry();
    ConsoleTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    router_.add("Data/Device_Watch", "post", &DataController::Device_Watch);
    start_server();
    add(Sensor{.sn = "WATCH1", .id = 1, .pid = 7});
    add(Sensor{.sn = "WATCH2", .id = 1, .pid = 7});
    add(Sensor{.sn = "WATCH2", .id = 2, .pid = 7});
    add(Sensor{.sn = "FOREIGN", .id = 1, .pid = 8});
  }
  void TearDown() override {
    ConsoleTest::TearDown();
    lib::init_realtime_registry();
  }

  vt::Response watch(const std::string& serials, const std::string& token = kToken) {
    return post("/Data/Device_Watch", "T_sn=" + serials, token);
  }
};

// WATCH1 is asked for twice and WATCH2 has two sensors, yet both are answered once. The other
// company's serial, the unknown ones, the empty item and the lower-case spelling are dropped
// without an error.
TEST_F(Watch, RegistersTheCompanysDevicesForFiveMinutes) {
  const auto before = Clock::now();
  const vt::Response r = watch("WATCH1%7CFOREIGN%7Cbad-sn%7CWATCH2%7CWATCH1%7C%7Cwatch1%7CNOSUCH");
  EXPECT_EQ(r.body,
            "{\n  \"Code\": 200,\n  \"Msg\": \"ok!\",\n  \"Data\": [\n    \"WATCH1\",\n    "
            "\"WATCH2\"\n  ]\n}");
  const std::map<std::string, std::vector<std::string>> expected{{"WATCH1", {"uuid-company-7"}},
                                                                 {"WATCH2", {"uuid-company-7"}}};
  EXPECT_EQ(registry(), expected);
  // The loop reads exactly these serials as its topics.
  EXPECT_EQ(lib::realtime_serials(), (std::vector<std::string>{"WATCH1", "WATCH2"}));

  // registry() takes this mutex itself, so the lock is acquired after that call.
  std::lock_guard lock(lib::CountrySnMap_mutex);
  const auto until = velmora::models::Time::parse_rfc3339(
      lib::CountrySnMap.at("WATCH1").Uuid_list.at("uuid-company-7"));
  ASSERT_TRUE(until);
  const int64_t start_s = Clock::to_time_t(before);
  // A watch lasts 300 s from the request. The two extra seconds allow for the request's own time
  // and for rounding to whole seconds.
  EXPECT_GE(until->unix_seconds, start_s + 300);
  EXPECT_LE(until->unix_seconds, start_s + 302);
}

TEST_F(Watch, AnotherCompanyAndNoSignInWatchNothing) {
  EXPECT_EQ(watch("WATCH1%7CWATCH2", kOtherToken).body,
            "{\n  \"Code\": 200,\n  \"Msg\": \"ok!\",\n  \"Data\": []\n}");
  EXPECT_EQ(watch("WATCH1", "").body, kRefused);
  EXPECT_TRUE(registry().empty());
}

TEST_F(Watch, AFullRegistryRefusesNewDevicesAndAddsNothing) {
  const size_t limit = lib::realtime_max_devices();
  ASSERT_EQ(limit, 10000u);
  // Leaves one free place: 9999 devices. Two new ones would make 10001, so the request is refused
  // whole and not even WATCH1 gets in; WATCH1 alone then fills the last place.
  for (size_t i = 0; i + 1 < limit; ++i) lib::add_realtime_device("OTHER" + std::to_string(i));
  EXPECT_EQ(watch("WATCH1%7CWATCH2").body,
            "{\n  \"Code\": 202,\n  \"Msg\": \"too many watched devices\",\n  \"Data\": null\n}");
  EXPECT_EQ(lib::CountrySnMap.count("WATCH1"), 0u);
  EXPECT_NE(watch("WATCH1").body.find("\"WATCH1\""), std::string::npos);
  // At the bound, renewing a watched device still works.
  EXPECT_NE(watch("WATCH1").body.find("\"ok!\""), std::string::npos);
  EXPECT_EQ(lib::CountrySnMap.size(), limit);
}

TEST(WatchLifetime, ADeviceLeavesWithItsLastWatch) {
  lib::init_realtime_registry();
  const auto t0 = Clock::now();
  struct Step {
    int at_s;
    const char* action;  // "watch <uuid> <sn>" or "expire"
    std::map<std::string, std::vector<std::string>> after;
  };
  // A watch is over once 300 s have passed, the exact second included. On D1, a ends at 300 and b
  // at 500, which removes the device. On D2, the watch from 250 would end at 550, but renewal at
  // 540 moves that to 840, so it survives the step at 600.
  const std::vector<Step> steps{
      {0, "watch a D1", {{"D1", {"a"}}}},
      {200, "watch b D1", {{"D1", {"a", "b"}}}},
      {250, "watch a D2", {{"D1", {"a", "b"}}, {"D2", {"a"}}}},
      {300, "expire", {{"D1", {"b"}}, {"D2", {"a"}}}},
      {500, "expire", {{"D2", {"a"}}}},
      {540, "watch a D2", {{"D2", {"a"}}}},
      {600, "expire", {{"D2", {"a"}}}},
      {840, "expire", {}},
  };
  for (const Step& s : steps) {
    const auto now = t0 + std::chrono::seconds(s.at_s);
    const std::string action = s.action;
    if (action == "expire") {
      lib::expire_watches(now);
    } else {
      // Cuts the action by position, "watch a D1" into "a" and "D1", so a uuid in the steps must
      // be one character long.
      ASSERT_TRUE(lib::watch_devices({action.substr(8)}, action.substr(6, 1), now, 10));
    }
    EXPECT_EQ(registry(), s.after) << s.at_s << " s: " << action;
  }
  lib::init_realtime_registry();
}

TEST(WatchLifetime, EntriesWithoutOurWatchesStayAndTheBoundCountsThem) {
  lib::init_realtime_registry();
  const auto now = Clock::now();
  lib::add_realtime_device("FIXED");
  lib::add_realtime_device("NOTIME", lib::Cl_{{{"x", "not a time"}}});
  // Two entries are already there, so a bound of 2 leaves no room for D1 and 3 does. An hour later
  // D1 is gone, while the entry with no watcher and the one whose time cannot be parsed remain.
  EXPECT_FALSE(lib::watch_devices({"D1"}, "a", now, 2));
  EXPECT_TRUE(lib::watch_devices({"D1"}, "a", now, 3));
  lib::expire_watches(now + 1h);
  EXPECT_EQ(registry(),
            (std::map<std::string, std::vector<std::string>>{{"FIXED", {}}, {"NOTIME", {"x"}}}));
  lib::init_realtime_registry();
}

TEST(WatchLifetime, TheRealtimeLoopEndsDueWatchesBeforeAsking) {
  lib::init_realtime_registry();
  ASSERT_TRUE(lib::watch_devices({"LIVE1"}, "a", Clock::now(), 10));
  // Started 301 s ago, so it is already overdue, but it stays listed until something expires it.
  ASSERT_TRUE(lib::watch_devices({"DUE1"}, "a", Clock::now() - 301s, 10));
  ASSERT_EQ(lib::realtime_serials().size(), 2u);
  {
    // Declared before the thread, so it is destroyed after it: the jthread asks the loop to stop
    // and joins it while output is still captured.
    Capture quiet(1);
    std::jthread loop([](std::stop_token stop) {
      velmora::controllers::MqttServer::run_realtime({20ms, 5ms}, stop);
    });
    // Waits up to about one second for the overdue device to go.
    for (int i = 0; i < 200 && lib::realtime_serials().size() != 1; ++i)
      std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(lib::realtime_serials(), std::vector<std::string>{"LIVE1"});
  lib::init_realtime_registry();
}

}  // namespace
}  // namespace device_test
