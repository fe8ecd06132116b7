/*
 * Starts a child with fork and execve, gathers its stdout and stderr on a reader thread, and sets
 * up the directory and configuration the service runs with. The end of the child is noticed only
 * through waitpid in reap(), which the waiting methods call in short polling rounds. The mutex
 * guards the captured text and the end state, since both the reader and the calling thread use
 * them. wait() joins the reader before it copies the output into the result.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/stack.hpp"

extern char** environ;

namespace velmora::testing {
namespace fs = std::filesystem;

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& cwd,
                           const std::map<std::string, std::string>& env) {
  // Everything the child needs is built before fork: only exec-safe calls
  // happen in between.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string_view::npos)
      merged[std::string(entry.substr(0, eq))] = entry.substr(eq + 1);
  }
  // Applied after the inherited variables, so an entry in env replaces one of the same name.
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_texts;
  for (const auto& [k, v] : merged) env_texts.push_back(k + "=" + v);
  // These pointers refer into env_texts, which must not grow from here on: a reallocation could
  // move the strings.
  std::vector<char*> envp;
  for (std::string& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  // O_CLOEXEC closes the original pipe ends at execve, while the dup2 copies on descriptors 1 and
  // 2 stay open in the child.
  int out_pipe[2];
  int err_pipe[2];
  // Each early return leaves pid_ at -1, which is what makes started() false.
  if (args.empty() || ::pipe2(out_pipe, O_CLOEXEC) != 0) return;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    // _exit skips the atexit handlers and stdio buffers copied from the test process. Since fork
    // has already succeeded, started() is true even here; the failure shows as exit code 126 from
    // wait(), or 127 when execve fails.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return;
  }
  pid_ = pid;
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // Started last, when both descriptors are set. The parent has closed its write ends by now; with
  // them open, the reader would never see the end of the streams.
  reader_ = std::thread([this] {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int open_count = 2;
    int rounds_after_end = 0;
    while (open_count > 0) {
      // The 100 ms limit lets the loop reach the ended_ check below even while both pipes are
      // silent.
      if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char chunk[4096];
        ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
        if (n <= 0) {
          // poll ignores negative descriptors, so -1 retires this stream while the other is still
          // read. The descriptor itself stays in out_fd_ or err_fd_ for the destructor to close.
          fds[i].fd = -1;
          --open_count;
          continue;
        }
        std::lock_guard lock(mutex_);
        (i == 0 ? out_ : err_).append(chunk, static_cast<size_t>(n));
      }
      // A child that ended but left a descendant holding the pipes open.
      std::lock_guard lock(mutex_);
      // With silent pipes a round lasts about 100 ms, so the 21st round after the end, roughly 2 s
      // later, stops the reader and lets wait() finish its join.
      if (ended_ && ++rounds_after_end > 20) break;
    }
  });
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    bool running;
    {
      std::lock_guard lock(mutex_);
      running = !ended_;
    }
    // A child already reaped must not be signalled, because the system may have given its pid to
    // another process.
    if (running) {
      ::kill(pid_, SIGKILL);
      reap(true);
    }
  }
  // The reader polls these descriptors, so it has to finish before they are closed.
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// waitpid runs without the mutex, so the reader can keep storing output meanwhile. Once the child
// has been reaped, further calls leave the saved status as it is.
void ChildProcess::reap(bool block) {
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r == pid_) {
    std::lock_guard lock(mutex_);
    ended_ = true;
    status_ = status;
  }
}

bool ChildProcess::wait_for_out(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      // Searching the whole text finds a needle that arrived split over two reads.
      if (out_.find(needle) != std::string::npos) return true;
      if (ended_) return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    reap(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  if (pid_ <= 0) return result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    reap(false);
    {
      std::lock_guard lock(mutex_);
      if (ended_) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      reap(true);
      std::lock_guard lock(mutex_);
      timed_out_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Joined without holding the mutex, which the reader needs to finish its last rounds.
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mutex_);
  result.timed_out = timed_out_;
  // The child may exit by itself just before SIGKILL reaches it; the timed_out_ test keeps
  // exit_code at -1 then too.
  if (WIFEXITED(status_) && !timed_out_) result.exit_code = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) result.signal = WTERMSIG(status_);
  result.out = out_;
  result.err = err_;
  return result;
}

// A child that handles SIGTERM and exits reports an exit code, while one that dies from it reports
// the signal. On a child that has already ended, nothing is sent and wait() returns the stored
// outcome.
ProcessResult ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ > 0) {
    reap(false);
    bool running;
    {
      std::lock_guard lock(mutex_);
      running = !ended_;
    }
    if (running) ::kill(pid_, SIGTERM);
  }
  return wait(grace);
}

std::string ChildProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

ServiceDir::ServiceDir(std::string_view app_conf) {
  // mkdtemp replaces the X's in place, so the pattern has to be a writable string.
  std::string pattern = (fs::temp_directory_path() / "velmora-run.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return;
  path_ = pattern;
  fs::create_directories(fs::path(path_) / "conf");
  std::ofstream(fs::path(path_) / "conf" / "app.conf") << app_conf;
  const char* source = std::getenv("VELMORA_SOURCE_DIR");
  if (source == nullptr) source = VELMORA_TEST_SOURCE_DIR;
  {
    for (const char* d : {"views", "static"}) {
      std::error_code ec;
      if (fs::exists(fs::path(source) / d)) {
        // The target is made absolute because a relative one would be resolved from inside the
        // temporary directory.
        fs::create_directory_symlink(fs::absolute(fs::path(source) / d), fs::path(path_) / d, ec);
      }
    }
  }
}

ServiceDir::~ServiceDir() {
  std::error_code ec;
  // remove_all deletes the symlinks themselves and does not follow them, so the source tree's
  // views and static stay intact.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string velmora_binary() {
  const char* dir = std::getenv("VELMORA_BINARY_DIR");
  return (fs::path(dir != nullptr ? dir : VELMORA_TEST_BINARY_DIR) / "velmora").string();
}

ProcessResult run_velmora(std::string_view app_conf, std::chrono::milliseconds timeout,
                          const std::map<std::string, std::string>& env) {
  // Declared before the child and therefore destroyed after it: the directory outlasts the process
  // running in it.
  ServiceDir dir(app_conf);
  ChildProcess child({velmora_binary()}, dir.path(), env);
  return child.wait(timeout);
}

std::string stack_app_conf(std::string_view database, std::string_view extra) {
  const StackEnv& s = stack();
  std::string conf;
  conf += "HTTPPort = " + std::to_string(unused_port()) + "\n";
  conf += "runmode = dev\n";
  conf += "MysqlServer_UrlPort = " + s.mysql_host + ":" + std::to_string(s.mysql_port) + "\n";
  conf += "MysqlServer_Database = " + std::string(database) + "\n";
  conf += "MysqlServer_Username = " + s.mysql_user + "\n";
  conf += "MysqlServer_Password = " + s.mysql_password + "\n";
  conf += "MysqlServer_MaxIdleConnections = 10\n";
  conf += "MysqlServer_MaxOpenConnections = 50\n";
  conf += "Redis_address = 127.0.0.1:" + std::to_string(s.redis_port) + "\n";
  conf += "Redis_password =\n";
  conf += "Redis_dbNum = 0\n";
  conf += "MqttServer_Address = 127.0.0.1:" + std::to_string(s.mqtt_port) + "\n";
  conf += "MqttServer_Username =\n";
  conf += "MqttServer_Password =\n";
  // Appended as given, so extra has to bring its own line ends.
  conf += extra;
  return conf;
}

}  // namespace velmora::testing
