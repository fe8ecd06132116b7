#include "web/body_reader.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http.hpp>
#include <memory>

#include "text/ascii.hpp"
#include "web/multipart.hpp"
#include "web/transport.hpp"
#include "web/url.hpp"

namespace velmora::web {

using asio::awaitable;
using Outcome = BodyRead::Outcome;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kMemoryBodyLimit = 67108864;       // 64 MiB
constexpr uint64_t kMultipartBodyLimit = 1073741824;  // 1 GiB
// A body past kLargeBody is read through a buffer of kReadBuffer: the
// connection's own is sized for heads, and reading into it costs one system
// call per 512 bytes.
constexpr uint64_t kLargeBody = uint64_t{16} * 1024;
constexpr size_t kReadBuffer = size_t{64} * 1024;
// A form that held this much is handed back to the system once let go.
constexpr uint64_t kTrimAfter = uint64_t{1} << 20;

BodyRead ended(Outcome outcome) {
  BodyRead r;
  r.outcome = outcome;
  return r;
}

BodyRead failed(std::string text, bool consumed) {
  BodyRead r = ended(Outcome::failed);
  r.error = std::move(text);
  r.consumed = consumed;
  return r;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where the body's bytes go as the parser hands them over: dropped, decoded
// into a URL-encoded form, or split into multipart fields. The first failure
// is kept and everything after it dropped.
class Sink {
 public:
  Sink(UrlencodedParser* form, MultipartParser* multipart) : form_(form), multipart_(multipart) {}

  void take(std::string_view data) {
    if (outcome_ != Outcome::ok) return;
    if (form_ != nullptr) note(form_->feed(data));
    if (multipart_ != nullptr) note(multipart_->feed(data));
  }

  /// After the last byte: whether the body parsed to its end.
  void finish() {
    if (outcome_ != Outcome::ok) return;
    if (form_ != nullptr) note(form_->finish());
    if (multipart_ != nullptr) note(multipart_->finish());
  }

  Outcome outcome() const { return outcome_; }

  /// The outcome as a result; `done` when the whole body was read.
  BodyRead result(bool done) const {
    if (outcome_ == Outcome::failed) return failed(error_, done);
    return ended(outcome_);
  }

 private:
  template <class Status>
  void note(Status status) {
    switch (status) {
      case Status::ok:
        return;
      case Status::too_large:
        outcome_ = Outcome::too_large;
        return;
      case Status::over_budget:
        outcome_ = Outcome::over_budget;
        return;
      case Status::malformed:
        outcome_ = Outcome::failed;
        error_ = multipart_ != nullptr ? multipart_->error()
                                       : std::string("invalid URL escape in the request body");
        return;
    }
  }

  UrlencodedParser* form_;
  MultipartParser* multipart_;
  Outcome outcome_ = Outcome::ok;
  std::string error_;
};

// A body type whose bytes go to a Sink straight from the connection's
// buffer, so no copy of them is kept.
struct SinkBody {
  using value_type = Sink*;

  class reader {  // NOLINT(readability-identifier-naming): the name Beast's Body concept asks for
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& sink) : sink_(sink) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        sink_->take(std::string_view(static_cast<const char*>(b.data()), b.size()));
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    Sink* sink_;
  };
};

// Holds a body to the minimum rate: each byte that arrives buys 1/rate s of
// waiting, at most kBodyGrace ahead of now, so a client that stops is cut
// within the grace however much it sent before. When the time bought runs
// out, the connection's read is cancelled (not closed: the 408 still goes).
class Pace {
 public:
  Pace(beast::tcp_stream& stream, Clock::time_point head_end, uint64_t rate) : rate_(rate) {
    if (rate_ == 0) return;
    watch_ = std::make_shared<Watch>(stream);
    watch_->deadline = head_end + kBodyGrace;
    arm(watch_);
  }
  Pace(const Pace&) = delete;
  Pace& operator=(const Pace&) = delete;
  ~Pace() {
    if (!watch_) return;
    watch_->stopped = true;
    watch_->timer.cancel();
  }

  bool on() const { return watch_ != nullptr; }

