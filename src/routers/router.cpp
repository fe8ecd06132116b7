/*
 * Binds URL paths and a method to controller handlers in the table that web::routes() returns.
 * Pages are entered with "*", while the calls that fetch data or act on something are entered with
 * "post".
 */
#include "routers/router.hpp"

#include "controllers/AdminController.hpp"
#include "controllers/AuditController.hpp"
#include "controllers/DataController.hpp"
#include "controllers/ReviewController.hpp"
#include "web/router.hpp"

namespace velmora::routers {

using controllers::AdminController;
using controllers::AuditController;
using controllers::DataController;
using controllers::ReviewController;

// Call it once, before requests are looked up: each call hands the whole list to the table again.
void init() {
  auto& r = web::routes();
  // Admin
  r.add("/", "*", &AdminController::Root);
  r.add("/Login", "*", &AdminController::Login);
  r.add("/Login_verification", "post", &AdminController::Login_verification);
  r.add("/Index", "*", &AdminController::Index);
  r.add("/Home", "*", &AdminController::Home);
  // Bound to "post" unlike the pages around it, so this entry is not for a plain link, which sends
  // GET.
  r.add("/Logout", "post", &AdminController::Logout);
  // DataRouter
  r.add("/Data/DataList_html", "*", &DataController::DataList_html);
  r.add("Data/Device_Sensor_List", "post", &DataController::Device_Sensor_List);
  r.add("Data/Device_Sensor_Data_More", "post", &DataController::Device_Sensor_Data_More);
  r.add("Data/Device_Sensor_Summary", "post", &DataController::Device_Sensor_Summary);
  r.add("Data/Device_Sensor_Series", "post", &DataController::Device_Sensor_Series);
  r.add("Data/Device_Sensor_Export", "post", &DataController::Device_Sensor_Export);
  r.add("Data/Device_Sensor_Report", "post", &DataController::Device_Sensor_Report);
  r.add("Data/Device_Watch", "post", &DataController::Device_Watch);
  // The audit trail
  r.add("/Data/Audit_html", "*", &AuditController::Audit_html);
  r.add("Data/Audit_List", "post", &AuditController::Audit_List);
  r.add("Data/Audit_Verify", "post", &AuditController::Audit_Verify);
  r.add("Data/Audit_Export_Check", "post", &AuditController::Audit_Export_Check);
  // The path prefix does not decide the controller: this one sits under Data but goes to
  // ReviewController.
  r.add("Data/Excursion_Review", "post", &ReviewController::Excursion_Review);
}

}  // namespace velmora::routers
