/*
 * Checks the page numbers and JSON bodies of list replies, from the arithmetic up to the finished
 * text. Window cases compare Func_page with hand-written lists built by run() and join(), and a
 * table checks page_count at its rounding and overflow edges. The envelope tests feed such results
 * into R_JSONS, nest that in JSONS through a callback on the same Writer, and compare exact text,
 * which pins key order, escaping and indentation too.
 */
#include "controllers/lib/jsons.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace velmora::controllers::lib {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct PageCase {
  std::string name;
  int64_t page;
  int64_t pages;
  // A is the kind of entry and V its page number: 1 steps back, 2 lists pages before, 3 is the
  // current page, 4 lists pages after and 5 steps forward.
  std::vector<Page_T> window;
};

// Both ends are included, and `from` must not be greater than `to`: run(2, 6, 9) gives pages 6, 7,
// 8 and 9 with A = 2.
std::vector<Page_T> run(int64_t a, int64_t from, int64_t to) {
  std::vector<Page_T> r;
  for (int64_t v = from;; ++v) {
    r.push_back({a, v});
    // Leaving before ++v lets `to` be kMax, where one more increment would overflow.
    if (v == to) break;
  }
  return r;
}

std::vector<Page_T> join(std::initializer_list<std::vector<Page_T>> parts) {
  std::vector<Page_T> r;
  for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

class FuncPageTest : public ::testing::TestWithParam<PageCase> {};

TEST_P(FuncPageTest, BuildsWindow) {
  const PageCase& c = GetParam();
  const auto window = Func_page(c.page, c.pages);
  // ASSERT ends the test on a length mismatch, so the loop cannot index past the shorter list.
  ASSERT_EQ(window.size(), c.window.size());
  for (size_t i = 0; i < window.size(); ++i) {
    EXPECT_EQ(window[i].A, c.window[i].A) << "entry " << i;
    EXPECT_EQ(window[i].V, c.window[i].V) << "entry " << i;
  }
}

// Up to ten numbered pages are expected: at most four before the current one, the rest after it as
// far as the last page. Page 10 of 20 has 6 to 9 before and 11 to 15 after; page 3 has only two
// before it, so 4 to 10 follow.
INSTANTIATE_TEST_SUITE_P(
    Windows, FuncPageTest,
    ::testing::Values(
        PageCase{"NoPages", 1, 0, {{3, 1}}}, PageCase{"OnePage", 1, 1, {{3, 1}}},
        PageCase{"FirstOfMany", 1, 20, join({{{3, 1}}, run(4, 2, 10), {{5, 2}}})},
        PageCase{"Third", 3, 20, join({{{1, 2}}, run(2, 1, 2), {{3, 3}}, run(4, 4, 10), {{5, 4}}})},
        PageCase{"Middle", 10, 20,
                 join({{{1, 9}}, run(2, 6, 9), {{3, 10}}, run(4, 11, 15), {{5, 11}}})},
        PageCase{"Last", 20, 20, join({{{1, 19}}, run(2, 16, 19), {{3, 20}}})},
        PageCase{"BeyondLast", 5, 2, join({{{1, 4}}, run(2, 1, 4), {{3, 5}}})},
        PageCase{"PageZero", 0, 3, join({{{3, 0}}, run(4, 1, 3), {{5, 1}}})},
        PageCase{"LargestPage", kMax, kMax,
                 join({{{1, kMax - 1}}, run(2, kMax - 4, kMax - 1), {{3, kMax}}})},
        PageCase{"NearLargestPage", kMax - 2, kMax,
                 join({{{1, kMax - 3}},
                       run(2, kMax - 6, kMax - 3),
                       {{3, kMax - 2}},
                       run(4, kMax - 1, kMax),
                       {{5, kMax - 1}}})},
        PageCase{"SmallestPage", kMin, 2,
                 join({{{3, kMin}}, run(4, kMin + 1, kMin + 9), {{5, kMin + 1}}})}),
    [](const auto& info) { return info.param.name; });

TEST(PageCountTest, CeilingOfQuotient) {
  struct Case {
    int64_t num, len, pages;
  };
  // Rounding is towards positive infinity: 25 / 10 gives 3 and 12 / -5, or -2.4, gives -2. A zero
  // length gives 0, and kMin / -1, whose true result does not fit int64_t, gives kMax.
  for (const Case& c : std::vector<Case>{{0, 10, 0},
                                         {25, 10, 3},
                                         {30, 10, 3},
                                         {31, 10, 4},
                                         {12, -5, -2},
                                         {-12, 5, -2},
                                         {5, 0, 0},
                                         {0, 0, 0},
                                         {kMax, 1, kMax},
                                         {kMin, 1, kMin},
                                         {kMin, -1, kMax}}) {
    EXPECT_EQ(page_count(c.num, c.len), c.pages) << c.num << " / " << c.len;
  }
}

std::string indented(const auto& value) {
  json::Writer w(true);
  write_json(w, value);
  // EXPECT, not ASSERT: a fatal assertion returns void, which does not compile in a function
  // returning a string.
  EXPECT_FALSE(w.failed());
  return w.str();
}

TEST(EnvelopeTest, RefusedSignInBody) {
  EXPECT_EQ(indented(JSONS{202, "账号密码错误!", nullptr}),
            "{\n  \"Code\": 202,\n  \"Msg\": \"账号密码错误!\",\n  \"Data\": null\n}");
}

TEST(EnvelopeTest, MessageIsEscaped) {
  json::Writer w(false);
  write_json(w, JSONS{200, "<b>", [](json::Writer& d) { d.string("t"); }});
  EXPECT_EQ(w.str(), R"({"Code":200,"Msg":"\u003cb\u003e","Data":"t"})");
}

TEST(EnvelopeTest, EmptyDirectoryPage) {
  // Func_page(1, 0) still returns the current page, hence one entry in Pages. A null list callback
  // is written as null, while a callback that writes an empty array gives [].
  R_JSONS page{"DeviceSensor_lite", nullptr, 0, 1, page_count(0, 10), Func_page(1, 0)};
  EXPECT_EQ(indented(JSONS{200, "ok!", [&](json::Writer& w) { write_json(w, page); }}),
            "{\n"
            "  \"Code\": 200,\n"
            "  \"Msg\": \"ok!\",\n"
            "  \"Data\": {\n"
            "    \"DeviceSensor_lite\": null,\n"
            "    \"Num\": 0,\n"
            "    \"Page\": 1,\n"
            "    \"Page_size\": 0,\n"
            "    \"Pages\": [\n"
            "      {\n"
            "        \"A\": 3,\n"
            "        \"V\": 1\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(EnvelopeTest, ListAndEmptyList) {
  json::Writer w(false);
  write_json(w, R_JSONS{"DeviceSensor_data",
                        [](json::Writer& l) {
                          l.begin_array();
                          l.end_array();
                        },
                        0,
                        1,
                        0,
                        {}});
  EXPECT_EQ(w.str(), R"({"DeviceSensor_data":[],"Num":0,"Page":1,"Page_size":0,"Pages":[]})");
}

}  // namespace
}  // namespace velmora::controllers::lib
