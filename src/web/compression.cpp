/*
 * Chooses between gzip and identity for an answer and produces the gzip bytes. Negotiation gathers
 * the weights of the Accept-Encoding lines into one Weights, then decides once over the sum of
 * them. A GzipEncoder keeps one zlib stream across write() calls and hands its output to a sink;
 * finish() must come last to add the trailer. BackgroundGzip runs such an encoder on a worker
 * thread behind a bounded queue and keeps errors until its finish(). compress_answer() joins
 * negotiation and encoding for in-memory responses.
 */
#include "web/compression.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "text/ascii.hpp"

namespace velmora::web {
namespace {

using text::iequals;
using text::trim_blanks;

// A qvalue in thousandths: "0" to "1" with at most three decimals.
std::optional<int> parse_qvalue(std::string_view s) {
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return std::nullopt;
  int whole = s[0] - '0';
  s.remove_prefix(1);
  if (s.empty()) return whole * 1000;
  if (s[0] != '.' || s.size() > 4) return std::nullopt;
  s.remove_prefix(1);
  int frac = 0;
  // Digits count 100, 10 and 1 thousandths in turn: "0.85" gives 800 + 50 = 850.
  int scale = 100;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    frac += (c - '0') * scale;
    scale /= 10;
  }
  // "1.000" passes, "1.001" does not.
  if (whole == 1 && frac != 0) return std::nullopt;
  return whole * 1000 + frac;
}

// Best weight per coding in thousandths; 0 is an explicit refusal, unlike -1.
struct Weights {
  int gzip = -1;  // -1: not listed
  int identity = -1;
  int star = -1;
};

// Merges one header line into w, so several lines can be collected before decide() runs.
void collect(std::string_view list, Weights& w) {
  (void)text::for_each_item(list, ',', [&w](std::string_view item) {
    size_t semi = item.find(';');
    std::string_view name = trim_blanks(item.substr(0, semi));
    int q = 1000;
    bool readable = true;
    if (semi != std::string_view::npos) {
      (void)text::for_each_item(item.substr(semi + 1), ';', [&](std::string_view param) {
        if (param.size() < 2 || !iequals(param.substr(0, 2), "q=")) return true;
        auto v = parse_qvalue(trim_blanks(param.substr(2)));
        readable = v.has_value();
        if (v) q = *v;
        return false;
      });
    }
    // Skips just this entry; another one for the same coding can still count.
    if (!readable) return true;
    // A coding listed twice keeps its best weight.
    auto keep = [q](int& slot) { slot = std::max(slot, q); };
    if (iequals(name, "gzip") || iequals(name, "x-gzip")) {
      keep(w.gzip);
    } else if (iequals(name, "identity")) {
      keep(w.identity);
    } else if (name == "*") {
      keep(w.star);
    }
    return true;
  });
}

// A named coding overrides "*". With "gzip;q=0.5, identity;q=0.8" 500 is below 800, so identity
// wins; with "*;q=0.5" both get 500 and the tie goes to gzip.
Coding decide(const Weights& w) {
  const int gzip = w.gzip >= 0 ? w.gzip : w.star;
  if (gzip <= 0) return Coding::identity;
  // Identity not named (nor through "*") is acceptable but least preferred.
  const int identity = w.identity >= 0 ? w.identity : w.star;
  return gzip >= identity ? Coding::gzip : Coding::identity;
}

class ZlibCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "zlib"; }
  std::string message(int code) const override {
    switch (code) {
      case Z_ERRNO:
        return "zlib: file error";
      case Z_STREAM_ERROR:
        return "zlib: stream error";
      case Z_DATA_ERROR:
        return "zlib: data error";
      case Z_MEM_ERROR:
        return "zlib: out of memory";
      case Z_BUF_ERROR:
        return "zlib: no progress possible";
      case Z_VERSION_ERROR:
        return "zlib: library version mismatch";
      default:
        return "zlib: error " + std::to_string(code);
    }
  }
};

// Compressed output reaches the sink in pieces of at most this size.
constexpr size_t kOutStep = size_t{64} * 1024;

}  // namespace

