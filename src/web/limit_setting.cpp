#include "web/limit_setting.hpp"

#include "text/integer.hpp"

namespace velmora::web {

uint64_t limit_setting(std::string_view text, uint64_t fallback, uint64_t max) {
  auto v = text::parse_int64(text, false);
  if (!v || *v < 1 || static_cast<uint64_t>(*v) > max) return fallback;
  return static_cast<uint64_t>(*v);
}

}  // namespace velmora::web
