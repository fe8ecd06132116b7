#include "controllers/DataController.hpp"

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "conf/config.hpp"
#include "conf/settings.hpp"
#include "console/console.hpp"
#include "controllers/lib/jsons.hpp"
#include "controllers/lib/realtime_watch.hpp"
#include "controllers/lib/verification.hpp"
#include "error/kind.hpp"
#include "models/Device/company_serials.hpp"
#include "models/Device/device_data_json.hpp"
#include "models/Device/device_history.hpp"
#include "models/Device/device_sensor.hpp"
#include "models/Device/device_summary.hpp"
#include "models/Device/excursion_review.hpp"
#include "models/Device/history_settings.hpp"
#include "models/Device/sensor_series.hpp"
#include "models/zone.hpp"
#include "web/failure.hpp"

namespace velmora::controllers {

namespace {

namespace Device = models::Device;

// Answers the envelope with `Data` as given (empty: null).
void answer(web::Controller& c, int16_t code, std::string msg,
            std::function<void(json::Writer&)> data = {}) {
  const lib::JSONS j{code, std::move(msg), std::move(data)};
  c.ServeJSON([&j](json::Writer& w) { lib::write_json(w, j); });
}

// The answer without data for a sensor list that cannot name a sensor.
void print_short_sensor_list(const std::string& T_snid) {
  console::out("sensor list of " + std::to_string(T_snid.size()) +
               " bytes names no sensor: nothing read");
}

}  // namespace

void DataController::DataList_html() {
  SetData("Zone", models::local_zone_name());
  SetData("Zone_offset", models::local_utc_offset(std::time(nullptr)));
  SetTplName("Data/DataList.html");
}

void DataController::Device_Sensor_List() {
  models::Account::Admin admin;
  if (!signed_in(admin)) return;
  // Integers as read: no request byte reaches these lines.
  int64_t page = GetInt64("page");
  console::err(std::to_string(page));
  int64_t page_z = GetInt64("page_z");
  console::err(std::to_string(page_z));
  if (page < 1) page = 1;
  // Only a length of exactly 0 takes the default; a negative one lists all.
  if (page_z == 0) page_z = conf::Page_size;

  const std::string T_sn = GetString("T_sn");
  const int64_t T_class_id = GetInt64("T_class_id");
  const std::string T_name = GetString("T_name");
  const std::string SN_type = GetString("SN_type");
  Device::DeviceSensorList found;
  const std::error_code err = Device::Read_DeviceSensor_class_ALL_1(
      admin.T_pid, T_class_id, page, page_z, T_sn, T_name, SN_type, found);
  if (error::is_outage(err)) {
    ServeOutageJSON("mysql (device_sensor)", err);
    return;
  }
  // Anything else (a statement the server refused) keeps the empty parts.
  if (err) console::out("sensor directory read in part: " + err.message());

  lib::R_JSONS r;
  r.list_name = "DeviceSensor_lite";
  if (!found.list.empty()) {
    r.list = [&found](json::Writer& w) {
      w.begin_array();
      for (const Device::DeviceSensor_R& item : found.list) Device::write_json(w, item);
      w.end_array();
    };
  }
  r.Page = page;
  lib::set_pages(r, found.cnt, page, page_z);
  answer(*this, 200, "ok!", [&r](json::Writer& w) { lib::write_json(w, r); });
}

void DataController::Device_Sensor_Data_More() {
  models::Account::Admin admin;
  if (!signed_in(admin)) return;
  int64_t page = GetInt64("page");
  int64_t page_z = GetInt64("page_z");
  console::err(std::to_string(page));
  const std::string T_snid = GetString("T_snid");
  const std::string Time_start = GetString("Time_start");
  const std::string Time_end = GetString("Time_end");
  if (T_snid.size() < 10) {
    print_short_sensor_list(T_snid);
    answer(*this, 200, "ok!");
    return;
  }
  if (page < 1) page = 1;
  if (page_z < 1) page_z = 10;

  lib::R_JSONS r;
  r.list_name = "DeviceSensor_data";
  r.Page = page;

  const bool exporting = page_z == Device::kExportPageLength;
  const int64_t spool_above = Device::history_limits().spool_above;
  if (exporting || page_z > spool_above) {
    // The records go from the database into the spooled answer row by row;
    // only the counts are known before writing, and for an export of one
    // sensor not even that: the total follows the list.
    Device::DeviceDataHistory history;
    if (const std::error_code err = Device::DeviceDataHistory::load(admin.T_pid, T_snid, Time_start,
                                                                    Time_end, history, exporting)) {
      refuse_history(err);
      return;
    }
    if (!exporting) {
      console::out("history page of " + std::to_string(page_z) +
                   " records spooled (History_SpoolAbove " + std::to_string(spool_above) + ")");
    }
    std::error_code spool_err;
    int64_t exported = 0;
    const auto set_totals = [&](int64_t total) { lib::set_pages(r, total, page, page_z); };
    r.list = [&](json::Writer& w) {
      if (!exporting) {
        // As in memory: a list, empty beyond the end, once any record is counted.
        const bool any = history.total() > 0;
        if (any) w.begin_array();
        spool_err = history.stream_page(
            page, page_z, [&](const Device::DeviceData_R& item) { Device::write_json(w, item); });
        if (any) {
          w.end_array();
        } else {
          w.null();
        }
        return;
      }
      bool any = false;
      spool_err = history.export_rows([&](const Device::DeviceData_R& item) {
        if (!any) w.begin_array();
        any = true;
        ++exported;
        Device::write_json(w, item);
      });
      if (any) {
        w.end_array();
      } else {
        w.null();
      }
      // The total follows the list, so a count run beside the rows is known.
      set_totals(history.total());
    };
    set_totals(history.total());
    const lib::JSONS j{200, "ok!", [&r](json::Writer& w) { lib::write_json(w, r); }};
    ServeJSONSpooled([&j](json::Writer& w) { lib::write_json(w, j); });
    // The spooled text is not sent yet: a history cut short is replaced whole.
    if (spool_err) {
      refuse_history(spool_err);
      return;
    }
    if (exporting && history.rows_void()) {
      // The count beside the rows failed: an empty history, as if no rows
      // statement had run.
      exported = 0;
      r.list = {};
      set_totals(0);
      ServeJSONSpooled([&j](json::Writer& w) { lib::write_json(w, j); });
    }
    // An export the trail cannot hold is replaced by the outage answer.
    if (exporting) audit_history_export(admin, history, Time_start, Time_end, exported);
    return;
  }

  Device::DeviceDataPage found;
  if (const std::error_code err = Device::Read_DeviceData_By_T_snid_List(
          admin.T_pid, T_snid, Time_start, Time_end, page, page_z, found)) {
    refuse_history(err);
    return;
  }
  if (found.any) {
    r.list = [&found](json::Writer& w) {
      w.begin_array();
      for (const Device::DeviceData_R& item : found.list) Device::write_json(w, item);
      w.end_array();
    };
  }
  lib::set_pages(r, found.total, page, page_z);
  answer(*this, 200, "ok!", [&r](json::Writer& w) { lib::write_json(w, r); });
}

void DataController::refuse_history(const std::error_code& err) {
  if (err == error::Kind::bad_input) {
    // Refused like any other request the service will not serve: the
    // envelope with its own code, the reason in the message.
    answer(*this, 202,
           "too many sensors: at most " + std::to_string(Device::history_limits().max_sensors));
    return;
  }
  if (error::is_outage(err)) {
    ServeOutageJSON("mysql (measurements)", err);
    return;
  }
  // Answered by the web layer's error page (500): nothing sensible is left.
  throw web::Failure("measurement history: " + err.message());
}

bool DataController::read_summary(const models::Account::Admin& admin, const std::string& T_snid,
                                  const std::string& Time_start, const std::string& Time_end,
                                  std::function<void(json::Writer&)>& data) {
  // Refused as the history refuses it: too short to name a sensor.
  if (T_snid.size() < 10) {
    print_short_sensor_list(T_snid);
    answer(*this, 200, "ok!");
    return false;
  }
  Device::SummarySettings settings;
  settings.activation_kJmol = conf::decimal("MKT_ActivationEnergy");
  settings.offline_after_s = conf::number("Status_OfflineMinutes") * 60;
  auto sensors = std::make_shared<std::vector<Device::DeviceSummary>>();
  if (std::error_code err = Device::Read_DeviceSensor_Summary(
          admin.T_pid, T_snid, Time_start, Time_end, *sensors, std::time(nullptr), settings)) {
    refuse_history(err);
    return false;
  }
  // Without its reviews every excursion would read as unreviewed.
  if (std::error_code err = Device::Read_Summary_Reviews(admin.T_pid, *sensors)) {
    ServeOutageJSON("mysql (reviews)", err);
    return false;
  }
  data = [settings, sensors, zone = models::local_zone_name()](json::Writer& w) {
    w.begin_object();
    w.member("Zone", zone);
    w.member("ActivationEnergy_kJmol", settings.activation_kJmol);
    w.member("Offline_after_s", settings.offline_after_s);
    w.key("Sensors");
    w.begin_array();
    for (const Device::DeviceSummary& s : *sensors) Device::write_json(w, s);
    w.end_array();
    w.end_object();
  };
  return true;
}

void DataController::Device_Sensor_Summary() {
  models::Account::Admin admin;
  if (!signed_in(admin)) return;
  std::function<void(json::Writer&)> data;
  if (!read_summary(admin, GetString("T_snid"), GetString("Time_start"), GetString("Time_end"),
                    data))
    return;
  answer(*this, 200, "ok!", std::move(data));
}

void DataController::Device_Sensor_Series() {
  models::Account::Admin admin;
  if (!signed_in(admin)) return;
  const std::string T_snid = GetString("T_snid");
  const std::string Time_start = GetString("Time_start");
  const std::string Time_end = GetString("Time_end");
  const std::optional<int64_t> points = Device::parse_series_points(GetString("Points"));
  if (!points) {
    // Refused in the envelope like the history's own refusals.
    answer(*this, 202,
           "Points must be a whole number from 1 to " + std::to_string(Device::kSeriesMaxPoints));
    return;
  }
  if (T_snid.size() < 10) {
    print_short_sensor_list(T_snid);
    answer(*this, 200, "ok!");
    return;
  }
  std::vector<Device::SensorSeries> sensors;
  if (std::error_code err = Device::Read_DeviceSensor_Series(
          admin.T_pid, T_snid, Time_start, Time_end, *points, sensors, std::time(nullptr),
          conf::number("Status_OfflineMinutes") * 60)) {
    refuse_history(err);
    return;
  }
  const std::string zone = models::local_zone_name();
  answer(*this, 200, "ok!", [&](json::Writer& w) {
    w.begin_object();
    w.member("Zone", zone);
    w.key("Sensors");
    w.begin_array();
    for (const Device::SensorSeries& s : sensors) Device::write_json(w, s);
    w.end_array();
    w.end_object();
  });
}

void DataController::Device_Watch() {
  models::Account::Admin admin;
  if (!signed_in(admin)) return;
  const std::string T_sn = GetString("T_sn");
  std::vector<std::string> wanted;
  std::unordered_set<std::string_view> seen;
  for (size_t pos = 0; pos <= T_sn.size();) {
    size_t bar = T_sn.find('|', pos);
    if (bar == std::string::npos) bar = T_sn.size();
    const std::string_view sn = std::string_view(T_sn).substr(pos, bar - pos);
    if (Device::acceptable_serial(sn) && seen.insert(sn).second) wanted.emplace_back(sn);
    pos = bar + 1;
  }
  std::vector<std::string> accepted;
  if (!wanted.empty()) {
    std::unordered_set<std::string> owned;
    if (std::error_code err = Device::Read_DeviceSensor_Serials_ByPid(admin.T_pid, owned)) {
      if (error::is_outage(err)) {
        ServeOutageJSON("mysql (device_sensor)", err);
        return;
      }
      // Nothing is owned that cannot be looked up.
      console::out("Read_DeviceSensor_Serials_ByPid " + err.message());
    }
    for (std::string& sn : wanted)
      if (owned.count(sn) != 0) accepted.push_back(std::move(sn));
  }
  if (!lib::watch_devices(accepted, admin.T_uuid, std::chrono::system_clock::now(),
                          lib::realtime_max_devices())) {
    answer(*this, 202, "too many watched devices");
    return;
  }
  answer(*this, 200, "ok!", [&accepted](json::Writer& w) {
    w.begin_array();
    for (const std::string& sn : accepted) w.string(sn);
    w.end_array();
  });
}

}  // namespace velmora::controllers
