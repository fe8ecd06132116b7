/*
 * Turns the written text of a setting into the value start-up uses. resolve() takes the text from
 * the run mode's section or the default one, parses it by the setting's kind, and fills a Resolved
 * with the typed value, the written text and, where the text does not fit, a problem line. An
 * empty text counts as unset and takes the table's fallback. Start-up lookups and the
 * configuration check both use resolve(), so what the check reports is what the service gets.
 */
#include "conf/settings.hpp"

#include <cstdlib>
#include <optional>
#include <system_error>

#include "conf/config.hpp"
#include "conf/ini.hpp"
#include "text/ascii.hpp"
#include "text/host_port.hpp"
#include "text/integer.hpp"

namespace velmora::conf {
namespace {

// The text under the lookup rule; for an integer lookup, the first of the
// run-mode and default values that is a number, as conf::integer() takes it.
std::string written_text(const Setting& s, const Ini& ini, std::string_view run_mode) {
  // With "abc" in the run mode's section and "8080" in the default one, the result is "8080".
  // Bounds play no part in this choice. When neither is a number, the plain lookup below returns
  // the bad text so that resolve() can report it.
  if (s.integer_lookup) {
    for (const std::string_view section : {run_mode, std::string_view("default")}) {
      const auto v = ini.find(section, s.key);
      if (v && text::parse_int64(*v, /*clamp=*/false)) return std::string(*v);
    }
  }
  return ini.text(s.key, run_mode);
}

std::string bounds_text(const Setting& s) {
  if (s.max == kNoLimit) return "is not a whole number " + std::to_string(s.min) + " or more";
  return "is not a whole number from " + std::to_string(s.min) + " to " + std::to_string(s.max);
}

std::string decimal_bounds_text(const Setting& s) {
  return "is not a decimal number from " + std::to_string(s.min) + " to " + std::to_string(s.max);
}

// Digits with at most one point, an optional sign before them: no exponent,
// no "inf", no blanks.
std::optional<double> parse_decimal(std::string_view v) {
  // Skips one leading sign; a second sign meets the loop and is refused.
  size_t i = v.empty() || (v[0] != '-' && v[0] != '+') ? 0 : 1;
  size_t digits = 0, points = 0;
  for (size_t j = i; j < v.size(); ++j) {
    if (v[j] == '.') {
      ++points;
    } else if (v[j] >= '0' && v[j] <= '9') {
      ++digits;
    } else {
      return std::nullopt;
    }
  }
  // This lets ".5" and "5." through but not "." or a lone sign.
  if (digits == 0 || points > 1) return std::nullopt;
  // The copy gives strtod the terminating zero that a string_view need not have.
  return std::strtod(std::string(v).c_str(), nullptr);
}

// Letter case is ignored. No value is distinct from false, so that a caller can report a bad word
// instead of taking it as off.
std::optional<bool> parse_flag(std::string_view v) {
  const std::string l = text::to_lower(v);
  if (l == "on" || l == "true" || l == "yes" || l == "1") return true;
  if (l == "off" || l == "false" || l == "no" || l == "0") return false;
  return std::nullopt;
}

// A host name as a resolver takes it: dot-separated labels of letters,
// digits and '-', none empty or longer than 63, none starting or ending in '-'.
bool host_name(std::string_view v) {
  if (v.empty() || v.size() > 253) return false;
  // One final dot is allowed, as in a fully qualified name. With two, the loop still meets an
  // empty label and refuses the name.
  if (v.back() == '.') v.remove_suffix(1);
  while (true) {
    const size_t dot = v.find('.');
    const std::string_view label = v.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (const char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    v.remove_prefix(dot + 1);
  }
}

// `bad_item`: for a list, the item at fault.
std::error_code address_problem(Kind kind, std::string_view v, std::string* bad_item) {
  text::HostPort hp;
  // Each kind is parsed as its user would read it, with the same leniencies, and only the error is
  // kept. Kinds that are not addresses give no error.
  switch (kind) {
    case Kind::host_port:
      return text::parse_host_port(v, hp, {.empty_host = "127.0.0.1"});
    case Kind::host_port_list: {
      std::vector<text::HostPort> all;
      return text::parse_host_port_list(v, all, {.empty_host = "127.0.0.1"}, bad_item);
    }
    case Kind::host_opt_port:
      return text::parse_host_port(v, hp, {.port_optional = true, .default_port = 1883});
    case Kind::redis_address: {
      // As the caches read it: the first "redis://" goes, a password may
      // stand before the first '@'.
      std::string rest(v);
      if (const size_t scheme = rest.find("redis://"); scheme != std::string::npos) {
        rest.erase(scheme, 8);
      }
      if (const size_t at = rest.find('@'); at != std::string::npos) rest.erase(0, at + 1);
      return text::parse_host_port(rest, hp, {.empty_host = "127.0.0.1"});
    }
    case Kind::host:
      if (text::is_ip_literal(v) || host_name(v)) return {};
      return std::make_error_code(std::errc::invalid_argument);
    case Kind::listen_address:
      if (auto ec = text::parse_host_port(v, hp, {.zero_port = true})) return ec;
      // This needs the host split off by the parse above. The generic code it returns lies outside
      // the host-port category, and address_why() relies on that to choose its text.
      if (!text::is_ip_literal(hp.host)) return std::make_error_code(std::errc::invalid_argument);
      return {};
    default:
      return {};
  }
}

std::string address_why(Kind kind, const std::error_code& ec) {
  // A host name would make the address depend on name resolution at start.
  if (kind == Kind::listen_address && ec.category() != text::host_port_category()) {
    return "has a host name, not an IP address (127.0.0.1:9464, [::1]:9464)";
  }
  if (kind == Kind::host) {
    return "is neither an IP address (127.0.0.1, ::1, without brackets or port) nor a host name";
  }
  return ec.message();
}

// Fills the text and the field for the setting's kind from the fallback, but leaves written alone,
// so a problem line can still quote the refused value. An empty or unparsable fallback gives 0,
// 0.0 or off.
void take_default(const Setting& s, Resolved& r) {
  r.defaulted = true;
  r.text = std::string(s.fallback);
  switch (s.kind) {
    case Kind::number:
      r.number = text::parse_int64(s.fallback, false).value_or(0);
      break;
    case Kind::decimal:
      r.decimal = parse_decimal(s.fallback).value_or(0);
      break;
    case Kind::flag:
      r.on = parse_flag(s.fallback).value_or(false);
      break;
    case Kind::list:
      r.items.clear();
      text::for_each_item(s.fallback, ',', [&](std::string_view item) {
        r.items.emplace_back(item);
        return true;
      });
      break;
    default:
      break;
  }
}

}  // namespace

// With a fallback of 10 and a note "per page" this gives "10 (default: per page)"; without the
// note, "10 (default)"; without the fallback, "(default: per page)"; with neither, empty text.
std::string default_text(const Setting& s) {
  if (s.note.empty()) return s.fallback.empty() ? "" : std::string(s.fallback) + " (default)";
  const std::string note = "(default: " + std::string(s.note) + ")";
  return s.fallback.empty() ? note : std::string(s.fallback) + " " + note;
}

Resolved resolve(const Setting& s, const Ini& ini, std::string_view run_mode) {
  Resolved r;
  if (s.kind == Kind::run_mode) {
    // The file's RunMode is read from the default section only, since the mode itself decides
    // which other section counts.
    r.written = ini.text(s.key, "default");
    r.text = std::string(run_mode);
    const char* env = std::getenv(kRunModeEnv);
    // The mode is a default only when neither the environment nor the file names one.
    r.defaulted = (env == nullptr || *env == '\0') && r.written.empty();
    return r;
  }
  r.written = written_text(s, ini, run_mode);
  if (r.written.empty()) {
    take_default(s, r);
    return r;
  }
  r.text = r.written;
  const std::string instead = "start-up uses " + default_text(s);
  switch (s.kind) {
    case Kind::number: {
      const auto n = text::parse_int64(r.written, /*clamp=*/false);
      // With bounds 1 to 100, "50" is taken as it is. "500" is kept with a problem if the setting
      // has a refused text, which tells what follows from it; otherwise it is replaced by the
      // fallback, as "abc" is in both cases.
      if (n && *n >= s.min && *n <= s.max) {
        r.number = *n;
      } else if (n && !s.refused.empty()) {
        r.number = *n;
        r.problem = bounds_text(s) + "; start-up uses " + std::to_string(*n) + ": " +
                    std::string(s.refused);
      } else {
        take_default(s, r);
        r.problem = bounds_text(s) + "; " + instead;
      }
      break;
    }
    case Kind::decimal: {
      const auto n = parse_decimal(r.written);
      // The bounds are whole numbers and inclusive, so with a maximum of 1 the value "1.0" passes
      // and "1.01" does not.
      if (n && *n >= static_cast<double>(s.min) && *n <= static_cast<double>(s.max)) {
        r.decimal = *n;
      } else {
        take_default(s, r);
        r.problem = decimal_bounds_text(s) + "; " + instead;
      }
      break;
    }
    case Kind::flag:
      if (const auto on = parse_flag(r.written)) {
        r.on = *on;
      } else {
        take_default(s, r);
        r.problem = "is not on or off; " + instead;
      }
      break;
    case Kind::list:
      text::for_each_item(r.written, ',', [&](std::string_view item) {
        r.items.emplace_back(item);
        return true;
      });
      // A written list that yields no item is treated as unset and raises no problem.
      if (r.items.empty()) take_default(s, r);
      break;
    case Kind::host_port:
    case Kind::host_port_list:
    case Kind::host_opt_port:
    case Kind::redis_address:
    case Kind::listen_address:
    case Kind::host: {
      std::string bad_item;
      // An address in error gets no default: text keeps what was written, and the setting's
      // refused text says what comes of it.
      if (const std::error_code ec = address_problem(s.kind, r.written, &bad_item)) {
        // In a list, the entry at fault is named; one address reads as before.
        const bool list = r.written.find(',') != std::string::npos && !bad_item.empty();
        r.problem = (list ? "`" + bad_item + "` " : "") + address_why(s.kind, ec) + "; " +
                    std::string(s.refused);
      }
      break;
    }
    case Kind::text:
    case Kind::run_mode:
      break;
  }
  return r;
}

}  // namespace velmora::conf
