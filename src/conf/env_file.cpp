/*
 * Reads KEY=value text with a one-pass state machine and puts the result into the process
 * environment. parse_env_file() takes one byte at a time, gathers key and value in two buffers and
 * hands each finished pair to push(), which files it under values or ignored. apply_env_file()
 * reads the file, parses it and sets the variables in file order, so a repeated name ends with its
 * last value.
 */
#include "conf/env_file.hpp"

#include <cstdlib>

#include "conf/ini.hpp"

namespace velmora::conf {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_newline(char c) { return c == '\n' || c == '\r'; }

bool valid_name(std::string_view k) {
  if (k.empty() || (k[0] >= '0' && k[0] <= '9')) return false;
  for (const char c : k) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

EnvFile parse_env_file(std::string_view content) {
  enum class State {
    pre_key,
    key,
    pre_value,
    value,
    value_escape,
    single,
    dbl,
    dbl_escape,
    comment
  };
  EnvFile out;
  State state = State::pre_key;
  std::string key, value;
  size_t line = 1, key_line = 1;
  size_t value_end = 0;  // unquoted trailing blanks are cut back to here

  // Ends one assignment and resets the buffers for the next. Clearing them is also needed after
  // the moves, which leave the strings in an unspecified state.
  auto push = [&] {
    value.resize(value_end);
    // Trailing blanks of the key (before "=") do not belong to it.
    while (!key.empty() && is_blank(key.back())) key.pop_back();
    if (valid_name(key)) {
      out.values.emplace_back(std::move(key), std::move(value));
    } else {
      out.ignored.push_back("line " + std::to_string(key_line) + ": \"" + key +
                            "\" is not a variable name");
    }
    key.clear();
    value.clear();
    value_end = 0;
  };
  // For bytes that must survive trimming (quoted, escaped or not blank): moving value_end past
  // them protects them from the cut in push().
  auto keep = [&](char c) {
    value += c;
    value_end = value.size();
  };

  for (const char c : content) {
    switch (state) {
      case State::pre_key:
        if (c == '#' || c == ';') {
          state = State::comment;
        } else if (!is_blank(c) && !is_newline(c)) {
          state = State::key;
          // Messages name the line where the key began, since a quoted or continued value can span
          // several lines.
          key_line = line;
          key += c;
        }
        break;
      case State::key:
        if (is_newline(c)) {
          out.ignored.push_back("line " + std::to_string(key_line) + ": no \"=\"");
          key.clear();
          state = State::pre_key;
        } else if (c == '=') {
          state = State::pre_value;
        } else {
          key += c;
        }
        break;
      case State::pre_value:
        if (is_newline(c)) {
          push();
          state = State::pre_key;
        } else if (c == '\'') {
          state = State::single;
        } else if (c == '"') {
          state = State::dbl;
        } else if (c == '\\') {
          state = State::value_escape;
        } else if (!is_blank(c)) {
          keep(c);
          state = State::value;
        }
        break;
      case State::value:
        if (is_newline(c)) {
          push();
          state = State::pre_key;
        } else if (c == '\\') {
          state = State::value_escape;
        } else {
          value += c;
          // A blank is added without moving value_end: in "a b  " the inner blank is kept once b
          // arrives, and the two at the end are cut by push().
          if (!is_blank(c)) value_end = value.size();
        }
        break;
      case State::value_escape:
        // An escaped line end continues the value; any other byte stands.
        if (!is_newline(c)) keep(c);
        state = State::value;
        break;
      case State::single:
        if (c == '\'') {
          // A closing quote does not end the assignment, so neighbouring pieces are joined: 'a'
          // "b" gives ab.
          state = State::pre_value;
        } else {
          keep(c);
        }
        break;
      case State::dbl:
        if (c == '"') {
          state = State::pre_value;
        } else if (c == '\\') {
          state = State::dbl_escape;
        } else {
          keep(c);
        }
        break;
      case State::dbl_escape:
        if (c == '"' || c == '\\' || c == '`' || c == '$') {
          keep(c);
        } else if (c != '\n') {
          // Before other bytes the backslash is literal: \t in double quotes gives a backslash and
          // a t, while a backslash before a line feed vanishes with it.
          keep('\\');
          keep(c);
        }
        state = State::dbl;
        break;
      case State::comment:
        if (is_newline(c)) state = State::pre_key;
        break;
    }
    if (c == '\n') ++line;
  }
  // The text may end without a newline: a value already begun is still stored, even with its quote
  // open, and a key without "=" is reported.
  switch (state) {
    case State::key:
      out.ignored.push_back("line " + std::to_string(key_line) + ": no \"=\"");
      break;
    case State::pre_value:
    case State::value:
    case State::value_escape:
    case State::single:
    case State::dbl:
    case State::dbl_escape:
      push();
      break;
    default:
      break;
  }
  return out;
}

bool apply_env_file(const std::string& path, EnvFile& parsed, std::string& error) {
  std::string content;
  if (!read_file(path, content, error)) return false;
  parsed = parse_env_file(content);
  for (const auto& [name, value] : parsed.values) ::setenv(name.c_str(), value.c_str(), 1);
  return true;
}

}  // namespace velmora::conf
