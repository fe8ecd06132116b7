/*
 * Tests exporting, printing and later recognising measurement data, together with the audit row
 * each export or print leaves. Requests go through a running server; the tests compare exact CSV
 * lines, take the SHA-256 of the received bytes and read the trail straight from the database. The
 * digest ties the parts together: it is in the response, in the audit row, and is what the
 * command-line check and the audit page look up. The seeded times cross two clock changes, so
 * order and offsets are tested where wall-clock text is ambiguous.
 */
#include <boost/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "console_fixture.hpp"
#include "controllers/AuditController.hpp"
#include "controllers/DataController.hpp"
#include "digest/base64.hpp"
#include "digest/sha256.hpp"
#include "support/fault_proxy.hpp"
#include "support/process.hpp"

namespace device_test {
namespace {

using velmora::controllers::AuditController;
using velmora::controllers::DataController;
using vt::Response;
using namespace std::chrono_literals;

const std::string kOutage =
    "{\n  \"Code\": 503,\n  \"Msg\": \"service unavailable\",\n  \"Data\": null\n}";
// One whole day, with %20 for the spaces. It covers seven seeded rows of the two sensors: six of
// sensor 1 and one of sensor 2.
constexpr const char* kCsvExport =
    "T_snid=EXPORT01,1%7CEXPORT01,2&Time_start=1991-09-15%2000:00:00&Time_end=1991-09-15%2023:59:"
    "59";

// Asia/Shanghai (the tests' zone) kept summer time until 1991: on 15
// September the wall clock went from 01:59:59 back to 01:00:00.
class DeviceExport : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    // The base may have skipped or failed, and its return does not end this method; the router and
    // server are used only after a complete setup.
    if (IsSkipped() || HasFatalFailure()) return;
    router_.add("Data/Device_Sensor_Export", "post", &DataController::Device_Sensor_Export);
    router_.add("Data/Device_Sensor_Data_More", "post", &DataController::Device_Sensor_Data_More);
    router_.add("Data/Device_Sensor_Report", "post", &DataController::Device_Sensor_Report);
    router_.add("Data/Device_Sensor_Summary", "post", &DataController::Device_Sensor_Summary);
    router_.add("Data/Audit_Export_Check", "post", &AuditController::Audit_Export_Check);
    start_server();
  }

  void seed() {
    add(Sensor{.sn = "EXPORT01", .id = 1, .pid = 7});
    add(Sensor{.sn = "EXPORT01", .id = 2, .pid = 7});
    add(Sensor{.sn = "FOREIGN1", .id = 1, .pid = 8});
    // The key of the limit set is stored in each measurement, and that is how an exported line
    // finds its limits. Rows with 0 instead have no limits.
    const int64_t cold = add(LimitSet{
        .sn = "EXPORT01", .id = 1, .name = "cold", .tl = 2, .tu = 8, .rhl = 30, .rhu = 80});
    data_table("EXPORT01");
    data_table("FOREIGN1");
    // Storage order: the first pass through the repeated hour, then the
    // second; 01:20 is written on the second pass only.
    for (const auto& [time, t] : std::vector<std::pair<std::optional<std::string>, double>>{
             {"1991-09-15 00:50:00", 5},
             {"1991-09-15 01:10:00", 9},
             {"1991-09-15 01:40:00", 1},
             {"1991-09-15 01:10:00", 4.5},
             {"1991-09-15 01:20:00", -0.25},
             {"1991-09-15 02:10:00", 6},
             {std::nullopt, 5},
             // The clock skipped 02:00 to 03:00 on 14 April: 02:30 reads under
             // +08:00, after 03:10 under +09:00.
             {"1991-04-14 02:30:00", 7},
             {"1991-04-14 03:10:00", 7}}) {
      // A site starting with "=" would be read as a formula by a spreadsheet, so it shows how the
      // export writes such text.
      add("EXPORT01", {1, cold, t, 50, "=B-2", time});
    }
    // Quotes and a comma inside the site force CSV quoting. The time falls between rows of sensor
    // 1, so the two sensors must be merged by time and not listed one after the other.
    add("EXPORT01", {2, 0, 3, 20, "A \"1\", top", "1991-09-15 01:15:00"});
    add("FOREIGN1", {1, 0, 1, 1, "", "1991-09-15 01:15:00"});
  }

