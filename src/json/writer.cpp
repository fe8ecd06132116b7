/*
 * Builds JSON text in a buffer, with string escaping and number formatting in free functions that
 * the Writer methods share. Each value, key and opening bracket first passes through before_value,
 * which uses the container stack and after_key_ to decide on commas and line breaks. Finished
 * values and closing brackets end in maybe_flush, which empties the buffer into the sink once a
 * chunk has filled. Callers must pair begin and end calls and follow each key with one value,
 * since the writer does not check this.
 */
#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

namespace velmora::json {

namespace {

// Byte classes for the string scanner: plain ASCII copied as is, ASCII that
// needs an escape, and the start of a multi-byte (or invalid) sequence.
enum : unsigned char { kPlain = 0, kEscape = 1, kHigh = 2 };

constexpr std::array<unsigned char, 256> make_classes() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
  t['"'] = kEscape;
  t['\\'] = kEscape;
  t['<'] = kEscape;
  t['>'] = kEscape;
  t['&'] = kEscape;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}

// Built at compile time, so the scanner pays one table lookup per byte.
constexpr std::array<unsigned char, 256> kClasses = make_classes();
constexpr char kHex[] = "0123456789abcdef";

// Four hex digits reach U+FFFF at most; the callers here pass only ASCII, U+2028 and U+2029.
void append_u_escape(std::string& out, unsigned c) {
  char buf[6] = {
      '\\', 'u', kHex[(c >> 12) & 0xf], kHex[(c >> 8) & 0xf], kHex[(c >> 4) & 0xf], kHex[c & 0xf]};
  out.append(buf, 6);
}

void append_ascii_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      break;
    case '\\':
      out.append("\\\\", 2);
      break;
    case '\n':
      out.append("\\n", 2);
      break;
    case '\r':
      out.append("\\r", 2);
      break;
    case '\t':
      out.append("\\t", 2);
      break;
    default:
      append_u_escape(out, c);
  }
}

bool is_cont(unsigned char c) { return (c & 0xc0) == 0x80; }

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the byte there
// does not start one (overlong forms, surrogates and code points beyond
// U+10FFFF are not well formed).
size_t utf8_length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const size_t left = s.size() - i;
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    return left >= 2 && is_cont(at(1)) ? 2 : 0;
  }
  if (b0 >= 0xe0 && b0 <= 0xef) {
    if (left < 3) return 0;
    const unsigned char b1 = at(1);
    // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
    // encode a surrogate.
    const unsigned char lo = b0 == 0xe0 ? 0xa0 : 0x80;
    const unsigned char hi = b0 == 0xed ? 0x9f : 0xbf;
    return b1 >= lo && b1 <= hi && is_cont(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    if (left < 4) return 0;
    const unsigned char b1 = at(1);
    // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would pass
    // U+10FFFF.
    const unsigned char lo = b0 == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xf4 ? 0x8f : 0xbf;
    return b1 >= lo && b1 <= hi && is_cont(at(2)) && is_cont(at(3)) ? 4 : 0;
  }
  return 0;
}

// Writes the digits of a shortest scientific form ("d.ddde±XX") in plain
// notation.
void append_plain(std::string& out, const char* first, const char* last) {
  if (*first == '-') {
    out.push_back('-');
    ++first;
  }
  // The exponent ends the text: a few steps back beat a library search.
  const char* e = last - 1;
  while (e > first && *e != 'e') --e;
  // Shortest round-trip output has at most 17 significant digits for a double, so 32 is ample.
  char digits[32];
  size_t n = 0;
  for (const char* p = first; p < e; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus sign, so a plus is stepped over.
  std::from_chars(e + 1 + (e[1] == '+'), last, exp);
  if (exp >= 0) {
    const auto int_len = static_cast<size_t>(exp) + 1;
    // 1.5e+20 has digits 15 and int_len 21, so 19 zeros follow. 1.23456785e+07 has nine digits and
    // int_len 8, so the point goes in after the eighth: 12345678.5.
    if (n <= int_len) {
      out.append(digits, n);
      out.append(int_len - n, '0');
    } else {
      out.append(digits, int_len);
      out.push_back('.');
      out.append(digits + int_len, n - int_len);
    }
  } else {
    out.append("0.", 2);
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, n);
  }
}

template <class F>
bool append_float(std::string& out, F v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  const F abs = std::fabs(v);
  if (abs >= F(1e-6) && abs < F(1e7)) {
    // Here every integer is exact, so the shortest fixed text has the
    // shortest digits in plain notation: no conversion from the exponent form.
    const auto f = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, f.ptr);
    return true;
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  // Zero is excluded here so that it is written in plain notation.
  if (abs != 0 && (abs < F(1e-6) || abs >= F(1e21))) {
    // "1e-07" is written "1e-7"; exponents of two or more digits stay.
    const char* last = r.ptr;
    const size_t n = static_cast<size_t>(last - buf);
    // An e four places from the end means a two-digit exponent. For 1e-07 the copy stops after the
    // minus sign and the final 7 is added, skipping the zero.
    if (n >= 4 && last[-4] == 'e' && last[-3] == '-' && last[-2] == '0') {
      out.append(buf, n - 2);
      out.push_back(last[-1]);
    } else {
      out.append(buf, n);
    }
    return true;
  }
  // Left for this call are zero and magnitudes from 1e7 to below 1e21. Zero arrives as 0e+00 and
  // becomes 0; negative zero keeps its sign.
  append_plain(out, buf, r.ptr);
  return true;
}

