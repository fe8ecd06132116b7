/*
 * Checks the JSON output byte for byte, from the two append functions for strings and numbers up
 * to the Writer that nests them in objects and arrays. Writer places commas, line breaks and
 * indentation itself as begin, key, value and end calls arrive in document order. It either keeps
 * the text for str() or hands it to a sink in chunks, and it remembers a number it could not write
 * as an error to be read afterwards.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velmora::json {
namespace {

struct StringCase {
  std::string name;
  std::string input;
  std::string expected;
};

class EscapeTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(EscapeTest, WritesExactText) {
  std::string out;
  append_string(out, GetParam().input);
  EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, EscapeTest,
    ::testing::Values(
        StringCase{"Empty", "", R"("")"},
        StringCase{"QuoteAndBackslash", "a\"b\\c", R"("a\"b\\c")"},
        StringCase{"NamedControls", "\n\r\t", R"("\n\r\t")"},
        StringCase{"OtherControlsLowerHex", std::string("\x00\x01\x1f\b\f", 5),
                   R"("\u0000\u0001\u001f\u0008\u000c")"},
        StringCase{"DeleteIsPlain", "\x7f", "\"\x7f\""},
        StringCase{"HtmlCharacters", "<b>&</b>", R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
        StringCase{"SlashIsPlain", "a/b", R"("a/b")"},
        StringCase{"NonAsciiUnescaped", "账号密码错误! é 😀", "\"账号密码错误! é 😀\""},
        StringCase{"LineSeparators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        StringCase{"NeighbourOfSeparatorPlain", "\u2027\u202a", "\"\u2027\u202a\""},
        StringCase{"LoneContinuationByte", "a\x80z", R"("a\ufffdz")"},
        StringCase{"TruncatedSequenceEachByte", "\xe2\x82", R"("\ufffd\ufffd")"},
        StringCase{"TruncatedAtEnd", "ok\xf0\x9f\x98", R"("ok\ufffd\ufffd\ufffd")"},
        StringCase{"OverlongTwoByte", "\xc0\xaf", R"("\ufffd\ufffd")"},
        StringCase{"OverlongThreeByte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
        StringCase{"Surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        StringCase{"LastBeforeSurrogates", "\xed\x9f\xbf", "\"\xed\x9f\xbf\""},
        StringCase{"BeyondMaxCodePoint", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        StringCase{"MaxCodePoint", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
        StringCase{"InvalidLeadBytes", "\xff\xfe", R"("\ufffd\ufffd")"}),
    [](const auto& info) { return info.param.name; });

struct NumberCase {
  std::string name;
  double value;
  // Selects the append_number overload. A float must be shortened at its own precision: 36.6f
  // widened to double would print as 36.599998474121094.
  bool is_float;
  std::string expected;
};

class NumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberTest, WritesShortestRoundTrip) {
  const NumberCase& c = GetParam();
  std::string out;
  const bool ok =
      c.is_float ? append_number(out, static_cast<float>(c.value)) : append_number(out, c.value);
  ASSERT_TRUE(ok);
  EXPECT_EQ(out, c.expected);
}

// Plain digits are used from 0.000001 up to just below 1e21, and exponent form outside that range,
// with a plus sign for large values and no padding zeros: 1e-7, 1e+21. The float 123456789 prints
// as 123456790, because eight significant digits already identify the stored value.
INSTANTIATE_TEST_SUITE_P(
    Floats, NumberTest,
    ::testing::Values(
        NumberCase{"FloatTenth", 0.1, true, "0.1"}, NumberCase{"DoubleTenth", 0.1, false, "0.1"},
        NumberCase{"FloatPrecisionOfItsOwn", 36.6, true, "36.6"},
        NumberCase{"FloatLargeInteger", 123456789, true, "123456790"},
        NumberCase{"DoubleLargeInteger", 123456789, false, "123456789"},
        NumberCase{"Zero", 0, true, "0"}, NumberCase{"NegativeZero", -0.0, false, "-0"},
        NumberCase{"Negative", -12.5, true, "-12.5"},
        NumberCase{"SmallestPlain", 0.000001, false, "0.000001"},
        NumberCase{"SmallestPlainFloat", 0.000001, true, "0.000001"},
        NumberCase{"BelowPlainFloat", 1e-7, true, "1e-7"},
        NumberCase{"BelowPlainDouble", 1e-7, false, "1e-7"},
        NumberCase{"BelowPlainWithFraction", 1.5e-7, false, "1.5e-7"},
        NumberCase{"NegativeBelowPlain", -2.5e-9, false, "-2.5e-9"},
        NumberCase{"TwoDigitExponent", 1e-10, false, "1e-10"},
        NumberCase{"LargestPlain", 999999999999999900000.0, false, "999999999999999900000"},
        NumberCase{"ExponentFrom1e21", 1e21, false, "1e+21"},
        NumberCase{"FloatExponentFrom1e21", 1e21, true, "1e+21"},
        NumberCase{"FloatMax", std::numeric_limits<float>::max(), true, "3.4028235e+38"},
        NumberCase{"DoubleMin", 5e-324, false, "5e-324"}),
    [](const auto& info) { return info.param.name; });

TEST(NumberTest, RefusesNanAndInfinity) {
  std::string out;
  EXPECT_FALSE(append_number(out, std::nan("")));
  EXPECT_FALSE(append_number(out, std::numeric_limits<float>::infinity()));
  // A refused number must leave the output untouched, with no partial text behind.
  EXPECT_EQ(out, "");
}

TEST(WriterTest, IndentedLayout) {
  // The argument selects the indented layout, two spaces per level. Empty containers stay on one
  // line as {} and [], and no line break follows the last brace.
  Writer w(true);
  w.begin_object();
  w.member("Code", 200);
  // A key must be followed by exactly one value, which may be a whole container; member does both
  // steps for a scalar.
  w.key("Empty");
  w.begin_object();
  w.end_object();
  w.key("None");
  w.begin_array();
  w.end_array();
  w.key("List");
  w.begin_array();
  w.begin_object();
  w.member("A", int64_t{3});
  w.member("T", 1.5f);
  w.end_object();
  w.boolean(false);
  w.null();
  w.end_array();
  w.member("Ok", true);
  w.end_object();
  EXPECT_FALSE(w.failed());
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"Code\": 200,\n"
            "  \"Empty\": {},\n"
            "  \"None\": [],\n"
            "  \"List\": [\n"
            "    {\n"
            "      \"A\": 3,\n"
            "      \"T\": 1.5\n"
            "    },\n"
            "    false,\n"
            "    null\n"
            "  ],\n"
            "  \"Ok\": true\n"
            "}");
}

TEST(WriterTest, CompactLayout) {
  Writer w(false);
  w.begin_array();
  w.begin_object();
  w.member("k", "v<");
  // The smallest int64_t is built by subtraction because 9223372036854775808 does not fit the
  // type, so negating that literal would not work.
  w.member("n", int64_t{-9223372036854775807 - 1});
  w.end_object();
  w.begin_array();
  w.end_array();
  w.integer(0);
  w.end_array();
  EXPECT_EQ(w.str(), R"([{"k":"v\u003c","n":-9223372036854775808},[],0])");
}

// A scalar may be the whole document, without an enclosing container.
TEST(WriterTest, TopLevelScalar) {
  Writer w(true);
  w.string("x");
  EXPECT_EQ(w.str(), R"("x")");
}

// A bad number does not interrupt the calls; the caller finishes the document and then asks
// failed(). The infinity rows show that the first error is kept, since the later NaN would
// otherwise change the text.
TEST(WriterTest, NonFiniteNumberFailsWithEncoderText) {
  struct Case {
    double value;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {std::nan(""), "json: unsupported value: NaN"},
           {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
           {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"}}) {
    Writer w(true);
    w.begin_array();
    w.number(1.0);
    w.number(c.value);
    w.number(std::nanf(""));  // the first failure is the one reported
    w.end_array();
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(w.error(), c.error);
  }
}

TEST(WriterTest, SinkGetsChunksThatJoinToTheDocument) {
  Writer plain(false);
  std::vector<std::string> chunks;
  // The sink copies each view into a string of its own, so the chunks do not depend on the
  // writer's buffer after the call returns.
  Writer sunk(
      false, [&](std::string_view s) { chunks.emplace_back(s); }, 64);
  for (Writer* w : {&plain, &sunk}) {
    w->begin_array();
    for (int i = 0; i < 200; ++i) {
      w->begin_object();
      w->member("i", i);
      w->member("s", "text & more");
      w->end_object();
    }
    w->end_array();
  }
  // Hands over the rest that has not yet filled a chunk; without it the joined text could lack its
  // end.
  sunk.flush();
  ASSERT_GT(chunks.size(), 10u);
  std::string joined;
  for (const auto& c : chunks) {
    // A chunk may run past the 64 given to the constructor, but by less than another 64 bytes, so
    // buffering stays bounded for these short members.
    EXPECT_LT(c.size(), 64u + 64u);
    joined += c;
  }
  EXPECT_EQ(joined, plain.str());
  // After the flush the text has gone to the sink, so str() is not a second copy of the document.
  EXPECT_TRUE(sunk.str().empty());
}

}  // namespace
}  // namespace velmora::json
