#include "cli/commands.hpp"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "cli/check_connect.hpp"
#include "conf/check_config.hpp"
#include "conf/config.hpp"
#include "conf/ini.hpp"
#include "console/console.hpp"
#include "error/kind.hpp"
#include "models/Account/admin.hpp"
#include "models/schema.hpp"
#include "store/db.hpp"
#include "store/registration.hpp"
#include "store/schema.hpp"
#include "text/integer.hpp"

namespace velmora::cli {
namespace {

constexpr std::string_view kCheckUsage =
    "usage: velmora --check-config [--env-file FILE] [--connect] [FILE]";
constexpr std::string_view kCreateUsage = "usage: velmora --create-operator --company N USER";

// One line of standard input without its line end; nothing at end of input.
std::optional<std::string> read_line() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Asks on the terminal with echo off; echo comes back before it returns.
std::optional<std::string> ask_hidden(const char* prompt) {
  termios saved{};
  const bool tty = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  std::optional<std::string> line = read_line();
  if (tty) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  return line;
}

// The password: the first line of standard input when it is no terminal,
// else asked twice; nothing (with the reason printed) when there is none.
std::optional<std::string> read_password() {
  if (!::isatty(STDIN_FILENO)) {
    auto line = read_line();
    if (!line) console::err("create-operator: no password on standard input");
    return line;
  }
  auto first = ask_hidden("Password: ");
  auto again = first ? ask_hidden("Password again: ") : std::nullopt;
  if (!first || !again) {
    console::err("create-operator: no password given");
    return std::nullopt;
  }
  if (*first != *again) {
    console::err("create-operator: the two passwords differ");
    return std::nullopt;
  }
  return first;
}

}  // namespace

int check_config_command(std::span<char* const> args) {
  conf::CheckOptions options;
  bool connect = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--env-file" && i + 1 < args.size() && !options.env_file) {
      options.env_file = args[++i];
    } else if (a == "--connect" && !connect) {
      connect = true;
    } else if (!a.starts_with("--") && !options.path) {
      options.path = std::string(a);
    } else {
      console::err(std::string(kCheckUsage));
      return 64;
    }
  }
  int status = conf::run_check_config(options);
  if (!connect) return status;
  // The environment file is applied by now, so the values are the checked ones.
  if (auto err = conf::load_from(options.path)) return 1;  // already reported by the check
  for (const Probe& p : probe_servers()) {
    if (p.answered) {
      console::out(probe_line(p));
    } else {
      console::err(probe_line(p));
      status = 1;
    }
  }
  return status;
}

int create_operator_command(std::span<char* const> args) {
  std::optional<std::string> company, user;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--company" && i + 1 < args.size() && !company) {
      company = args[++i];
    } else if (!a.starts_with("--") && !user) {
      user = std::string(a);
    } else {
      console::err(std::string(kCreateUsage));
      return 64;
    }
  }
  if (!company || !user) {
    console::err(std::string(kCreateUsage));
    return 64;
  }
  const auto pid = text::parse_int64(*company, /*clamp=*/false);
  if (!pid || *pid < 1) {
    console::err("create-operator: company \"" + *company + "\" is not a positive whole number");
    return 1;
  }
  const std::optional<std::string> password = read_password();
  if (!password) return 1;

  if (auto err = conf::load_from(std::nullopt)) {
    console::err("create-operator: " + err->message);
    return 1;
  }
  const store::PoolSettings settings = store::database_settings();
  std::string detail;
  if (const std::error_code ec = store::open_pool(settings, &detail)) {
    console::err("create-operator: cannot reach the database " + settings.host_port + ": " +
                 (detail.empty() ? ec.message() : detail));
    return 2;
  }
  // The account table as start-up declares it, for a database the service
  // has not started on yet; its steps are start-up's to show.
  if (!store::sync_schema({&models::schema::Admin()}, store::default_engine(),
                          [](std::string_view) {})) {
    console::err("create-operator: could not create or complete the table admin");
  }
  auto [uuid, err] = models::Account::Add_Admin_Operator(*user, *password, *pid);
  if (err) {
    console::err("create-operator: " + err.message());
    return error::is_outage(err) ? 2 : 1;
  }
  console::out(uuid);
  return 0;
}

}  // namespace velmora::cli
