/*
 * Pins the JSON form of an account down to the byte, then reads documents back. The encoding tests
 * compare whole strings, so member order, spacing and escaping all count, and the decoding tests
 * compare whole Admin values, so a member set by mistake fails too. Both fixtures set the process
 * time zone before each test, because times are written with the local offset. The password takes
 * part in neither direction: it is written as an empty string.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <ostream>

#include "models/Account/admin.hpp"

namespace velmora::models::Account {

// Readable failure messages.
void PrintTo(const Admin& a, std::ostream* os) {
  *os << encode_admin_document(a).first << " T_pass=" << a.T_pass;
}

}  // namespace velmora::models::Account

namespace {

using velmora::models::Time;
using velmora::models::Account::Admin;
using velmora::models::Account::decode_admin_document;
using velmora::models::Account::encode_admin_document;

// 2023-06-14 16:30:00 in Asia/Shanghai.
constexpr int64_t kCreated = 1686731400;

class AccountDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected text carries +08:00, so the host's own zone must not leak in. tzset makes the C
    // library pick up the changed variable.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }

  static Admin sample() {
    Admin a;
    a.Id = 7;
    a.T_uuid = "5b1e6f4c-0d7a-4c1b-9a53-2f0c8e1d7a90";
    a.T_pid = 3;
    a.T_pids = "Y|3|";
    a.T_power = 2;
    a.T_user = "demo";
    // Must not be empty, or the tests could not tell a blanked password from one that was unset.
    a.T_pass = "secret";
    a.T_name = "张三";
    a.T_phone = "13800000000";
    a.T_mail = "demo@example.org";
    a.T_wx = "";
    a.T_State = 1;
    a.CreateTime = Time{kCreated, 0};
    // A quarter second in nanoseconds; the encoder drops trailing zeros, so 250000000 is written
    // as .25.
    a.UpdateTime = Time{kCreated + 60, 250000000};
    return a;
  }
};

TEST_F(AccountDocument, EncodesFourteenMembersCompactWithEmptyPassword) {
  auto [doc, err] = encode_admin_document(sample());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(
      doc,
      R"({"Id":7,"T_uuid":"5b1e6f4c-0d7a-4c1b-9a53-2f0c8e1d7a90","T_pid":3,"T_pids":"Y|3|",)"
      R"("T_power":2,"T_user":"demo","T_pass":"","T_name":"张三","T_phone":"13800000000",)"
      R"("T_mail":"demo@example.org","T_wx":"","T_State":1,)"
      R"("CreateTime":"2023-06-14T16:30:00+08:00","UpdateTime":"2023-06-14T16:31:00.25+08:00"})");
}

TEST_F(AccountDocument, EscapesTextAndWritesZeroTimes) {
  // Members left at their defaults are still written, and a zero time becomes year 1 in UTC,
  // without the +08:00 offset.
  Admin a;
  a.T_name = "<b>\"A&B\"</b>\\";
  // The byte ff is not valid UTF-8 and is replaced by U+FFFD; e2 80 a8 is U+2028, valid but
  // written as an escape.
  a.T_wx = "\xff\xe2\x80\xa8\n";
  a.Id = -1;
  auto [doc, err] = encode_admin_document(a);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(doc,
            R"({"Id":-1,"T_uuid":"","T_pid":0,"T_pids":"","T_power":0,"T_user":"","T_pass":"",)"
            R"("T_name":"\u003cb\u003e\"A\u0026B\"\u003c/b\u003e\\","T_phone":"","T_mail":"",)"
            R"("T_wx":"\ufffd\u2028\n","T_State":0,"CreateTime":"0001-01-01T00:00:00Z",)"
            R"("UpdateTime":"0001-01-01T00:00:00Z"})");
}

TEST_F(AccountDocument, YearBeyond9999FailsToEncode) {
  Admin a = sample();
  // One second earlier is still year 9999, the last that fits a four-digit year. A failure must
  // leave no partial document behind.
  a.UpdateTime = Time{253402300800, 0};  // 10000-01-01T00:00:00Z
  auto [doc, err] = encode_admin_document(a);
  EXPECT_TRUE(err);
  EXPECT_TRUE(doc.empty());
}

TEST_F(AccountDocument, DecodesWhatItEncodesExceptThePassword) {
  Admin a = sample();
  auto decoded = decode_admin_document(encode_admin_document(a).first);
  ASSERT_TRUE(decoded);
  // The encoder wrote "" for the password, so the original has to lose its own before the two can
  // be equal.
  a.T_pass.clear();
  EXPECT_EQ(*decoded, a);
}

// The name becomes the test's suffix, and expected is compared just for documents that decode.
struct DecodeCase {
  const char* name;
  const char* doc;
  bool decodes;
  Admin expected;
};

Admin with_name_and_id(std::string name, int64_t id) {
  Admin a;
  a.T_name = std::move(name);
  a.Id = id;
  return a;
}

Admin with_times(Time create) {
  Admin a;
  a.CreateTime = create;
  return a;
}

class DecodeDocument : public ::testing::TestWithParam<DecodeCase> {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
};

TEST_P(DecodeDocument, Reads) {
  auto decoded = decode_admin_document(GetParam().doc);
  // Fatal on a mismatch, so a wrong outcome is reported once and no value is compared.
  ASSERT_EQ(decoded.has_value(), GetParam().decodes);
  if (decoded) {
    EXPECT_EQ(*decoded, GetParam().expected);
  }
}

// Two kinds of repetition differ here. "T_name" and "t_name" are separate keys that reach the same
// member, and the later one wins. A key repeated with the same spelling counts with its last value
// alone, so "Id":"x" followed by "Id":3 decodes although "x" by itself would be refused. A null
// member leaves its zero value, but a null document fails. 9223372036854775808 is one more than an
// int64_t can hold.
INSTANTIATE_TEST_SUITE_P(
    Documents, DecodeDocument,
    ::testing::Values(
        DecodeCase{"members_ignore_case", R"({"t_NAME":"x","ID":4})", true,
                   with_name_and_id("x", 4)},
        DecodeCase{"unknown_members_ignored", R"({"T_name":"x","Other":[1,{"a":2}],"Id":4})", true,
                   with_name_and_id("x", 4)},
        DecodeCase{"missing_members_stay_empty", "{}", true, Admin{}},
        DecodeCase{"null_leaves_zero", R"({"Id":null,"T_name":null,"CreateTime":null})", true,
                   Admin{}},
        DecodeCase{"later_member_wins", R"({"T_name":"a","t_name":"b","Id":1})", true,
                   with_name_and_id("b", 1)},
        DecodeCase{"repeated_key_keeps_its_last_value", R"({"Id":"x","T_name":"a","Id":3})", true,
                   with_name_and_id("a", 3)},
        DecodeCase{"utc_time", R"({"CreateTime":"2023-06-14T08:30:00Z"})", true,
                   with_times(Time{kCreated, 0})},
        DecodeCase{"escaped_text", R"({"T_name":"\u003cb\u003e","Id":2})", true,
                   with_name_and_id("<b>", 2)},
        DecodeCase{"invalid_json", R"({"Id":1,)", false, {}},
        DecodeCase{"trailing_garbage", R"({"Id":1}x)", false, {}},
        DecodeCase{"not_an_object", R"(["Id",1])", false, {}},
        DecodeCase{"null_document", "null", false, {}},
        DecodeCase{"number_as_text", R"({"Id":"1"})", false, {}},
        DecodeCase{"fractional_number", R"({"T_State":1.5})", false, {}},
        DecodeCase{"number_beyond_int64", R"({"Id":9223372036854775808})", false, {}},
        DecodeCase{"text_as_number", R"({"T_name":5})", false, {}},
        DecodeCase{"time_not_rfc3339", R"({"CreateTime":"2023-06-14 16:30:00"})", false, {}},
        DecodeCase{"time_as_number", R"({"UpdateTime":0})", false, {}},
        DecodeCase{"empty_bytes", "", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