  // The audit rows of company 7: event, format, rows and digest of the detail.
  std::vector<std::vector<std::string>> trail() {
    // JSON_VALUE gives SQL NULL for a member the detail lacks, which arrives here as the text
    // "NULL". The fifth column is the name of the account, and the order is that of the chain.
    return db_->admin().rows(
        "SELECT t_event, JSON_VALUE(t_detail, '$.Format'), JSON_VALUE(t_detail, '$.Rows'), "
        "JSON_VALUE(t_detail, '$.Digest'), t_name FROM velmora_audit WHERE t_pid = 7 ORDER BY "
        "t_seq");
  }

  // POSTs a multipart form of the text fields `fields` and, when `file` is
  // given, a file part "File" holding it, as a browser sends a picked file.
  Response upload(const std::vector<std::pair<std::string, std::string>>& fields,
                  const std::optional<std::string>& file, const std::string& cookie) {
    std::string body;
    for (const auto& [name, value] : fields)
      body +=
          "--vtb\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    // No value leaves the part out, while an empty string sends a part with no content; the
    // endpoint treats these two differently.
    if (file) {
      body +=
          "--vtb\r\nContent-Disposition: form-data; name=\"File\"; filename=\"export.csv\"\r\n"
          "Content-Type: text/csv\r\n\r\n" +
          *file + "\r\n";
    }
    // The closing delimiter has two extra hyphens. The body must be complete before its length is
    // written into the header, and the file must not contain the delimiter itself.
    body += "--vtb--\r\n";
    std::string req =
        "POST /Data/Audit_Export_Check HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Connection: close\r\n";
    if (!cookie.empty()) req += "Cookie: User_tokey=" + cookie + "\r\n";
    req += "Content-Type: multipart/form-data; boundary=vtb\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
    Capture output(1);
    Capture error(2);
    vt::Connection c(server_->port());
    return c.roundtrip(req);
  }

  static std::vector<std::string> lines(const std::string& body) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < body.size()) {
      const size_t end = body.find("\r\n", pos);
      if (end == std::string::npos) {
        // A last piece without CRLF is marked so that it cannot equal an expected line. A lone
        // line feed stays inside its line and would fail the comparison as well.
        out.push_back(body.substr(pos) + " (no CRLF)");
        break;
      }
      out.push_back(body.substr(pos, end - pos));
      pos = end + 2;
    }
    return out;
  }
};

