/*
 * Redirects a descriptor into an unlinked temporary file and reads that file back once. The
 * constructor swaps the descriptor, and restore() swaps it back and fills captured_. Reading the
 * text and destroying the object both go through restore(), so whichever comes first ends the
 * capture.
 */
#include "support/console_capture.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace velmora::testing {

ConsoleCapture::ConsoleCapture(int fd) : fd_(fd) {
  // Buffered output from before belongs to the console, not to the capture.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  char name[] = "/tmp/velmora-capture-XXXXXX";
  file_ = ::mkstemp(name);
  ::unlink(name);
  saved_ = ::dup(fd_);
  ::dup2(file_, fd_);
}

ConsoleCapture::~ConsoleCapture() {
  restore();
  if (file_ >= 0) ::close(file_);
}

void ConsoleCapture::restore() {
  if (saved_ < 0) return;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  // Marks the restore as done, so later calls return early and the file is not appended twice.
  saved_ = -1;
  ::lseek(file_, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t n; (n = ::read(file_, buf, sizeof buf)) > 0;) {
    captured_.append(buf, static_cast<size_t>(n));
  }
}

std::string ConsoleCapture::text() {
  restore();
  return captured_;
}

std::vector<std::string> ConsoleCapture::lines() {
  std::vector<std::string> out;
  const std::string t = text();
  size_t pos = 0;
  // A last line without a line feed is kept: "a\nb" and "a\nb\n" both give two lines.
  while (pos < t.size()) {
    size_t nl = t.find('\n', pos);
    if (nl == std::string::npos) nl = t.size();
    out.push_back(t.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

}  // namespace velmora::testing
