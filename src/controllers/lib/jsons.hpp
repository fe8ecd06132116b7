#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "json/writer.hpp"

// The JSON envelope of every answer, the paged-list payload and its page
// window.
namespace velmora::controllers::lib {

/// One entry of a page window: A is the kind (1 previous, 2 earlier page,
/// 3 current page, 4 later page, 5 next), V the page it stands for.
struct Page_T {
  int64_t A = 0;
  int64_t V = 0;

  friend bool operator==(const Page_T&, const Page_T&) = default;
};

/// The page window around `Page` of `Page_size` pages: previous link, up to
/// four earlier pages, the current page, later pages up to ten page numbers
/// in all, next link. Entries whose page number would pass the 64-bit range
/// are left out.
std::vector<Page_T> Func_page(int64_t Page, int64_t Page_size);

/// Number of pages for `num` records of `page_len` each: the ceiling of the
/// double-precision quotient, its fraction dropped; 0 for a page length of 0
/// and the nearest limit for a quotient beyond the 64-bit range.
int64_t page_count(int64_t num, int64_t page_len);

/// The envelope: members Code, Msg and Data in that order. An empty Data
/// writes null.
struct JSONS {
  int16_t Code = 0;
  std::string Msg;
  std::function<void(json::Writer&)> Data;
};

/// A page of a list with its pagination. `list_name` is the member name of
/// the list ("DeviceSensor_lite" or "DeviceSensor_data"); an empty `list`
/// writes null. `Page_size` is the number of pages.
struct R_JSONS {
  std::string list_name;
  std::function<void(json::Writer&)> list;
  int64_t Num = 0;
  int64_t Page = 0;
  int64_t Page_size = 0;
  std::vector<Page_T> Pages;
};

/// Sets `r`'s total, page count and page window for `total` records in pages
/// of `page_len`, around `page`.
void set_pages(R_JSONS& r, int64_t total, int64_t page, int64_t page_len);

void write_json(json::Writer& w, const Page_T& p);
void write_json(json::Writer& w, const JSONS& j);
void write_json(json::Writer& w, const R_JSONS& r);

}  // namespace velmora::controllers::lib
