#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "models/Device/device_summary.hpp"

// Gaps in the recording and runs of readings outside their limits, found
// reading by reading once the typical interval between readings is known:
// the summary and the downsampled series find them alike.
namespace velmora::models::Device {

/// The states of one reading in one byte: T | RH << 2.
[[nodiscard]] inline uint8_t pack_states(LimitState t, LimitState rh) {
  return static_cast<uint8_t>(static_cast<unsigned>(t) | static_cast<unsigned>(rh) << 2);
}

/// The state of quantity `q` (0: T, 1: RH) of packed states.
[[nodiscard]] inline LimitState unpack_state(uint8_t packed, int q) {
  return static_cast<LimitState>(q == 0 ? packed & 3 : packed >> 2 & 3);
}

[[nodiscard]] inline bool out_of_limits(LimitState s) {
  return s == LimitState::above || s == LimitState::below;
}

/// The values of `r` an excursion keeps.
[[nodiscard]] OutValues out_values(const SummaryReading& r, LimitState t, LimitState rh);

/// Twice the longest interval that is no gap (1.5 median intervals; twice,
/// so that the median of an even count stays whole) of the positive
/// intervals counted in `counts` (interval to how many); 0 without any.
[[nodiscard]] int64_t twice_gap_threshold(const std::map<int64_t, int64_t>& counts);

/// The silence after the last reading at `last` up to the period's `end`
/// (offset `end_offset`) as a gap, when longer than both `min_silence_s` and
/// the longest interval that is no gap.
[[nodiscard]] std::optional<SummaryGap> trailing_gap(Stamp last, std::optional<int64_t> end,
                                                     long end_offset, int64_t min_silence_s,
                                                     int64_t twice_gap);

/// The silence that runs into the period from before its `start` up to
/// `until` (its first reading, or its end when it has none), clipped to the
/// period: a gap when the silence since `since` (the reading before the
/// period; none: the period's start) is longer than `allowed`.
[[nodiscard]] std::optional<SummaryGap> leading_gap(std::optional<int64_t> since, Stamp start,
                                                    Stamp until, int64_t allowed);

/// Takes the readings oldest first by instant and finds the gaps between them
/// and their excursions (a gap ends one; its peak is the reading furthest
/// out).
class ExcursionTracker {
 public:
  /// `before` is the reading just before the period, when known: an
  /// excursion it is already part of starts open.
  ExcursionTracker(int64_t twice_gap, const std::optional<SummaryReading>& before);

  [[nodiscard]] bool covered(int64_t interval) const { return 2 * interval <= twice_gap_; }

  /// Takes the next intervals against another threshold: one guessed before
  /// all intervals are known.
  void set_twice_gap(int64_t twice_gap) { twice_gap_ = twice_gap; }

  /// Whether every interval so far is a gap or none exactly as under
  /// `twice_gap`: then what was found is what it would find.
  [[nodiscard]] bool agrees_with(int64_t twice_gap) const;

  /// The next reading: its instant, its packed states and, when either is
  /// out of limits, its values.
  void add(Stamp at, uint8_t packed, const OutValues* values);

  /// Closes the runs still open at the last reading; `ends_in_gap` when the
  /// recording stops after it, else they go on past the period.
  void finish(bool ends_in_gap);

  /// The gaps found, oldest first.
  [[nodiscard]] std::vector<SummaryGap>& gaps() { return gaps_; }
  /// The excursions found, by start; at equal starts temperature first.
  [[nodiscard]] std::vector<SummaryExcursion> excursions() const;

 private:
  // A run of readings out of one limit while it is being read.
  struct Run {
    LimitState state = LimitState::in;  // in: no run open
    Stamp start;
    float peak = 0;
    float limit = 0;
    Stamp peak_at;
    float peak_T = 0, peak_RH = 0;
    bool open_start = false;
    bool after_gap = false;
  };
  void close(int q, Stamp end, bool before_gap, bool open_end);

  int64_t twice_gap_;
  bool has_before_ = false;
  int64_t before_at_ = 0;
  LimitState before_[2] = {LimitState::in, LimitState::in};
  bool any_ = false;
  Stamp prev_;
  // The longest interval taken as no gap and the shortest taken as one.
  std::optional<int64_t> longest_covered_, shortest_gap_;
  Run runs_[2];
  std::vector<SummaryExcursion> done_[2];
  std::vector<SummaryGap> gaps_;
};

}  // namespace velmora::models::Device
