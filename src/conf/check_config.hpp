#pragma once

#include <optional>
#include <string>
#include <vector>

// `velmora --check-config [FILE]`: the settings start-up would take, checked
// for form, and shown with their secrets masked.
namespace velmora::conf {

struct ConfigReport {
  std::string path;                   // the file checked; empty when none was found
  std::string run_mode;               // the run mode start-up would use
  std::vector<std::string> settings;  // "Key = value" lines, secrets as ***
  std::vector<std::string> problems;  // one line each; empty when the file is fine
};

/// Checks `path`, or the file start-up would read when it is not given. An
/// unreadable or unparsable file is one problem (the system's error text).
ConfigReport check_config(const std::optional<std::string>& path);

/// Prints the report (settings to standard output, problems to standard
/// error) and returns the exit status: 0 when there is no problem, else 1.
int run_check_config(const std::optional<std::string>& path);

/// True for keys whose values are never shown (passwords, secrets, tokens).
bool secret_key(std::string_view key);

}  // namespace velmora::conf
