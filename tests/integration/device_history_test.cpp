/*
 * Runs the history query against real tables and checks both the records it returns and the lines
 * it prints. A request is a list of serial,number pairs joined by |, and history sends it for
 * company 1. Console output is captured around the query, and summary or starting then picks out
 * the lines a test cares about. The fixtures seed different data: History for parsing, ownership
 * and failures, HistoryWindows for paging, which it compares with a simple join of its own, and
 * HistoryRowByRow for what one row could leave behind for the next.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "device_fixture.hpp"
#include "json/writer.hpp"
#include "models/Device/device_data_json.hpp"
#include "models/Device/device_history.hpp"
#include "models/Device/limit_set_map.hpp"
#include "models/Device/sensor_records.hpp"
#include "store/error.hpp"

namespace device_test {
namespace {

namespace dev = velmora::models::Device;
using dev::DeviceData_R;
using dev::DeviceDataPage;
using dev::Read_DeviceData_By_T_snid_List;

// Comparing lists as JSON checks the written fields and the order of the records in one step, and
// a failure prints both sides in readable form.
std::string to_json(const std::vector<DeviceData_R>& list) {
  velmora::json::Writer w(false);
  w.begin_array();
  for (const DeviceData_R& r : list) dev::write_json(w, r);
  w.end_array();
  return w.take();
}

// The lines of the history query itself: load lines and the final line.
std::vector<std::string> summary(const std::vector<std::string>& lines) {
  // Statement lines and rejection lines are dropped, so a case can state its loads and total
  // without repeating SQL.
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.starts_with("加载数据：") || l.starts_with("总数据：")) out.push_back(l);
  return out;
}

// The lines that start with `prefix`.
std::vector<std::string> starting(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.starts_with(prefix)) out.push_back(l);
  return out;
}

// The history as the endpoint asks for it; the statements must not fail.
DeviceDataPage history(std::string_view snid, int64_t page, int64_t page_z,
                       std::string_view start = "", std::string_view end = "") {
  // EXPECT is used because ASSERT cannot stand in a function that returns a value. A sensor
  // without a table does not trip this check: its rejected statement is printed, and the call as a
  // whole still succeeds.
  DeviceDataPage p;
  const std::error_code err = Read_DeviceData_By_T_snid_List(1, snid, start, end, page, page_z, p);
  EXPECT_FALSE(err) << err.message();
  return p;
}

// ABC123 has two sensors with three and four records. NOTAB1 is registered but has no data table.
// OTH1 has a table and a record but belongs to company 2, so ownership is what keeps it out of an
// answer.
class History : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // The base SetUp may have skipped before it opened the database; without this return the
    // inserts below would go through an empty db_.
    if (IsSkipped()) return;
    add(Sensor{.sn = "ABC123", .id = 1});
    add(Sensor{.sn = "ABC123", .id = 2});
    add(Sensor{.sn = "XYZ9", .id = 0});
    add(Sensor{.sn = "NOTAB1", .id = 1});
    add(Sensor{.sn = "OTH1", .id = 1, .pid = 2});
    p1_ = add(
        LimitSet{.sn = "ABC123", .id = 1, .name = "N1", .tl = 2, .tu = 8, .rhl = 30, .rhu = 80});
    // With state 0 this set is not applied: the record that refers to it is expected with an empty
    // name and zero limits.
    p2_ = add(LimitSet{.sn = "ABC123", .id = 1, .name = "old", .tl = 1, .state = 0});
    // State 2 with send_state 1 is still applied, so records of sensor 2 are expected to carry the
    // name N2 and its limits.
    p3_ = add(LimitSet{.sn = "ABC123",
                       .id = 2,
                       .name = "N2",
                       .tl = -20,
                       .tu = -10,
                       .rhl = 10,
                       .rhu = 90,
                       .state = 2,
                       .send_state = 1});
    data_table("ABC123");
    // The rows go in out of time order. By ID the temperatures run 4.5, 5.5, 6.5, while newest
    // first gives 5.5, 6.5, 4.5, so a missing sort shows up.
    add("ABC123", {1, p1_, 4.5, 60, "B-2", "2024-01-01 00:00:00"});
    add("ABC123", {1, p2_, 5.5, 61, "B-2", "2024-01-31 23:59:59"});
    add("ABC123", {1, p1_, 6.5, 62, "B-2", "2024-01-15 12:00:00"});
    for (int d = 2; d <= 5; ++d)
      add("ABC123", {2, p3_, -15.25, 40, "F", "2024-01-0" + std::to_string(d) + " 08:00:00"});
    data_table("XYZ9");
    // Sensor number 0 is registered on purpose: a number that cannot be parsed is read as 0 and
    // then finds these two records.
    add("XYZ9", {0, 0, 1, 2, "", "2024-02-01 00:00:00"});
    add("XYZ9", {0, 0, 1, 2, "", std::nullopt});
    data_table("OTH1");
    add("OTH1", {1, 0, 1, 2, "", "2024-02-01 00:00:00"});
  }

  DeviceDataPage read(std::string_view snid, int64_t page = 1, int64_t page_z = 10,
                      std::string_view start = "", std::string_view end = "",
                      std::vector<std::string>* lines = nullptr) {
    // The capture has to start before the query, or its lines would go to the real console and be
    // missing from the result.
    Capture out(1);
    DeviceDataPage p = history(snid, page, page_z, start, end);
    std::vector<std::string> l = out.lines();
    if (lines) *lines = std::move(l);
    return p;
  }

  // IDs of the limit sets, known once the rows are inserted; measurements refer to them through
  // t_sp.
  int64_t p1_ = 0, p2_ = 0, p3_ = 0;
};

TEST_F(History, JoinsSensorsInRequestOrderNewestFirstWithTheirLimits) {
  // Request order comes before time: the record of 2024-01-01 from sensor 1 stands ahead of the
  // one of 2024-01-05 from sensor 2.
  std::vector<std::string> lines;
  const DeviceDataPage p = read("ABC123,1|ABC123,2", 1, 10, "", "", &lines);
  EXPECT_EQ(p.total, 7);
  EXPECT_TRUE(p.any);
  const std::string n1 = R"("T_name":"N1","T_t":)";
  EXPECT_EQ(
      to_json(p.list),
      R"([{"T_id":1,"T_name":"","T_t":5.5,"T_rh":61,"T_Site":"B-2","T_tl":0,"T_tu":0,"T_rhl":0,)"
      R"("T_rhu":0,"T_time":"2024-01-31 23:59:59"},)"
      R"({"T_id":1,"T_name":"N1","T_t":6.5,"T_rh":62,"T_Site":"B-2","T_tl":2,"T_tu":8,"T_rhl":30,)"
      R"("T_rhu":80,"T_time":"2024-01-15 12:00:00"},)"
      R"({"T_id":1,"T_name":"N1","T_t":4.5,"T_rh":60,"T_Site":"B-2","T_tl":2,"T_tu":8,"T_rhl":30,)"
      R"("T_rhu":80,"T_time":"2024-01-01 00:00:00"},)"
      R"({"T_id":2,"T_name":"N2","T_t":-15.25,"T_rh":40,"T_Site":"F","T_tl":-20,"T_tu":-10,)"
      R"("T_rhl":10,"T_rhu":90,"T_time":"2024-01-05 08:00:00"},)"
      R"({"T_id":2,"T_name":"N2","T_t":-15.25,"T_rh":40,"T_Site":"F","T_tl":-20,"T_tu":-10,)"
      R"("T_rhl":10,"T_rhu":90,"T_time":"2024-01-04 08:00:00"},)"
      R"({"T_id":2,"T_name":"N2","T_t":-15.25,"T_rh":40,"T_Site":"F","T_tl":-20,"T_tu":-10,)"
      R"("T_rhl":10,"T_rhu":90,"T_time":"2024-01-03 08:00:00"},)"
      R"({"T_id":2,"T_name":"N2","T_t":-15.25,"T_rh":40,"T_Site":"F","T_tl":-20,"T_tu":-10,)"
      R"("T_rhl":10,"T_rhu":90,"T_time":"2024-01-02 08:00:00"}])");
  const std::string count = "SELECT COUNT(ID) FROM `z_device_data_ABC123` WHERE t_id = ?";
  // ID DESC settles equal times. Without it the database could order ties differently from one
  // statement to the next, and pages could repeat or lose records.
  const std::string rows =
      "SELECT t_id, t_sp, t_t, t_rh, t_site, t_time FROM `z_device_data_ABC123` WHERE t_id = ? "
      "ORDER BY t_time DESC, ID DESC LIMIT ? OFFSET ?";
  // For a page, the counts of both sensors come first, each followed by its load line, then the
  // total of 3 + 4 = 7. The rows statements follow once the window is known.
  EXPECT_EQ(lines, (std::vector<std::string>{count, "加载数据： ABC123 1 3", count,
                                             "加载数据： ABC123 2 4", "总数据： 7  截取 0 10", rows,
                                             rows}));
}

TEST_F(History, NullTimeReadsAsTheZeroTime) {
  const DeviceDataPage p = read("XYZ9,0");
  // ASSERT stops the test here, since indexing a shorter list below would be undefined.
  ASSERT_EQ(p.list.size(), 2u);
  // NULL sorts last when newest come first.
  EXPECT_EQ(p.list[1].T_time, "0001-01-01 00:00:00");
}

struct PiecesCase {
  const char* label;
  std::string snid;
  std::vector<std::string> expected;  // load lines and the final line
};

// Takes the seeded tables from History and the request with its expected lines from the parameter.
class HistoryPieces : public History, public ::testing::WithParamInterface<PiecesCase> {};

TEST_P(HistoryPieces, OnlyWellFormedPairsOfTheCompanyAreRead) {
  std::vector<std::string> lines;
  (void)read(GetParam().snid, 1, 10, "", "", &lines);
  EXPECT_EQ(summary(lines), GetParam().expected);
}

std::string many_unowned_pairs(const std::string& tail) {
  std::string s;
  // One round adds a well-formed pair with an unregistered serial and three pieces that should be
  // dropped, so 200 rounds make 800 pieces without a load line. The length matters too: when the
  // sensor table is missing, such a request reports on the sensors of the whole company, while a
  // short one reports on a single pair.
  for (int i = 0; i < 200; ++i) s += "NOPE" + std::to_string(i) + ",1|bad,|,|x,y,z|";
  return s + tail;
}

// Load lines show the serial and number as the request wrote them, followed by the count. So
// XYZ9,abc and XYZ9,+0 print abc and +0, yet both read sensor 0 with its two records, which makes
// a total of 4. A serial with a hyphen or a trailing space is dropped without a load line, whereas
// NOTAB1, registered but without a table, is listed with 0. A repeated pair adds its records
// again: 4 + 4 = 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryPieces,
    ::testing::Values(
        PiecesCase{"malformed_pieces_skipped",
                   "ABC123,1|nocomma|ABC123,2,3||ABC123,2",
                   {"加载数据： ABC123 1 3", "加载数据： ABC123 2 4", "总数据： 7  截取 0 10"}},
        PiecesCase{"other_company_skipped",
                   "OTH1,1|ABC123,1",
                   {"加载数据： ABC123 1 3", "总数据： 3  截取 0 10"}},
        PiecesCase{"unacceptable_serial_skipped",
                   "AB-C1,1|ABC123,1|ABC123 ,1|",
                   {"加载数据： ABC123 1 3", "总数据： 3  截取 0 10"}},
        PiecesCase{"number_as_written_non_number_is_zero",
                   "XYZ9,abc|XYZ9,+0",
                   {"加载数据： XYZ9 abc 2", "加载数据： XYZ9 +0 2", "总数据： 4  截取 0 10"}},
        PiecesCase{
            "no_table_counts_zero", "NOTAB1,1", {"加载数据： NOTAB1 1 0", "总数据： 0  截取 0 10"}},
        PiecesCase{"repeated_pair_loaded_twice",
                   "ABC123,2|ABC123,2",
                   {"加载数据： ABC123 2 4", "加载数据： ABC123 2 4", "总数据： 8  截取 0 10"}},
        PiecesCase{"nothing_named", "", {"总数据： 0  截取 0 10"}},
        // The collation finds the sensor; its records are in the stored serial's table.
        PiecesCase{
            "other_letter_case", "abc123,1", {"加载数据： abc123 1 3", "总数据： 3  截取 0 10"}},
        PiecesCase{"many_pairs_same_answers",
                   many_unowned_pairs("abc123,1|ABC123,2|OTH1,1"),
                   {"加载数据： abc123 1 3", "加载数据： ABC123 2 4", "总数据： 7  截取 0 10"}}),
    [](const auto& info) { return std::string(info.param.label); });

// One sensor's records: all of them, one window, or none, with the count
// and the failure of its statements.
TEST_F(History, RecordsOfOneSensorWithTheirCountAndFailure) {
  // The reader of one sensor hands a statement's failure back as an error code, unlike the page
  // reader, which prints it and goes on. The rejected flag marks the case where that code is
  // expected.
  struct Case {
    std::string sn;
    int64_t page, page_z;
    bool rejected;
    int64_t count;
    std::vector<std::string> times;
  };
  const std::string a = "2024-01-31 23:59:59", b = "2024-01-15 12:00:00", c = "2024-01-01 00:00:00";
  // Page 2 of length 2 skips two of the three records and leaves the oldest. Page 0 with length
  // 9999 returns them all. A length of -1 returns no records but still reports the count of 3.
  const Case cases[] = {
      {"ABC123", 0, 9999, false, 3, {a, b, c}},
      {"ABC123", 2, 2, false, 3, {c}},
      {"ABC123", 1, 0, false, 3, {a, b, c}},  // the default page length
      {"ABC123", 1, -1, false, 3, {}},
      {"AB-C1", 1, 10, false, 0, {}},  // no statement for such a serial
      {"NOTAB1", 1, 10, true, 0, {}},
  };
  for (const Case& k : cases) {
    // The map stays empty, which is enough here because just the times and the count are compared.
    dev::LimitSetMap maps;
    dev::DeviceDataList l;
    Capture out(1);
    const std::error_code err =
        dev::Read_DeviceData_ById_List(k.sn, 1, "", "", k.page, k.page_z, maps, l);
    const std::vector<std::string> lines = out.lines();
    if (k.rejected) {
      EXPECT_EQ(err, velmora::store::DbStatementErrc::no_such_table)
          << k.sn << " " << err.message();
    } else {
      EXPECT_FALSE(err) << k.sn << " " << err.message();
    }
    EXPECT_EQ(l.count, k.count) << k.sn;
    std::vector<std::string> times;
    for (const DeviceData_R& r : l.list) times.push_back(r.T_time);
    EXPECT_EQ(times, k.times) << k.sn << " " << k.page << "," << k.page_z;
    // Both sides are booleans: no SELECT line may appear for AB-C1, and one has to appear for the
    // other serials. NOTAB1 is among those, since its statement is printed and then fails.
    EXPECT_EQ(starting(lines, "SELECT").empty(), k.sn == "AB-C1") << k.sn;
  }
}

// A sensor named more than once is counted and read once; its records
// still stand at every place the request names it.
TEST_F(History, RepeatedPairIsCountedAndReadOnce) {
  // More rows than the spill holds in memory.
  add(Sensor{.sn = "BIG1", .id = 1});
  data_table("BIG1");
  // seq_1_to_3000 is a virtual table of MariaDB's sequence engine with the numbers 1 to 3000 in
  // seq. The times are a minute apart and the site contains the number, so a lost, repeated or
  // misplaced row changes the JSON.
  sql("INSERT INTO `z_device_data_BIG1` (t_id, t_sp, t_t, t_rh, t_site, t_time) SELECT 1, 0, "
      "seq / 10, seq % 100, CONCAT('s', seq), '2024-01-01' + INTERVAL seq MINUTE FROM "
      "seq_1_to_3000");
  // counts and reads are the numbers of COUNT and row statements expected in the output, one per
  // distinct sensor. alone lists one entry per mention, because it rebuilds the full answer.
  struct Case {
    std::string snid;
    int64_t page, page_z;
    std::vector<std::string> alone;  // the pairs read one by one, joined
    size_t counts, reads;
  };
  // With length 6, the first mention supplies four records and the second just two. abc123,2 and
  // ABC123,2 are one sensor, so that request needs two counts for three mentions. BIG1 twice with
  // ABC123 between gives 3000 + 3 + 3000 = 6003 records, cut to 5000, so the last mention supplies
  // 1997.
  const Case cases[] = {
      {"ABC123,2|ABC123,2", 1, 10, {"ABC123,2", "ABC123,2"}, 1, 1},
      // The second mention wants half of what the first read.
      {"ABC123,2|ABC123,2", 1, 6, {"ABC123,2", "ABC123,2"}, 1, 1},
      {"ABC123,2|ABC123,1|abc123,2", 1, 9999, {"ABC123,2", "ABC123,1", "ABC123,2"}, 2, 2},
      {"ABC123,2|ABC123,1|ABC123,2|ABC123,1",
       1,
       9999,
       {"ABC123,2", "ABC123,1", "ABC123,2", "ABC123,1"},
       2,
       2},
      {"BIG1,1|ABC123,1|BIG1,1", 1, 5000, {"BIG1,1", "ABC123,1", "BIG1,1"}, 2, 2},
      {"BIG1,1|BIG1,1|BIG1,1", 1, 9999, {"BIG1,1", "BIG1,1", "BIG1,1"}, 1, 1},
  };
  for (const Case& c : cases) {
    Capture out(1);
    const DeviceDataPage got = history(c.snid, c.page, c.page_z);
    // The lines are taken before the comparison queries below run; the statements of those queries
    // must not enter the numbers checked at the end.
    const std::vector<std::string> lines = out.lines();
    std::vector<DeviceData_R> joined;
    int64_t total = 0;
    {
      // An inner capture takes the output of the one-by-one reads while the outer one is still
      // alive.
      Capture quiet(1);
      for (const std::string& pair : c.alone) {
        const DeviceDataPage one = history(pair, 1, 9999);
        joined.insert(joined.end(), one.list.begin(), one.list.end());
        total += one.total;
      }
    }
    // The cases all ask for page 1, so the expected window is the front of the join. The min keeps
    // resize from padding a short list with empty records, and an export is not cut at all.
    if (c.page_z != dev::kExportPageLength)
      joined.resize(std::min<size_t>(joined.size(), c.page_z));
    EXPECT_EQ(got.total, total) << c.snid;
    EXPECT_EQ(to_json(got.list), to_json(joined)) << c.snid;
    EXPECT_EQ(starting(lines, "SELECT COUNT(ID)").size(), c.counts) << c.snid;
    EXPECT_EQ(starting(lines, "SELECT t_id").size(), c.reads) << c.snid;
    // Load lines follow the mentions and not the statements: a pair named twice prints two lines
    // after a single count.
    EXPECT_EQ(starting(lines, "加载数据：").size(), c.alone.size()) << c.snid;
  }
}

// The database compares serials under its collation; the table is named by
// the serial it holds (only `z_device_data_ABC123` exists here).
TEST_F(History, RecordsComeFromTheStoredSerialsTable) {
  Capture quiet(1);
  const std::vector<DeviceData_R> alone = history("ABC123,1", 1, 10).list;
  quiet.text();
  // The number is how often the sensor is mentioned. Three mentions give 3 x 3 = 9 records, which
  // still fit the page length of 10, so nothing is cut off.
  const std::pair<std::string, size_t> cases[] = {
      {"abc123,1", 1}, {"aBc123,1|abc123,1|ABC123,1", 3}, {many_unowned_pairs("abc123,1"), 1}};
  for (const auto& [snid, mentions] : cases) {
    Capture out(1);
    const DeviceDataPage p = history(snid, 1, 10);
    const std::vector<std::string> lines = out.lines();
    std::vector<DeviceData_R> want;
    for (size_t i = 0; i < mentions; ++i) want.insert(want.end(), alone.begin(), alone.end());
    // The long request would flood a failure message, so just its first 40 characters are shown.
    EXPECT_EQ(p.total, static_cast<int64_t>(want.size())) << snid.substr(0, 40);
    EXPECT_EQ(to_json(p.list), to_json(want)) << snid.substr(0, 40);
    // Comparing the whole list proves two things: there is one count even for three spellings, and
    // it names the table of the stored serial.
    EXPECT_EQ(
        starting(lines, "SELECT COUNT(ID)"),
        std::vector<std::string>{"SELECT COUNT(ID) FROM `z_device_data_ABC123` WHERE t_id = ?"})
        << snid.substr(0, 40);
  }
}

// The statements in setup run after the fixture has seeded its tables, in the test's own database,
// so dropping or renaming a table cannot reach another test.
struct RejectionCase {
  const char* label;
  std::vector<std::string> setup;  // statements that make one statement fail
  std::string snid;
  std::string line;  // the beginning of the line it prints
};

class HistoryRejections : public History, public ::testing::WithParamInterface<RejectionCase> {};

TEST_P(HistoryRejections, ARejectedStatementPrintsItsLineAndReadsAsNone) {
  const RejectionCase& c = GetParam();
  for (const std::string& statement : c.setup) sql(statement);
  // A page and an export are both tried, because they run their statements differently and have to
  // report a failure in the same way.
  for (int64_t page_z : {int64_t{10}, dev::kExportPageLength}) {
    Capture out(1);
    DeviceDataPage p;
    const std::error_code err = Read_DeviceData_By_T_snid_List(1, c.snid, "", "", 1, page_z, p);
    const std::vector<std::string> lines = out.lines();
    // A rejected statement is reported on the console and does not become an error of the whole
    // request.
    EXPECT_FALSE(err) << err.message();
    // The text after the colon comes from the failure itself, so only the beginning is matched.
    // Exactly one match also catches a line printed twice.
    EXPECT_EQ(starting(lines, c.line).size(), 1u) << page_z << "\n"
                                                  << ::testing::PrintToString(lines);
  }
}

// BROKEN1 has the columns the count needs but lacks t_sp and the measured values, so its count
// succeeds and its rows statement fails; the one record gives it something to read. The two
// ownership cases break the same table and differ in the length of the request, which decides
// whether the line names a pair or the company.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryRejections,
    ::testing::Values(
        RejectionCase{"count_no_table", {}, "NOTAB1,1|ABC123,1", "count of NOTAB1 1 rejected: "},
        RejectionCase{"rows_missing_column",
                      {"INSERT INTO device_sensor (t_sn, t_id, t_pid) VALUES ('BROKEN1', 1, 1)",
                       "CREATE TABLE `z_device_data_BROKEN1` (ID int AUTO_INCREMENT PRIMARY KEY, "
                       "t_id int, t_time datetime)",
                       "INSERT INTO `z_device_data_BROKEN1` (t_id, t_time) VALUES (1, NOW())"},
                      "BROKEN1,1|ABC123,1",
                      "rows of BROKEN1 1 rejected: "},
        RejectionCase{"ownership",
                      {"RENAME TABLE device_sensor TO device_sensor_gone"},
                      "ABC123,1|ABC123,2",
                      "ownership of ABC123 1 rejected: "},
        RejectionCase{"ownership_of_many",
                      {"RENAME TABLE device_sensor TO device_sensor_gone"},
                      many_unowned_pairs("ABC123,1"),
                      "sensors of company 1 rejected: "},
        RejectionCase{"limit_sets",
                      {"DROP TABLE device_sensor_parameter"},
                      "ABC123,1|ABC123,2",
                      "limit sets of ABC123 1 rejected, read as none: "}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(History, TimeBoundsAreInclusiveAndUnreadableOnesMatchNothing) {
  struct Case {
    std::string start, end;
    int64_t total;
  };
  // The one-letter bounds x and y act like empty ones and keep all three records, while garbage
  // and month 13 match nothing. A start of 00:00:01 loses the record at midnight. An end of
  // 2024-01-31 means the start of that day, so the record at 23:59:59 falls outside and two
  // remain.
  const Case cases[] = {
      {"", "", 3},
      {"x", "y", 3},
      {"2024-01-01 00:00:00", "2024-01-31 23:59:59", 3},
      {"2024-01-01 00:00:01", "", 2},
      {"", "2024-01-31", 2},
      {"garbage", "", 0},
      {"", "2024-13-45 00:00:00", 0},
  };
  for (const Case& c : cases) {
    const DeviceDataPage p = read("ABC123,1", 1, 10, c.start, c.end);
    EXPECT_EQ(p.total, c.total) << c.start << " .. " << c.end;
    // Three records at most fit a page of 10, so the list has to be as long as the total.
    EXPECT_EQ(static_cast<int64_t>(p.list.size()), c.total) << c.start << " .. " << c.end;
  }
}

// Pages read sensor by sensor must equal the window of the whole join.
class HistoryWindows : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    if (IsSkipped()) return;
    add(Sensor{.sn = "EQA", .id = 1});
    add(Sensor{.sn = "EQA", .id = 2});
    add(Sensor{.sn = "EQB", .id = 1});
    add(Sensor{.sn = "NOTAB1", .id = 1});
    const int64_t sp = add(LimitSet{.sn = "EQA", .id = 1, .name = "A1", .rhl = 30, .rhu = 80});
    data_table("EQA");
    data_table("EQB");
    // Equal times, so only a stable order gives consistent windows.
    for (int i = 0; i < 15; ++i)
      add("EQA", {1, sp, i * 0.5, 50, "s" + std::to_string(i),
                  "2024-03-0" + std::to_string(1 + i / 4) + " 10:00:00"});
    // EQB's seven records have distinct hours, while EQA's fifteen share a time in groups of four,
    // with three in the last group.
    for (int i = 0; i < 7; ++i)
      add("EQB", {1, 0, -1.0 * i, 40, "b", "2024-04-01 0" + std::to_string(i) + ":00:00"});
    // This row shares EQB's table but has another sensor number. If the filter on t_id were lost,
    // the count for EQB,1 would be 8 instead of 7.
    add("EQB", {2, 0, 9, 9, "other sensor", "2024-04-02 00:00:00"});
  }

  // The naive join: every record of every pair, then the window.
  static std::pair<std::vector<DeviceData_R>, int64_t> oracle(
      const std::vector<std::pair<std::string, int64_t>>& pairs, int64_t page, int64_t page_z) {
    std::vector<DeviceData_R> joined;
    int64_t total = 0;
    // Each pair is read in full on its own, repeats included, so nothing here depends on how the
    // page reader shares its work.
    for (const auto& [sn, id] : pairs) {
      dev::LimitSetMap maps;
      // The limit sets have to be loaded before the records, because the reader takes names and
      // limits from this map.
      EXPECT_FALSE(dev::Read_DeviceSensorParameter_Map_All(sn, id, maps));
      dev::DeviceDataList l;
      // The sensor without a table is rejected and counts nothing.
      const std::error_code err = dev::Read_DeviceData_ById_List(sn, id, "", "", 0, 9999, maps, l);
      EXPECT_EQ(static_cast<bool>(err), sn == "NOTAB1") << sn << ": " << err.message();
      joined.insert(joined.end(), l.list.begin(), l.list.end());
      total += l.count;
    }
    // The windows go up to the largest int64_t, and the product of page and length would overflow
    // 64 bits. __extension__ keeps pedantic builds from warning about the 128-bit type.
    __extension__ using I = __int128;
    const I offset = page > 1 ? I(page_z) * (I(page) - 1) : 0;
    // With 37 records, page 4 of length 10 has offset 30 and end min(37, 40) = 37, which leaves
    // seven. Page 5 has offset 40, so start is clamped to 37, equal to end, and the window is
    // empty.
    const I end = std::min({I(total), offset + page_z, I(joined.size())});
    const I start = std::max<I>(0, std::min(offset, end));
    if (end <= start) return {{}, total};
    return {std::vector<DeviceData_R>(joined.begin() + static_cast<long>(start),
                                      joined.begin() + static_cast<long>(end)),
            total};
  }
};

TEST_F(HistoryWindows, EveryWindowEqualsTheNaiveJoin) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const std::string snid = "EQA,1|EQA,2|NOTAB1,1|EQB,1|EQA,1";
  const std::vector<std::pair<std::string, int64_t>> pairs{
      {"EQA", 1}, {"EQA", 2}, {"NOTAB1", 1}, {"EQB", 1}, {"EQA", 1}};
  // The joined lengths are 15, 0, 0, 7 and 15, so sensors meet at 15 and 22 and the data ends at
  // 37. Windows such as 15,1 and 16,1 touch both sides of a border, 1,22 stops on one, 2,14 runs
  // across both, and 1,37 and 1,38 end at or just past the last record. 9998 and 10000 lie on
  // either side of the export length and have to behave as ordinary pages.
  const std::pair<int64_t, int64_t> windows[] = {
      {1, 10}, {2, 10}, {3, 10},      {4, 10},   {5, 10},   {1, 1},    {14, 1},   {15, 1},
      {16, 1}, {7, 3},  {2, 7},       {3, 7},    {1, 37},   {1, 38},   {2, 14},   {3, 11},
      {2, 15}, {1, 22}, {kMax, kMax}, {kMax, 2}, {2, kMax}, {1, kMax}, {4, 9998}, {1, 10000}};
  for (auto [page, page_z] : windows) {
    Capture out(1);
    const DeviceDataPage got = history(snid, page, page_z);
    const std::vector<std::string> lines = out.lines();
    // The join prints statements of its own; this second capture takes them, after the lines of
    // the tested query have been copied.
    Capture quiet(1);
    const auto [want, total] = oracle(pairs, page, page_z);
    quiet.text();
    EXPECT_EQ(got.total, total) << page << "," << page_z;
    EXPECT_EQ(to_json(got.list), to_json(want)) << page << "," << page_z;
    // any stays true for windows past the end as well, since it tells whether the request has
    // records and not whether this page does.
    EXPECT_TRUE(got.any);
    // EQA,1 is named twice but counted once.
    EXPECT_EQ(starting(lines, "SELECT COUNT(ID)").size(), 4u) << page << "," << page_z;
  }
}

TEST_F(HistoryWindows, PageLinesAndThePageBeyondTheEnd) {
  std::vector<std::string> lines;
  {
    Capture out(1);
    const DeviceDataPage p = history("EQA,1|EQA,2", 2, 10);
    lines = summary(out.lines());
    EXPECT_EQ(p.list.size(), 5u);
    // Newest first puts the record with the earliest time and the lowest ID, s0, at the very end
    // of the join.
    EXPECT_EQ(p.list.back().T_Site, "s0");
  }
  // The final line prints the requested window, 10 to 20, although the records end at 15.
  EXPECT_EQ(lines, (std::vector<std::string>{"加载数据： EQA 1 15", "加载数据： EQA 2 0",
                                             "总数据： 15  截取 10 20"}));
  {
    Capture out(1);
    const DeviceDataPage p = history("EQA,1|EQA,2", 5, 10);
    lines = summary(out.lines());
    EXPECT_TRUE(p.list.empty());
    EXPECT_TRUE(p.any);
    EXPECT_EQ(p.total, 15);
  }
  // Page 5 of length 10 begins at 4 x 10 = 40; the line shows it unclamped, even though no record
  // is there.
  EXPECT_EQ(lines.back(), "总数据： 15  截取 40 50");
  {
    Capture out(1);
    const DeviceDataPage p = history("EQA,2|NOTAB1,1", 1, 10);
    out.text();
    EXPECT_TRUE(p.list.empty());
    // Neither sensor has a record, so any is false. That separates a request without data from a
    // page beyond the end, which also returns an empty list.
    EXPECT_FALSE(p.any);
  }
}

TEST_F(HistoryWindows, ExportReturnsEveryRecord) {
  Capture out(1);
  const DeviceDataPage p = history("EQB,1|EQA,1", 1, 9999);
  const std::vector<std::string> lines = summary(out.lines());
  EXPECT_EQ(p.total, 22);
  EXPECT_EQ(p.list.size(), 22u);
  // EQB was named first, so its seven records lead and EQA's fifteen follow.
  EXPECT_EQ(p.list.front().T_Site, "b");
  EXPECT_EQ(p.list.back().T_Site, "s0");
  // An export ends with its own word in place of a window.
  EXPECT_EQ(lines, (std::vector<std::string>{"加载数据： EQB 1 7", "加载数据： EQA 1 15",
                                             "总数据： 22  导出"}));
}

// An export of one pair runs its count beside its rows statement: both are
// printed before either runs, the load and export lines once the rows are
// read. A count that fails empties the export, whatever the rows gave.
TEST_F(HistoryWindows, ExportOfOnePairCountsBesideItsRows) {
  // records serves as the expected length of the list, the total and the number in the printed
  // lines.
  struct Case {
    const char* snid;
    const char* table;
    size_t records;
    bool rejected;  // the count fails: no table
  };
  for (const Case& c : {Case{"EQB,1", "EQB", 7, false}, Case{"NOTAB1,1", "NOTAB1", 0, true}}) {
    Capture out(1);
    const DeviceDataPage p = history(c.snid, 1, 9999);
    // Not const, because the rejection line is shortened further down before the comparison.
    std::vector<std::string> lines = out.lines();
    EXPECT_EQ(p.list.size(), c.records) << c.snid;
    EXPECT_EQ(p.total, static_cast<int64_t>(c.records)) << c.snid;
    EXPECT_EQ(p.any, c.records > 0) << c.snid;
    const std::string table = std::string("`z_device_data_") + c.table + "`";
    const std::string count = std::string(c.table) + " 1 " + std::to_string(c.records);
    // An export's rows statement has no LIMIT or OFFSET, unlike that of a page.
    std::vector<std::string> want = {"SELECT COUNT(ID) FROM " + table + " WHERE t_id = ?",
                                     "SELECT t_id, t_sp, t_t, t_rh, t_site, t_time FROM " + table +
                                         " WHERE t_id = ? ORDER BY t_time DESC, ID DESC"};
    const std::string rejected = std::string("count of ") + c.table + " 1 rejected: ";
    // The rejection line belongs after both statements and before the load line, which then
    // reports 0.
    if (c.rejected) want.push_back(rejected);
    want.push_back("加载数据： " + count);
    want.push_back("总数据： " + std::to_string(c.records) + "  导出");
    // Cutting the line back to its fixed beginning removes the database's own message, so the
    // lists can be compared exactly, order included.
    for (std::string& l : lines)
      if (l.starts_with(rejected)) l = rejected;
    EXPECT_EQ(lines, want) << c.snid;
  }
}

// Rows in which the limit set changes from known to unknown and back, and
// times that are not wall-clock readings (an impossible date, the zero date,
// NULL): nothing one row carries may reach the next, and each odd time reads
// as the zero time.
class HistoryRowByRow : public DeviceTest, public ::testing::WithParamInterface<int64_t> {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    if (IsSkipped()) return;
    add(Sensor{.sn = "ROW1", .id = 1});
    // The set keeps the default sensor number 1 and state 1, which match the sensor added above.
    const int64_t p =
        add(LimitSet{.sn = "ROW1", .name = "N", .tl = 1, .tu = 2, .rhl = 3, .rhu = 4});
    data_table("ROW1");
    add("ROW1", {1, p, 1, 1, "a", "2024-03-05 00:00:00"});
    // An unknown limit set between two known ones: if the name or limits of the row before were
    // kept, this record would show them.
    add("ROW1", {1, 0, 2, 2, "", "2024-03-04 00:00:00"});
    add("ROW1", {1, p, 3, 3, "c", "2024-02-29 23:59:59"});
    add("ROW1", {1, p, 6, 6, "f", std::nullopt});
    for (const char* odd : {"2023-02-30 10:00:00", "0000-00-00 00:00:00"}) {
      // SET STATEMENT is MariaDB syntax that changes the mode for this one insert.
      // ALLOW_INVALID_DATES lets 30 February in, and because it replaces the whole mode, the
      // strict and zero-date checks are off for the zero date as well.
      sql("SET STATEMENT sql_mode = 'ALLOW_INVALID_DATES' FOR INSERT INTO `z_device_data_ROW1` "
          "(t_id, t_sp, t_t, t_rh, t_site, t_time) VALUES (1, 0, 4, 4, 'odd', '" +
          std::string(odd) + "')");
    }
  }
};

TEST_P(HistoryRowByRow, EachRecordCarriesOnlyItsOwnRow) {
  Capture out(1);
  const DeviceDataPage p = history("ROW1,1", 1, GetParam());
  // The fragments are shared by the expected records, so a row is seen to have either the full
  // name and limits or none of them.
  const std::string known = R"("T_name":"N",)";
  const std::string limits = R"("T_tl":1,"T_tu":2,"T_rhl":3,"T_rhu":4,)";
  const std::string none = R"("T_tl":0,"T_tu":0,"T_rhl":0,"T_rhu":0,)";
  // The impossible date sorts by its stored value, after 2024-02-29, then come the zero date and
  // NULL. The last record, f, follows two rows without limits and has to show its own again.
  EXPECT_EQ(to_json(p.list),
            "["
            R"({"T_id":1,)" +
                known + R"("T_t":1,"T_rh":1,"T_Site":"a",)" + limits +
                R"("T_time":"2024-03-05 00:00:00"},)"
                R"({"T_id":1,"T_name":"","T_t":2,"T_rh":2,"T_Site":"",)" +
                none +
                R"("T_time":"2024-03-04 00:00:00"},)"
                R"({"T_id":1,)" +
                known + R"("T_t":3,"T_rh":3,"T_Site":"c",)" + limits +
                R"("T_time":"2024-02-29 23:59:59"},)"
                R"({"T_id":1,"T_name":"","T_t":4,"T_rh":4,"T_Site":"odd",)" +
                none +
                R"("T_time":"0001-01-01 00:00:00"},)"
                R"({"T_id":1,"T_name":"","T_t":4,"T_rh":4,"T_Site":"odd",)" +
                none +
                R"("T_time":"0001-01-01 00:00:00"},)"
                R"({"T_id":1,)" +
                known + R"("T_t":6,"T_rh":6,"T_Site":"f",)" + limits +
                R"("T_time":"0001-01-01 00:00:00"}])");
}

// Six records fit a page of 10, so the page and the export have to give the same JSON although
// they take different paths.
INSTANTIATE_TEST_SUITE_P(PageAndExport, HistoryRowByRow, ::testing::Values(10, 9999));

}  // namespace
}  // namespace device_test
