#pragma once

#include <boost/stacktrace.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::web {

/// A failure of a request's handling; it remembers the call stack where it
/// was raised so the error page and the log can show it.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& what)
      : std::runtime_error(what), stack_(boost::stacktrace::stacktrace()) {}

  const boost::stacktrace::stacktrace& stack() const { return stack_; }

 private:
  boost::stacktrace::stacktrace stack_;
};

/// One "file:line" text per frame of `stack` (the frame's name or address
/// when it has no source position).
std::vector<std::string> stack_lines(const boost::stacktrace::stacktrace& stack);

}  // namespace velmora::web
