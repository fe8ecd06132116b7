#include "web/controller.hpp"

#include <cstdlib>
#include <optional>

#include "console/console.hpp"
#include "text/integer.hpp"
#include "web/compression.hpp"
#include "web/context.hpp"
#include "web/spool_file.hpp"
#include "web/url.hpp"

namespace velmora::web {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kJson = "application/json; charset=utf-8";
// Large writes keep the system calls of a big answer few.
constexpr size_t kSpoolChunk = size_t{256} * 1024;
constexpr size_t kLargeAnswer = size_t{16} * 1024 * 1024;

// A failed compression leaves the answer in identity coding, which is still
// a correct answer; the failure is only worth a line.
void log_gzip_failure(std::error_code ec) {
  if (ec) console::log(console::Level::error, "gzip: " + ec.message());
}

}  // namespace

std::string Controller::GetString(std::string_view name) const {
  const std::string* v = ctx_->value(name);
  return v ? *v : std::string();
}

const FilePart* Controller::GetFile(std::string_view name) const {
  for (const FilePart& f : ctx_->files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

int64_t Controller::GetInt64(std::string_view name) const {
  return text::parse_int64(GetString(name), true).value_or(0);
}

std::string Controller::GetCookie(std::string_view name) const { return ctx_->cookie(name); }

void Controller::SetData(std::string key, std::string value) {
  ctx_->data[std::move(key)] = std::move(value);
}

void Controller::SetData(std::string key, int64_t value) {
  ctx_->data[std::move(key)] = std::to_string(value);
}

void Controller::SetTplName(std::string name) { ctx_->tpl_name = std::move(name); }

void Controller::ServeJSON(const std::function<void(json::Writer&)>& write) {
  ServeJSON(200, write);
}

void Controller::ServeJSON(int status, const std::function<void(json::Writer&)>& write) {
  json::Writer w(true);
  write(w);
  if (w.failed()) {
    ctx_->write(500, kTextPlain, w.error() + "\n");
    return;
  }
  ctx_->write(status, kJson, w.take());
  // A document of export size takes the export's level: seconds otherwise.
  const int level = ctx_->response.body().size() > kLargeAnswer ? kExportLevel : kAnswerLevel;
  log_gzip_failure(compress_answer(ctx_->response, ctx_->request_headers, level));
}

void Controller::ServeJSONSpooled(const std::function<void(json::Writer&)>& write) {
  SpoolFile file;
  if (const std::error_code err = file.open()) {
    ctx_->write(500, kTextPlain, "spool file: " + err.message() + "\n");
    return;
  }
  uint64_t size = 0;
  bool io_ok = true;
  const auto to_file = [&](std::string_view piece) {
    if (io_ok) io_ok = !file.write(piece);
    size += piece.size();
    return io_ok;
  };
  // In identity coding the file is written beside the document being made.
  std::optional<BackgroundSpoolWrite> behind;
  // Compressed while spooled, so the length sent is the file's. The coding
  // is chosen once the document is known to be long enough to gain from it.
  const bool wants_gzip =
      ctx_->request_headers && negotiate_encoding(*ctx_->request_headers) == Coding::gzip;
  // Compression runs beside the rows being read and written, which keeps a
  // compressed export about as fast as an identity one.
  std::optional<BackgroundGzip> gzip;
  std::string head;
  json::Writer w(
      true,
      [&](std::string_view chunk) {
        // With gzip the file is the compressing thread's until finish().
        if (!wants_gzip) {
          if (!behind) behind.emplace(file);
          behind->write(chunk);
          size += chunk.size();
          return;
        }
        if (!gzip) {
          head.append(chunk);
          if (head.size() < kCompressMin) return;
          gzip.emplace(kExportLevel, to_file);
          chunk = head;
        }
        gzip->write(chunk);
        head.clear();
      },
      kSpoolChunk);
  write(w);
  w.flush();
  if (w.failed()) {
    ctx_->write(500, kTextPlain, w.error() + "\n");
    return;
  }
  if (behind && behind->finish()) io_ok = false;
  std::error_code gzip_error;
  if (gzip) gzip_error = gzip->finish();
  if (!head.empty()) to_file(head);
  if (!io_ok) {
    ctx_->write(500, kTextPlain, "spool file: write failed\n");
    return;
  }
  if (gzip_error) {
    // Part of the member may be in the file already: nothing to fall back on.
    ctx_->write(500, kTextPlain, "gzip: " + gzip_error.message() + "\n");
    return;
  }
  ctx_->write(200, kJson, std::string());
  add_vary_accept_encoding(ctx_->response);
  if (gzip) ctx_->response.set(http::field::content_encoding, "gzip");
  ctx_->response.content_length(size);
  ctx_->body_file = FileRegion(file.release(), 0, size);
}

void Controller::ServeSpooled(std::string_view content_type, SpoolFile file) {
  const uint64_t size = file.size();
  ctx_->write(200, content_type, std::string());
  ctx_->response.content_length(size);
  ctx_->body_file = FileRegion(file.release(), 0, size);
}

void Controller::Redirect(std::string_view target, int status) {
  std::string location;
  bool absolute = target.starts_with('/') || target.find("://") != std::string_view::npos;
  if (absolute) {
    location = std::string(target);
  } else {
    const std::string& path = ctx_->path;
    std::string dir = path.substr(0, path.rfind('/') + 1);
    if (dir.empty()) dir = "/";
    location = clean_path(dir + std::string(target));
  }
  location = encode_non_ascii(location);
  auto& res = ctx_->response;
  res.result(static_cast<unsigned>(status));
  res.set(http::field::location, location);
  res.body().clear();
  const std::string& m = ctx_->request_method;
  if (m == "GET" || m == "HEAD") res.set(http::field::content_type, "text/html; charset=utf-8");
  if (m == "GET") res.body() = "<a href=\"" + html_escape(location) + "\">Found</a>.\n";
  res.content_length(res.body().size());
  ctx_->body_file.reset();
  ctx_->written = true;
  ctx_->status_set = true;
}

void Controller::AddHeader(std::string_view name, std::string_view value) {
  ctx_->response.insert(name, value);
}

void Controller::SetStatus(int status) { ctx_->set_status(status); }

void Controller::ServeText(int status, std::string_view content_type, std::string body) {
  ctx_->write(status, content_type, std::move(body));
}

const std::string& Controller::Method() const { return ctx_->method; }
const std::string& Controller::Path() const { return ctx_->path; }
const std::string& Controller::source_address() const { return ctx_->source_address; }

void Controller::DelayAnswer(std::chrono::milliseconds delay) { ctx_->answer_delay = delay; }

}  // namespace velmora::web
