#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "web/file_part.hpp"
#include "web/url.hpp"

namespace velmora::web {

namespace http = boost::beast::http;

/// An open file region sent as a response body; the descriptor is owned.
class FileRegion {
 public:
  FileRegion() = default;
  FileRegion(int fd, uint64_t offset, uint64_t length)
      : fd_(fd), offset_(offset), length_(length) {}
  FileRegion(FileRegion&& o) noexcept { *this = std::move(o); }
  FileRegion& operator=(FileRegion&& o) noexcept;
  FileRegion(const FileRegion&) = delete;
  FileRegion& operator=(const FileRegion&) = delete;
  ~FileRegion() { reset(); }

  void reset();
  /// Gives up ownership of the descriptor and returns it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint64_t offset() const { return offset_; }
  uint64_t length() const { return length_; }

 private:
  int fd_ = -1;
  uint64_t offset_ = 0;
  uint64_t length_ = 0;
};

/// The state of one request: what was asked, what the operation chose and the
/// response under construction.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The request.
  const http::fields* request_headers = nullptr;
  std::string request_method;  // as sent
  std::string method;          // after the _method override
  std::string target;          // as sent, query included
  std::string path;            // decoded, back slashes kept
  std::string client_address;  // first X-Forwarded-For entry or the peer host
  std::string source_address;  // the peer, or what trusted proxies report (web/forwarded.hpp)
  Values params;               // path parameters of the matched route
  Values form;                 // body form values, then query values
  FileParts files;             // the file parts of a multipart body, hashed

  // What the operation chose.
  std::map<std::string, std::string> data;
  std::string tpl_name;

  // The response.
  http::response<http::string_body> response;
  FileRegion body_file;                            // when set, the body is sent from this file
  std::shared_ptr<const std::string> shared_body;  // when set, sent instead of response.body()
  bool written = false;                            // a whole response is ready
  bool status_set = false;                         // the operation set a status
  std::chrono::milliseconds answer_delay{0};       // waited out before the answer is sent

  Clock::time_point started = Clock::now();
  const std::string* route_pattern = nullptr;  // the matched route, if any

  /// The request header `name`, or empty text.
  std::string_view header(std::string_view name) const;

  /// First value of `name` among path parameters then the form; null when absent.
  const std::string* value(std::string_view name) const;

  /// Value of the first cookie `name` of the Cookie header(s), or empty text.
  std::string cookie(std::string_view name) const;

  /// Sets the status; it is sent after the operation unless a body follows.
  void set_status(int status);

  /// Makes `body` the whole answer with `status` and `content_type`.
  void write(int status, std::string_view content_type, std::string body);
};

}  // namespace velmora::web
