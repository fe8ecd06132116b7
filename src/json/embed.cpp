/*
 * Parses JSON text into a Boost.JSON tree and replays that tree through Writer calls. Parsing ends
 * before the first write, so a parse error leaves the writer untouched. Indentation, escaping and
 * number format therefore come from the destination writer, not from the embedded text.
 */
#include "json/embed.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace velmora::json {
namespace {

void write_value(Writer& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      w.null();
      return;
    case boost::json::kind::bool_:
      w.boolean(v.get_bool());
      return;
    case boost::json::kind::int64:
      w.integer(v.get_int64());
      return;
    case boost::json::kind::uint64:
      // Beyond int64 only as a number's nearest double.
      w.number(static_cast<double>(v.get_uint64()));
      return;
    case boost::json::kind::double_:
      w.number(v.get_double());
      return;
    case boost::json::kind::string:
      w.string(std::string_view(v.get_string()));
      return;
    case boost::json::kind::array:
      w.begin_array();
      // The recursion is bounded by the parser, whose default options reject nesting deeper than
      // 32 levels.
      for (const boost::json::value& e : v.get_array()) write_value(w, e);
      w.end_array();
      return;
    case boost::json::kind::object:
      w.begin_object();
      for (const auto& m : v.get_object()) {
        // After key the writer expects a value, so the recursive call puts no comma before it.
        w.key(std::string_view(m.key()));
        write_value(w, m.value());
      }
      w.end_object();
      return;
  }
}

}  // namespace

bool write_embedded(Writer& w, std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec) return false;
  write_value(w, v);
  return true;
}

}  // namespace velmora::json
