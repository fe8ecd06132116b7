#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The JSON writer of the service. Its output is a contract with browsers and
// other services, so it is exact: member order as written, two-space
// indentation (or none), the escaping below and shortest round-trip floats.
namespace velmora::json {

/// Appends `s` to `out` as a JSON string: quotes, backslash and control
/// characters escaped (\n \r \t, else \u00XX), '<' '>' '&' as \u003c \u003e
/// \u0026, U+2028/U+2029 as \u2028/\u2029, invalid UTF-8 bytes as \ufffd;
/// other non-ASCII text unescaped.
void append_string(std::string& out, std::string_view s);

/// Appends `s` as a reader of append_string's output gets it back: the same
/// text, each invalid UTF-8 byte replaced by U+FFFD.
void append_text(std::string& out, std::string_view s);

/// Appends the shortest text that reads back to `v` as a float (double):
/// plain notation, exponent form ("1e-7", "1e+21") below 1e-6 and from 1e21.
/// Returns false and appends nothing for NaN or infinity.
[[nodiscard]] bool append_number(std::string& out, float v);
[[nodiscard]] bool append_number(std::string& out, double v);

/// Streaming writer. Values are written in call order; the writer inserts
/// commas, line breaks and indentation. A NaN or infinite number makes the
/// writer failed: error() then holds the encoder's text and the output is not
/// to be used.
class Writer {
 public:
  /// indent: two spaces per level with every member/element on its own line;
  /// otherwise no white space at all.
  explicit Writer(bool indent);

  /// With a sink, output is handed to `sink` in chunks of about `chunk` bytes
  /// (and the rest on flush()), so a large document is never held whole.
  Writer(bool indent, std::function<void(std::string_view)> sink, size_t chunk = 1 << 16);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void string(std::string_view s);
  void integer(int64_t v);
  void number(float v);
  void number(double v);
  void boolean(bool v);
  void null();

  /// key(name) followed by the value.
  template <class T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

  void value(std::string_view s) { string(s); }
  void value(const std::string& s) { string(s); }
  void value(const char* s) { string(s); }
  void value(int64_t v) { integer(v); }
  void value(int v) { integer(v); }
  void value(float v) { number(v); }
  void value(double v) { number(v); }
  void value(bool v) { boolean(v); }

  /// For values of a fixed shape written at once: writes what goes before a
  /// value (comma, line break, indentation) and returns the buffer, to which
  /// the caller appends the value's text, its inner lines indented for
  /// depth(); then end_raw(). The text is the caller's to get exact.
  std::string& begin_raw();
  void end_raw();
  /// The number of open objects and arrays.
  size_t depth() const { return stack_.size(); }
  bool indented() const { return indent_; }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

  /// The text written so far (without a sink: the whole document).
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

  /// Hands what is buffered to the sink.
  void flush();

 private:
  void before_value();
  void newline_indent();
  void maybe_flush();

  bool indent_;
  std::function<void(std::string_view)> sink_;
  size_t chunk_ = 0;
  std::string out_;
  std::string error_;
  // One entry per open container: true once it holds an element.
  std::string stack_;
  bool after_key_ = false;
};

}  // namespace velmora::json
