#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "web/body_budget.hpp"
#include "web/context.hpp"

namespace velmora::web {

/// How reading a request body ended.
struct BodyRead {
  enum class Outcome {
    ok,           // read; its form values (if any) are in the context
    too_large,    // past the limit for its kind: 413
    over_budget,  // more than the memory budget has left, or could ever hold: 503
    too_slow,     // fell behind the minimum rate: 408
    failed,       // not parsable as its content type says: 500
    unreadable,   // the framing broke or the connection failed
    closed,       // the connection failed before the body was asked for
  };
  Outcome outcome = Outcome::ok;
  std::string error;                    // failed: the text for the log
  bool consumed = true;                 // failed: the whole body was read
  boost::beast::error_code read_error;  // unreadable: what the read gave
};

/// How long a body may take before the minimum rate applies, from the end
/// of its head.
inline constexpr auto kBodyGrace = std::chrono::seconds(5);

/// Reads the body announced by the head in `parser` as it arrives: a
/// multipart form (up to 1 GiB, 64 MiB of it in memory), a URL-encoded form
/// of POST, PUT or PATCH (up to 64 MiB, decoded into `ctx.form`), or any
/// other body (up to 64 MiB, dropped). The memory a form holds is taken from
/// `reservation` as it grows; on any outcome but ok none is held any more.
/// Unless `min_bytes_per_second` is 0, the body must arrive at that rate
/// after kBodyGrace from `ctx.started`. Afterwards the head lives in `head`
/// and `ctx.request_headers` points at it.
boost::asio::awaitable<BodyRead> read_body(boost::beast::tcp_stream& stream,
                                           boost::beast::flat_buffer& buffer,
                                           http::request_parser<http::empty_body>& parser,
                                           Context& ctx, BodyBudget::Reservation& reservation,
                                           std::optional<http::request_header<>>& head,
                                           uint64_t min_bytes_per_second);

/// Streaming parser of an application/x-www-form-urlencoded body: fed in
/// chunks of any size, it decodes the name=value pairs straight into fields,
/// keeping none of the raw text. A malformed escape fails the whole body.
class UrlencodedParser {
 public:
  enum class Status { ok, too_large, over_budget, malformed };

  /// `memory_limit` caps the heap bytes the fields hold; they are taken
  /// from `reservation` too when it is given.
  UrlencodedParser(uint64_t memory_limit, BodyBudget::Reservation* reservation);

  /// Consumes `chunk`; a non-ok status is final.
  Status feed(std::string_view chunk);
  /// Call at the end of the body: malformed when it ends inside an escape.
  Status finish();

  const Values& fields() const { return fields_.fields(); }
  /// The fields, moved out (call after finish()); their memory stays counted.
  Values take_fields() { return fields_.take(); }
  uint64_t held_bytes() const { return memory_.held(); }

 private:
  Status counted(BodyMemory::Result r);
  Status put(std::string_view data);

  BodyMemory memory_;
  FormFields fields_{memory_};
  Status status_ = Status::ok;
  bool in_pair_ = false;   // a field is open
  bool in_value_ = false;  // its '=' came
  int escape_ = 0;         // hex digits still due after '%'
  int escaped_ = 0;        // the digits so far
};

}  // namespace velmora::web
