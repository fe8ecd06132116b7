#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// KEY=value files as systemd's EnvironmentFile= reads them, so that the check
// sees the environment the unit gives the service.
namespace velmora::conf {

struct EnvFile {
  std::vector<std::pair<std::string, std::string>> values;  // in file order; a later one wins
  std::vector<std::string> ignored;  // "line N: why" for each line the reader skips
};

/// Parses `content`: whole-line comments (# or ;), blank lines, KEY=value with
/// blanks around both trimmed, single quotes literal, double quotes with \",
/// \\, \` and \$ escapes, a backslash-newline continuing the value. Lines
/// without "=" or with a key that is no variable name are skipped and named.
EnvFile parse_env_file(std::string_view content);

/// Reads `path` and sets each variable in this process's environment,
/// replacing what it held; false with the system's error text in `error`.
[[nodiscard]] bool apply_env_file(const std::string& path, EnvFile& parsed, std::string& error);

}  // namespace velmora::conf
