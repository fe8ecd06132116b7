/*
 * Pairs two plain record structs with compile-time table descriptions, which bind column names to
 * member pointers. The structs carry the data, the descriptions tell the record layer how to map
 * it, and init() hands the matching schemas to the store.
 */
#pragma once

#include <cstdint>
#include <string>

#include "models/gtime.hpp"
#include "models/record.hpp"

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

// The binding is by member pointer, so renaming a member leaves the column name as it is.
inline constexpr auto kProductTypeTable = record::table<ProductType>(
    "models/Product", "ProductType", "product_type", record::id(&ProductType::Id),
    record::text("T_name", &ProductType::T_name, 256),
    record::text("T_model", &ProductType::T_model, 256));
// A description that is not well formed stops the build instead of failing at run time.
static_assert(record::well_formed(kProductTypeTable));

// A member added to the struct is not mapped until it gets an entry here.
inline constexpr auto kProductUpgradeTable = record::table<ProductUpgrade>(
    "models/Product", "ProductUpgrade", "product_upgrade", record::id(&ProductUpgrade::Id),
    record::text("T_model", &ProductUpgrade::T_model, 256),
    record::text("T_version", &ProductUpgrade::T_version, 256),
    record::text("T_file", &ProductUpgrade::T_file, 256),
    record::text("T_remarks", &ProductUpgrade::T_remarks, 256),
    record::integer("T_carryout", &ProductUpgrade::T_carryout),
    record::create_time(&ProductUpgrade::CreateTime));
static_assert(record::well_formed(kProductUpgradeTable));

/// Registers ProductType and ProductUpgrade with the relational store.
void init();

}  // namespace velmora::models::Product
