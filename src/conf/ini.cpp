/*
 * Turns INI-style text into a map of sections, each a map of keys to values, and looks values up
 * in it. parse() and parse_file() both lead to parse_at(), which takes one line at a time and
 * calls itself for include directives, so included files merge into the same maps. Names are
 * lower-cased both on storing and in find(), which makes lookups ignore case. text() and integer()
 * build on find() and try the run mode's section before the default one.
 */
#include "conf/ini.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "text/ascii.hpp"
#include "text/integer.hpp"

namespace velmora::conf {

namespace {

// An include chain deeper than this is taken to be a loop.
constexpr int kMaxIncludeDepth = 32;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

using text::to_lower;

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// ${NAME} and ${NAME||fallback} count only when they are the whole value.
// `unset` names the variable when it is empty and there is no fallback.
std::string expand_env(std::string_view v, std::string& unset) {
  if (v.size() < 3 || !v.starts_with("${") || !v.ends_with("}")) return std::string(v);
  std::string_view inner = v.substr(2, v.size() - 3);
  // Another brace inside means text such as ${A}/${B}, which begins and ends like a single
  // variable but is not one; it stays as written.
  if (inner.find_first_of("{}") != std::string_view::npos) return std::string(v);
  std::string_view fallback;
  bool has_fallback = false;
  // In ${HOST||db} inner is HOST||db, which splits into the name HOST and the fallback db.
  if (const size_t bar = inner.find("||"); bar != std::string_view::npos) {
    fallback = inner.substr(bar + 2);
    inner = inner.substr(0, bar);
    has_fallback = true;
  }
  const char* env = std::getenv(std::string(inner).c_str());
  if (!has_fallback && (env == nullptr || *env == '\0')) unset = inner;
  // An empty variable gives way to a fallback: ${HOST||db} yields db when HOST is unset or empty.
  if (env != nullptr && (*env != '\0' || !has_fallback)) return env;
  return std::string(fallback);
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> r;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) r.push_back(s.substr(start, i - start));
  }
  return r;
}

std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool read_file(const std::string& path, std::string& content, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  content.clear();
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close(), which may change errno.
      error = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

std::optional<IniError> Ini::parse(std::string_view content, const std::string& base_dir,
                                   const FileReader& reader) {
  return parse_at(content, base_dir, reader, 0);
}

std::optional<IniError> Ini::parse_file(const std::string& path, const FileReader& reader) {
  std::string content, error;
  if (!reader(path, content, error)) return IniError{error};
  return parse_at(content, dir_of(path), reader, 0);
}

std::optional<IniError> Ini::parse_at(std::string_view content, const std::string& base_dir,
                                      const FileReader& reader, int depth) {
  // A UTF-8 byte order mark would otherwise become part of the first line and hide a section
  // header or comment sign there.
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  // Each file starts in the default section, included ones too, and the including file's current
  // section is the same after the include as before.
  std::string section = "default";
  while (!content.empty()) {
    const size_t nl = content.find('\n');
    const std::string_view raw = content.substr(0, nl);
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);

    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      section = to_lower(line.substr(1, line.size() - 2));
      // Creates the section even if no key follows, so that sections() lists it.
      sections_[section];
      continue;
    }
    // Tested before include, and the first "=" decides: "a = b=c" gives the key a and the value
    // b=c.
    if (const size_t eq = line.find('='); eq != std::string_view::npos) {
      std::string_view value = trim(line.substr(eq + 1));
      if (!value.empty() && value.front() == '"') value = strip_quotes(value);
      const std::string_view as_written = trim(line.substr(0, eq));
      std::string key = to_lower(as_written);
      written_keys_[key] = std::string(as_written);
      std::string unset;
      sections_[section][key] = expand_env(value, unset);
      if (!unset.empty()) unset_env_.push_back({section, std::move(key), std::move(unset)});
      continue;
    }
    const auto parts = words(line);
    if (parts.size() == 2 && parts[0] == "include") {
      // The written path is lower-cased before use. A relative one is then joined to the including
      // file's directory: inc.conf named in /etc/app/app.conf becomes /etc/app/inc.conf.
      std::string name = to_lower(strip_quotes(parts[1]));
      if (!name.starts_with('/')) name.insert(0, "/").insert(0, base_dir);
      // The outermost file has depth 0, so 32 nested includes pass and the next is refused; a file
      // that includes itself ends here instead of recursing without end.
      if (depth >= kMaxIncludeDepth) return IniError{"include nested too deeply: " + name};
      std::string included, error;
      if (!reader(name, included, error)) return IniError{error};
      if (auto err = parse_at(included, dir_of(name), reader, depth + 1)) return err;
      continue;
    }
    return IniError{"read the content error: \"" + std::string(line) + "\", should key = val"};
  }
  return std::nullopt;
}

// The view points into the stored string, so it holds only until that value is replaced or the Ini
// is reassigned or destroyed.
std::optional<std::string_view> Ini::find(std::string_view section, std::string_view key) const {
  const auto s = sections_.find(to_lower(section));
  if (s == sections_.end()) return std::nullopt;
  const auto k = s->second.find(to_lower(key));
  if (k == s->second.end()) return std::nullopt;
  return std::string_view(k->second);
}

std::string Ini::written_key(std::string_view key) const {
  const auto k = written_keys_.find(to_lower(key));
  return k == written_keys_.end() ? to_lower(key) : k->second;
}

std::string Ini::text(std::string_view key, std::string_view run_mode) const {
  if (auto v = find(run_mode, key); v && !v->empty()) return std::string(*v);
  if (auto v = find("default", key)) return std::string(*v);
  return {};
}

int64_t Ini::integer(std::string_view key, std::string_view run_mode) const {
  for (const std::string_view section : {run_mode, std::string_view("default")}) {
    if (auto v = find(section, key)) {
      // A run-mode value that is no number falls through to the default section: with abc under
      // prod and 80 under default this returns 80, whereas text() returns abc.
      if (auto n = text::parse_int64(*v, /*clamp=*/false)) return *n;
    }
  }
  return 0;
}

}  // namespace velmora::conf
