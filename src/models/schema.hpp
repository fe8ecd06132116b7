#pragma once

#include "store/schema.hpp"

// The schema declarations produced from the record tables of the models.
namespace velmora::models::schema {

const store::RecordDecl& Admin();
const store::RecordDecl& ProductType();
const store::RecordDecl& ProductUpgrade();
const store::RecordDecl& Device();
const store::RecordDecl& DeviceParameter();
const store::RecordDecl& DeviceSensor();
const store::RecordDecl& DeviceSensorParameter();
const store::RecordDecl& ExcursionReview();
const store::RecordDecl& Audit();

}  // namespace velmora::models::schema
