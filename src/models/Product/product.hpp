#pragma once

#include <cstdint>
#include <string>

#include "models/gtime.hpp"

// Product records: declared and synchronised for the platform, never queried
// by this service.
namespace velmora::models::Product {

struct ProductType {
  int64_t Id = 0;
  std::string T_name;
  std::string T_model;
};

struct ProductUpgrade {
  int64_t Id = 0;
  std::string T_model;
  std::string T_version;
  std::string T_file;
  std::string T_remarks;
  int64_t T_carryout = 0;
  Time CreateTime;
};

/// Registers ProductType and ProductUpgrade with the relational store.
void init();

}  // namespace velmora::models::Product
