/*
 * Computes list pagination and writes the answer envelope and its payloads through json::Writer.
 * set_pages derives the page count first, because Func_page takes it as the limit for later pages
 * and the next link. The payload callbacks run right after a key, so each has to write exactly one
 * value.
 */
#include "controllers/lib/jsons.hpp"

#include <cmath>
#include <limits>

namespace velmora::controllers::lib {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Truncates toward zero; NaN is 0 and values beyond the range clamp, since a
// plain cast of those is undefined.
int64_t truncate(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is exact in double; every double below it converts.
  if (v >= 9223372036854775808.0) return kMax;
  if (v <= -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(v);
}

}  // namespace

std::vector<Page_T> Func_page(int64_t Page, int64_t Page_size) {
  std::vector<Page_T> pages;
  // Ten page numbers at most, plus the previous and next links.
  pages.reserve(12);
  if (Page > 1) pages.push_back({1, Page - 1});
  int64_t earlier = 0;
  while (earlier < 4 && Page > earlier + 1) ++earlier;
  // Page 7 of 20 has earlier = 4, giving 3 to 6, then 7 itself, and the loop after it adds 8 to
  // 12.
  for (int64_t k = earlier; k >= 1; --k) pages.push_back({2, Page - k});
  pages.push_back({3, Page});
  for (int64_t i = 1; i < 10 - earlier; ++i) {
    // The first test keeps Page + i in the second from overflowing.
    if (Page > kMax - i || Page + i > Page_size) break;
    pages.push_back({4, Page + i});
  }
  if (Page < Page_size) pages.push_back({5, Page + 1});
  return pages;
}

int64_t page_count(int64_t num, int64_t page_len) {
  if (page_len == 0) return 0;
  // Both operands become double before dividing, as integer division would lose the fraction: 21
  // records by 10 give 2.1, hence 3 pages.
  return truncate(std::ceil(static_cast<double>(num) / static_cast<double>(page_len)));
}

void set_pages(R_JSONS& r, int64_t total, int64_t page, int64_t page_len) {
  r.Num = total;
  r.Page_size = page_count(total, page_len);
  r.Pages = Func_page(page, r.Page_size);
}

void write_json(json::Writer& w, const Page_T& p) {
  w.begin_object();
  w.member("A", p.A);
  w.member("V", p.V);
  w.end_object();
}

void write_json(json::Writer& w, const JSONS& j) {
  w.begin_object();
  w.member("Code", static_cast<int64_t>(j.Code));
  w.member("Msg", j.Msg);
  w.key("Data");
  if (j.Data) {
    j.Data(w);
  } else {
    w.null();
  }
  w.end_object();
}

void write_json(json::Writer& w, const R_JSONS& r) {
  w.begin_object();
  w.key(r.list_name);
  if (r.list) {
    r.list(w);
  } else {
    w.null();
  }
  w.member("Num", r.Num);
  w.member("Page", r.Page);
  w.member("Page_size", r.Page_size);
  w.key("Pages");
  w.begin_array();
  for (const Page_T& p : r.Pages) write_json(w, p);
  w.end_array();
  w.end_object();
}

}  // namespace velmora::controllers::lib
