/*
 * Parses mustache files into a map of shared, read-only entries and renders pages from them.
 * load() fills the map in one go, and render() looks an entry up by name, after refreshing it
 * through reload_file() when reloading is on. The mutex guards just the map: reading, parsing and
 * rendering happen outside it, so a slow page does not hold up the others.
 */
#include "web/templates.hpp"

#include <fstream>
#include <kainjow/mustache.hpp>
#include <mutex>
#include <sstream>

namespace velmora::web {

namespace mustache = kainjow::mustache;

struct TemplateStore::Entry {
  mustache::mustache tmpl;
};

namespace {

// `out` is left alone when the file does not open. An empty file counts as read and gives an empty
// string.
bool read_file(const std::filesystem::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

TemplateStore::TemplateStore(std::filesystem::path views_dir, bool reload, LogFn log_error)
    : views_dir_(std::move(views_dir)), reload_(reload), log_error_(std::move(log_error)) {}

TemplateStore::~TemplateStore() = default;

bool TemplateStore::load() {
  std::error_code ec;
  if (!std::filesystem::is_directory(views_dir_, ec)) return true;
  // Filled aside, so a file that fails to read or parse leaves the current entries as they were.
  std::map<std::string, std::shared_ptr<const Entry>> loaded;
  std::filesystem::recursive_directory_iterator it(views_dir_, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto ext = it->path().extension();
    if (ext != ".html" && ext != ".tpl") continue;
    std::string text;
    if (!read_file(it->path(), text)) {
      log_error_("parse template err: " + it->path().string() + " cannot read the file");
      return false;
    }
    auto entry = std::make_shared<Entry>(Entry{mustache::mustache(text)});
    if (!entry->tmpl.is_valid()) {
      log_error_("parse template err: " + it->path().string() + " " + entry->tmpl.error_message());
      return false;
    }
    // With views_dir_ "views", the file "views/a/b.tpl" gets the key "a/b.tpl"; render() needs
    // exactly that spelling.
    loaded[std::filesystem::relative(it->path(), views_dir_).generic_string()] = std::move(entry);
  }
  std::unique_lock lock(mutex_);
  entries_ = std::move(loaded);
  return true;
}

void TemplateStore::reload_file(const std::string& name) {
  auto file = views_dir_ / name;
  std::string text;
  if (!read_file(file, text)) return;  // keep what was loaded before
  auto entry = std::make_shared<Entry>(Entry{mustache::mustache(text)});
  // A broken edit is logged and the last good entry stays in use.
  if (!entry->tmpl.is_valid()) {
    log_error_("parse template err: " + file.string() + " " + entry->tmpl.error_message());
    return;
  }
  std::unique_lock lock(mutex_);
  entries_[name] = std::move(entry);
}

TemplateStore::Result TemplateStore::render(const std::string& name,
                                            const std::map<std::string, std::string>& data,
                                            std::string& out) {
  out.clear();
  // Names come from operations, but never let one climb out of the views.
  if (name.empty() || name.find("..") != std::string::npos) return Result::not_found;
  // Comes before the lookup, so a file created since load() is found in this same call.
  if (reload_) reload_file(name);
  std::shared_ptr<const Entry> entry;
  {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return Result::not_found;
    // This reference keeps the entry alive after unlocking, even if a reload replaces it in the
    // map meanwhile.
    entry = it->second;
  }
  mustache::data d{mustache::data::type::object};
  for (const auto& [k, v] : data) d.set(k, v);
  // render() keeps its error state in the object, so render from a copy.
  mustache::mustache tmpl = entry->tmpl;
  out = tmpl.render(d);
  if (!tmpl.is_valid()) {
    log_error_("render template err: " + name + " " + tmpl.error_message());
    // Drops whatever was rendered before the error.
    out.clear();
    return Result::failed;
  }
  return Result::ok;
}

}  // namespace velmora::web
