#pragma once

#include <memory>

#include "store/cache.hpp"

namespace velmora::models::Account {

// Written once by init() (tests may assign their own), read without locks
// afterwards; never null after init().
inline std::shared_ptr<store::Cache> redisCache_Admin;
inline std::shared_ptr<store::Cache> redisCache_Tokey;

/// Registers the account record and opens the account, token and sign-in
/// count caches, in that order; an unreachable Redis leaves unavailable
/// handles, not null ones.
void init();

}  // namespace velmora::models::Account
