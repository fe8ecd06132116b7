#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "web/url.hpp"

namespace velmora::web {

/// Streaming multipart/form-data parser: fed the body in chunks of any size,
/// it keeps the text fields (in body order) and counts and drops file parts.
class MultipartParser {
 public:
  enum class Status { ok, too_large, malformed };

  /// `memory_limit` caps the bytes of field values kept in memory.
  MultipartParser(const std::string& boundary, uint64_t memory_limit);

  /// Consumes `chunk`; a non-ok status is final.
  Status feed(std::string_view chunk);

  /// Call at the end of the body: malformed unless the closing delimiter came.
  Status finish();

  const Values& fields() const { return fields_; }
  uint64_t dropped_file_bytes() const { return dropped_; }
  /// Bytes held in memory now: kept field values and unparsed input.
  uint64_t held_bytes() const { return in_memory_ + buf_.size(); }
  const std::string& error() const { return error_; }

 private:
  enum class State { preamble, after_delimiter, headers, body, done };

  enum class Delimiter { need_more, none, part, closing };
  /// What follows a "CRLF--boundary" match; `at_end` when no more input comes.
  static Delimiter classify(std::string_view after, bool at_end);
  Status fail(Status s, std::string text);
  Status parse_headers(std::string_view block);
  Status emit(std::string_view data);

  std::string delimiter_;  // CRLF "--" boundary
  uint64_t memory_limit_;
  uint64_t in_memory_ = 0;
  uint64_t dropped_ = 0;
  State state_ = State::preamble;
  Status status_ = Status::ok;
  std::string buf_;
  bool part_is_file_ = false;
  bool part_named_ = false;
  Values fields_;
  std::string error_;
};

/// The boundary parameter of a multipart Content-Type; empty when absent or
/// not a valid boundary.
std::string multipart_boundary(std::string_view content_type);

}  // namespace velmora::web
