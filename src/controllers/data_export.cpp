// The exports the server makes: the history as a CSV file whose digest is
// known before its first byte is sent.
#include <ctime>
#include <string>

#include "console/console.hpp"
#include "controllers/DataController.hpp"
#include "controllers/lib/audit_trail.hpp"
#include "controllers/lib/jsons.hpp"
#include "digest/base64.hpp"
#include "digest/sha256.hpp"
#include "models/Audit/audit.hpp"
#include "models/Device/device_history.hpp"
#include "models/Device/history_csv.hpp"
#include "models/Device/measurement_table.hpp"
#include "models/zone.hpp"
#include "web/failure.hpp"
#include "web/spool_file.hpp"

namespace velmora::controllers {
namespace {

namespace Device = models::Device;

// The service's own formats; the default when none is asked for.
constexpr std::string_view kCsv = "csv";

std::string utc_now_text() {
  return models::civil_text(static_cast<int64_t>(std::time(nullptr)), 'T') + "Z";
}

// The period as requested; a bound of one byte or less is none (null).
void write_period(json::Writer& w, std::string_view start, std::string_view end) {
  const Device::TimeBounds bounds(start, end);
  w.key("From");
  bounds.start ? w.string(*bounds.start) : w.null();
  w.key("To");
  bounds.end ? w.string(*bounds.end) : w.null();
}

}  // namespace

void DataController::Device_Sensor_Export() {
  models::Account::Admin admin;
  if (!signed_in(admin)) return;
  const std::string T_snid = GetString("T_snid");
  const std::string Time_start = GetString("Time_start");
  const std::string Time_end = GetString("Time_end");
  const std::string format = GetString("Format");
  if (!format.empty() && format != kCsv) {
    const lib::JSONS j{202, "Format must be csv (the only export format)", {}};
    ServeJSON([&j](json::Writer& w) { lib::write_json(w, j); });
    return;
  }
  // Refused as the history refuses it: too short to name a sensor.
  if (T_snid.size() < 10) {
    console::out("sensor list of " + std::to_string(T_snid.size()) +
                 " bytes names no sensor: nothing exported");
    const lib::JSONS j{200, "ok!", {}};
    ServeJSON([&j](json::Writer& w) { lib::write_json(w, j); });
    return;
  }

  Device::HistoryCsvHead head;
  head.company = admin.T_pid;
  head.time_start = Time_start;
  head.time_end = Time_end;
  head.zone = models::local_zone_name();
  head.by_name = admin.T_name;
  head.by_uuid = admin.T_uuid;
  head.at = utc_now_text();

  // The whole file is spooled and hashed before anything is sent.
  web::SpoolFile file;
  if (std::error_code err = file.open()) throw web::Failure("export spool file: " + err.message());
  digest::Sha256 hash;
  Device::HistoryCsvFacts facts;
  std::error_code err;
  {
    web::BackgroundSpoolWrite behind(file);
    err = Device::write_history_csv(
        admin.T_pid, T_snid, head,
        [&](std::string_view piece) {
          hash.update(piece);
          behind.write(piece);
          return std::error_code();
        },
        facts);
    const std::error_code written = behind.finish();
    if (!err && written) throw web::Failure("export spool file: " + written.message());
  }
  if (err) {
    refuse_history(err);
    return;
  }
  const std::string digest = "sha-256=:" + digest::base64(hash.finish()) + ":";
  console::out("export of " + std::to_string(facts.rows) + " rows, " + std::to_string(file.size()) +
               " bytes, " + digest);
  // Recorded before the first byte leaves: an export the trail does not hold
  // is not made.
  const std::string detail = models::Audit::detail_json([&](json::Writer& w) {
    w.member("Format", kCsv);
    w.key("Sensors");
    w.begin_array();
    for (const Device::HistoryCsvFacts::Pair& p : facts.sensors)
      w.string(p.sn + "," + std::to_string(p.id));
    w.end_array();
    write_period(w, Time_start, Time_end);
    w.member("Rows", facts.rows);
    w.member("Bytes", static_cast<int64_t>(file.size()));
    w.member("Digest", digest);
  });
  if (!audit(admin, models::Audit::kExport, detail)) return;
  AddHeader("Repr-Digest", digest);
  AddHeader("Content-Disposition",
            "attachment; filename=\"" +
                Device::history_csv_file_name(facts.sensors, Time_start, Time_end) + "\"");
  ServeSpooled("text/csv; charset=utf-8", std::move(file));
}

bool DataController::audit(const models::Account::Admin& admin, std::string_view event,
                           std::string detail) {
  if (const std::error_code err = lib::audit(admin, source_address(), event, std::move(detail))) {
    // Whatever the cause (the table refused, the server is gone), the action
    // goes unrecorded and so is not done.
    lib::print_audit_failure(event, err);
    ServeOutageJSON("mysql (velmora_audit)", err);
    return false;
  }
  return true;
}

bool DataController::audit_history_export(const models::Account::Admin& admin,
                                          const Device::DeviceDataHistory& history,
                                          std::string_view Time_start, std::string_view Time_end,
                                          int64_t rows) {
  const Device::SensorSelection& selection = history.selection();
  return audit(admin, models::Audit::kExport, models::Audit::detail_json([&](json::Writer& w) {
                 w.member("Format", "json");
                 w.key("Sensors");
                 w.begin_array();
                 for (const Device::SensorSelection::Entry& e : selection.entries) {
                   const Device::SensorSelection::Sensor& s = selection.sensors[e.sensor];
                   w.string(s.sn + "," + std::to_string(s.id));
                 }
                 w.end_array();
                 write_period(w, Time_start, Time_end);
                 w.member("Rows", rows);
               }));
}

// The report prints the summary answered here, and its digest: the SHA-256
// of that summary's `Data` object as the service writes it without white
// space (the canonical text of the figures, excursions and reviews printed),
// written as Repr-Digest writes one. The trail's row holds the same digest.
void DataController::Device_Sensor_Report() {
  models::Account::Admin admin;
  if (!signed_in(admin)) return;
  const std::string T_snid = GetString("T_snid");
  const std::string Time_start = GetString("Time_start");
  const std::string Time_end = GetString("Time_end");
  std::function<void(json::Writer&)> data;
  if (!read_summary(admin, T_snid, Time_start, Time_end, data)) return;
  json::Writer canonical(false);
  data(canonical);
  const std::string summary = canonical.take();
  const std::string digest = "sha-256=:" + digest::base64(digest::sha256(summary)) + ":";
  const std::string detail = models::Audit::detail_json([&](json::Writer& w) {
    w.member("Sensors", T_snid);
    write_period(w, Time_start, Time_end);
    w.member("Digest", digest);
  });
  if (!audit(admin, models::Audit::kReport, detail)) return;
  const lib::JSONS j{200, "ok!", [&](json::Writer& w) {
                       w.begin_object();
                       w.member("Digest", digest);
                       w.key("Summary");
                       w.begin_raw() += summary;
                       w.end_raw();
                       w.end_object();
                     }};
  ServeJSON([&j](json::Writer& w) { lib::write_json(w, j); });
}

}  // namespace velmora::controllers
