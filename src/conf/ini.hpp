#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The INI-style settings format: sections, key = value lines, whole-line
// comments, ${NAME} environment values and include directives.
namespace velmora::conf {

/// Reads a whole file into `content`; returns false with the operating
/// system's error text (naming the path) in `error`.
using FileReader =
    std::function<bool(const std::string& path, std::string& content, std::string& error)>;

/// Reads `path` with open(2)/read(2); the reader used for real files.
bool read_file(const std::string& path, std::string& content, std::string& error);

/// Why a file could not be taken: the text written to standard error.
struct IniError {
  std::string message;
};

class Ini {
 public:
  /// Parses `content`, a file lying in `base_dir`, merging its sections into
  /// this configuration (later values replace earlier ones). Returns the
  /// error of the first bad line or unreadable include; what was merged
  /// before it stays.
  [[nodiscard]] std::optional<IniError> parse(std::string_view content, const std::string& base_dir,
                                              const FileReader& reader = read_file);

  /// Reads and parses the file at `path`; a read failure is returned as is.
  [[nodiscard]] std::optional<IniError> parse_file(const std::string& path,
                                                   const FileReader& reader = read_file);

  /// The value of `key` in `section` (both matched without regard to case),
  /// or nothing when absent.
  std::optional<std::string_view> find(std::string_view section, std::string_view key) const;

  /// The run-mode section's value when present and not empty, else the
  /// default section's, else empty text.
  std::string text(std::string_view key, std::string_view run_mode) const;

  /// The run-mode section's value parsed as a decimal integer, else the
  /// default section's, else 0.
  int64_t integer(std::string_view key, std::string_view run_mode) const;

  bool empty() const { return sections_.empty(); }

  using Section = std::map<std::string, std::string, std::less<>>;
  /// Every section (lower-case names) with its keys, for listing.
  const std::map<std::string, Section, std::less<>>& sections() const { return sections_; }

  /// A ${NAME} value without a fallback whose variable was unset or empty.
  struct UnsetEnv {
    std::string section, key, name;
  };
  const std::vector<UnsetEnv>& unset_env() const { return unset_env_; }

  /// A key as the file last wrote it ("HTTPPrt" for the key httpprt), for
  /// messages; the lower-case key when it was never read.
  std::string written_key(std::string_view key) const;

 private:
  std::optional<IniError> parse_at(std::string_view content, const std::string& base_dir,
                                   const FileReader& reader, int depth);

  std::map<std::string, Section, std::less<>> sections_;
  std::vector<UnsetEnv> unset_env_;
  std::map<std::string, std::string, std::less<>> written_keys_;
};

}  // namespace velmora::conf
