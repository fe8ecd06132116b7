/*
 * Exercises the directory listing and the choice of a sensor's limit set by calling the model
 * functions directly on the test database, without a web server. Rows are added by the fixtures,
 * then the listing is checked for its filters, order, paging, total count, printed line and JSON
 * layout. The second half follows one sensor's limit set from the cache to the newest row in
 * force, including an unreachable cache and a missing table. Expected sets are compared as compact
 * JSON, so both parts rely on the same writer.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "device_fixture.hpp"
#include "error/kind.hpp"
#include "json/writer.hpp"
#include "models/Device/device_sensor.hpp"
#include "store/error.hpp"

namespace device_test {
namespace {

namespace store = velmora::store;
using velmora::models::Device::DeviceSensorList;
using velmora::models::Device::DeviceSensorParameter_R;
using velmora::models::Device::Read_DeviceSensor_class_ALL_1;
using velmora::models::Device::Read_V2DeviceSensorParameter;

// The directory of company 1 with the given filters; the statements must succeed.
DeviceSensorList directory(int64_t class_id, int64_t page, int64_t page_z, std::string_view sn = "",
                           std::string_view name = "", std::string_view sn_type = "") {
  // A failed statement is recorded with EXPECT because a fatal assertion cannot be used in a
  // function that returns a value. Tests that expect an error call the model function themselves.
  DeviceSensorList l;
  const std::error_code err =
      Read_DeviceSensor_class_ALL_1(1, class_id, page, page_z, sn, name, sn_type, l);
  EXPECT_FALSE(err) << err.message();
  return l;
}

std::vector<std::string> serials(const DeviceSensorList& l) {
  std::vector<std::string> out;
  for (const auto& s : l.list) out.push_back(s.T_sn);
  return out;
}

std::string compact(const velmora::models::Device::DeviceSensorParameter_R& r) {
  velmora::json::Writer w(false);
  velmora::models::Device::write_json(w, r);
  return w.take();
}

// One combination of filters for company 1. An empty string or a class of 0 leaves that filter
// out, and `expected` gives the serials in listing order.
struct FilterCase {
  const char* label;
  int64_t class_id;
  std::string sn, name, sn_type;
  std::vector<std::string> expected;
};

class DirectoryFilter : public DeviceTest, public ::testing::WithParamInterface<FilterCase> {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    if (IsSkipped()) return;
    // Every class is stored as C, its number and a bar. Searching for "C12|" therefore finds
    // "C3|C12|" but not the "C112|" of the next sensor.
    add(Sensor{.sn = "AAA111", .name = "Cold room", .cls = "C3|C12|", .sort = 1});
    add(Sensor{.sn = "AAA112", .name = "Freezer", .cls = "C112|", .sort = 2});
    // Pairs with "5000 zone" below: if the percent sign in the filter "50%" worked as a wildcard,
    // both names would match.
    add(Sensor{.sn = "BBB221", .name = "50% zone", .cls = "C12|", .sort = 3});
    add(Sensor{.sn = "BBB222", .name = "a_b", .cls = "", .sort = 4});
    // Unlike the percent sign, an underscore in the name filter still stands for any one
    // character, so "a_b" finds this name as well as the literal one.
    add(Sensor{.sn = "BBB223", .name = "axb", .cls = "C12|", .sort = 5});
    // Left out of the listing unless the serial filter is long enough: "BBB22" with five
    // characters skips it, "BBB224" with six finds it.
    add(Sensor{.sn = "BBB224", .name = "not given", .sort = 6, .give = 0});
    add(Sensor{.sn = "AAA113", .name = "5000 zone", .sort = 7});
    // A NULL name here, or a NULL class in the next row, keeps a sensor out even when no filter is
    // given.
    add(Sensor{.sn = "CCC331", .name = std::nullopt, .cls = "C12|", .sort = 8});
    add(Sensor{.sn = "CCC332", .name = "no class", .cls = std::nullopt, .sort = 9});
    add(Sensor{.sn = "DDD441", .name = "hidden", .datashow = 0, .sort = 10});
    add(Sensor{.sn = "EEE551", .name = "other company", .pid = 2, .sort = 11});
  }
};

TEST_P(DirectoryFilter, ListsTheMatchingSensorsOfTheCompany) {
  const FilterCase& c = GetParam();
  Capture out(1);
  // Page size -1 asks for the whole list, so the result shows the filters alone and the count must
  // equal its length.
  const DeviceSensorList l = directory(c.class_id, 1, -1, c.sn, c.name, c.sn_type);
  out.text();
  EXPECT_EQ(serials(l), c.expected);
  EXPECT_EQ(l.cnt, static_cast<int64_t>(c.expected.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryFilter,
    ::testing::Values(
        FilterCase{
            "none", 0, "", "", "", {"AAA111", "AAA112", "BBB221", "BBB222", "BBB223", "AAA113"}},
        FilterCase{"class12_not_C112", 12, "", "", "", {"AAA111", "BBB221", "BBB223"}},
        FilterCase{"class3", 3, "", "", "", {"AAA111"}},
        FilterCase{"sn5_only_given", 0, "BBB22", "", "", {"BBB221", "BBB222", "BBB223"}},
        FilterCase{"sn6_also_not_given", 0, "BBB224", "", "", {"BBB224"}},
        FilterCase{"sn_type", 0, "", "", "AAA", {"AAA111", "AAA112", "AAA113"}},
        FilterCase{"percent_literal", 0, "", "50%", "", {"BBB221"}},
        FilterCase{"underscore_any", 0, "", "a_b", "", {"BBB222", "BBB223"}},
        FilterCase{"null_name_or_class_never", 0, "", "", "CCC", {}},
        FilterCase{"other_company_never", 0, "", "other", "", {}}),
    [](const auto& info) { return std::string(info.param.label); });

// Twenty-five sensors whose expected order is worked out in memory, so that each page can be
// compared with a slice of it.
class DirectoryWindow : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    if (IsSkipped()) return;
    // Sort values repeat, so the sensor number decides within one.
    for (int i = 1; i <= 25; ++i) {
      // Sensor numbers fall while serials rise, so ordering by serial or by insertion would fail.
      // Sort 0 holds i = 5, 10, 15, 20 and 25 with numbers 21, 16, 11, 6 and 1, which makes W125
      // the first item and W105 the fifth.
      add(Sensor{.sn = "W" + std::to_string(100 + i), .id = 26 - i, .sort = i % 5});
      expected_.push_back({i % 5, 26 - i, "W" + std::to_string(100 + i)});
    }
    std::sort(expected_.begin(), expected_.end());
  }
  struct Key {
    // The defaulted comparison goes through the members in this order. Moving them would change
    // the expected listing.
    int64_t sort, id;
    std::string sn;
    auto operator<=>(const Key&) const = default;
  };
  std::vector<Key> expected_;
};

TEST_F(DirectoryWindow, PagesFollowSortThenSensorNumber) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t page, page_z;
    size_t from, to;
  };
  // Each case is page, page size and the expected half-open slice. Page 3 of 10 starts at 20 and
  // ends at 25. Pages below 1 count as page 1, size 0 as 10, and size -1 returns everything
  // whatever the page. The extreme values check that an offset too large for 64 bits gives an
  // empty page instead of wrapping round to a wrong one.
  const Case cases[] = {
      {1, 0, 0, 10},        {3, 10, 20, 25},   {2, 10, 10, 20},  {4, 10, 25, 25},
      {0, 5, 0, 5},         {7, -1, 0, 25},    {kMin, 3, 0, 3},  {kMax, 10, 25, 25},
      {kMax, kMax, 25, 25}, {2, kMax, 25, 25}, {1, kMax, 0, 25},
  };
  for (const Case& c : cases) {
    Capture out(1);
    const DeviceSensorList l = directory(0, c.page, c.page_z);
    out.text();
    std::vector<std::string> want;
    for (size_t i = c.from; i < c.to; ++i) want.push_back(expected_[i].sn);
    EXPECT_EQ(serials(l), want) << "page " << c.page << " page_z " << c.page_z;
    // The count is of all matching sensors, even when the page itself is empty.
    EXPECT_EQ(l.cnt, 25);
  }
}

TEST_F(DeviceTest, ClassLinePrintedBeforeTheQuery) {
  // Class 0 means no class filter and prints an empty pattern. A negative number is not treated
  // that way and goes into the pattern with its sign.
  for (auto [class_id, line] : {std::pair<int64_t, std::string>{12, "T_Class: C12|"},
                                {0, "T_Class: "},
                                {-4, "T_Class: C-4|"}}) {
    Capture out(1);
    (void)directory(class_id, 1, 10);
    // The whole captured output is compared, so any further line printed by a successful listing
    // fails the test.
    EXPECT_EQ(out.lines(), std::vector<std::string>{line});
  }
}

TEST_F(DeviceTest, MissingTableGivesEmptyListZeroCountAndTheRejection) {
  sql("DROP TABLE device_sensor");
  Capture out(1);
  DeviceSensorList l;
  // Called directly, since the helper above would report the expected error as a failure.
  const std::error_code err = Read_DeviceSensor_class_ALL_1(1, 0, 1, 10, "", "", "", l);
  out.text();
  EXPECT_EQ(err, store::DbStatementErrc::no_such_table) << err.message();
  // The database answered and rejected the statement, which must stay distinct from a database
  // that cannot be reached.
  EXPECT_FALSE(velmora::error::is_outage(err));
  EXPECT_TRUE(l.list.empty());
  EXPECT_EQ(l.cnt, 0);
}

TEST_F(DeviceTest, ItemCarriesTheLimitSetAndWritesItsFieldsInOrder) {
  add(Sensor{.sn = "ITEM01", .id = 3, .name = "Dock <1>", .site = "B-2"});
  add(LimitSet{.sn = "ITEM01",
               .id = 3,
               .name = "n",
               .tl = -18.5,
               .tu = 0.1,
               .rhl = 30,
               .rhu = 80,
               .create_time = "2024-03-04 05:06:07"});
  Capture out(1);
  const DeviceSensorList l = directory(0, 1, 10);
  out.text();
  ASSERT_EQ(l.list.size(), 1u);
  velmora::json::Writer w(false);
  velmora::models::Device::write_json(w, l.list[0]);
  EXPECT_EQ(w.str(),
            R"({"T_sn":"ITEM01","T_id":3,"T_name":"Dock \u003c1\u003e","T_3dview":"","T_sort":0,)"
            R"("T_Dattery":0,"T_Site":"B-2","T_monitor":0,"T_online":0,"T_datashow":1,)"
            R"("T_DeviceSensorData":{"T_id":0,"T_name":"","T_t":0,"T_rh":0,"T_Site":"","T_tl":0,)"
            R"("T_tu":0,"T_rhl":0,"T_rhu":0,"T_time":""},)"
            R"("T_DeviceSensorParameter":{"T_Tlower":-18.5,"T_Tupper":0.1,"T_RHlower":30,)"
            R"("T_RHupper":80,"T_enprel":0,"T_tprel":0,"T_tpreu":0,"T_hprel":0,"T_hpreu":0,)"
            R"("T_en":0,"T_free":0,"T_time":"2024-03-04 05:06:07"}})");
}

// One state of cache and table for sensor LIM001 with number 1. Without a value in `cached` the
// key is not written, so the read is a cache miss.
struct LimitCase {
  const char* label;
  std::optional<std::string> cached;  // document under "LIM001|1"
  std::vector<LimitSet> rows;
  bool found;
  std::string expected;  // compact JSON of the set
};

class LimitSetInForce : public DeviceTest, public ::testing::WithParamInterface<LimitCase> {};

// What a default set is written as; the time is the zero time, not an empty string.
constexpr const char* kEmptySet =
    R"({"T_Tlower":0,"T_Tupper":0,"T_RHlower":0,"T_RHupper":0,"T_enprel":0,"T_tprel":0,)"
    R"("T_tpreu":0,"T_hprel":0,"T_hpreu":0,"T_en":0,"T_free":0,"T_time":"0001-01-01 00:00:00"})";

// Sets just the lower limit and the time, so every other field is expected to be zero. `time` must
// be valid date text because the parse result is dereferenced directly.
std::string set_json(double tl, const char* time) {
  velmora::models::Device::DeviceSensorParameter_R r;
  r.T_Tlower = static_cast<float>(tl);
  r.T_time = *velmora::models::Time::parse_local_text(time);
  return compact(r);
}

// The statement must succeed in every case, also when nothing is in force: that is reported by
// `found` being false together with the empty set, not by an error.
TEST_P(LimitSetInForce, CacheFirstThenTheNewestRowInForce) {
  const LimitCase& c = GetParam();
  if (c.cached) cache("LIM001|1", *c.cached);
  for (const LimitSet& p : c.rows) add(p);
  DeviceSensorParameter_R set;
  bool found = false;
  EXPECT_FALSE(Read_V2DeviceSensorParameter("LIM001", 1, set, found));
  EXPECT_EQ(found, c.found);
  EXPECT_EQ(compact(set), c.expected);
}

// In "later_update_wins" the updates are of February, March and January, so the second row wins
// although the third was created last; its T_time is still its creation time. In "none_in_force"
// one row is state 2 but unsent, one is state 0 and one belongs to sensor number 2. In
// "cached_garbage_found_empty" the unreadable document still counts as found, so the table row
// with limit 1 is not used.
INSTANTIATE_TEST_SUITE_P(
    Cases, LimitSetInForce,
    ::testing::Values(LimitCase{"cache_wins",
                                R"({"T_Tlower":-5,"T_time":"2024-05-06T07:08:09+08:00"})",
                                {LimitSet{.sn = "LIM001", .tl = 1}},
                                true,
                                set_json(-5, "2024-05-06 07:08:09")},
                      LimitCase{"later_update_wins",
                                std::nullopt,
                                {LimitSet{.sn = "LIM001",
                                          .tl = 1,
                                          .state = 1,
                                          .create_time = "2024-01-01 01:00:00",
                                          .update_time = "2024-02-01 00:00:00"},
                                 LimitSet{.sn = "LIM001",
                                          .tl = 2,
                                          .state = 2,
                                          .send_state = 1,
                                          .create_time = "2024-01-01 02:00:00",
                                          .update_time = "2024-03-01 00:00:00"},
                                 LimitSet{.sn = "LIM001",
                                          .tl = 3,
                                          .state = 1,
                                          .create_time = "2024-01-01 03:00:00",
                                          .update_time = "2024-01-15 00:00:00"}},
                                true,
                                set_json(2, "2024-01-01 02:00:00")},
                      LimitCase{"none_in_force",
                                std::nullopt,
                                {LimitSet{.sn = "LIM001", .tl = 1, .state = 2, .send_state = 0},
                                 LimitSet{.sn = "LIM001", .tl = 2, .state = 0, .send_state = 1},
                                 LimitSet{.sn = "LIM001", .id = 2, .tl = 3, .state = 1}},
                                false,
                                kEmptySet},
                      LimitCase{"cached_garbage_found_empty",
                                "{not json",
                                {LimitSet{.sn = "LIM001", .tl = 1}},
                                true,
                                kEmptySet}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(DeviceTest, UnavailableCacheFallsBackToTheDatabase) {
  {
    Capture quiet(1);
    // Nothing listens on this port, so the cache cannot be reached. The read must go on to the
    // table without returning an error, just as on a miss.
    velmora::models::Device::redisCache_DeviceSensorParameter = velmora::store::Cache::open(
        {prefix_, "127.0.0.1:" + std::to_string(vt::unused_port()), "0", ""});
  }
  add(LimitSet{.sn = "LIM001", .tl = 4, .create_time = "2024-01-01 04:00:00"});
  DeviceSensorParameter_R set;
  bool found = false;
  EXPECT_FALSE(Read_V2DeviceSensorParameter("LIM001", 1, set, found));
  EXPECT_TRUE(found);
  EXPECT_EQ(compact(set), set_json(4, "2024-01-01 04:00:00"));
}

TEST_F(DeviceTest, RejectedLimitSetStatementIsReturnedWithTheEmptySet) {
  sql("DROP TABLE device_sensor_parameter");
  DeviceSensorParameter_R set;
  // Both outputs start with the opposite of what is expected, so the checks below prove that a
  // failed read resets them.
  set.T_Tlower = 9;
  bool found = true;
  const std::error_code err = Read_V2DeviceSensorParameter("LIM001", 1, set, found);
  EXPECT_EQ(err, store::DbStatementErrc::no_such_table) << err.message();
  EXPECT_FALSE(found);
  EXPECT_EQ(compact(set), kEmptySet);
}

}  // namespace
}  // namespace device_test
