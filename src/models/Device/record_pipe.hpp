#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "models/Device/device_data.hpp"

// Records handed from a thread that reads them to the caller that writes
// them, so that fetching and formatting overlap.
namespace velmora::models::Device {

using RecordVisitor = std::function<void(const DeviceData_R&)>;

// Records in batches, with a bound on the batches held between the two sides.
// Batches go back to the producer once written, so the records' texts keep
// their capacity and no row allocates.
template <class Record>
class RecordPipe {
 public:
  static constexpr size_t kBatch = 2048;
  static constexpr size_t kBatchesHeld = 16;
  static constexpr size_t kResumeAt = kBatchesHeld / 2;
  static constexpr size_t kWakeAt = kBatchesHeld / 4;

  struct Batch {
    std::vector<Record> rows;  // the first `n` are this batch's
    size_t n = 0;
  };

  /// Producer side: queues `r`, waiting while the bound is reached. Nothing
  /// is kept once the consumer has gone.
  void push(const Record& r) {
    if (filling_.n < filling_.rows.size()) {
      filling_.rows[filling_.n] = r;
    } else {
      filling_.rows.push_back(r);
    }
    if (++filling_.n >= kBatch) flush();
  }

  /// Producer side: the last records and the end of the stream.
  void finish() {
    flush();
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }

  /// Consumer side: the next batch into `out`, whose former batch goes back
  /// to the producer; false at the end.
  bool pop(Batch& out) {
    std::unique_lock lock(mutex_);
    if (out.rows.capacity() > 0) {
      out.n = 0;
      free_.push_back(std::move(out));
      out = Batch{};
    }
    if (full_.empty() && !finished_) {
      consumer_waits_ = true;
      changed_.wait(lock, [this] { return full_.size() >= kWakeAt || finished_; });
      consumer_waits_ = false;
    }
    if (full_.empty()) return false;
    out = std::move(full_.front());
    full_.pop_front();
    if (producer_waits_ && full_.size() <= kResumeAt) changed_.notify_all();
    return true;
  }

  /// Consumer side: stops taking records.
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    full_.clear();
    changed_.notify_all();
  }

 private:
  void flush() {
    if (filling_.n == 0) return;
    std::unique_lock lock(mutex_);
    if (full_.size() >= kBatchesHeld && !abandoned_) {
      producer_waits_ = true;
      changed_.wait(lock, [this] { return full_.size() <= kResumeAt || abandoned_; });
      producer_waits_ = false;
    }
    if (!abandoned_) full_.push_back(std::move(filling_));
    filling_ = Batch{};
    if (!free_.empty()) {
      filling_ = std::move(free_.back());
      free_.pop_back();
    } else {
      filling_.rows.reserve(kBatch);
    }
    if (consumer_waits_ && full_.size() >= kWakeAt) changed_.notify_all();
  }

  Batch filling_;  // producer only
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> full_;
  std::vector<Batch> free_;
  bool finished_ = false;
  bool abandoned_ = false;
  // Each side is woken only when it waits: the producer once half of a full
  // pipe is taken, the consumer once a few batches wait. A wake-up per batch
  // costs more than the batch.
  bool producer_waits_ = false;
  bool consumer_waits_ = false;
};

/// Runs `produce` on a thread of its own and hands the records it gives its
/// visitor to `visit` on the calling thread, in order, with a bound on what
/// is held between the two. Returns what `produce` returned. When `visit`
/// throws, later records are dropped and the thread is joined before the
/// exception goes on.
template <class Record>
[[nodiscard]] std::error_code stream_through(
    const std::function<std::error_code(const std::function<void(const Record&)>&)>& produce,
    const std::function<void(const Record&)>& visit) {
  RecordPipe<Record> pipe;
  std::error_code err;
  std::thread producer([&] {
    err = produce([&](const Record& r) { pipe.push(r); });
    pipe.finish();
  });
  // Joins the producer on every path, also when `visit` throws.
  struct Join {
    RecordPipe<Record>& pipe;
    std::thread& producer;
    bool done = false;
    ~Join() {
      if (!done) pipe.abandon();
      producer.join();
    }
  } join{pipe, producer};
  typename RecordPipe<Record>::Batch batch;
  while (pipe.pop(batch)) {
    for (size_t i = 0; i < batch.n; ++i) visit(batch.rows[i]);
  }
  join.done = true;
  return err;
}

/// stream_through of history records.
[[nodiscard]] std::error_code stream_records(
    const std::function<std::error_code(const RecordVisitor&)>& produce,
    const RecordVisitor& visit);

}  // namespace velmora::models::Device