template <class F>
std::string unsupported(F v) {
  if (std::isnan(v)) return "json: unsupported value: NaN";
  return v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Plain bytes are gathered into a run and appended together; only the byte that stops the run
    // needs a decision.
    size_t run = i;
    while (run < n && kClasses[static_cast<unsigned char>(s[run])] == kPlain) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (kClasses[c] == kEscape) {
      append_ascii_escape(out, c);
      ++i;
      continue;
    }
    const size_t len = utf8_length(s, i);
    if (len == 0) {
      out.append("\\ufffd", 6);
      // Only one byte is skipped, so scanning resumes at the next one. A three-byte character cut
      // after two bytes thus gives two replacements.
      ++i;
    } else if (len == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      // U+2028 and U+2029 end lines in JavaScript source.
      append_u_escape(out, 0x2028u | (static_cast<unsigned char>(s[i + 2]) & 1u));
      i += 3;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  out.push_back('"');
}

// Has to step over invalid bytes exactly as append_string does, one replacement per byte, or the
// two results would no longer correspond.
void append_text(std::string& out, std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t run = i;
    while (run < n && static_cast<unsigned char>(s[run]) < 0x80) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const size_t len = utf8_length(s, i);
    if (len == 0) {
      out.append("\xef\xbf\xbd", 3);
      ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
}

bool append_number(std::string& out, float v) { return append_float(out, v); }
bool append_number(std::string& out, double v) { return append_float(out, v); }

Writer::Writer(bool indent) : indent_(indent) {}

Writer::Writer(bool indent, std::function<void(std::string_view)> sink, size_t chunk)
    : indent_(indent), sink_(std::move(sink)), chunk_(chunk) {
  // The buffer is checked only after a value is complete, so it can run past chunk_; the extra
  // room absorbs small overruns without reallocating.
  out_.reserve(chunk_ + 256);
}

void Writer::newline_indent() {
  // A line break with the indentation of the usual depths, in one append.
  static constexpr std::string_view kBreak =
      "\n                                                                ";
  // The stack holds one character per open container, so its size is the depth.
  const size_t width = stack_.size() * 2;
  if (width < kBreak.size()) {
    out_.append(kBreak.data(), width + 1);
    return;
  }
  out_.push_back('\n');
  out_.append(width, ' ');
}

// Runs before keys as well as values. In an object, the key takes the comma and line break and
// sets after_key_; the value then only clears that flag, so nothing comes between the colon and
// the value.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (stack_.back() == '1') {
    out_.push_back(',');
  } else {
    // The first element flips the mark from 0 to 1 and gets no comma; later ones find 1 and do.
    stack_.back() = '1';
  }
  if (indent_) newline_indent();
}

std::string& Writer::begin_raw() {
  before_value();
  return out_;
}

void Writer::end_raw() { maybe_flush(); }

void Writer::maybe_flush() {
  // A single value longer than chunk_ is handed over whole, as the size is not tested inside a
  // value.
  if (sink_ && out_.size() >= chunk_) flush();
}

void Writer::flush() {
  // Without a sink the text must stay in out_, where str and take find it.
  if (!sink_ || out_.empty()) return;
  // The view given to the sink points into out_, which is cleared next, so a sink that needs the
  // text later must copy it.
  sink_(out_);
  out_.clear();
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  stack_.push_back('0');
}

void Writer::end_object() {
  // Read before the pop, which removes the mark. An empty container closes on the same line, as
  // {}.
  const bool had = !stack_.empty() && stack_.back() == '1';
  if (!stack_.empty()) stack_.pop_back();
  // Comes after the pop so that the bracket lines up with the level that holds the container.
  if (had && indent_) newline_indent();
  out_.push_back('}');
  maybe_flush();
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back('0');
}

void Writer::end_array() {
  const bool had = !stack_.empty() && stack_.back() == '1';
  if (!stack_.empty()) stack_.pop_back();
  if (had && indent_) newline_indent();
  out_.push_back(']');
  maybe_flush();
}

void Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  if (indent_) {
    out_.append(": ", 2);
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
  maybe_flush();
}

void Writer::integer(int64_t v) {
  before_value();
  // The longest value, the minimum int64, takes 20 characters.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  maybe_flush();
}

void Writer::number(float v) {
  before_value();
  // The first failure is kept and later ones do not replace it. The rejected number leaves no text
  // in the buffer.
  if (!append_number(out_, v) && error_.empty()) error_ = unsupported(v);
  maybe_flush();
}

void Writer::number(double v) {
  before_value();
  if (!append_number(out_, v) && error_.empty()) error_ = unsupported(v);
  maybe_flush();
}

void Writer::boolean(bool v) {
  before_value();
  if (v) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
  maybe_flush();
}

void Writer::null() {
  before_value();
  out_.append("null", 4);
  maybe_flush();
}

}  // namespace velmora::json
