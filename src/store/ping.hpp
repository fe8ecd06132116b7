#pragma once

#include <memory>
#include <span>
#include <system_error>

#include "store/cache.hpp"

// Whether the service's own caches can serve, asked through their own
// connections. Every failure has the condition error::Kind::outage.
namespace velmora::store {

enum class PingErrc {
  caches_unavailable = 1,  // a cache has not connected since start
};

const std::error_category& ping_category();
std::error_code make_error_code(PingErrc e);

/// Pings every cache in `caches` on its own link, one after the other.
/// PingErrc::caches_unavailable while any has not connected since start,
/// otherwise the first failure; none for an empty list.
[[nodiscard]] std::error_code ping_caches(std::span<const std::shared_ptr<Cache>> caches);

}  // namespace velmora::store

template <>
struct std::is_error_code_enum<velmora::store::PingErrc> : std::true_type {};
