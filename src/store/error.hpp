#pragma once

#include <string>

namespace velmora::store {

/// A store failure: the client library's code (0 when none applies) and the
/// text callers print. An empty message means success.
struct Error {
  int code = 0;
  std::string message;

  explicit operator bool() const { return !message.empty(); }
};

}  // namespace velmora::store