Coding negotiate_encoding(std::string_view accept_encoding) {
  Weights w;
  collect(accept_encoding, w);
  return decide(w);
}

Coding negotiate_encoding(const http::fields& request) {
  Weights w;
  auto range = request.equal_range(http::field::accept_encoding);
  for (auto it = range.first; it != range.second; ++it) {
    collect({it->value().data(), it->value().size()}, w);
  }
  return decide(w);
}

bool compressible(std::string_view content_type) {
  std::string_view type = trim_blanks(content_type.substr(0, content_type.find(';')));
  if (type.size() > 5 && iequals(type.substr(0, 5), "text/")) return true;
  return iequals(type, "application/json") || iequals(type, "application/javascript") ||
         iequals(type, "image/svg+xml");
}

void add_vary_accept_encoding(http::fields& res) {
  auto it = res.find(http::field::vary);
  if (it == res.end()) {
    res.set(http::field::vary, "Accept-Encoding");
    return;
  }
  std::string_view v(it->value().data(), it->value().size());
  // for_each_item gives false when a callback stopped it, here at "*" or the name itself.
  const bool listed = !text::for_each_item(v, ',', [](std::string_view item) {
    return !(item == "*" || iequals(item, "Accept-Encoding"));
  });
  // The new value is built as a separate string before set() replaces the field v points into.
  if (!listed) res.set(http::field::vary, std::string(v) + ", Accept-Encoding");
}

const std::error_category& zlib_category() {
  // Error categories compare by address, so all codes must share this instance.
  static const ZlibCategory category;
  return category;
}

std::error_code from_zlib(int code) { return {code, zlib_category()}; }

// A failed setup is kept in init_ and returned by run(), as a constructor has no result to report
// it with.
GzipEncoder::GzipEncoder(int level) : out_(new unsigned char[kOutStep]) {
  // 15 + 16: the largest window, with a gzip header and trailer.
  init_ = deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
}

GzipEncoder::~GzipEncoder() {
  if (init_ == Z_OK) deflateEnd(&z_);
}

// Feeds `in` to deflate and empties the output buffer into the sink until this flush mode has
// nothing left to do. The size of `in` must fit 32 bits, which write() sees to.
std::error_code GzipEncoder::run(std::string_view in, int flush, const Sink& sink) {
  if (init_ != Z_OK) return from_zlib(init_);
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  for (;;) {
    z_.next_out = out_.get();
    z_.avail_out = static_cast<uInt>(kOutStep);
    const int rc = deflate(&z_, flush);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return from_zlib(rc);
    const size_t produced = kOutStep - z_.avail_out;
    if (produced > 0 &&
        !sink(std::string_view(reinterpret_cast<const char*>(out_.get()), produced))) {
      return std::make_error_code(std::errc::io_error);
    }
    if (rc == Z_STREAM_END) return {};
    // Without flushing, zlib is done once it has taken all input and left
    // room in the output.
    if (flush == Z_NO_FLUSH && z_.avail_in == 0 && z_.avail_out != 0) return {};
    if (rc == Z_BUF_ERROR && produced == 0) return from_zlib(rc);
  }
}

std::error_code GzipEncoder::write(std::string_view in, const Sink& sink) {
  // avail_in is 32 bits wide: feed very large pieces in parts.
  constexpr size_t kMaxPiece = size_t{1} << 30;
  while (in.size() > kMaxPiece) {
    if (auto ec = run(in.substr(0, kMaxPiece), Z_NO_FLUSH, sink)) return ec;
    in.remove_prefix(kMaxPiece);
  }
  return run(in, Z_NO_FLUSH, sink);
}

std::error_code GzipEncoder::finish(const Sink& sink) { return run({}, Z_FINISH, sink); }

// The mutex guards queued, spare, closing and error; the encoder and sink are used by the worker
// alone, without the lock. Producer and worker wait on the same cv.
struct BackgroundGzip::State {
  // Pieces queued at most: enough to ride out an uneven producer, few
  // enough to bound the memory of a large export.
  static constexpr size_t kInFlight = 4;

  State(int level, GzipEncoder::Sink s) : encoder(level), sink(std::move(s)) {}

