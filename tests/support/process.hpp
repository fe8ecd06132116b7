#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Child processes for tests: the service binary in a throw-away working
// directory, with its output captured.
namespace velmora::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal or still running at the timeout
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

/// A running child with stdout and stderr read into memory by a thread.
class ChildProcess {
 public:
  /// Starts `argv` in `cwd` with the current environment plus `env`; check
  /// started().
  ChildProcess(const std::vector<std::string>& argv, const std::string& cwd,
               const std::map<std::string, std::string>& env = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  /// True once stdout holds `needle`; false when the child ended or the time
  /// ran out first.
  bool wait_for_out(std::string_view needle, std::chrono::milliseconds timeout);
  /// Waits for the end; after `timeout` sends SIGKILL and marks timed_out.
  ProcessResult wait(std::chrono::milliseconds timeout);
  /// SIGTERM, then SIGKILL after `grace`; returns what was captured.
  ProcessResult stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  std::string out() const;
  std::string err() const;

 private:
  void reap(bool block);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  std::thread reader_;
  bool ended_ = false;
  int status_ = 0;
  bool timed_out_ = false;
};

/// A temporary working directory for the service: conf/app.conf with
/// `app_conf`, views and static linked from the source tree; removed at the
/// end.
class ServiceDir {
 public:
  explicit ServiceDir(std::string_view app_conf);
  ~ServiceDir();
  ServiceDir(const ServiceDir&) = delete;
  ServiceDir& operator=(const ServiceDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// $VELMORA_BINARY_DIR/velmora (the build directory's service binary).
std::string velmora_binary();

/// Runs the service with `app_conf` until it ends or `timeout` passes (then
/// it is killed).
ProcessResult run_velmora(std::string_view app_conf, std::chrono::milliseconds timeout,
                          const std::map<std::string, std::string>& env = {});

/// An app.conf for the local stack with `database`, then `extra` lines.
std::string stack_app_conf(std::string_view database, std::string_view extra = "");

}  // namespace velmora::testing
