#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>

// An answer written to an unlinked temporary file before any of it is sent,
// so that a failure midway replaces it whole and its length is exact.
namespace velmora::web {

class SpoolFile {
 public:
  SpoolFile() = default;
  SpoolFile(SpoolFile&& o) noexcept;
  SpoolFile& operator=(SpoolFile&& o) noexcept;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile();

  /// Makes the file (gone from the file system as soon as it closes).
  /// Returns the system's failure.
  [[nodiscard]] std::error_code open();
  /// Appends `bytes`. Returns the first failure; later writes then do nothing.
  [[nodiscard]] std::error_code write(std::string_view bytes);

  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  [[nodiscard]] uint64_t size() const { return size_; }
  /// Gives up the descriptor and returns it.
  [[nodiscard]] int release();

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  std::error_code failed_;
};

/// Writes pieces to a spool file on a thread of its own, so that the caller
/// goes on making the next piece while the system takes the last one. Holds
/// a few pieces at most.
class BackgroundSpoolWrite {
 public:
  explicit BackgroundSpoolWrite(SpoolFile& file);
  /// Waits for the thread; what was not written is dropped.
  ~BackgroundSpoolWrite();
  BackgroundSpoolWrite(const BackgroundSpoolWrite&) = delete;
  BackgroundSpoolWrite& operator=(const BackgroundSpoolWrite&) = delete;

  /// Queues a copy of `piece`, waiting while the queue is full.
  void write(std::string_view piece);
  /// Waits until every piece is in the file; the first write failure.
  [[nodiscard]] std::error_code finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::web
