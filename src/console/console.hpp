#pragma once

#include <optional>
#include <string>
#include <string_view>

// The console is the service's log. Every call writes its text with a single
// write(2) under one lock, so lines of concurrent requests never interleave
// and nothing waits in a buffer, whether stdout is a terminal, pipe or file.
// Colour escapes in a text (ESC '[' parameters 'm') are written only while
// colour is on for that stream; otherwise they are left out and the rest of
// the text stays as it is, so a journal or a file gets plain lines.
namespace velmora::console {

enum class Colour { automatic, on, off };

/// The choice named by a setting: "auto" (or empty), "on", "off" in any
/// letter case; nothing for other text.
std::optional<Colour> parse_colour(std::string_view setting);

/// Sets when colour escapes are written: `automatic` (the default) writes them
/// to a stream only while it is a terminal.
void set_colour(Colour choice);

/// Whether texts written to `fd` (standard output or error) keep their colour escapes.
bool colour_enabled(int fd);

/// `text` without its colour escapes; other bytes unchanged.
std::string strip_colour(std::string_view text);

/// Writes `line` and a line feed to standard output.
void out(std::string_view line);

/// Writes `text` to standard output with no line end.
void out_raw(std::string_view text);

/// Writes `line` and a line feed to standard error.
void err(std::string_view line);

/// Writes "YYYY/MM/DD hh:mm:ss " (local time), `line` and a line feed to
/// standard error: the process's standard log.
void stdlog(std::string_view line);

enum class Level { critical, error, warning, notice, info, debug };

/// Writes one web-layer log line with a time stamp and a level mark to
/// standard output.
void log(Level level, std::string_view message);

/// Local date-time "YYYY/MM/DD hh:mm:ss" of now.
std::string local_datetime_slashes();

}  // namespace velmora::console
