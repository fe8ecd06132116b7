/*
 * Holds the moving and closing of an owned file descriptor, and the request lookups and response
 * setters of a Context. Lookups read the headers through request_headers, which may be null and
 * then counts as having no headers.
 */
#include "web/context.hpp"

#include <unistd.h>

#include "text/ascii.hpp"

namespace velmora::web {

FileRegion& FileRegion::operator=(FileRegion&& o) noexcept {
  // Self-assignment would otherwise close the descriptor being kept.
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    offset_ = o.offset_;
    length_ = o.length_;
    // The source gives up the descriptor, so just one region closes it.
    o.fd_ = -1;
  }
  return *this;
}

void FileRegion::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  offset_ = length_ = 0;
}

// The view points into the request's fields and lives no longer than they do.
std::string_view Context::header(std::string_view name) const {
  if (request_headers == nullptr) return {};
  auto it = request_headers->find(name);
  if (it == request_headers->end()) return {};
  return {it->value().data(), it->value().size()};
}

const std::string* Context::value(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  for (const auto& [k, v] : form) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string Context::cookie(std::string_view name) const {
  if (request_headers == nullptr) return {};
  auto range = request_headers->equal_range(http::field::cookie);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view line(it->value().data(), it->value().size());
    std::string_view found;
    // True when no pair matched, so the next Cookie line is tried; a cookie with an empty value
    // still ends the search.
    const bool missing = text::for_each_item(line, ';', [&](std::string_view pair) {
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) return true;
      found = pair.substr(eq + 1);
      // The size check keeps a lone quote from counting as both ends.
      if (found.size() >= 2 && found.front() == '"' && found.back() == '"') {
        found = found.substr(1, found.size() - 2);
      }
      return false;
    });
    if (!missing) return std::string(found);
  }
  return {};
}

void Context::set_status(int status) {
  response.result(static_cast<unsigned>(status));
  status_set = true;
}

void Context::write(int status, std::string_view content_type, std::string body) {
  response.result(static_cast<unsigned>(status));
  response.set(http::field::content_type, content_type);
  response.body() = std::move(body);
  response.content_length(response.body().size());
  // The new body is sent as given, whatever coding an answer it replaces had.
  response.erase(http::field::content_encoding);
  // A file left from an earlier answer would be sent instead of this body.
  body_file.reset();
  written = true;
  status_set = true;
}

}  // namespace velmora::web
