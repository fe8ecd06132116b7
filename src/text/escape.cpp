/*
 * Copies text byte by byte, writing each control byte as three characters.
 */
#include "text/escape.hpp"

namespace velmora::text {

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, or bytes from 0x80 up could count as negative and be escaped.
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7f) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace velmora::text
