#pragma once

#include <string_view>
#include <system_error>

// Tells the service manager how start-up and stop go (Type=notify units).
namespace velmora::ops {

enum class NotifyErrc {
  bad_address = 1,  // NOTIFY_SOCKET is neither an absolute path nor an @ name, or too long
  send_failed,      // the socket could not be made or did not take the datagram
};

const std::error_category& notify_category();
std::error_code make_error_code(NotifyErrc e);

/// Sends `state` (e.g. "READY=1") as one datagram to $NOTIFY_SOCKET; no error
/// and nothing sent when the variable is unset or empty, an error when the
/// address is unusable or the datagram is not taken. Never waits.
[[nodiscard]] std::error_code notify(std::string_view state);

}  // namespace velmora::ops

template <>
struct std::is_error_code_enum<velmora::ops::NotifyErrc> : std::true_type {};
