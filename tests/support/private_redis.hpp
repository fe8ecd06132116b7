/*
 * Runs one redis-server child process for a test and talks to it over loopback. Construction
 * starts the server and waits until its output says it is ready; each command then goes over a
 * connection of its own. Port and password stay fixed for the object's life, so stop() followed by
 * start() brings the server back under the same address.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"
#include "support/stack.hpp"

namespace velmora::testing {

// A redis-server of the test's own on a port of its own, for passwords,
// restarts and connection counts that the shared server cannot give.
class PrivateRedis {
 public:
  explicit PrivateRedis(std::string password = "", int port = unused_port())
      : password_(std::move(password)), port_(port) {
    start();
  }

  void start() {
    std::vector<std::string> argv = {"/usr/bin/redis-server",
                                     "--port",
                                     std::to_string(port_),
                                     "--bind",
                                     "127.0.0.1",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no"};
    if (!password_.empty()) argv.insert(argv.end(), {"--requirepass", password_});
    // The new child is constructed before the old one is destroyed, so a restart needs stop()
    // first; otherwise the old server still holds the port.
    process_ = std::make_unique<ChildProcess>(argv, "/tmp");
    ASSERT_TRUE(process_->wait_for_out("Ready to accept connections", std::chrono::seconds(10)))
        << process_->out();
  }

  void stop() { process_->stop(); }

  int port() const { return port_; }

  RespValue command(const std::vector<std::string>& args) {
    RedisConnection c(port_);
    // Redis authenticates per connection, so each new one has to send AUTH again.
    if (!password_.empty()) c.command({"AUTH", password_});
    return c.command(args);
  }

  // Clients connected besides the one asking.
  int clients() { return count_lines(command({"CLIENT", "LIST"}).text) - 1; }

 private:
  // CLIENT LIST ends each client's entry with a newline: three entries count as 3, and clients()
  // gives 2.
  static int count_lines(const std::string& text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
  }

  std::string password_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace velmora::testing
