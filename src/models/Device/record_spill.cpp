/*
 * Stores numbered records in a vector until it is full, then as raw bytes in a temporary file, and
 * replays any segment by its ranges in both. The caller opens a segment, appends, and keeps the
 * Segment that end_segment returns for later replays. Appending and replaying share one file
 * position, which at_end_ tracks so that a seek happens only after a replay has moved it.
 */
#include "models/Device/record_spill.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velmora::models::Device {
namespace {

// Callers zero errno first, so a failure that leaves it unset is reported as EIO instead of as
// success.
std::error_code last_error() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

// Copies the value in its in-memory layout, which suffices because the same process reads it back;
// T must be trivially copyable.
template <class T>
void put(std::string& out, const T& v) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  out.append(bytes, sizeof(T));
}

void put_text(std::string& out, const std::string& s) {
  put(out, static_cast<uint32_t>(s.size()));
  out += s;
}

template <class T>
bool get(std::FILE* f, T& v) {
  return std::fread(&v, sizeof(T), 1, f) == 1;
}

bool get_text(std::FILE* f, std::string& s) {
  uint32_t n = 0;
  if (!get(f, n)) return false;
  s.resize(n);
  return n == 0 || std::fread(s.data(), 1, n, f) == n;
}

}  // namespace

void RecordSpill::begin_segment() {
  // Both ranges start empty at the current ends, so a segment without records replays nothing.
  open_.memory_begin = open_.memory_end = memory_.size();
  open_.file_begin = open_.file_end = file_size_;
}

std::error_code RecordSpill::append(int64_t index, const DeviceData_R& r) {
  // A segment's records stay in order: once one went to the file, the rest follow it.
  if (memory_.size() < kMemoryRecords && open_.file_end == open_.file_begin) {
    // With 1020 records already held, a segment of ten puts four here and six in the file.
    memory_.emplace_back(index, r);
    open_.memory_end = memory_.size();
    return {};
  }
  if (!file_) {
    errno = 0;
    file_.reset(std::tmpfile());
    if (!file_) return last_error();
  }
  if (std::error_code err = to_end()) return err;
  buffer_.clear();
  put(buffer_, index);
  put(buffer_, r.T_id);
  // replay() reads the fields back in exactly this order; change both together.
  for (float v : {r.T_t, r.T_rh, r.T_tl, r.T_tu, r.T_rhl, r.T_rhu}) put(buffer_, v);
  put_text(buffer_, r.T_name);
  put_text(buffer_, r.T_Site);
  put_text(buffer_, r.T_time);
  errno = 0;
  if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_.get()) != buffer_.size()) {
    return last_error();
  }
  file_size_ += static_cast<int64_t>(buffer_.size());
  open_.file_end = file_size_;
  return {};
}

RecordSpill::Segment RecordSpill::end_segment() { return open_; }

std::error_code RecordSpill::replay(const Segment& s, int64_t from, int64_t to,
                                    const RecordVisitor& visit) {
  // Memory before file is the order of appending. Segments hold indices because the vector may
  // reallocate as it grows.
  for (size_t i = s.memory_begin; i < s.memory_end; ++i) {
    const auto& [index, r] = memory_[i];
    if (index >= from && index < to) visit(r);
  }
  if (s.file_end <= s.file_begin) return {};
  errno = 0;
  // Buffered writes must be flushed, and the stream repositioned, before it may switch from
  // writing to reading.
  if (std::fflush(file_.get()) != 0 || ::fseeko(file_.get(), s.file_begin, SEEK_SET) != 0) {
    return last_error();
  }
  at_end_ = false;
  DeviceData_R r;
  for (int64_t at = s.file_begin; at < s.file_end;) {
    int64_t index = 0;
    bool ok = get(file_.get(), index) && get(file_.get(), r.T_id);
    for (float* v : {&r.T_t, &r.T_rh, &r.T_tl, &r.T_tu, &r.T_rhl, &r.T_rhu})
      ok = ok && get(file_.get(), *v);
    ok = ok && get_text(file_.get(), r.T_name) && get_text(file_.get(), r.T_Site) &&
         get_text(file_.get(), r.T_time);
    if (!ok) return std::ferror(file_.get()) ? last_error() : make_error_code(std::errc::io_error);
    // Records vary in length with their texts, so the stream's position tells where the next one
    // starts. Records outside the range are still read in full to get past them.
    at = ::ftello(file_.get());
    if (index >= from && index < to) visit(r);
  }
  return {};
}

// Segments handed out earlier are invalid afterwards, since both stores start again from zero.
void RecordSpill::clear() {
  memory_.clear();
  if (file_) {
    // A file that cannot be emptied is dropped; the next append makes another.
    if (std::fflush(file_.get()) != 0 || ::ftruncate(::fileno(file_.get()), 0) != 0)
      file_.reset();
    else
      std::rewind(file_.get());
  }
  file_size_ = 0;
  at_end_ = true;
  begin_segment();
}

std::error_code RecordSpill::to_end() {
  if (at_end_) return {};
  errno = 0;
  // This seek also lets the stream go from reading back to writing.
  if (::fseeko(file_.get(), file_size_, SEEK_SET) != 0) return last_error();
  at_end_ = true;
  return {};
}

}  // namespace velmora::models::Device