  void paid(uint64_t bytes) {
    if (!watch_ || bytes == 0) return;
    const auto bought = std::chrono::nanoseconds(bytes * 1'000'000'000 / rate_);
    watch_->deadline = std::min(watch_->deadline + bought, Clock::now() + kBodyGrace);
  }

  /// Whether the time bought ran out (the read may have been cancelled).
  bool behind() const { return watch_ && (watch_->fired || Clock::now() > watch_->deadline); }

 private:
  // Shared with the timer's handler, which may run after the Pace is gone.
  struct Watch {
    explicit Watch(beast::tcp_stream& s) : timer(s.get_executor()), stream(&s) {}
    asio::steady_timer timer;
    beast::tcp_stream* stream;
    Clock::time_point deadline;
    bool stopped = false;
    bool fired = false;
  };

  // Waits for the deadline; moved on by paid() meanwhile, it waits again.
  static void arm(const std::shared_ptr<Watch>& watch) {
    watch->timer.expires_at(watch->deadline);
    watch->timer.async_wait([watch](const beast::error_code& ec) {
      if (ec || watch->stopped) return;
      if (Clock::now() < watch->deadline) {
        arm(watch);
        return;
      }
      watch->fired = true;
      beast::error_code ignored;
      watch->stream->socket().cancel(ignored);
    });
  }

  uint64_t rate_;
  std::shared_ptr<Watch> watch_;  // null when no rate applies
};

// A client that waits for "100 Continue" would stall before sending the body
// it announced; only a body that will be read gets the go-ahead.
awaitable<bool> expect_continue(beast::tcp_stream& stream, const Context& ctx, unsigned version) {
  if (version < 11 || !text::iequals(text::trim_blanks(ctx.header("Expect")), "100-continue")) {
    co_return true;
  }
  co_return co_await send_raw(stream, "HTTP/1.1 100 Continue\r\n\r\n");
}

awaitable<BodyRead> pump(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                         http::request_parser<SinkBody>& bp, const Sink& sink, Pace& pace,
                         BodyBudget::Reservation& reservation) {
  if (pace.on()) stream.expires_never();
  uint64_t total = 0;
  bool grown = false;
  // The larger buffer is the body's to hold, and goes with it.
  struct Shrink {
    beast::flat_buffer& buffer;
    BodyBudget::Reservation& reservation;
    bool& grown;
    ~Shrink() {
      if (!grown) return;
      buffer.shrink_to_fit();
      reservation.shrink_by(kReadBuffer);
    }
  } shrink{buffer, reservation, grown};
  while (!bp.is_done()) {
    if (pace.behind()) co_return ended(Outcome::too_slow);
    if (!pace.on()) stream.expires_after(kIoTimeout);
    auto [ec, n] = co_await http::async_read_some(stream, buffer, bp, kTuple);
    pace.paid(n);
    if (sink.outcome() != Outcome::ok) co_return sink.result(bp.is_done());
    if (ec == http::error::body_limit) co_return ended(Outcome::too_large);
    if (ec) {
      if (pace.behind()) co_return ended(Outcome::too_slow);
      BodyRead r = ended(Outcome::unreadable);
      r.read_error = ec;
      co_return r;
    }
    total += n;
    // Without room in the budget the body is read in small steps all the same.
    if (!grown && total >= kLargeBody && buffer.capacity() < kReadBuffer &&
        reservation.grow_by(kReadBuffer)) {
      buffer.reserve(kReadBuffer);
      grown = true;
    }
  }
  co_return ended(Outcome::ok);
}

}  // namespace

UrlencodedParser::UrlencodedParser(uint64_t memory_limit, BodyBudget::Reservation* reservation)
    : memory_(memory_limit, reservation) {}

UrlencodedParser::Status UrlencodedParser::counted(BodyMemory::Result r) {
  switch (r) {
    case BodyMemory::Result::ok:
      return Status::ok;
    case BodyMemory::Result::too_large:
      return status_ = Status::too_large;
    case BodyMemory::Result::over_budget:
      return status_ = Status::over_budget;
  }
  return Status::ok;
}

UrlencodedParser::Status UrlencodedParser::put(std::string_view data) {
  return counted(in_value_ ? fields_.append_value(data) : fields_.append_name(data));
}

UrlencodedParser::Status UrlencodedParser::feed(std::string_view chunk) {
  size_t i = 0;
  while (i < chunk.size() && status_ == Status::ok) {
    const char c = chunk[i];
    if (escape_ > 0) {
      const int digit = hex_value(c);
      if (digit < 0) return status_ = Status::malformed;
      escaped_ = escaped_ * 16 + digit;
      ++i;
      if (--escape_ == 0) {
        const char decoded = static_cast<char>(escaped_);
        put(std::string_view(&decoded, 1));
      }
      continue;
    }
    if (c == '&') {
      if (in_pair_ && counted(fields_.close()) != Status::ok) break;
      in_pair_ = false;
      in_value_ = false;
      ++i;
      continue;
    }
    // Empty pairs ("&&") make no field: one opens with its first byte.
    if (!in_pair_) {
      if (counted(fields_.open()) != Status::ok) break;
      in_pair_ = true;
    }
    if (c == '=' && !in_value_) {
      in_value_ = true;
      ++i;
      continue;
    }
    if (c == '%') {
      escape_ = 2;
      escaped_ = 0;
      ++i;
      continue;
    }
    if (c == '+') {
      put(" ");
      ++i;
      continue;
    }
    // A run of plain bytes goes in whole.
    size_t end = chunk.find_first_of(in_value_ ? std::string_view("&%+") : "&%+=", i);
    if (end == std::string_view::npos) end = chunk.size();
    put(chunk.substr(i, end - i));
    i = end;
  }
  return status_;
}

UrlencodedParser::Status UrlencodedParser::finish() {
  if (status_ == Status::ok && escape_ > 0) status_ = Status::malformed;
  if (status_ == Status::ok && in_pair_) counted(fields_.close());
  return status_;
}

awaitable<BodyRead> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                              http::request_parser<http::empty_body>& parser, Context& ctx,
                              BodyBudget::Reservation& reservation,
                              std::optional<http::request_header<>>& head,
                              uint64_t min_bytes_per_second) {
  const std::string content_type(parser.get()[http::field::content_type]);
  const unsigned version = parser.get().version();
  const auto length = parser.content_length();
  const bool multipart = content_type.find("multipart/form-data") != std::string::npos;
  const auto& m = ctx.request_method;
  const bool form = !multipart && (m == "POST" || m == "PUT" || m == "PATCH") &&
                    media_type(content_type) == "application/x-www-form-urlencoded";
  const uint64_t limit = multipart ? kMultipartBodyLimit : kMemoryBodyLimit;
  if (length && *length > limit) co_return ended(Outcome::too_large);
  // A form holds about what it is sent: one announced beyond the whole
  // budget could never fit. What is left now is no reason to refuse: the
  // memory is taken as the bytes arrive.
  if (form && length && *length > reservation.budget().total()) {
    co_return ended(Outcome::over_budget);
  }
  std::string boundary;
  if (multipart) {
    boundary = multipart_boundary(content_type);
    if (boundary.empty()) co_return failed("multipart: no boundary", false);
  }
  if (!co_await expect_continue(stream, ctx, version)) co_return ended(Outcome::closed);

  std::optional<UrlencodedParser> fields;
  std::optional<MultipartParser> parts;
  if (form) fields.emplace(kMemoryBodyLimit, &reservation);
  if (multipart) parts.emplace(boundary, kMemoryBodyLimit, &reservation);
  Sink sink(fields ? &*fields : nullptr, parts ? &*parts : nullptr);
  http::request_parser<SinkBody> bp(std::move(parser), &sink);
  bp.body_limit(limit);
  bp.eager(true);
  ctx.request_headers = &bp.get();
  BodyRead r;
  {
    Pace pace(stream, ctx.started, min_bytes_per_second);
    r = co_await pump(stream, buffer, bp, sink, pace, reservation);
  }
  if (r.outcome == Outcome::ok) {
    sink.finish();
    r = sink.result(true);
  }
  if (r.outcome == Outcome::ok) {
    if (fields) ctx.form = fields->take_fields();
    if (parts) {
      ctx.form = parts->take_fields();
      ctx.files = parts->take_files();
    }
  }
  head.emplace(std::move(bp.get().base()));
  ctx.request_headers = &*head;
  const uint64_t held = (fields ? fields->held_bytes() : 0) + (parts ? parts->held_bytes() : 0);
  if (r.outcome != Outcome::ok) {
    // Refused: the memory goes back now, not when the answer has lingered.
    fields.reset();
    parts.reset();
    reservation.release();
    if (held >= kTrimAfter) trim_freed_body_memory();
  } else if (held >= kTrimAfter) {
    // The form goes with the request, after its reservation: the trim waits
    // for the connection's next step.
    reservation.after_release(
        [ex = stream.get_executor()] { asio::post(ex, trim_freed_body_memory); });
  }
  co_return r;
}

}  // namespace velmora::web
