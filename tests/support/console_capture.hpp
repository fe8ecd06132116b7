#pragma once

#include <string>
#include <vector>

namespace velmora::testing {

/// Everything written to one file descriptor (1 or 2) while it is captured:
/// from construction until the first text() or lines(), or destruction.
class ConsoleCapture {
 public:
  explicit ConsoleCapture(int fd);
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  /// Restores the descriptor (once) and returns what was written.
  std::string text();
  /// text() as lines, without their line feeds.
  std::vector<std::string> lines();

 private:
  void restore();

  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string captured_;
};

}  // namespace velmora::testing
