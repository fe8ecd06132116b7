/*
 * Checks how a cached JSON document becomes a set of sensor limits. Each row is decoded and
 * written back as compact JSON, and that text is compared with the expected one, so one comparison
 * covers every written member. Two kinds of bad input differ: an unusable time stops decoding but
 * keeps what was read before it, while a limit of the wrong type empties the whole set.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/writer.hpp"
#include "models/Device/device_sensor_parameter.hpp"

namespace {

using velmora::models::Device::decode_DeviceSensorParameter_R;

struct DecodeCase {
  // Becomes the test's name, so it must be unique in the table and hold only letters, digits and
  // underscores.
  const char* label;
  std::string document;
  std::string expected;  // the decoded set written compactly
};

// Joins the expected limits and the time into one object. limits must end in a comma, and the
// default time is what a set shows when no time was decoded.
std::string set(const std::string& limits, const std::string& time = "0001-01-01 00:00:00") {
  return "{" + limits + R"("T_time":")" + time + R"("})";
}

// The limits of an empty set, in the order the writer puts them out. The order matters because
// whole texts are compared.
const std::string kZeroLimits =
    R"("T_Tlower":0,"T_Tupper":0,"T_RHlower":0,"T_RHupper":0,"T_enprel":0,"T_tprel":0,)"
    R"("T_tpreu":0,"T_hprel":0,"T_hpreu":0,"T_en":0,"T_free":0,)";

class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, CachedDocument) {
  velmora::json::Writer w(false);
  // Decoding returns a set even for unreadable input, so failure shows up here as zero values and
  // not as an error.
  velmora::models::Device::write_json(w, decode_DeviceSensorParameter_R(GetParam().document));
  EXPECT_EQ(w.str(), GetParam().expected);
}

// The offset of a time is dropped, not applied: 03:04:05+08:00 is written as 03:04:05. With
// T_Tlower 1, T_time 5, T_Tupper 2 in that order, the lower limit stays 1 and the upper remains 0,
// as the number ends decoding. With T_Tupper 2 before T_Tlower "1", even the 2 is discarded.
// Broken syntax or text after the object also gives the empty set, however good the members before
// it. Unknown members are skipped with their contents, so a T_Tlower nested inside x neither sets
// nor spoils anything, and neither 100 nested arrays nor a stray byte in a note harms the rest.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decode,
    ::testing::Values(
        DecodeCase{"full_rfc3339",
                   R"({"T_Tlower":-20.5,"T_Tupper":8,"T_RHlower":30,"T_RHupper":80,"T_enprel":1,)"
                   R"("T_tprel":0.5,"T_tpreu":0.25,"T_hprel":1,"T_hpreu":2,"T_en":1,"T_free":3,)"
                   R"("T_time":"2024-01-02T03:04:05+08:00"})",
                   set(R"("T_Tlower":-20.5,"T_Tupper":8,"T_RHlower":30,"T_RHupper":80,)"
                       R"("T_enprel":1,"T_tprel":0.5,"T_tpreu":0.25,"T_hprel":1,"T_hpreu":2,)"
                       R"("T_en":1,"T_free":3,)",
                       "2024-01-02 03:04:05")},
        DecodeCase{"utc_time_keeps_its_wall_clock", R"({"T_time":"2024-01-01T20:00:00Z"})",
                   set(kZeroLimits, "2024-01-01 20:00:00")},
        DecodeCase{"null_time", R"({"T_Tupper":5,"T_time":null})",
                   set(R"("T_Tlower":0,"T_Tupper":5,"T_RHlower":0,"T_RHupper":0,"T_enprel":0,)"
                       R"("T_tprel":0,"T_tpreu":0,"T_hprel":0,"T_hpreu":0,"T_en":0,"T_free":0,)")},
        DecodeCase{"own_written_time_accepted", R"({"T_Tlower":1,"T_time":"2024-01-02 03:04:05"})",
                   set(R"("T_Tlower":1,"T_Tupper":0,"T_RHlower":0,"T_RHupper":0,"T_enprel":0,)"
                       R"("T_tprel":0,"T_tpreu":0,"T_hprel":0,"T_hpreu":0,"T_en":0,"T_free":0,)",
                       "2024-01-02 03:04:05")},
        DecodeCase{"number_time_ends_decoding", R"({"T_Tlower":1,"T_time":5,"T_Tupper":2})",
                   set(R"("T_Tlower":1,"T_Tupper":0,"T_RHlower":0,"T_RHupper":0,"T_enprel":0,)"
                       R"("T_tprel":0,"T_tpreu":0,"T_hprel":0,"T_hpreu":0,"T_en":0,"T_free":0,)")},
        DecodeCase{"unreadable_time_text_ends_decoding", R"({"T_time":"yesterday","T_Tlower":1})",
                   set(kZeroLimits)},
        DecodeCase{"names_without_case_unknown_ignored",
                   R"({"t_tlower":3,"T_RHUPPER":70,"extra":"x","T_Name":[1]})",
                   set(R"("T_Tlower":3,"T_Tupper":0,"T_RHlower":0,"T_RHupper":70,"T_enprel":0,)"
                       R"("T_tprel":0,"T_tpreu":0,"T_hprel":0,"T_hpreu":0,"T_en":0,"T_free":0,)")},
        DecodeCase{"float_narrowed", R"({"T_Tlower":0.1})",
                   set(R"("T_Tlower":0.1,"T_Tupper":0,"T_RHlower":0,"T_RHupper":0,"T_enprel":0,)"
                       R"("T_tprel":0,"T_tpreu":0,"T_hprel":0,"T_hpreu":0,"T_en":0,"T_free":0,)")},
        DecodeCase{"not_json", R"({"T_Tlower":1,)", set(kZeroLimits)},
        DecodeCase{"not_an_object", R"([1,2])", set(kZeroLimits)},
        DecodeCase{"text_limit_gives_empty_set", R"({"T_Tupper":2,"T_Tlower":"1"})",
                   set(kZeroLimits)},
        DecodeCase{"fraction_in_integer_gives_empty_set", R"({"T_Tupper":2,"T_en":1.5})",
                   set(kZeroLimits)},
        DecodeCase{"limit_beyond_float_gives_empty_set", R"({"T_Tupper":1e300})", set(kZeroLimits)},
        // Members apply in text order, a repeated one each time it occurs.
        DecodeCase{"repeat_after_bad_time_not_applied", R"({"T_Tlower":1,"T_time":5,"T_Tlower":2})",
                   set(R"("T_Tlower":1,"T_Tupper":0,"T_RHlower":0,"T_RHupper":0,"T_enprel":0,)"
                       R"("T_tprel":0,"T_tpreu":0,"T_hprel":0,"T_hpreu":0,"T_en":0,"T_free":0,)")},
        DecodeCase{"repeat_wrong_type_gives_empty_set", R"({"T_Tlower":"x","T_Tlower":1})",
                   set(kZeroLimits)},
        DecodeCase{"invalid_utf8_in_ignored_text", "{\"T_Tlower\":1,\"note\":\"\xff\"}",
                   set(R"("T_Tlower":1,"T_Tupper":0,"T_RHlower":0,"T_RHupper":0,"T_enprel":0,)"
                       R"("T_tprel":0,"T_tpreu":0,"T_hprel":0,"T_hpreu":0,"T_en":0,"T_free":0,)")},
        DecodeCase{"deep_ignored_member",
                   R"({"T_Tlower":1,"x":)" + std::string(100, '[') + std::string(100, ']') + "}",
                   set(R"("T_Tlower":1,"T_Tupper":0,"T_RHlower":0,"T_RHupper":0,"T_enprel":0,)"
                       R"("T_tprel":0,"T_tpreu":0,"T_hprel":0,"T_hpreu":0,"T_en":0,"T_free":0,)")},
        DecodeCase{"nested_limit_member_ignored", R"({"x":{"T_Tlower":"bad"},"T_Tupper":4} )",
                   set(R"("T_Tlower":0,"T_Tupper":4,"T_RHlower":0,"T_RHupper":0,"T_enprel":0,)"
                       R"("T_tprel":0,"T_tpreu":0,"T_hprel":0,"T_hpreu":0,"T_en":0,"T_free":0,)")},
        DecodeCase{"trailing_data", R"({"T_Tupper":4} x)", set(kZeroLimits)}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