TEST_F(DeviceExport, RowsByInstantWithTheirOffsetsLimitsAndStates) {
  seed();
  // FOREIGN1 is requested too but belongs to company 8, so it must be missing from the heading,
  // the rows and the file name.
  const Response r =
      post("/Data/Device_Sensor_Export",
           "T_snid=EXPORT01,1%7CEXPORT01,2%7CFOREIGN1,1&Time_start=1991-09-15%2000:00:00"
           "&Time_end=1991-09-15%2023:59:59",
           kToken);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.header("Content-Disposition"),
            "attachment; "
            "filename=\"velmora_EXPORT01-1_EXPORT01-2_19910915T000000_19910915T235959.csv\"");
  // The digest covers the whole body, byte order mark and heading included, so a saved file can be
  // hashed as it is. The absence of a content encoding belongs to this: the bytes sent are the
  // bytes hashed.
  EXPECT_EQ(r.header("Repr-Digest"),
            "sha-256=:" + velmora::digest::base64(velmora::digest::sha256(r.body)) + ":");
  EXPECT_EQ(r.header("Content-Encoding"), "");

  std::vector<std::string> got = lines(r.body);
  ASSERT_GT(got.size(), 9u) << r.body;
  EXPECT_TRUE(std::regex_match(
      got[8], std::regex("Exported at,\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")))
      << got[8];
  // The export time differs on each run, so its form is checked alone and a fixed text takes its
  // place in the full comparison.
  got[8] = "Exported at,(now)";
  // Eleven heading lines, then seven rows ordered by UTC. The text 01:10 occurs twice: under
  // +09:00 it is 16:10Z and under +08:00 17:10Z, so 01:40 of the first pass stands between the
  // two. With limits 2 to 8, a temperature of 9 is above, 1 is below and 4.5 is in. A row without
  // limits has four empty cells and is unguarded.
  const std::vector<std::string> want = {
      "\xef\xbb\xbfMeasurement history,velmora",
      "Company,7",
      "Sensor,EXPORT01,1",
      "Sensor,EXPORT01,2",
      "From,1991-09-15 00:00:00",
      "To,1991-09-15 23:59:59",
      "Zone,Asia/Shanghai",
      "Exported by,operator 7,uuid-company-7",
      "Exported at,(now)",
      "",
      "Serial,Sensor,Name,Time (Asia/Shanghai),Temperature (°C),Humidity (%RH),Site,T lower "
      "(°C),T upper (°C),RH lower (%RH),RH upper (%RH),\"Time (ISO 8601, own offset)\",Time "
      "(UTC),T state,RH state",
      "EXPORT01,1,cold,1991-09-15 00:50:00,5,50,'=B-2,2,8,30,80,1991-09-15T00:50:00+09:00,"
      "1991-09-14T15:50:00Z,in,in",
      "EXPORT01,1,cold,1991-09-15 01:10:00,9,50,'=B-2,2,8,30,80,1991-09-15T01:10:00+09:00,"
      "1991-09-14T16:10:00Z,above,in",
      "EXPORT01,2,,1991-09-15 01:15:00,3,20,\"A \"\"1\"\", top\",,,,,1991-09-15T01:15:00+09:00,"
      "1991-09-14T16:15:00Z,unguarded,unguarded",
      "EXPORT01,1,cold,1991-09-15 01:40:00,1,50,'=B-2,2,8,30,80,1991-09-15T01:40:00+09:00,"
      "1991-09-14T16:40:00Z,below,in",
      "EXPORT01,1,cold,1991-09-15 01:10:00,4.5,50,'=B-2,2,8,30,80,1991-09-15T01:10:00+08:00,"
      "1991-09-14T17:10:00Z,in,in",
      // Written after the step back: the second pass, though its text is new.
      "EXPORT01,1,cold,1991-09-15 01:20:00,-0.25,50,'=B-2,2,8,30,80,1991-09-15T01:20:00+08:00,"
      "1991-09-14T17:20:00Z,below,in",
      "EXPORT01,1,cold,1991-09-15 02:10:00,6,50,'=B-2,2,8,30,80,1991-09-15T02:10:00+08:00,"
      "1991-09-14T18:10:00Z,in,in",
  };
  EXPECT_EQ(got, want);

  // Without bounds, a record without a time comes before every instant.
  const Response all = post("/Data/Device_Sensor_Export", "T_snid=EXPORT01,1", kToken);
  got = lines(all.body);
  // One sensor line fewer leaves ten heading lines, and nine rows of sensor 1 make 19. A missing
  // time is printed as 0001-01-01 00:00:00 with both the offset and the UTC cell empty.
  ASSERT_EQ(got.size(), 19u) << all.body;
  EXPECT_EQ(got[3], "From,the first record");
  EXPECT_EQ(got[10], "EXPORT01,1,cold,0001-01-01 00:00:00,5,50,'=B-2,2,8,30,80,,,in,in");
  // 03:10 comes before 02:30 because the offsets differ: 03:10 at +09:00 is 18:10Z, and 02:30 at
  // +08:00 is 18:30Z.
  EXPECT_EQ(got[11],
            "EXPORT01,1,cold,1991-04-14 03:10:00,7,50,'=B-2,2,8,30,80,1991-04-14T03:10:00+09:00,"
            "1991-04-13T18:10:00Z,in,in");
  EXPECT_EQ(got[12],
            "EXPORT01,1,cold,1991-04-14 02:30:00,7,50,'=B-2,2,8,30,80,1991-04-14T02:30:00+08:00,"
            "1991-04-13T18:30:00Z,in,in");
  EXPECT_EQ(got[13], want[11]);
  EXPECT_EQ(all.header("Content-Disposition"),
            "attachment; filename=\"velmora_EXPORT01-1_all.csv\"");
}

