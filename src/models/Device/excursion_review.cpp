/*
 * Stores signed reviews of excursions and puts the newest one on each excursion of a summary. A
 * review is tied to its excursion by sensor, company, quantity and start instant, with nothing
 * pointing at a summary row. Reviews are only added here, so a changed verdict is a further row
 * and the highest ID counts as current. The summary path reads a sensor's reviews in ID order and
 * lets later ones overwrite earlier ones in a map.
 */
#include "models/Device/excursion_review.hpp"

#include <map>
#include <tuple>

#include "store/db.hpp"

namespace velmora::models::Device {
namespace {

// Supplies both the column list of the SELECT and the reader of its rows, which keeps the two in
// the same order.
constexpr auto kAll = record::select_all(kExcursionReviewTable);

// Which excursion a review is of, within one sensor.
using ExcursionKey = std::tuple<std::string, int64_t>;  // quantity, start instant

}  // namespace

// Decodes the UTF-8 by hand so that the limit counts code points, not bytes: C3 A9 gives 0x03,
// then (0x03 << 6) | 0x29 = 0xE9, one character. CR LF counts as two, and an empty comment is
// refused.
bool acceptable_review_comment(std::string_view comment) {
  size_t characters = 0;
  for (size_t i = 0; i < comment.size();) {
    const auto c = static_cast<unsigned char>(comment[i]);
    size_t length = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      length = 1;
      code = c;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      // A continuation byte (0x80 to 0xBF) where a character should start ends up here, as does
      // 0xF8 and above.
      return false;
    }
    // Must come before the loop below, which reads up to comment[i + length - 1]; a character cut
    // off at the end is refused.
    if (i + length > comment.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(comment[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and code points past Unicode are no text.
    static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // kLeast is indexed by byte length: C0 AF decodes to 0x2F, below the 0x80 that two bytes must
    // reach, so it is refused.
    if (code < kLeast[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      return false;
    }
    // Line ends (a form sends CR LF) and tabs are text; other controls are not.
    if ((code < 0x20 && code != '\n' && code != '\r' && code != '\t') || code == 0x7F) return false;
    i += length;
    ++characters;
  }
  return characters >= 1 && characters <= kReviewCommentMax;
}

std::error_code Read_ExcursionReviews(int64_t T_pid, std::string_view T_sn, int64_t T_id,
                                      std::vector<ExcursionReview>& out) {
  static const std::string kSql = "SELECT " + kAll.columns() +
                                  " FROM velmora_excursion_review WHERE t_sn = ? AND t_id = ? "
                                  "AND t_pid = ? ORDER BY ID";
  out.clear();
  const std::error_code err =
      record::query(kSql, {T_sn, T_id, T_pid}, kAll,
                    [&](const store::Row& row) { kAll.read(row, out.emplace_back()); });
  // A failure midway may have appended rows already; callers get all the reviews or none.
  if (err) out.clear();
  return err;
}

std::error_code Read_ExcursionReview_Latest(const ExcursionReview& r, int64_t& latest_id) {
  // MAX without GROUP BY yields one row even when nothing matches, holding NULL, so the callback
  // also runs for an excursion without reviews.
  static const std::string kSql =
      "SELECT MAX(ID) FROM velmora_excursion_review WHERE t_sn = ? AND t_id = ? AND t_pid = ? "
      "AND t_quantity = ? AND t_start = ?";
  latest_id = 0;
  return store::query(
      kSql, {std::string_view(r.T_sn), r.T_id, r.T_pid, std::string_view(r.T_quantity), r.T_start},
      {store::Column::integer}, [&](const store::Row& row) { latest_id = row.integer(0); });
}

// Writes `r` as given, so the comment rule and T_supersedes must be settled before the call. Only
// r.Id changes, set from the returned row.
std::error_code Add_ExcursionReview(ExcursionReview& r) {
  static constexpr auto kWritten = record::select(
      kExcursionReviewTable, &ExcursionReview::T_pid, &ExcursionReview::T_sn,
      &ExcursionReview::T_id, &ExcursionReview::T_quantity, &ExcursionReview::T_start,
      &ExcursionReview::T_start_at, &ExcursionReview::T_kind, &ExcursionReview::T_duration,
      &ExcursionReview::T_peak, &ExcursionReview::T_limit, &ExcursionReview::T_reason,
      &ExcursionReview::T_impact, &ExcursionReview::T_comment, &ExcursionReview::T_meaning,
      &ExcursionReview::T_uuid, &ExcursionReview::T_name, &ExcursionReview::T_at,
      &ExcursionReview::T_supersedes, &ExcursionReview::T_audit);
  // The row's number comes back in the same round trip.
  static const std::string kSql = "INSERT INTO velmora_excursion_review (" + kWritten.columns() +
                                  ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                  "?, ?) RETURNING ID";
  // Values bind by position: their order must follow kWritten, and a new column needs a member
  // there, a placeholder and a value here.
  return store::query(
      kSql,
      {r.T_pid, std::string_view(r.T_sn), r.T_id, std::string_view(r.T_quantity), r.T_start,
       std::string_view(r.T_start_at), std::string_view(r.T_kind), r.T_duration,
       static_cast<double>(r.T_peak), static_cast<double>(r.T_limit), std::string_view(r.T_reason),
       std::string_view(r.T_impact), std::string_view(r.T_comment), std::string_view(r.T_meaning),
       std::string_view(r.T_uuid), std::string_view(r.T_name), r.T_at, r.T_supersedes, r.T_audit},
      {store::Column::integer}, [&](const store::Row& row) { r.Id = row.integer(0); });
}

// An outage returns at once, leaving marks already set on earlier sensors in place.
std::error_code Read_Summary_Reviews(int64_t T_pid, std::vector<DeviceSummary>& sensors) {
  // A pair the request repeats repeats its summary: read once per sensor.
  std::map<std::pair<std::string, int64_t>, std::map<ExcursionKey, ExcursionReviewMark>> read;
  for (DeviceSummary& s : sensors) {
    if (s.Excursions.empty()) continue;
    auto [at, fresh] = read.try_emplace({s.T_sn, s.T_id});
    if (fresh) {
      std::vector<ExcursionReview> reviews;
      if (std::error_code err = Read_ExcursionReviews(T_pid, s.T_sn, s.T_id, reviews)) return err;
      // Oldest first: each later review of an excursion takes its place.
      for (ExcursionReview& r : reviews) {
        // With reviews 4 and 9 of one excursion, 9 is assigned last and stays. The key copies its
        // fields, while the texts can be moved because `reviews` is local.
        at->second[{r.T_quantity, r.T_start}] = ExcursionReviewMark{r.Id,
                                                                    std::move(r.T_name),
                                                                    r.T_at,
                                                                    std::move(r.T_reason),
                                                                    std::move(r.T_impact),
                                                                    std::move(r.T_comment),
                                                                    r.T_supersedes};
      }
    }
    for (SummaryExcursion& e : s.Excursions) {
      // The start must match to the second: a review stored for start 1000 is not found for an
      // excursion starting at 1060, whose Review is left as it was.
      const auto found = at->second.find({e.humidity ? "RH" : "T", e.Start.at});
      // Copied, not moved, since a repeated sensor takes the same mark from the map again.
      if (found != at->second.end()) e.Review = found->second;
    }
  }
  return {};
}

}  // namespace velmora::models::Device
