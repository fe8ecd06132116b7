/*
 * Answers are collected in a temporary file without a name, either directly or through a thread
 * that takes copies of the pieces from a short queue. One mutex and one condition variable serve
 * both sides: the caller sleeps while the queue is full, the thread while too little waits. The
 * first write error is kept and reported at the end, so finish() must come after the last write()
 * and before the file is used.
 */
#include "web/spool_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
  // Opening again discards the previous file and its error.
  if (fd_ >= 0) ::close(fd_);
  size_ = 0;
  failed_.clear();
#ifdef O_TMPFILE
  // O_EXCL here keeps the file from ever being linked to a name; if this open fails, the named
  // variant below is tried.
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
  // Counted before writing, so the size matches the file only while no write has failed.
  size_ += bytes.size();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed_ = std::error_code(errno, std::generic_category());
    }
    // A write may be partial: if 4 of 10 bytes were taken, the loop goes on with the other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The caller must close the returned descriptor; the destructor then finds -1.
int SpoolFile::release() {
  size_ = 0;
  return std::exchange(fd_, -1);
}

struct BackgroundSpoolWrite::State {
  static constexpr size_t kHeld = 4;
  static constexpr size_t kWakeAt = kHeld / 2;

  explicit State(SpoolFile& f) : file(f) {}

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      if (queue.empty() && !done) {
        // Woken when a few pieces wait, not for each one.
        writer_waits = true;
        changed.wait(lock, [this] { return queue.size() >= kWakeAt || done; });
        writer_waits = false;
      }
      // Empty here means done is set, so pieces queued before finish() are still written.
      if (queue.empty()) return;
      std::string piece = std::move(queue.front());
      queue.pop_front();
      if (maker_waits) changed.notify_all();
      // Unlocked during the system call, so the caller can queue more meanwhile.
      lock.unlock();
      const std::error_code err = file.write(piece);
      piece.clear();
      lock.lock();
      // After a failure the loop keeps draining, as file.write() returns at once; a caller waiting
      // for room is still woken.
      if (err && !failed) failed = err;
      spare.push_back(std::move(piece));
    }
  }

  // Must outlive the thread and be left alone until it is joined.
  SpoolFile& file;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;
  std::vector<std::string> spare;  // emptied pieces whose capacity is reused
  std::error_code failed;
  bool done = false;
  bool writer_waits = false;  // the thread, for pieces
  bool maker_waits = false;   // the caller, for room
  std::thread thread;
};

BackgroundSpoolWrite::BackgroundSpoolWrite(SpoolFile& file)
    : state_(std::make_unique<State>(file)) {
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

BackgroundSpoolWrite::~BackgroundSpoolWrite() {
  {
    std::lock_guard lock(state_->mutex);
    state_->done = true;
    // Only the piece already being written is completed.
    state_->queue.clear();
    state_->changed.notify_all();
  }
  if (state_->thread.joinable()) state_->thread.join();
}

void BackgroundSpoolWrite::write(std::string_view piece) {
  std::unique_lock lock(state_->mutex);
  if (state_->queue.size() >= State::kHeld) {
    state_->maker_waits = true;
    state_->changed.wait(lock, [this] { return state_->queue.size() < State::kHeld; });
    state_->maker_waits = false;
  }
  std::string copy;
  if (!state_->spare.empty()) {
    copy = std::move(state_->spare.back());
    state_->spare.pop_back();
  }
  copy.assign(piece);
  state_->queue.push_back(std::move(copy));
  if (state_->writer_waits && state_->queue.size() >= State::kWakeAt) state_->changed.notify_all();
}

std::error_code BackgroundSpoolWrite::finish() {
  {
    std::lock_guard lock(state_->mutex);
    state_->done = true;
    state_->changed.notify_all();
  }
  // Joining first makes it safe to read the error without the lock.
  if (state_->thread.joinable()) state_->thread.join();
  return state_->failed;
}

}  // namespace velmora::web
