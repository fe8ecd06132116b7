#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "json/writer.hpp"
#include "web/file_part.hpp"
#include "web/spool_file.hpp"

namespace velmora::web {

class Context;

/// Base of every controller. The web layer makes a fresh object per request,
/// attaches the request's context, runs one operation and then, unless the
/// operation wrote a response or set a status, renders the page it named.
class Controller {
 public:
  virtual ~Controller() = default;

  /// Called by the web layer before the operation.
  void attach(Context& ctx) { ctx_ = &ctx; }
  Context& ctx() { return *ctx_; }

  /// First value of `name` among path parameters, then body form, then
  /// query string; empty text when absent.
  std::string GetString(std::string_view name) const;

  /// The first file part called `name` of a multipart body (its size and
  /// SHA-256, the bytes themselves are not kept); null when there is none.
  const FilePart* GetFile(std::string_view name) const;

  /// GetString parsed as a signed decimal 64-bit integer; 0 when absent or
  /// not a number, the nearest limit when out of range.
  int64_t GetInt64(std::string_view name) const;

  /// Value of the first request cookie called `name`, or empty text.
  std::string GetCookie(std::string_view name) const;

  /// Data map values that fill the page template (HTML-escaped by {{name}}).
  void SetData(std::string key, std::string value);
  void SetData(std::string key, int64_t value);

  /// The page template to render after the operation, relative to views/.
  void SetTplName(std::string name);

  /// Answers status 200 with the JSON document that `write` produces, as
  /// "application/json; charset=utf-8" with its Content-Length. If the
  /// writer fails (NaN/Inf), answers 500 text/plain with the error text.
  void ServeJSON(const std::function<void(json::Writer&)>& write);
  /// ServeJSON with another status (503 for an outage, with its headers
  /// added by the caller).
  void ServeJSON(int status, const std::function<void(json::Writer&)>& write);

  /// Like ServeJSON, for documents too large to hold in memory: the text is
  /// spooled to an unlinked temporary file and sent from there.
  void ServeJSONSpooled(const std::function<void(json::Writer&)>& write);

  /// Answers status 200 with the whole of `file` as the body, as
  /// `content_type` in identity coding (its digest is the file's).
  void ServeSpooled(std::string_view content_type, SpoolFile file);

  /// Answers a redirect to `target`, resolved against the directory of the
  /// request path and cleaned. GET gets an HTML body linking to it, HEAD the
  /// content type only, other methods neither.
  void Redirect(std::string_view target, int status);

  /// Adds a response header (several of one name may be added).
  void AddHeader(std::string_view name, std::string_view value);

  /// Sets the response status; sent after the operation, no page rendered.
  void SetStatus(int status);

  /// Answers `body` with `status` and `content_type` as the whole response.
  void ServeText(int status, std::string_view content_type, std::string body);

  /// The request method (after the _method override) and path.
  const std::string& Method() const;
  const std::string& Path() const;

  /// The client's address for decisions about it: the peer, or behind trusted
  /// proxies the address they report (web/forwarded.hpp).
  const std::string& source_address() const;

  /// Sends the answer only `delay` after it is ready (sign-in throttling).
  void DelayAnswer(std::chrono::milliseconds delay);

 private:
  Context* ctx_ = nullptr;
};

}  // namespace velmora::web