  GzipEncoder encoder;
  GzipEncoder::Sink sink;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> queued;
  std::vector<std::string> spare;  // buffers handed back for reuse
  bool closing = false;
  std::error_code error;
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      cv.wait(lock, [this] { return !queued.empty() || closing; });
      // closing alone does not end the loop: pieces still queued are handled first.
      if (queued.empty()) break;
      std::string piece = std::move(queued.front());
      queued.pop_front();
      const bool failed = static_cast<bool>(error);
      // Unlocked while compressing, so write() can queue more meanwhile.
      lock.unlock();
      // After a failure the rest is only drained, so the producer never waits.
      std::error_code ec = failed ? std::error_code() : encoder.write(piece, sink);
      piece.clear();
      lock.lock();
      if (ec && !error) error = ec;
      spare.push_back(std::move(piece));
      cv.notify_all();
    }
    const bool failed = static_cast<bool>(error);
    lock.unlock();
    // The trailer is written only if no error was recorded, cancellation included.
    std::error_code ec = failed ? std::error_code() : encoder.finish(sink);
    lock.lock();
    if (ec && !error) error = ec;
  }
};

BackgroundGzip::BackgroundGzip(int level, GzipEncoder::Sink sink)
    : state_(std::make_unique<State>(level, std::move(sink))) {
  // Started once State is complete; the thread holds a plain pointer to it and must be joined
  // before state_ goes.
  state_->thread = std::thread([s = state_.get()] { s->run(); });
}

BackgroundGzip::~BackgroundGzip() {
  // After finish() the thread is already joined.
  if (!state_->thread.joinable()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    state_->queued.clear();
    // A set error keeps run() from ending the member; a piece already being compressed still runs
    // to its end.
    if (!state_->error) state_->error = std::make_error_code(std::errc::operation_canceled);
  }
  state_->cv.notify_all();
  state_->thread.join();
}

// Blocks while four pieces are queued, besides the one being compressed. Failures show only in
// finish().
void BackgroundGzip::write(std::string_view piece) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.cv.wait(lock, [&s] { return s.queued.size() < State::kInFlight; });
  std::string buf;
  if (!s.spare.empty()) {
    buf = std::move(s.spare.back());
    s.spare.pop_back();
  }
  buf.assign(piece);
  s.queued.push_back(std::move(buf));
  s.cv.notify_all();
}

// Call once, after the last write(): joining a second time throws.
std::error_code BackgroundGzip::finish() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->cv.notify_all();
  state_->thread.join();
  // Read without the lock, since the joined thread can no longer change it.
  return state_->error;
}

std::error_code gzip(std::string_view in, int level, std::string& out) {
  out.clear();
  out.reserve(in.size() / 8 + 64);
  const GzipEncoder::Sink append = [&out](std::string_view piece) {
    out.append(piece);
    return true;
  };
  GzipEncoder enc(level);
  if (auto ec = enc.write(in, append)) return ec;
  return enc.finish(append);
}

std::error_code compress_answer(http::response<http::string_body>& res, const http::fields* request,
                                int level) {
  // Compressing a partial body would break its match with the byte range, and a coded answer must
  // not be coded twice.
  if (res.result() == http::status::partial_content ||
      res.find(http::field::content_encoding) != res.end()) {
    return {};
  }
  auto type = res.find(http::field::content_type);
  if (type == res.end() || !compressible({type->value().data(), type->value().size()})) return {};
  // Added before the size and request checks, so that caches learn of the dependence from identity
  // answers too.
  add_vary_accept_encoding(res);
  if (res.body().size() < kCompressMin || request == nullptr ||
      negotiate_encoding(*request) != Coding::gzip) {
    return {};
  }
  // Packed into a separate string, so an error or a lack of gain leaves the body untouched.
  std::string packed;
  if (auto ec = gzip(res.body(), level, packed)) return ec;
  if (packed.size() >= res.body().size()) return {};
  res.body() = std::move(packed);
  res.set(http::field::content_encoding, "gzip");
  res.content_length(res.body().size());
  return {};
}

}  // namespace velmora::web