// Rows whose limit set and site change and change back: each line carries
// its own row's, nothing of the line before.
TEST_F(DeviceExport, EachLineHasItsOwnRowsLimitsAndSite) {
  add(Sensor{.sn = "EXPORT02", .id = 1, .pid = 7});
  const int64_t warm = add(LimitSet{
      .sn = "EXPORT02", .id = 1, .name = "warm", .tl = 15, .tu = 25, .rhl = 10, .rhu = 90});
  data_table("EXPORT02");
  // Each row changes something from the one before: the limits go, then return with another site,
  // then the first site returns with a temperature of 30, above the upper limit of 25. A value
  // kept from the previous line would show in at least one of them.
  add("EXPORT02", {1, warm, 20, 50, "S1", "2024-05-01 10:00:00"});
  add("EXPORT02", {1, 0, 20, 50, "S1", "2024-05-01 11:00:00"});
  add("EXPORT02", {1, warm, 20, 50, "S2", "2024-05-01 12:00:00"});
  add("EXPORT02", {1, warm, 30, 50, "S1", "2024-05-01 13:00:00"});
  const Response r = post("/Data/Device_Sensor_Export", "T_snid=EXPORT02,1", kToken);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::vector<std::string> got = lines(r.body);
  ASSERT_EQ(got.size(), 14u) << r.body;
  // Ten heading lines come first for a single sensor; the four rows follow.
  EXPECT_EQ(std::vector<std::string>(got.begin() + 10, got.end()),
            (std::vector<std::string>{
                "EXPORT02,1,warm,2024-05-01 10:00:00,20,50,S1,15,25,10,90,"
                "2024-05-01T10:00:00+08:00,2024-05-01T02:00:00Z,in,in",
                "EXPORT02,1,,2024-05-01 11:00:00,20,50,S1,,,,,2024-05-01T11:00:00+08:00,"
                "2024-05-01T03:00:00Z,unguarded,unguarded",
                "EXPORT02,1,warm,2024-05-01 12:00:00,20,50,S2,15,25,10,90,"
                "2024-05-01T12:00:00+08:00,2024-05-01T04:00:00Z,in,in",
                "EXPORT02,1,warm,2024-05-01 13:00:00,30,50,S1,15,25,10,90,"
                "2024-05-01T13:00:00+08:00,2024-05-01T05:00:00Z,above,in"}));
}

TEST_F(DeviceExport, EachExportAndPrintIsInTheTrailAndTheFileIsRecognised) {
  seed();
  const Response csv = post("/Data/Device_Sensor_Export", kCsvExport, kToken);
  ASSERT_EQ(csv.status, 200) << csv.body;
  // A page_z of 9999 makes the history answer an export too, and it is recorded as one. All nine
  // rows of sensor 1 count, including the one without a time, while the foreign sensor adds none.
  const Response json =
      post("/Data/Device_Sensor_Data_More", "T_snid=EXPORT01,1%7CFOREIGN1,1&page_z=9999", kToken);
  ASSERT_EQ(json.status, 200);
  const Response print = post("/Data/Device_Sensor_Report", "T_snid=EXPORT01,1", kToken);
  ASSERT_EQ(print.status, 200);
  // The text is copied into a string within this statement, because the parsed value it belongs to
  // is destroyed at the end of it.
  const std::string printed =
      boost::json::parse(print.body).at("Data").at("Digest").as_string().c_str();
  const std::string digest = csv.header("Repr-Digest");
  // A CSV export records format, row count and digest; the JSON one has no digest; a report has a
  // digest but neither format nor rows.
  const std::vector<std::vector<std::string>> want = {
      {"export", "csv", "7", digest, "operator 7"},
      {"export", "json", "9", "NULL", "operator 7"},
      {"report", "NULL", "NULL", printed, "operator 7"},
  };
  EXPECT_EQ(trail(), want);

  // The file as saved, and the same file with one byte changed.
  vt::ServiceDir dir(vt::stack_app_conf(db_->name()));
  std::string changed = csv.body;
  // The third byte from the end is the last character before the final CRLF, the "n" of "in". The
  // choice between two letters guarantees a change whatever stands there.
  changed[changed.size() - 3] = changed[changed.size() - 3] == 'n' ? 'm' : 'n';
  // Binary mode keeps the CRLFs as they are, since a translated line end would change the digest.
  // The temporary stream is closed at the end of the statement, before a process reads the file.
  std::ofstream(dir.path() + "/export.csv", std::ios::binary) << csv.body;
  std::ofstream(dir.path() + "/changed.csv", std::ios::binary) << changed;
  struct Case {
    std::string file;
    int exit_code;
    std::string says;
  };
  // The missing file has an empty expected text, which is found in any output, so only its exit
  // code is tested. It shares code 1 with the changed file.
  for (const Case& c :
       {Case{"export.csv", 0, ": " + digest + ": exported at "},
        Case{"changed.csv", 1, ": not exported by the service"}, Case{"missing.csv", 1, ""}}) {
    vt::ChildProcess p({vt::velmora_binary(), "--verify-export", c.file}, dir.path(), {});
    const vt::ProcessResult r = p.wait(30s);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.file << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.file << "\n" << r.out;
  }
}

