#include "web/body_budget.hpp"

#include <malloc.h>

#include <algorithm>
#include <cassert>
#include <utility>

namespace velmora::web {

namespace {

// Where glibc serves a request from its own mapping instead of a heap. Fixed
// here (see return_freed_body_memory); it is also glibc's starting value.
constexpr uint64_t kMmapThreshold = uint64_t{128} * 1024;
constexpr uint64_t kPage = 4096;

}  // namespace

bool BodyBudget::take(uint64_t n) {
  uint64_t left = left_.load(std::memory_order_relaxed);
  do {
    if (left < n) return false;
  } while (!left_.compare_exchange_weak(left, left - n, std::memory_order_relaxed));
  return true;
}

bool BodyBudget::take_or_give(uint64_t n, uint64_t held) {
  uint64_t left = left_.load(std::memory_order_relaxed);
  for (;;) {
    if (left >= n) {
      if (left_.compare_exchange_weak(left, left - n, std::memory_order_relaxed)) return true;
    } else if (left_.compare_exchange_weak(left, left + held, std::memory_order_relaxed)) {
      return false;
    }
  }
}

bool BodyBudget::Reservation::grow_or_release(uint64_t n) {
  if (budget_->take_or_give(n, bytes_)) {
    bytes_ += n;
    return true;
  }
  bytes_ = 0;
  return false;
}

void BodyBudget::Reservation::release() {
  shrink_by(bytes_);
  if (after_release_) std::exchange(after_release_, nullptr)();
}

bool BodyBudget::Reservation::grow_by(uint64_t n) {
  if (!budget_->take(n)) return false;
  bytes_ += n;
  return true;
}

void BodyBudget::Reservation::shrink_by(uint64_t n) {
  n = std::min(n, bytes_);
  budget_->give(n);
  bytes_ -= n;
}

uint64_t BodyMemory::heap_bytes(uint64_t n) {
  if (n == 0) return 0;
  // A mapped block carries a 16-byte header and whole pages; a heap chunk
  // an 8-byte size word, 16-byte alignment and 32 bytes at least.
  if (n >= kMmapThreshold) return (n + 16 + kPage - 1) / kPage * kPage;
  return std::max<uint64_t>(32, (n + 8 + 15) / 16 * 16);
}

uint64_t BodyMemory::string_bytes(size_t capacity) {
  static const size_t inline_capacity = std::string().capacity();
  return capacity <= inline_capacity ? 0 : heap_bytes(uint64_t{capacity} + 1);
}

BodyMemory::Result BodyMemory::resize(uint64_t from, uint64_t to) {
  assert(from <= held_);
  const uint64_t after = held_ - from + to;
  if (after > limit_) return Result::too_large;
  if (reservation_ != nullptr) {
    // A large block is held twice while its contents move. Copying out of a
    // small one lasts one call and costs less than 128 KiB per body; counting
    // it would refuse a small form that fits.
    const uint64_t peak = from >= kMmapThreshold ? to : to > from ? to - from : 0;
    if (!reservation_->grow_or_release(peak)) return Result::over_budget;
    reservation_->shrink_by(peak + from - to);
  }
  held_ = after;
  return Result::ok;
}

BodyMemory::Result BodyMemory::append(std::string& s, std::string_view data) {
  const size_t need = s.size() + data.size();
  if (need > s.capacity()) {
    static const size_t inline_capacity = std::string().capacity();
    // Growing out of the inline buffer: at least twice it, which is what
    // reserve() would round a smaller request up to.
    size_t capacity = s.capacity() <= inline_capacity
                          ? std::max(need, 2 * inline_capacity)
                          : std::max(need, s.capacity() + s.capacity() / 2);
    if (auto r = resize(string_bytes(s.capacity()), string_bytes(capacity)); r != Result::ok) {
      return r;
    }
    // A fresh string takes the capacity asked for; reserve() on this one
    // could double it.
    std::string grown;
    grown.reserve(capacity);
    assert(grown.capacity() == capacity);
    grown.append(s);
    s.swap(grown);
  }
  s.append(data);
  return Result::ok;
}

BodyMemory::Result BodyMemory::fit(std::string& s) {
  // Growth leaves up to half again unused; a sixteenth is kept.
  if (s.capacity() - s.size() <= s.size() / 16 + 16) return Result::ok;
  if (auto r = resize(string_bytes(s.capacity()), string_bytes(s.size())); r != Result::ok) {
    return r;
  }
  std::string tight(s);  // a copy takes only what it holds
  assert(string_bytes(tight.capacity()) == string_bytes(tight.size()));
  s.swap(tight);
  return Result::ok;
}

FormFields::Result FormFields::open() {
  if (fields_.size() == fields_.capacity()) {
    using Entry = Values::value_type;
    // From one entry up: a sign-in form of three fields should not pay for eight.
    const size_t capacity = fields_.capacity() + std::max<size_t>(1, fields_.capacity() / 2);
    if (auto r = memory_.resize(BodyMemory::heap_bytes(fields_.capacity() * sizeof(Entry)),
                                BodyMemory::heap_bytes(capacity * sizeof(Entry)));
        r != Result::ok) {
      return r;
    }
    fields_.reserve(capacity);
  }
  fields_.emplace_back();
  return Result::ok;
}

FormFields::Result FormFields::append_name(std::string_view data) {
  return memory_.append(fields_.back().first, data);
}

FormFields::Result FormFields::append_value(std::string_view data) {
  return memory_.append(fields_.back().second, data);
}

FormFields::Result FormFields::close() {
  if (fields_.empty()) return Result::ok;
  auto& [name, value] = fields_.back();
  if (auto r = memory_.fit(name); r != Result::ok) return r;
  return memory_.fit(value);
}

// Measured with bench/body_memory.sh (10 concurrent 60 MB forms, 64 MiB
// budget, 8 KiB fields): untouched, peak RSS 495 MiB and 455 MiB still held
// 10 s later: each I/O thread has a heap of its own, and a heap returns only
// its free top. Trimming after large bodies: peak 142 MiB, 6 MiB held after.
// Trimming and the fixed threshold: peak 103-118 MiB, 5 MiB held after.
void return_freed_body_memory() {
  // glibc raises its mapping threshold to the size of each mapped block that
  // is freed (up to 32 MiB) and its trim threshold to twice that: after one
  // large body, buffers of many megabytes come from the thread heaps, which
  // keep what they free. A fixed threshold keeps large buffers mapped on
  // their own, unmapped the moment they are freed.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
}

// Gives back every free page of every heap, not only their tops; it walks
// the free lists under each heap's lock, so it runs once per large body only.
void trim_freed_body_memory() { malloc_trim(0); }

}  // namespace velmora::web
