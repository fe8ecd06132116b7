/*
 * Checks when colour escapes reach an output and when they are stripped from it. A coloured access
 * line is sent through out() and log() with standard output captured, and a pseudo-terminal stands
 * in for a real terminal. The colour choice is shared by the process, so the tests that change it
 * put back automatic at the end.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "console/console.hpp"
#include "support/console_capture.hpp"
#include "web/pages.hpp"

namespace velmora::console {
namespace {

using namespace std::chrono_literals;

// An access line as the request log writes it, colour escapes and all.
std::string coloured_access_line() {
  const std::string pattern = "/Data/:id";
  return web::access_line("127.0.0.1", 200, 1500us, "GET", "/Data/7", &pattern);
}

TEST(ConsoleColour, SettingNames) {
  struct Case {
    const char* text;
    std::optional<Colour> choice;
  };
  // Case is ignored but blanks are not trimmed, so "On" is accepted and " on" is not. Empty text
  // means automatic, whereas an unknown word gives no value.
  const Case cases[] = {
      {"", Colour::automatic}, {"auto", Colour::automatic}, {"AUTO", Colour::automatic},
      {"on", Colour::on},      {"On", Colour::on},          {"off", Colour::off},
      {"yes", std::nullopt},   {"1", std::nullopt},         {" on", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_colour(c.text), c.choice);
  }
}

TEST(ConsoleColour, StripLeavesEveryOtherByte) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"|\x1b[97;42m 200 \x1b[0m|", "| 200 |"},
      {"\x1b[m", ""},
      {"plain \\x1b[0m text", "plain \\x1b[0m text"},  // escaped request text stays as written
      {"\x1b[97;42", "\x1b[97;42"},                    // not an escape: no final 'm'
      {"\x1b]0;title\x07", "\x1b]0;title\x07"},        // not a colour escape
      {"a\x1b", "a\x1b"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_colour(c.in), c.out) << c.in;
}

TEST(ConsoleColour, FileGetsPlainLinesUnlessOn) {
  const std::string line = coloured_access_line();
  // Without an escape in the line, the three choices would give equal output and the cases below
  // would prove nothing.
  ASSERT_NE(line.find('\x1b'), std::string::npos);
  const std::string plain =
      "|      127.0.0.1| 200 |        1.5ms|   match| GET      /Data/7   r:/Data/:id";
  struct Case {
    Colour choice;
    std::string expected;
  };
  const Case cases[] = {
      {Colour::automatic, plain},
      {Colour::off, plain},
      {Colour::on, line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.choice));
    testing::ConsoleCapture capture(STDOUT_FILENO);
    // Chosen after the capture has replaced standard output, so automatic meets a descriptor that
    // is not a terminal and strips the line.
    set_colour(c.choice);
    out(line);
    log(Level::debug, line);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.expected);
    // The log line keeps its time stamp and mark in front of the same text.
    EXPECT_TRUE(lines[1].ends_with(" [D] " + c.expected)) << lines[1];
  }
  set_colour(Colour::automatic);
}

TEST(ConsoleColour, TerminalKeepsColourUnlessOff) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    // Some build environments offer no pseudo-terminals; the test is then skipped, not failed.
    GTEST_SKIP() << "no pseudo-terminal here";
  }
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(terminal, STDOUT_FILENO);
  set_colour(Colour::automatic);
  // Both answers are stored and checked only after standard output is restored. A failure message
  // printed earlier would go to the pseudo-terminal and be lost.
  const bool automatic = colour_enabled(STDOUT_FILENO);
  set_colour(Colour::off);
  const bool off = colour_enabled(STDOUT_FILENO);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(terminal);
  ::close(master);
  set_colour(Colour::automatic);
  EXPECT_TRUE(automatic);
  EXPECT_FALSE(off);
}

}  // namespace
}  // namespace velmora::console
