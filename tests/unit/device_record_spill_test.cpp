/*
 * Checks that records put into a RecordSpill come back unchanged, in order and for the asked
 * range, whether held in memory or in its file. Records are appended between begin_segment() and
 * end_segment(), and the returned Segment is the handle for later replays. The test interleaves
 * appending and replaying, then clears the spill and uses it again.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "models/Device/device_data_json.hpp"
#include "models/Device/record_spill.hpp"

namespace velmora::models::Device {
namespace {

// Builds the same record for the same i, so expected values can be made anew. Name and site vary
// in length, and the site ends in a newline and a quote: i = 5 gives 55 x characters before them.
DeviceData_R record(int64_t i) {
  DeviceData_R r;
  r.T_id = i;
  r.T_name = i % 3 == 0 ? "" : "limit set " + std::to_string(i);
  r.T_t = static_cast<float>(i) * 0.25f - 40;
  r.T_rh = static_cast<float>(i % 100);
  r.T_Site = std::string(static_cast<size_t>(i % 7) * 11, 'x') + "\n\"";
  r.T_tl = -1.5f;
  r.T_tu = 8;
  r.T_rhl = 30;
  r.T_rhu = static_cast<float>(i % 2);
  r.T_time = "2024-01-01 00:00:" + std::to_string(10 + i % 50);
  return r;
}

std::string text(const DeviceData_R& r) {
  json::Writer w(false);
  write_json(w, r);
  return w.take();
}

// Segments larger than the memory part go on in the file; each replays its
// own records in the order kept, and only those of the range asked for.
TEST(RecordSpill, SegmentsReplayWhatTheyKeptFromMemoryAndFile) {
  RecordSpill spill;
  std::vector<RecordSpill::Segment> segments;
  // Half-open ranges, so the segments hold 700, 1400, 1 and 0 records.
  const std::pair<int64_t, int64_t> kept[] = {{0, 700}, {100, 1500}, {5, 6}, {0, 0}};
  for (const auto& [from, to] : kept) {
    spill.begin_segment();
    for (int64_t i = from; i < to; ++i) ASSERT_FALSE(spill.append(i, record(i)));
    segments.push_back(spill.end_segment());
  }
  struct Ask {
    size_t segment;
    int64_t from, to;
  };
  // Ranges may reach past a segment or miss it: 650 to 10000 of the first yields the 50 records
  // 650 to 699, and 2000 to 3000 of the second yields none.
  for (const Ask& a : {Ask{0, 0, 700}, Ask{1, 100, 1500}, Ask{1, 1200, 1300}, Ask{0, 650, 10000},
                       Ask{2, 0, 100}, Ask{3, 0, 100}, Ask{1, 2000, 3000}}) {
    std::vector<std::string> got;
    ASSERT_FALSE(spill.replay(segments[a.segment], a.from, a.to,
                              [&](const DeviceData_R& r) { got.push_back(text(r)); }));
    std::vector<std::string> want;
    const auto& [kept_from, kept_to] = kept[a.segment];
    for (int64_t i = std::max(a.from, kept_from); i < std::min(a.to, kept_to); ++i)
      want.push_back(text(record(i)));
    EXPECT_EQ(got, want) << a.segment << " " << a.from << ".." << a.to;
  }

  // A segment kept after replays goes on at the end of the file.
  spill.begin_segment();
  // The index given to append() differs from the record's own T_id here, which shows that replay()
  // selects by the index.
  for (int64_t i = 0; i < 50; ++i) ASSERT_FALSE(spill.append(i, record(i + 3)));
  const RecordSpill::Segment later = spill.end_segment();
  std::vector<std::string> got, want;
  ASSERT_FALSE(spill.replay(later, 0, 50, [&](const DeviceData_R& r) { got.push_back(text(r)); }));
  for (int64_t i = 0; i < 50; ++i) want.push_back(text(record(i + 3)));
  EXPECT_EQ(got, want);
  got.clear();
  // The older one-record segment must still be readable after the later append.
  ASSERT_FALSE(
      spill.replay(segments[2], 0, 10, [&](const DeviceData_R& r) { got.push_back(text(r)); }));
  EXPECT_EQ(got, std::vector<std::string>{text(record(5))});

  // Emptied, it keeps new segments as a fresh one would.
  spill.clear();
  spill.begin_segment();
  for (int64_t i = 0; i < 1100; ++i) ASSERT_FALSE(spill.append(i, record(i + 7)));
  const RecordSpill::Segment again = spill.end_segment();
  int64_t n = 0;
  ASSERT_FALSE(spill.replay(again, 1090, 1100, [&](const DeviceData_R& r) {
    EXPECT_EQ(text(r), text(record(1090 + n + 7)));
    ++n;
  }));
  // The checks inside the callback would pass unseen if it were not called, so the calls are
  // counted.
  EXPECT_EQ(n, 10);
}

}  // namespace
}  // namespace velmora::models::Device
