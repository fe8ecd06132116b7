/*
 * Turns setting text into usable values, giving the caller's fallback rather than an error.
 */
#include "web/limit_setting.hpp"

#include "text/ascii.hpp"
#include "text/integer.hpp"

namespace velmora::web {

uint64_t limit_setting(std::string_view text, uint64_t fallback, uint64_t max) {
  auto v = text::parse_int64(text, false);
  // The test for values below 1 comes first, so the cast never sees a negative number, which would
  // turn huge.
  if (!v || *v < 1 || static_cast<uint64_t>(*v) > max) return fallback;
  return static_cast<uint64_t>(*v);
}

std::vector<std::string> list_setting(std::string_view text, std::vector<std::string> fallback) {
  std::vector<std::string> items;
  text::for_each_item(text, ',', [&](std::string_view item) {
    items.emplace_back(item);
    return true;
  });
  if (items.empty()) return fallback;
  return items;
}

}  // namespace velmora::web
