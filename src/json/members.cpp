/*
 * Reads the top-level members of one JSON object without building a tree. Boost's basic_parser
 * calls the handler for each token, and the handler uses depth_ to tell top-level values from
 * nested ones. A key appends a member and the value that follows fills it in, so text order and
 * duplicates are kept. For {"a":1,"a":[2]} the result is a as int64 1, then a as other; the 2
 * arrives at depth 2 and is ignored.
 */
#include "json/members.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <utility>

namespace velmora::json {
namespace {

// Collects the members of a top-level object in text order, duplicates
// included, without building the nested values it skips.
class TopLevelMembers {
 public:
  // basic_parser requires these four constants in its handler; the largest size_t means no limit
  // of their own.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  using ec_t = boost::system::error_code;
  using sv_t = boost::json::string_view;

  // Returning true lets parsing go on, which each callback here does.
  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) {
    if (depth_ == 0) object_ = true;
    // Depth 1 is still the enclosing object here, so the nested object marks the latest member as
    // other before its contents are skipped.
    if (depth_ == 1) set({});
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    --depth_;
    return true;
  }
  bool on_array_begin(ec_t&) {
    if (depth_ == 1) set({});
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    --depth_;
    return true;
  }
  // The parser may deliver a key in pieces; on_key brings the last one and completes it.
  bool on_key_part(sv_t s, std::size_t, ec_t&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv_t s, std::size_t, ec_t&) {
    if (depth_ != 1 || !object_) return true;
    key_.append(s.data(), s.size());
    members_.push_back({std::move(key_), {}});
    // A moved-from string has an unspecified value, so it is cleared before the next key is
    // collected.
    key_.clear();
    return true;
  }
  // Gathers string pieces as on_key_part does for keys; nested strings are dropped.
  bool on_string_part(sv_t s, std::size_t, ec_t&) {
    if (depth_ == 1) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv_t s, std::size_t, ec_t&) {
    if (depth_ != 1) return true;
    MemberValue v;
    v.kind = MemberValue::Kind::text;
    v.s = std::move(text_);
    v.s.append(s.data(), s.size());
    text_.clear();
    set(std::move(v));
    return true;
  }
  // The number callbacks below receive the finished value, so partial digits need no storage.
  bool on_number_part(sv_t, ec_t&) { return true; }
  bool on_int64(int64_t i, sv_t, ec_t&) {
    MemberValue v;
    v.kind = MemberValue::Kind::int64;
    v.i = i;
    if (depth_ == 1) set(std::move(v));
    return true;
  }
  // Called for integers too large for int64, such as 9223372036854775808.
  bool on_uint64(uint64_t u, sv_t, ec_t&) {
    MemberValue v;
    v.kind = MemberValue::Kind::uint64;
    v.u = u;
    if (depth_ == 1) set(std::move(v));
    return true;
  }
  bool on_double(double d, sv_t, ec_t&) {
    MemberValue v;
    v.kind = MemberValue::Kind::real;
    v.d = d;
    if (depth_ == 1) set(std::move(v));
    return true;
  }
  bool on_bool(bool, ec_t&) {
    if (depth_ == 1) set({});
    return true;
  }
  bool on_null(ec_t&) {
    MemberValue v;
    v.kind = MemberValue::Kind::null;
    if (depth_ == 1) set(std::move(v));
    return true;
  }
  bool on_comment_part(sv_t, ec_t&) { return true; }
  bool on_comment(sv_t, ec_t&) { return true; }

  bool is_object() const { return object_; }
  std::vector<Member> take() && { return std::move(members_); }

 private:
  // With a top-level array there are no members, and the guard turns this into a no-op instead of
  // calling back() on an empty vector.
  void set(MemberValue v) {
    if (object_ && !members_.empty()) members_.back().value = std::move(v);
  }

  int depth_ = 0;
  bool object_ = false;
  std::string key_;
  std::string text_;
  std::vector<Member> members_;
};

}  // namespace

std::optional<std::vector<Member>> top_level_members(std::string_view document,
                                                     const ReadOptions& options) {
  boost::json::parse_options parse;
  parse.allow_invalid_utf8 = options.allow_invalid_utf8;
  parse.max_depth = options.max_depth;
  boost::json::basic_parser<TopLevelMembers> parser(parse);
  boost::system::error_code ec;
  // false says that no more input follows, so a truncated document is an error.
  const std::size_t used = parser.write_some(false, document.data(), document.size(), ec);
  // Text after the object leaves used short of the size, and a valid array or number fails
  // is_object; both give nothing.
  if (ec || !parser.done() || used != document.size() || !parser.handler().is_object()) {
    return std::nullopt;
  }
  // take is rvalue-qualified, so the list is moved out of the parser, which is about to be
  // destroyed.
  return std::move(parser.handler()).take();
}

}  // namespace velmora::json