// The report prints the summary the print answers and that summary's digest:
// the SHA-256 of its compact text, the one the trail's report row holds. The
// summary is the one the summary endpoint answers.
TEST_F(DeviceExport, APrintAnswersTheSummaryItRecordedAndItsDigest) {
  seed();
  const std::string query =
      "T_snid=EXPORT01,1&Time_start=1991-09-15%2000:00:00&Time_end=1991-09-15%2023:59:59";
  const Response print = post("/Data/Device_Sensor_Report", query, kToken);
  ASSERT_EQ(print.status, 200) << print.body;
  std::smatch m;
  // The summary stands on a single line inside an otherwise indented answer, so the expression can
  // take its exact text. The digest must be computed from that text, because parsing and writing
  // it again could change bytes.
  ASSERT_TRUE(std::regex_search(print.body, m,
                                std::regex("\"Digest\": \"([^\"]+)\",\n    \"Summary\": "
                                           "(\\{[^\n]*\\})\n  \\}\n\\}$")))
      << print.body;
  const std::string digest = m[1];
  const std::string summary = m[2];
  EXPECT_EQ(digest, "sha-256=:" + velmora::digest::base64(velmora::digest::sha256(summary)) + ":");
  const std::vector<std::vector<std::string>> want = {
      {"report", "NULL", "NULL", digest, "operator 7"}};
  EXPECT_EQ(trail(), want);

  // The same figures as the page's summary; the silence up to now aside.
  const auto without_status = [](boost::json::value v) {
    for (boost::json::value& s : v.at("Sensors").as_array()) s.as_object().erase("Status");
    return v;
  };
  const Response shown = post("/Data/Device_Sensor_Summary", query, kToken);
  ASSERT_EQ(shown.status, 200);
  const boost::json::value printed = without_status(boost::json::parse(summary));
  EXPECT_EQ(printed, without_status(boost::json::parse(shown.body).at("Data")));
  EXPECT_EQ(printed.at("Sensors").as_array().size(), 1u);

  // A list naming no sensor prints nothing and records nothing.
  EXPECT_EQ(post("/Data/Device_Sensor_Report", "T_snid=EXP,1", kToken).body, kOkNull);
  EXPECT_EQ(trail().size(), 1u);
}

