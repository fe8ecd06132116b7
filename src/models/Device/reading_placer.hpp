#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "models/zone.hpp"

// Readings stored as wall-clock texts of the local zone, placed at instants.
namespace velmora::models::Device {

/// A moment as a reading gives it: the instant (seconds since the epoch) and
/// the offset its wall-clock text was read under, so the text is `at + offset`.
struct Stamp {
  int64_t at = 0;
  long offset = 0;
  [[nodiscard]] int64_t wall() const { return at + offset; }
};

/// Places readings given in wall-clock order (equal times by ID) at their
/// instants and hands them on in instant order: readings within an hour a
/// fall-back repeats are taken in ID order, the earlier offset until the wall
/// clock steps back, the later one after. `Reading` has members `at` and
/// `offset`, filled in here. Holds at most the readings of one repeated hour.
template <class Reading>
class BasicReadingPlacer {
 public:
  struct Row {
    int64_t wall = 0;  // civil seconds of the stored text
    int64_t id = 0;
    Reading reading;
  };
  using Emit = std::function<void(const Reading&)>;
  explicit BasicReadingPlacer(Emit emit) : emit_(std::move(emit)) {}

  void add(const Row& row) {
    const WallPlacement p = clock_.place(row.wall);
    if (p.kind == WallPlacement::Kind::repeated) {
      // A later fall-back is a fold of its own.
      if (!fold_.empty() && row.wall - fold_.front().first.wall > 86400) flush();
      fold_.emplace_back(row, p);
      return;
    }
    flush();
    Reading r = row.reading;
    r.at = p.earlier;
    r.offset = static_cast<long>(row.wall - r.at);
    emit_(r);
  }

  /// Hands on what is still held.
  void flush() {
    if (fold_.empty()) return;
    // Storage order tells the two passes through the repeated hour apart.
    std::stable_sort(fold_.begin(), fold_.end(),
                     [](const auto& a, const auto& b) { return a.first.id < b.first.id; });
    bool second_pass = false;
    int64_t previous = std::numeric_limits<int64_t>::min();
    for (auto& [row, p] : fold_) {
      if (row.wall < previous) second_pass = true;
      previous = row.wall;
      row.reading.at = second_pass ? p.later : p.earlier;
      row.reading.offset = static_cast<long>(row.wall - row.reading.at);
    }
    std::stable_sort(fold_.begin(), fold_.end(), [](const auto& a, const auto& b) {
      return a.first.reading.at < b.first.reading.at;
    });
    for (const auto& entry : fold_) emit_(entry.first.reading);
    fold_.clear();
  }

  [[nodiscard]] LocalClock& clock() { return clock_; }

  /// The reading of `wall` alone, a repeated time under its earlier offset.
  [[nodiscard]] Stamp place_one(int64_t wall) {
    const int64_t at = clock_.place(wall).earlier;
    return {at, static_cast<long>(wall - at)};
  }

 private:
  LocalClock clock_;
  Emit emit_;
  std::vector<std::pair<Row, WallPlacement>> fold_;
};

}  // namespace velmora::models::Device
