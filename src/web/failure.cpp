#include "web/failure.hpp"

namespace velmora::web {

std::vector<std::string> stack_lines(const boost::stacktrace::stacktrace& stack) {
  std::vector<std::string> out;
  bool leading = true;
  for (const auto& frame : stack) {
    std::string file = frame.source_file();
    // The frames of Failure's own constructor say nothing about the failure.
    if (leading && file.ends_with("web/failure.hpp")) continue;
    leading = false;
    if (!file.empty()) {
      out.push_back(file + ":" + std::to_string(frame.source_line()));
    } else {
      std::string name = frame.name();
      out.push_back(name.empty() ? boost::stacktrace::to_string(frame) : name);
    }
  }
  return out;
}

}  // namespace velmora::web
