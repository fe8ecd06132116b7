#pragma once

#include <functional>
#include <system_error>

#include "models/Device/device_data.hpp"

// Records handed from a thread that reads them to the caller that writes
// them, so that fetching and formatting overlap.
namespace velmora::models::Device {

using RecordVisitor = std::function<void(const DeviceData_R&)>;

/// Runs `produce` on a thread of its own and hands the records it gives its
/// visitor to `visit` on the calling thread, in order, with a bound on what
/// is held between the two. Returns what `produce` returned. When `visit`
/// throws, later records are dropped and the thread is joined before the
/// exception goes on.
[[nodiscard]] std::error_code stream_records(
    const std::function<std::error_code(const RecordVisitor&)>& produce,
    const RecordVisitor& visit);

}  // namespace velmora::models::Device
