#pragma once

#include <string_view>
#include <system_error>

namespace velmora::models {

/// Prints that a cache failure was read as a miss ("redis (<cache>) read as
/// a miss: <error>"). A cache unavailable since start says nothing: its
/// "failed to init redis" line was printed then.
void note_cache_failure(std::string_view cache, const std::error_code& ec);

}  // namespace velmora::models