// A file, or its digest pasted in any of the usual forms, is looked up among
// the exports of the signed-in account's company.
TEST_F(DeviceExport, TheAuditPageTellsAnExportedFile) {
  seed();
  const Response csv = post("/Data/Device_Sensor_Export", kCsvExport, kToken);
  ASSERT_EQ(csv.status, 200) << csv.body;
  const std::string digest = csv.header("Repr-Digest");
  const velmora::digest::Sha256Value value = velmora::digest::sha256(csv.body);
  std::string upper = velmora::digest::hex(value);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string changed = csv.body;
  changed[changed.size() - 3] = changed[changed.size() - 3] == 'n' ? 'm' : 'n';
  const std::string kNeeded =
      "{\n  \"Code\": 202,\n  \"Msg\": \"a file (File) or its SHA-256 (Digest, as sha-256=:…: or "
      "hexadecimal) is needed\",\n  \"Data\": null\n}";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> file;
    std::string cookie;
    bool exported;
    std::string refused;  // the whole answer when refused
  };
  const std::string b64 = velmora::digest::base64(value);
  // A file takes precedence over a digest sent beside it, even an unreadable one, and an empty
  // file is still a file. A digest may be in hexadecimal of either case with space around it, in
  // bare base64 or in header form. Dropping one digit and adding "g" keeps 64 characters, so that
  // case fails on the character and not on the length. Another company's digest is valid but not
  // found.
  const Case cases[] = {
      {"the exported file", {}, csv.body, kToken, true, ""},
      {"the file, a digest beside it", {{"Digest", "sha-256=:x:"}}, csv.body, kToken, true, ""},
      {"one byte changed", {}, changed, kToken, false, ""},
      {"an empty file", {}, std::string(), kToken, false, ""},
      {"digest as Repr-Digest writes it", {{"Digest", digest}}, std::nullopt, kToken, true, ""},
      {"digest in hexadecimal", {{"Digest", " " + upper + "\n"}}, std::nullopt, kToken, true, ""},
      {"bare base64", {{"Digest", b64}}, std::nullopt, kToken, true, ""},
      {"another company's export", {{"Digest", digest}}, std::nullopt, kOtherToken, false, ""},
      {"not a digest", {{"Digest", "sha-256=:abc=:"}}, std::nullopt, kToken, false, kNeeded},
      {"hexadecimal with a stray digit",
       {{"Digest", upper.substr(1) + "g"}},
       std::nullopt,
       kToken,
       false,
       kNeeded},
      {"neither", {}, std::nullopt, kToken, false, kNeeded},
      {"signed out", {{"Digest", digest}}, std::nullopt, "", false, kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = upload(c.fields, c.file, c.cookie);
    ASSERT_EQ(r.status, 200) << r.body;
    // Refused requests have no Data to read, so the whole answer is compared and the remaining
    // checks are skipped.
    if (!c.refused.empty()) {
      EXPECT_EQ(r.body, c.refused);
      continue;
    }
    const boost::json::value data = boost::json::parse(r.body).at("Data");
    EXPECT_EQ(data.at("Exported").as_bool(), c.exported) << r.body;
    // With a file, the size and digest describe the bytes received. With a pasted digest the size
    // is unknown and therefore null, and the digest comes back in header form whichever form was
    // sent.
    if (c.file) {
      EXPECT_EQ(data.at("Bytes").as_int64(), static_cast<int64_t>(c.file->size()));
      EXPECT_EQ(data.at("Digest").as_string(),
                "sha-256=:" + velmora::digest::base64(velmora::digest::sha256(*c.file)) + ":");
    } else {
      EXPECT_TRUE(data.at("Bytes").is_null());
      EXPECT_EQ(data.at("Digest").as_string(), digest);
    }
    if (c.exported) {
      const boost::json::value& row = data.at("Export");
      // The export at the start of the test is the only trail row of this company, hence sequence
      // number 1.
      EXPECT_EQ(row.at("Seq").as_int64(), 1);
      EXPECT_EQ(row.at("Event").as_string(), "export");
      EXPECT_EQ(row.at("Detail").at("Digest").as_string(), digest);
      EXPECT_EQ(row.at("Name").as_string(), "operator 7");
    } else {
      EXPECT_TRUE(data.at("Export").is_null());
    }
  }
}

