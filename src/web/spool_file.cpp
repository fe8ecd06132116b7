#include "web/spool_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace velmora::web {

SpoolFile::SpoolFile(SpoolFile&& o) noexcept { *this = std::move(o); }

SpoolFile& SpoolFile::operator=(SpoolFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = std::exchange(o.size_, 0);
    failed_ = std::exchange(o.failed_, {});
  }
  return *this;
}

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code SpoolFile::open() {
  if (fd_ >= 0) ::close(fd_);
  size_ = 0;
  failed_.clear();
#ifdef O_TMPFILE
  fd_ = ::open("/tmp", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd_ >= 0) return {};
#endif
  char name[] = "/tmp/velmora-spool-XXXXXX";
  fd_ = ::mkostemp(name, O_CLOEXEC);
  if (fd_ < 0) return {errno, std::generic_category()};
  ::unlink(name);
  return {};
}

std::error_code SpoolFile::write(std::string_view bytes) {
  if (failed_) return failed_;
  if (fd_ < 0) return failed_ = std::make_error_code(std::errc::bad_file_descriptor);
  size_ += bytes.size();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed_ = std::error_code(errno, std::generic_category());
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

int SpoolFile::release() {
  size_ = 0;
  return std::exchange(fd_, -1);
}

}  // namespace velmora::web
