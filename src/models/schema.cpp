/*
 * Turns the field tables of the models into the schema declarations the store works with, through
 * one accessor per table. An accessor builds its declaration on the first call into a
 * function-local static and returns a reference to that same object afterwards. Threads racing on
 * a first call are serialised by the language, and callers may keep the reference until static
 * destruction.
 */
#include "models/schema.hpp"

#include "models/Account/admin.hpp"
#include "models/Audit/audit.hpp"
#include "models/Device/device.hpp"
#include "models/Device/device_parameter.hpp"
#include "models/Device/device_sensor.hpp"
#include "models/Device/device_sensor_parameter.hpp"
#include "models/Device/excursion_review.hpp"
#include "models/Product/product.hpp"

namespace velmora::models::schema {

const store::RecordDecl& Admin() {
  static const store::RecordDecl decl = record::declaration(Account::kAdminTable);
  return decl;
}

const store::RecordDecl& ProductType() {
  static const store::RecordDecl decl = record::declaration(Product::kProductTypeTable);
  return decl;
}

const store::RecordDecl& ProductUpgrade() {
  static const store::RecordDecl decl = record::declaration(Product::kProductUpgradeTable);
  return decl;
}

const store::RecordDecl& Device() {
  static const store::RecordDecl decl = record::declaration(Device::kDeviceTable);
  return decl;
}

const store::RecordDecl& DeviceParameter() {
  static const store::RecordDecl decl = record::declaration(Device::kDeviceParameterTable);
  return decl;
}

const store::RecordDecl& DeviceSensor() {
  static const store::RecordDecl decl = record::declaration(Device::kDeviceSensorTable);
  return decl;
}

const store::RecordDecl& DeviceSensorParameter() {
  static const store::RecordDecl decl = record::declaration(Device::kDeviceSensorParameterTable);
  return decl;
}

const store::RecordDecl& ExcursionReview() {
  static const store::RecordDecl decl = record::declaration(Device::kExcursionReviewTable);
  return decl;
}

const store::RecordDecl& Audit() {
  // The unique index takes its columns in the order given, so a T_seq value may recur under a
  // different T_pid. A member the table lacks makes with_unique throw out of this call; the static
  // then stays uninitialised and the next call builds it again.
  static const store::RecordDecl decl =
      record::with_unique(record::declaration(Audit::kAuditTable), Audit::kAuditTable,
                          Audit::kAuditSeqIndex, &Audit::AuditRow::T_pid, &Audit::AuditRow::T_seq);
  return decl;
}

}  // namespace velmora::models::schema
