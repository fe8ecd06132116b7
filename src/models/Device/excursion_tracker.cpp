/*
 * Each reading is compared with the one before it: an interval over the threshold is recorded as a
 * gap, and temperature and humidity each carry one run of readings beyond the same limit. A change
 * of state or a gap moves a run into that quantity's finished list, and finish() moves what is
 * still open, so excursions() is complete only after it. Both quantities share the previous
 * instant, which add() updates last.
 */
#include "models/Device/excursion_tracker.hpp"

#include <algorithm>
#include <iterator>

namespace velmora::models::Device {

namespace {

// The quantity's limits are what an excursion reports as broken.
float broken_limit(LimitState s, float lower, float upper) {
  // Any state but above yields the lower limit, so the result has meaning only for a quantity that
  // is out of limits.
  return s == LimitState::above ? upper : lower;
}

}  // namespace

OutValues out_values(const SummaryReading& r, LimitState t, LimitState rh) {
  return {r.T, r.RH, broken_limit(t, r.T_lower, r.T_upper),
          broken_limit(rh, r.RH_lower, r.RH_upper)};
}

int64_t twice_gap_threshold(const std::map<int64_t, int64_t>& counts) {
  int64_t positive = 0;
  // Starting past key 0 leaves out repeated instants and negative intervals, which would pull the
  // median down.
  for (auto it = counts.upper_bound(0); it != counts.end(); ++it) positive += it->second;
  if (positive == 0) return 0;
  // With counts {60: 3, 120: 1} the ranks are 1 and 2, and both fall on 60; an odd total makes the
  // two ranks equal.
  const int64_t lo_rank = (positive - 1) / 2;  // 0-based ranks of the middle
  const int64_t hi_rank = positive / 2;
  int64_t seen = 0, lo = 0, hi = 0;
  for (auto it = counts.upper_bound(0); it != counts.end(); ++it) {
    const int64_t n = it->second;
    if (seen <= lo_rank && lo_rank < seen + n) lo = it->first;
    if (seen <= hi_rank && hi_rank < seen + n) {
      hi = it->first;
      break;
    }
    seen += n;
  }
  return 3 * (lo + hi);
}

std::optional<SummaryGap> trailing_gap(Stamp last, std::optional<int64_t> end, long end_offset,
                                       int64_t min_silence_s, int64_t twice_gap) {
  // Halving an odd value loses nothing on whole seconds: 7 becomes 3, and the intervals above 3
  // are those whose double exceeds 7, as in covered().
  const int64_t allowed = std::max(min_silence_s, twice_gap / 2);
  if (!end || *end - last.at <= allowed) return std::nullopt;
  return SummaryGap{last, {*end, end_offset}, false, true};
}

std::optional<SummaryGap> leading_gap(std::optional<int64_t> since, Stamp start, Stamp until,
                                      int64_t allowed) {
  // The whole silence is measured but only its part inside the period is returned: since 100,
  // start 1000, until 1100 and allowed 600 give 1000 > 600 and a gap from 1000 to 1100.
  if (until.at <= start.at || until.at - since.value_or(start.at) <= allowed) return std::nullopt;
  return SummaryGap{start, until, true, false};
}

ExcursionTracker::ExcursionTracker(int64_t twice_gap, const std::optional<SummaryReading>& before)
    : twice_gap_(twice_gap) {
  if (!before) return;
  has_before_ = true;
  before_at_ = before->at;
  before_[0] = classify(before->T, before->T_lower, before->T_upper);
  before_[1] = classify(before->RH, before->RH_lower, before->RH_upper);
}

void ExcursionTracker::close(int q, Stamp end, bool before_gap, bool open_end) {
  Run& run = runs_[q];
  SummaryExcursion e;
  e.humidity = q == 1;
  e.Kind = run.state;
  e.Start = run.start;
  e.End = end;
  e.Peak = run.peak;
  e.Limit = run.limit;
  e.Peak_at = run.peak_at;
  e.Peak_T = run.peak_T;
  e.Peak_RH = run.peak_RH;
  e.Open_start = run.open_start;
  e.Open_end = open_end;
  e.After_gap = run.after_gap;
  e.Before_gap = before_gap;
  done_[q].push_back(e);
  // Resetting the state marks the run as closed, so add() can open another for the same reading.
  run.state = LimitState::in;
}

void ExcursionTracker::add(Stamp at, uint8_t packed, const OutValues* values) {
  const bool first = !any_;
  bool gap_before = false;
  if (!first) {
    const int64_t d = at.at - prev_.at;
    gap_before = !covered(d);
    if (gap_before) {
      gaps_.push_back({prev_, at, false, false});
      if (!shortest_gap_ || d < *shortest_gap_) shortest_gap_ = d;
    } else if (!longest_covered_ || d > *longest_covered_) {
      longest_covered_ = d;
    }
  }
  any_ = true;
  for (int q = 0; q < 2; ++q) {
    Run& run = runs_[q];
    const LimitState st = unpack_state(packed, q);
    // A gap is tested first and ends the run at the last reading before it; the next line then
    // finds no open run and cannot close it twice.
    if (run.state != LimitState::in && gap_before) close(q, prev_, true, false);
    if (run.state != LimitState::in && run.state != st) close(q, at, false, false);
    // The values may be null when both quantities are within limits, so they are read only past
    // this check.
    if (!out_of_limits(st)) continue;
    const float v = q == 0 ? values->T : values->RH;
    if (run.state == LimitState::in) {
      run = Run{};
      run.state = st;
      run.start = run.peak_at = at;
      run.peak = v;
      run.limit = q == 0 ? values->T_limit : values->RH_limit;
      run.peak_T = values->T;
      run.peak_RH = values->RH;
      run.after_gap = gap_before;
      if (first && has_before_ && before_[q] == st) {
        if (covered(at.at - before_at_)) {
          run.open_start = true;
        } else {
          run.after_gap = true;
        }
      }
    } else if (st == LimitState::above ? v > run.peak : v < run.peak) {
      run.peak = v;
      run.peak_at = at;
      run.peak_T = values->T;
      run.peak_RH = values->RH;
    }
  }
  prev_ = at;
}

bool ExcursionTracker::agrees_with(int64_t twice_gap) const {
  // With a longest covered interval of 90 and a shortest gap of 200, thresholds from 180 to 399
  // agree.
  if (longest_covered_ && 2 * *longest_covered_ > twice_gap) return false;
  return !shortest_gap_ || 2 * *shortest_gap_ > twice_gap;
}

void ExcursionTracker::finish(bool ends_in_gap) {
  for (int q = 0; q < 2; ++q) {
    if (runs_[q].state != LimitState::in) close(q, prev_, ends_in_gap, !ends_in_gap);
  }
}

std::vector<SummaryExcursion> ExcursionTracker::excursions() const {
  std::vector<SummaryExcursion> all;
  all.reserve(done_[0].size() + done_[1].size());
  // Runs of one quantity never overlap, so both lists are already sorted by start, as the merge
  // requires; it takes equal starts from the first list.
  std::merge(
      done_[0].begin(), done_[0].end(), done_[1].begin(), done_[1].end(), std::back_inserter(all),
      [](const SummaryExcursion& a, const SummaryExcursion& b) { return a.Start.at < b.Start.at; });
  return all;
}

}  // namespace velmora::models::Device