// The trail refuses the row: the table is read-only, or the database's
// connection is cut while the append waits for it. Nothing is exported then.
TEST_F(DeviceExport, AnExportTheTrailCannotHoldIsNotMade) {
  seed();
  vt::FaultProxy proxy(vt::stack().mysql_port);
  // The service's pool is reopened through the proxy after seeding, so its connections can be cut
  // during a request while the test keeps other connections to the database.
  velmora::store::PoolSettings through = db_->settings();
  through.host_port = "127.0.0.1:" + std::to_string(proxy.port());
  ASSERT_FALSE(velmora::store::open_pool(through));

  struct Request {
    std::string path, body;
  };
  const Request requests[] = {
      {"/Data/Device_Sensor_Export", kCsvExport},
      {"/Data/Device_Sensor_Data_More", "T_snid=EXPORT01,1&page_z=9999"},
      {"/Data/Device_Sensor_Report", "T_snid=EXPORT01,1"},
  };
  // Each send sets up its fault, makes the request and removes the fault again before returning,
  // so every request starts from a working trail.
  struct Fault {
    std::string name;
    std::function<Response(const Request&)> send;
  };
  const Fault faults[] = {
      {"read-only table",
       [&](const Request& q) {
         // The trigger raises an error for each insert into the trail, while reading and all other
         // tables keep working.
         sql("CREATE TRIGGER audit_read_only BEFORE INSERT ON velmora_audit FOR EACH ROW SIGNAL "
             "SQLSTATE '45000' SET MESSAGE_TEXT = 'read-only'");
         Response r = post(q.path, q.body, kToken);
         sql("DROP TRIGGER audit_read_only");
         return r;
       }},
      {"connection cut",
       [&](const Request& q) {
         // The lock is held by a separate connection that does not pass through the proxy, so it
         // can still be released after the cut.
         vt::AdminConnection locker(db_->name());
         EXPECT_EQ(locker.exec("LOCK TABLES velmora_audit WRITE"), "");
         Response r;
         // The request blocks until the lock or the connection goes, so it needs its own thread.
         // The answer is read only after join.
         std::thread request([&] { r = post(q.path, q.body, kToken); });
         // Cut once the append waits for the table, then let it go.
         for (int i = 0; i < 500; ++i) {
           // Looks up to 500 times, 10 ms apart, for a session waiting on the audit table, about
           // five seconds. If none is seen, the test goes on to the cut all the same.
           if (db_->admin().value(
                   "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE "
                   "STATE LIKE 'Waiting for table%' AND INFO LIKE '%velmora_audit%'") != "0")
             break;
           std::this_thread::sleep_for(10ms);
         }
         proxy.set_mode(vt::FaultProxy::Mode::cut);
         // The append is one statement: the server may still write its row
         // once the lock goes, but the service must have lost it by then.
         std::this_thread::sleep_for(300ms);
         EXPECT_EQ(locker.exec("UNLOCK TABLES"), "");
         request.join();
         // Forwarding is restored for the next request, which needs a working connection to the
         // database.
         proxy.set_mode(vt::FaultProxy::Mode::forward);
         return r;
       }},
  };
  for (const Fault& f : faults) {
    for (const Request& q : requests) {
      SCOPED_TRACE(f.name + " " + q.path);
      const Response r = f.send(q);
      // A failed append must leave no trace of an export: neither a digest nor a file name, just
      // the outage answer and a hint to retry after one second.
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(r.header("Retry-After"), "1");
      EXPECT_EQ(r.body, kOutage);
      EXPECT_FALSE(r.has("Repr-Digest"));
      EXPECT_FALSE(r.has("Content-Disposition"));
    }
  }
  // Once the trail takes rows again, so does the export, recorded last.
  const Response again = post(requests[0].path, requests[0].body, kToken);
  EXPECT_EQ(again.status, 200);
  // Only the last row is compared, not the number of rows, because a cut append may still have
  // been written by the database. Column 3 is the digest.
  const std::vector<std::vector<std::string>> rows = trail();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back()[3], again.header("Repr-Digest"));
}

TEST_F(DeviceExport, RefusalsAnswerTheEnvelope) {
  seed();
  struct Case {
    std::string body;
    std::string cookie;
    std::string want;
  };
  // Refusals keep HTTP status 200 and state the outcome in the Code member: a missing sign-in, an
  // unsupported format, and a list that names no sensor, which is ok with null Data. None of them
  // has a digest header.
  const Case cases[] = {
      {"T_snid=EXPORT01,1", "", kRefused},
      {"T_snid=EXPORT01,1&Format=xlsx", kToken,
       "{\n  \"Code\": 202,\n  \"Msg\": \"Format must be csv (the only export format)\",\n  "
       "\"Data\": null\n}"},
      {"T_snid=EXP,1", kToken, kOkNull},
  };
  for (const Case& c : cases) {
    const Response r = post("/Data/Device_Sensor_Export", c.body, c.cookie);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
    EXPECT_EQ(r.header("Repr-Digest"), "") << c.body;
  }
}

}  // namespace
}  // namespace device_test
