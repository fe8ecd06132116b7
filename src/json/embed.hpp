#pragma once

#include <string_view>

#include "json/writer.hpp"

namespace velmora::json {

/// Writes the JSON value `text` holds as a value of `w`, re-encoded by the
/// writer (so a stored document cannot break the answer around it). Returns
/// false and writes nothing when `text` is not one JSON value.
[[nodiscard]] bool write_embedded(Writer& w, std::string_view text);

}  // namespace velmora::json
