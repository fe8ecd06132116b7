/*
 * Parses decimal text by building the value below zero and flipping its sign at the end.
 */
#include "text/integer.hpp"

#include <limits>

namespace velmora::text {

std::optional<int64_t> parse_int64(std::string_view s, bool clamp) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number: its range holds the minimum.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t acc = 0;
  bool overflow = false;
  for (char c : s) {
    // Digits are still checked after an overflow, so a long number with a stray letter gives
    // nothing instead of a clamped limit.
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (!overflow) {
      // From -922337203685477580, digit 8 lands exactly on the minimum; digit 9 makes the bound
      // -922337203685477579, so it overflows.
      if (acc < (kMin + digit) / 10) {
        overflow = true;
      } else {
        acc = acc * 10 - digit;
      }
    }
  }
  if (overflow) {
    if (!clamp) return std::nullopt;
    return negative ? kMin : std::numeric_limits<int64_t>::max();
  }
  if (negative) return acc;
  // 9223372036854775808 without a minus sign: negating the minimum would overflow.
  if (acc == kMin) {
    if (!clamp) return std::nullopt;
    return std::numeric_limits<int64_t>::max();
  }
  return -acc;
}

int64_t to_int64(std::string_view s) { return parse_int64(s, /*clamp=*/true).value_or(0); }

}  // namespace velmora::text
