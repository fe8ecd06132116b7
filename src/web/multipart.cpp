/*
 * Splits a multipart body into parts while it arrives, keeping back the bytes it cannot decide on
 * yet. feed() appends a chunk to buf_ and runs a state machine: find a delimiter, step over its
 * line, parse the part's headers, then pass the body through emit() until end_part() closes it.
 * The headers choose where body bytes go: text into fields_, a file into counters and a hash, an
 * unnamed part nowhere. finish() must follow the last feed(), because a closing delimiter that
 * ends the input exactly is settled there. A failure is stored in status_ and later calls return
 * it.
 */
#include "web/multipart.hpp"

#include "text/ascii.hpp"

namespace velmora::web {
namespace {

constexpr size_t kMaxPartHeaders = size_t{16} * 1024;
constexpr size_t kMaxPadding = 256;

}  // namespace

MultipartParser::Delimiter MultipartParser::classify(std::string_view after, bool at_end) {
  bool closing = after.starts_with("--");
  // With one byte or none, the answer is open: "-" may grow into "--" and a CR into CRLF.
  if (!closing && after.size() < 2 && !at_end) return Delimiter::need_more;
  size_t i = closing ? 2 : 0;
  while (i < after.size() && (after[i] == ' ' || after[i] == '\t')) ++i;
  if (i == after.size()) {
    if (at_end) return closing ? Delimiter::closing : Delimiter::none;
    // The cap keeps endless blanks after a boundary from being held as undecided input; past it
    // the match counts as plain data.
    return i > kMaxPadding ? Delimiter::none : Delimiter::need_more;
  }
  if (after[i] != '\r') return Delimiter::none;
  if (i + 1 == after.size()) return at_end ? Delimiter::none : Delimiter::need_more;
  if (after[i + 1] != '\n') return Delimiter::none;
  return closing ? Delimiter::closing : Delimiter::part;
}

std::string multipart_boundary(std::string_view content_type) {
  auto b = header_param(content_type, "boundary");
  // MIME allows at most 70 characters, so a boundary of 71 gives the same empty result as a
  // missing one.
  if (!b || b->empty() || b->size() > 70) return {};
  return *b;
}

// The line break belongs to the delimiter, so with boundary X the input "abc", CRLF, "--X" yields
// the value "abc" without a trailing CRLF.
MultipartParser::MultipartParser(const std::string& boundary, uint64_t memory_limit,
                                 BodyBudget::Reservation* reservation)
    : delimiter_("\r\n--" + boundary), memory_(memory_limit, reservation) {
  // The first delimiter may open the body without a preceding line break.
  buf_ = "\r\n";
}

MultipartParser::Status MultipartParser::fail(Status s, std::string text) {
  status_ = s;
  error_ = std::move(text);
  return s;
}

MultipartParser::Status MultipartParser::counted(BodyMemory::Result r) {
  switch (r) {
    case BodyMemory::Result::ok:
      return Status::ok;
    case BodyMemory::Result::too_large:
      return fail(Status::too_large, "multipart: message too large");
    case BodyMemory::Result::over_budget:
      return fail(Status::over_budget, "multipart: over the memory budget");
  }
  return Status::ok;
}

MultipartParser::Status MultipartParser::emit(std::string_view data) {
  // This also drops the preamble's counterpart inside parts: the body of a part without a usable
  // name, which is not added to dropped_ either.
  if (data.empty() || !part_named_) return Status::ok;
  if (part_is_file_) {
    dropped_ += data.size();
    if (file_) {
      file_->bytes += data.size();
      file_hash_.update(data);
    }
    return Status::ok;
  }
  return counted(fields_.append_value(data));
}

MultipartParser::Status MultipartParser::end_part(std::string_view data) {
  if (emit(data) != Status::ok) return status_;
  // file_ is empty for text parts and for files past kMaxFileParts. The reset matters because a
  // moved-from optional still holds a value, and the next part would be recorded as a file again.
  if (file_) {
    file_->sha256 = file_hash_.finish();
    files_.push_back(std::move(*file_));
    file_.reset();
  }
  if (!part_named_ || part_is_file_) return Status::ok;
  return counted(fields_.close());
}

MultipartParser::Status MultipartParser::parse_headers(std::string_view block) {
  part_is_file_ = false;
  part_named_ = false;
  size_t i = 0;
  while (i < block.size()) {
    size_t j = block.find("\r\n", i);
    if (j == std::string_view::npos) j = block.size();
    std::string_view line = block.substr(i, j - i);
    // For the last line, which has no CRLF, this lands past the end of the block and stops the
    // loop.
    i = j + 2;
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      return fail(Status::malformed, "multipart: bad part header");
    if (!text::iequals(line.substr(0, colon), "Content-Disposition")) continue;
    std::string_view value = line.substr(colon + 1);
    auto name = header_param(value, "name");
    if (!name) continue;
    part_named_ = true;
    const auto file_name = header_param(value, "filename");
    // The presence of the parameter decides, not its value.
    part_is_file_ = file_name.has_value();
    if (part_is_file_) {
      // Names within the part headers' own bound; a few parts described.
      if (files_.size() < kMaxFileParts) file_.emplace(FilePart{*name, *file_name, 0, {}});
      continue;
    }
    if (counted(fields_.open()) != Status::ok ||
        counted(fields_.append_name(*name)) != Status::ok) {
      return status_;
    }
  }
  return Status::ok;
}

MultipartParser::Status MultipartParser::feed(std::string_view chunk) {
  if (status_ != Status::ok) return status_;
  if (counted(memory_.append(buf_, chunk)) != Status::ok) return status_;
  size_t pos = 0;  // consumed prefix of buf_
  for (;;) {
    std::string_view rest = std::string_view(buf_).substr(pos);
    if (state_ == State::done) {
      pos = buf_.size();  // the epilogue is ignored
      break;
    }
    if (state_ == State::preamble || state_ == State::body) {
      size_t from = 0;
      bool need_more = false;
      for (;;) {
        size_t hit = rest.find(delimiter_, from);
        if (hit == std::string_view::npos) {
          // Keep a tail that could still begin a delimiter.
          size_t keep = std::min(rest.size(), delimiter_.size() + 1);
          // With boundary X the delimiter is 5 bytes and 6 are kept: of 100 bytes without a match,
          // 94 are emitted and 6 wait for the next chunk.
          if (state_ == State::body && emit(rest.substr(0, rest.size() - keep)) != Status::ok) {
            return status_;
          }
          pos += rest.size() - keep;
          need_more = true;
          break;
        }
        size_t after = hit + delimiter_.size();
        // A delimiter counts only when the line holds nothing else: "--" and
        // transport padding close the body, padding and CRLF open a part.
        auto kind = classify(rest.substr(after), false);
        if (kind == Delimiter::need_more) {
          if (state_ == State::body && emit(rest.substr(0, hit)) != Status::ok) return status_;
          // The undecided delimiter moves to the front of buf_. The data before it has been
          // emitted and must not be seen again by the next call.
          pos += hit;
          need_more = true;
          break;
        }
        if (kind == Delimiter::none) {
          // The match is ordinary data, such as a longer word that begins with the boundary. The
          // search resumes one byte on, and the bytes stay in rest to be emitted later.
          from = hit + 1;
          continue;
        }
        bool closing = kind == Delimiter::closing;
        if (state_ == State::body && end_part(rest.substr(0, hit)) != Status::ok) return status_;
        pos += after;
        state_ = closing ? State::done : State::after_delimiter;
        break;
      }
      if (need_more) break;
      continue;
    }
    if (state_ == State::after_delimiter) {
      // classify() saw padding and a CRLF here.
      pos += rest.find("\r\n") + 2;
      state_ = State::headers;
      continue;
    }
    if (state_ == State::headers) {
      size_t end;
      size_t skip;
      // A part may have no headers at all; its empty block leaves it unnamed, so its body is
      // skipped.
      if (rest.starts_with("\r\n")) {
        end = 0;
        skip = 2;
      } else {
        // Headers that arrive in small pieces are searched once, not again
        // from their start for each piece.
        end = rest.find("\r\n\r\n", header_scanned_ > 3 ? header_scanned_ - 3 : 0);
        skip = 4;
      }
      if (end == std::string_view::npos) {
        if (rest.size() > kMaxPartHeaders)
          return fail(Status::malformed, "multipart: part headers too long");
        // The next search starts three bytes earlier, since the four-byte terminator may straddle
        // two chunks: after 100 bytes it resumes at 97.
        header_scanned_ = rest.size();
        break;
      }
      header_scanned_ = 0;
      if (parse_headers(rest.substr(0, end)) != Status::ok) return status_;
      pos += end + skip;
      // The part's body starts here; its end is the CRLF of the next delimiter.
      state_ = State::body;
      continue;
    }
  }
  // Error returns skip this erase, which is harmless because the stored status stops later calls
  // before they read buf_.
  buf_.erase(0, pos);
  return Status::ok;
}

MultipartParser::Status MultipartParser::finish() {
  if (status_ != Status::ok) return status_;
  // feed() classifies with at_end false, so a body ending right after "--" is still undecided
  // here. Input that stops inside part headers stays in its state and is malformed.
  if (state_ == State::body || state_ == State::preamble) {
    // The closing delimiter may end the body without a line break.
    size_t hit = buf_.find(delimiter_);
    if (hit != std::string::npos && classify(std::string_view(buf_).substr(hit + delimiter_.size()),
                                             true) == Delimiter::closing) {
      if (state_ == State::body && end_part(std::string_view(buf_).substr(0, hit)) != Status::ok) {
        return status_;
      }
      state_ = State::done;
    }
  }
  if (state_ != State::done) return fail(Status::malformed, "multipart: unexpected end of body");
  return Status::ok;
}

}  // namespace velmora::web
