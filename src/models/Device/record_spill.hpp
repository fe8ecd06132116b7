#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "models/Device/device_data.hpp"
#include "models/Device/record_pipe.hpp"

// Records kept for a later place of the joined history, so that a sensor
// named twice is read once however many rows it has.
namespace velmora::models::Device {

/// Numbered records, the first ones in memory and the rest in an unlinked
/// temporary file. Records are kept in segments written one after another.
class RecordSpill {
 public:
  struct Segment {
    size_t memory_begin = 0, memory_end = 0;
    int64_t file_begin = 0, file_end = 0;
  };

  /// Starts a segment; append() adds to it until end_segment().
  void begin_segment();
  /// Keeps record `r` under `index` in the open segment. Returns the file's
  /// failure (creating or writing it).
  [[nodiscard]] std::error_code append(int64_t index, const DeviceData_R& r);
  /// Closes the open segment and returns it.
  Segment end_segment();

  /// Hands the records of `s` numbered `from` to `to` (exclusive) to
  /// `visit`, in the order appended. Returns the file's failure.
  [[nodiscard]] std::error_code replay(const Segment& s, int64_t from, int64_t to,
                                       const RecordVisitor& visit);

  /// Drops every record, when no segment is wanted any more.
  void clear();

 private:
  static constexpr size_t kMemoryRecords = 1024;

  struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };

  std::error_code to_end();

  std::vector<std::pair<int64_t, DeviceData_R>> memory_;
  std::unique_ptr<std::FILE, CloseFile> file_;
  int64_t file_size_ = 0;
  bool at_end_ = true;  // the file position is where the next record goes
  Segment open_;
  std::string buffer_;
};

}  // namespace velmora::models::Device
