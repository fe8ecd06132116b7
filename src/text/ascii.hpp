#pragma once

#include <string>
#include <string_view>

// ASCII-only helpers for protocol text (header names, media types, section
// names): the locale never changes how they compare.
namespace velmora::text {

/// Whether `a` and `b` are equal when ASCII letters are compared without case.
bool iequals(std::string_view a, std::string_view b);

/// `s` without leading and trailing blanks and tabs (HTTP optional white space).
std::string_view trim_blanks(std::string_view s);

/// `s` with ASCII capital letters made small; other bytes kept.
std::string to_lower(std::string_view s);

/// Calls `f` with each `sep`-separated item of `list`, trimmed of blanks and
/// tabs, in order, skipping empty items, until `f` returns false. Returns
/// false when `f` stopped the walk.
template <class F>
bool for_each_item(std::string_view list, char sep, F&& f) {
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(sep, i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view item = trim_blanks(list.substr(i, j - i));
    i = j + 1;
    if (!item.empty() && !f(item)) return false;
  }
  return true;
}

}  // namespace velmora::text
