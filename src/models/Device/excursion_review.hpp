#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "models/Device/device_summary.hpp"
#include "models/record.hpp"

// Reviews of excursions, signed by the reviewer's password. Rows are only
// appended: a later review of one excursion supersedes the earlier, which is
// kept.
namespace velmora::models::Device {

/// One row of `velmora_excursion_review`: who signed what about which
/// excursion, with the excursion's figures as they were signed.
struct ExcursionReview {
  int64_t Id = 0;
  int64_t T_pid = 0;  // the company
  std::string T_sn;   // the sensor, as stored
  int64_t T_id = 0;
  std::string T_quantity;  // "T" or "RH"
  int64_t T_start = 0;     // the excursion's start instant, seconds since the epoch
  std::string T_start_at;  // that instant as the summary wrote it (ISO 8601 with offset)
  std::string T_kind;      // "above" or "below"
  int64_t T_duration = 0;  // seconds
  float T_peak = 0;
  float T_limit = 0;
  std::string T_reason;
  std::string T_impact;
  std::string T_comment;
  std::string T_meaning;  // what the signature means: "reviewed"
  std::string T_uuid;     // the signer
  std::string T_name;
  int64_t T_at = 0;          // milliseconds since the epoch, when signed
  int64_t T_supersedes = 0;  // the review this one replaces; 0: none
  int64_t T_audit = 0;       // the sequence number of its row in the audit trail
};

inline constexpr auto kExcursionReviewTable = record::table<ExcursionReview>(
    "models/Device", "ExcursionReview", "velmora_excursion_review",
    record::id(&ExcursionReview::Id),
    record::not_null(record::integer("T_pid", &ExcursionReview::T_pid), "0"),
    record::indexed(record::text("T_sn", &ExcursionReview::T_sn, 256)),
    record::not_null(record::integer("T_id", &ExcursionReview::T_id), "0"),
    record::text("T_quantity", &ExcursionReview::T_quantity, 8),
    record::not_null(record::bigint("T_start", &ExcursionReview::T_start), "0"),
    record::text("T_start_at", &ExcursionReview::T_start_at, 40),
    record::text("T_kind", &ExcursionReview::T_kind, 16),
    record::not_null(record::bigint("T_duration", &ExcursionReview::T_duration), "0"),
    record::real("T_peak", &ExcursionReview::T_peak),
    record::real("T_limit", &ExcursionReview::T_limit),
    record::text("T_reason", &ExcursionReview::T_reason, 32),
    record::text("T_impact", &ExcursionReview::T_impact, 32),
    record::text("T_comment", &ExcursionReview::T_comment, 2000),
    record::text("T_meaning", &ExcursionReview::T_meaning, 32),
    record::text("T_uuid", &ExcursionReview::T_uuid, 64),
    record::text("T_name", &ExcursionReview::T_name, 256),
    record::not_null(record::bigint("T_at", &ExcursionReview::T_at), "0"),
    record::not_null(record::bigint("T_supersedes", &ExcursionReview::T_supersedes), "0"),
    record::not_null(record::bigint("T_audit", &ExcursionReview::T_audit), "0"));
static_assert(record::well_formed(kExcursionReviewTable));

/// The fixed lists a review picks from.
inline constexpr std::string_view kReviewReasons[] = {
    "door_open", "defrost", "power", "equipment", "loading", "sensor_fault", "other"};
inline constexpr std::string_view kReviewImpacts[] = {"none", "product_assessed",
                                                      "product_rejected"};
inline constexpr size_t kReviewCommentMax = 2000;  // characters

/// What a signature on a review means.
inline constexpr std::string_view kReviewMeaning = "reviewed";

/// Whether `comment` is 1 to 2000 characters of valid UTF-8 without control
/// characters other than line ends and tabs.
[[nodiscard]] bool acceptable_review_comment(std::string_view comment);

/// The reviews of company `T_pid` for sensor `T_sn` number `T_id`, oldest
/// first, into `out`. Returns the database's failure (`out` empty).
[[nodiscard]] std::error_code Read_ExcursionReviews(int64_t T_pid, std::string_view T_sn,
                                                    int64_t T_id,
                                                    std::vector<ExcursionReview>& out);

/// The latest review of the excursion of `r` (sensor, quantity and start)
/// into `latest_id`, 0 when none. Returns the database's failure.
[[nodiscard]] std::error_code Read_ExcursionReview_Latest(const ExcursionReview& r,
                                                          int64_t& latest_id);

/// Appends `r` and sets its Id. Returns the database's failure.
[[nodiscard]] std::error_code Add_ExcursionReview(ExcursionReview& r);

/// Marks each excursion of `sensors` with its latest review of company
/// `T_pid`. Returns the database's failure (marks then incomplete).
[[nodiscard]] std::error_code Read_Summary_Reviews(int64_t T_pid,
                                                   std::vector<DeviceSummary>& sensors);

}  // namespace velmora::models::Device
