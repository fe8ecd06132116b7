#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace velmora::web {

/// The page templates of the views directory, keyed by their path relative
/// to it ("Data/DataList.html").
class TemplateStore {
 public:
  using LogFn = std::function<void(std::string_view)>;

  /// With `reload`, every render re-reads the file first.
  TemplateStore(std::filesystem::path views_dir, bool reload, LogFn log_error);
  ~TemplateStore();

  /// Loads every *.html / *.tpl file below the views directory; a missing
  /// directory is fine. Returns false (after logging) when one does not parse.
  [[nodiscard]] bool load();

  enum class Result { ok, not_found, failed };

  /// Renders `name` with `data` into `out`; not_found when no such template,
  /// failed (logged, `out` empty) when rendering fails.
  Result render(const std::string& name, const std::map<std::string, std::string>& data,
                std::string& out);

 private:
  struct Entry;
  void reload_file(const std::string& name);

  std::filesystem::path views_dir_;
  bool reload_;
  LogFn log_error_;
  std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const Entry>> entries_;
};

}  // namespace velmora::web
