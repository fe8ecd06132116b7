#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// `velmora --check-config [--env-file FILE] [FILE]`: the settings start-up
// would take, checked for form, and shown with their secrets masked.
namespace velmora::conf {

struct CheckOptions {
  std::optional<std::string> path{};  // the file start-up would read when not given
  // KEY=value lines set in this process's environment first, as the unit's
  // EnvironmentFile= sets them for the service.
  std::optional<std::string> env_file{};
};

struct ConfigReport {
  std::string path;                   // the file checked; empty when none was found
  std::string run_mode;               // the run mode start-up would use
  std::vector<std::string> settings;  // "Key = value" lines, secrets as ***
  std::vector<std::string> problems;  // one line each; empty when the file is fine
  // Worth knowing but no reason to refuse the file (a port that needs
  // privileges, a variable that leaves an optional key unset).
  std::vector<std::string> warnings;
};

/// Checks the file of `options` after applying its environment file. An
/// unreadable or unparsable file is one problem (the system's error text).
ConfigReport check_config(const CheckOptions& options);

/// check_config() of `path` with the environment as it is.
ConfigReport check_config(const std::optional<std::string>& path);

/// Prints the report (settings to standard output, problems and warnings to
/// standard error) and returns the exit status: 0 when there is no problem,
/// else 1.
int run_check_config(const CheckOptions& options);

/// True for keys whose values are never shown (passwords, secrets, tokens).
bool secret_key(std::string_view key);

/// The key of kSettings nearest to `key` (edit distance, ignoring letter
/// case), when it is near enough to be a misspelling; empty otherwise.
std::string nearest_key(std::string_view key);

}  // namespace velmora::conf
