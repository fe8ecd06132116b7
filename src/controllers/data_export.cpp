// The exports the server makes: the history as a CSV file whose digest is
// known before its first byte is sent.
#include <ctime>
#include <string>

#include "console/console.hpp"
#include "controllers/DataController.hpp"
#include "controllers/lib/jsons.hpp"
#include "digest/sha256.hpp"
#include "models/Device/history_csv.hpp"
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

}  // namespace

void DataController::Device_Sensor_Export() {
  models::Account::Admin admin;
  if (!signed_in(admin)) return;
  const std::string T_snid = GetString("T_snid");
  const std::string Time_start = GetString("Time_start");
  const std::string Time_end = GetString("Time_end");
  const std::string Format = GetString("Format");
  if (!Format.empty() && Format != kCsv) {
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
  const std::error_code err = Device::write_history_csv(
      admin.T_pid, T_snid, head,
      [&](std::string_view piece) {
        hash.update(piece);
        return file.write(piece);
      },
      facts);
  if (err) {
    refuse_history(err);
    return;
  }
  const std::string digest = digest::base64(hash.finish());
  console::out("export of " + std::to_string(facts.rows) + " rows, " + std::to_string(file.size()) +
               " bytes, sha-256 " + digest);
  AddHeader("Repr-Digest", "sha-256=:" + digest + ":");
  AddHeader("Content-Disposition",
            "attachment; filename=\"" +
                Device::history_csv_file_name(facts.sensors, Time_start, Time_end) + "\"");
  ServeSpooled("text/csv; charset=utf-8", std::move(file));
}

}  // namespace velmora::controllers
