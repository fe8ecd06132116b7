#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "digest/sha256.hpp"
#include "web/body_budget.hpp"
#include "web/file_part.hpp"
#include "web/url.hpp"

namespace velmora::web {

/// Streaming multipart/form-data parser: fed the body in chunks of any size,
/// it keeps the text fields (in body order) and counts, hashes and drops
/// file parts (the first kMaxFileParts of them are described in files()).
class MultipartParser {
 public:
  enum class Status { ok, too_large, over_budget, malformed };
  static constexpr size_t kMaxFileParts = 8;

  /// `memory_limit` caps the heap bytes held: field names and values, their
  /// entries and the unparsed input (part headers among it). They are taken
  /// from `reservation` too when it is given; past it, over_budget.
  MultipartParser(const std::string& boundary, uint64_t memory_limit,
                  BodyBudget::Reservation* reservation = nullptr);

  /// Consumes `chunk`; a non-ok status is final.
  Status feed(std::string_view chunk);

  /// Call at the end of the body: malformed unless the closing delimiter came.
  Status finish();

  const Values& fields() const { return fields_.fields(); }
  /// The fields, moved out (call after finish()); their memory stays counted.
  Values take_fields() { return fields_.take(); }
  uint64_t dropped_file_bytes() const { return dropped_; }
  /// The file parts complete so far, with their sizes and SHA-256.
  FileParts take_files() { return std::move(files_); }
  /// Heap bytes held now, as counted against the limit.
  uint64_t held_bytes() const { return memory_.held(); }
  const std::string& error() const { return error_; }

 private:
  enum class State { preamble, after_delimiter, headers, body, done };

  enum class Delimiter { need_more, none, part, closing };
  /// What follows a "CRLF--boundary" match; `at_end` when no more input comes.
  static Delimiter classify(std::string_view after, bool at_end);
  Status fail(Status s, std::string text);
  Status parse_headers(std::string_view block);
  Status emit(std::string_view data);
  /// The last of a part's body: a text field is complete.
  Status end_part(std::string_view data);
  Status counted(BodyMemory::Result r);

  std::string delimiter_;  // CRLF "--" boundary
  BodyMemory memory_;
  FormFields fields_{memory_};
  uint64_t dropped_ = 0;
  FileParts files_;
  std::optional<FilePart> file_;  // the file part being read, when described
  digest::Sha256 file_hash_;
  State state_ = State::preamble;
  Status status_ = Status::ok;
  std::string buf_;
  bool part_is_file_ = false;
  bool part_named_ = false;
  size_t header_scanned_ = 0;  // bytes of the current part headers searched
  std::string error_;
};

/// The boundary parameter of a multipart Content-Type; empty when absent or
/// not a valid boundary.
std::string multipart_boundary(std::string_view content_type);

}  // namespace velmora::web
