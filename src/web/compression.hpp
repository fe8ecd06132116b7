#pragma once

#include <zlib.h>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::web {

namespace http = boost::beast::http;

enum class Coding { identity, gzip };

/// Answers smaller than this gain less than the gzip frame and header cost.
inline constexpr size_t kCompressMin = 1024;
/// zlib levels: in-memory answers and cached static copies are compressed
/// once per answer or once per file; exports stream hundreds of megabytes.
inline constexpr int kAnswerLevel = 6;
inline constexpr int kExportLevel = 1;

/// The coding to answer with for one Accept-Encoding value: gzip when it
/// accepts gzip (by name, as x-gzip or through "*") with a q-value above 0
/// and not below that of identity. Anything unreadable counts as absent.
Coding negotiate_encoding(std::string_view accept_encoding);

/// The same over every Accept-Encoding line of a request; identity when
/// there is none.
Coding negotiate_encoding(const http::fields& request);

/// Whether answers of this Content-Type are worth compressing: text/*,
/// application/javascript, application/json and image/svg+xml.
bool compressible(std::string_view content_type);

/// Adds "Accept-Encoding" to the Vary header of `res` unless it is listed.
void add_vary_accept_encoding(http::fields& res);

/// zlib failures, translated once here.
const std::error_category& zlib_category();
std::error_code from_zlib(int code);

/// A gzip member written piece by piece. Compressed bytes go to a sink in
/// pieces of up to 64 KiB; a sink returns false to stop (its error is then
/// std::errc::io_error).
class GzipEncoder {
 public:
  using Sink = std::function<bool(std::string_view)>;

  explicit GzipEncoder(int level);
  ~GzipEncoder();
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  /// Compresses `in`; the error of zlib otherwise (also when the encoder
  /// could not be set up).
  [[nodiscard]] std::error_code write(std::string_view in, const Sink& sink);

  /// Ends the member, trailer included.
  [[nodiscard]] std::error_code finish(const Sink& sink);

 private:
  [[nodiscard]] std::error_code run(std::string_view in, int flush, const Sink& sink);

  z_stream z_{};
  int init_ = Z_OK;
  std::unique_ptr<unsigned char[]> out_;
};

/// A GzipEncoder on a thread of its own, so that compressing overlaps with
/// producing: write() copies the piece and returns, waiting only while a few
/// pieces are still queued. The sink runs on that thread.
class BackgroundGzip {
 public:
  BackgroundGzip(int level, GzipEncoder::Sink sink);
  /// Waits for the thread; what was not finished is dropped.
  ~BackgroundGzip();
  BackgroundGzip(const BackgroundGzip&) = delete;
  BackgroundGzip& operator=(const BackgroundGzip&) = delete;

  void write(std::string_view piece);

  /// Ends the member and waits for all of it to reach the sink; the first
  /// error of the encoder or the sink otherwise.
  [[nodiscard]] std::error_code finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// `in` as one gzip member in `out` (replaced); the zlib error otherwise.
[[nodiscard]] std::error_code gzip(std::string_view in, int level, std::string& out);

/// Makes a whole in-memory answer gzip-coded when its type is compressible,
/// it is no partial answer, it is at least kCompressMin bytes and `request`
/// accepts gzip; such answers always get "Vary: Accept-Encoding". An answer
/// that would not shrink stays as it is. On a zlib error the answer is left
/// in identity coding and the error returned.
[[nodiscard]] std::error_code compress_answer(http::response<http::string_body>& res,
                                              const http::fields* request, int level);

}  // namespace velmora::web
