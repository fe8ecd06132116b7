/*
 * Gives tests an MQTT peer in two forms: a scripted one on a thread of the test process and a real
 * mosquitto child process. FakeBroker::run() accepts one client, wraps it in a Session and hands
 * that to the script, whose reads go through fill() and are also recorded in received_. The mutex
 * covers received_, accepted_ and done_, which the script's thread writes and other threads read.
 * PrivateBroker writes its configuration on construction; start() then spawns the process and
 * waits until its port answers.
 */
#include "support/fake_broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace velmora::testing {
namespace {

int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname() then reports.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

bool tcp_answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string temp_dir() {
  char tmpl[] = "/tmp/velmora-mqtt-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  return dir ? dir : "/tmp";
}

}  // namespace

// Grows buffer_ to at least n bytes, counting what earlier reads left there, so it may succeed
// without touching the socket. One recv can bring more than was asked for; the surplus stays for
// the next packet.
bool FakeBroker::Session::fill(size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffer_.size() < n && fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the deadline check, which decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) {
      // This sets fd_ to -1, which is how wait_eof() learns that the peer has gone.
      close();
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(got));
    std::lock_guard lock(owner_->mutex_);
    owner_->received_.append(buf, static_cast<size_t>(got));
  }
  return buffer_.size() >= n;
}

// Nothing leaves buffer_ until the whole packet is there, so a time-out midway keeps the bytes for
// a later call. The timeout bounds each fill() separately.
std::optional<Packet> FakeBroker::Session::read_packet(std::chrono::milliseconds timeout) {
  size_t length = 0;
  size_t pos = 1;
  // The length comes in groups of seven bits, lowest first, and a set high bit announces another
  // byte: 0xC1 0x02 gives 65 + (2 << 7) = 321. At most four such bytes are accepted, at offsets 1
  // to 4.
  for (int shift = 0;; shift += 7, ++pos) {
    if (pos > 4 || !fill(pos + 1, timeout)) return std::nullopt;
    auto byte = static_cast<unsigned char>(buffer_[pos]);
    length |= static_cast<size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) break;
  }
  size_t start = pos + 1;
  if (!fill(start + length, timeout)) return std::nullopt;
  Packet p{static_cast<unsigned char>(buffer_[0]), buffer_.substr(start, length)};
  buffer_.erase(0, start + length);
  return p;
}

bool FakeBroker::Session::wait_eof(std::chrono::milliseconds timeout, int allowed_type) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // An empty result needs no test of its own: a closed stream has set fd_ to -1, and a time-out
    // shows at the next deadline check.
    auto p = read_packet(left);
    if (p && p->type() != allowed_type) return false;
  }
  return true;
}

void FakeBroker::Session::write(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE that would end the
    // test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void FakeBroker::Session::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call harmless: run() closes the session even when the script has already done
  // so.
  fd_ = -1;
}

FakeBroker::FakeBroker(Script script) : script_(std::move(script)) {
  // The socket listens before the thread exists, so port() is valid once the constructor returns
  // and a client may connect before run() gets to accept.
  listen_fd_ = listen_loopback(port_);
  thread_ = std::thread(&FakeBroker::run, this);
}

FakeBroker::~FakeBroker() {
  // The thread polls listen_fd_, so it has to be joined before the descriptor is closed.
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void FakeBroker::stop() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
}

void FakeBroker::run() {
  // Waits a bounded time for the one client; a test that expects no
  // connection at all stops the wait and sees accepted() false.
  int fd = -1;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (listen_fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
    // Read before the poll, so that a client queued before stop() still gets one poll without
    // waiting.
    bool last = stopping_.load();
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, last ? 0 : 50) > 0) {
      fd = ::accept4(listen_fd_, nullptr, nullptr, 0);
      break;
    }
    if (last) break;
  }
  if (fd >= 0) {
    {
      std::lock_guard lock(mutex_);
      accepted_ = true;
    }
    Session session;
    session.owner_ = this;
    session.fd_ = fd;
    script_(session);
    session.close();
  }
  // Reached without a client too, so wait_done() also succeeds after a wait that nobody answered.
  std::lock_guard lock(mutex_);
  done_ = true;
}

bool FakeBroker::accepted() {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::string FakeBroker::received() {
  std::lock_guard lock(mutex_);
  return received_;
}

bool FakeBroker::wait_done(std::chrono::milliseconds timeout) {
  return eventually(
      [this] {
        std::lock_guard lock(mutex_);
        return done_;
      },
      timeout);
}

// Closes the socket again, which frees the port for a process started later. The result is 0 when
// no socket could be set up.
int free_loopback_port() {
  int port = 0;
  int fd = listen_loopback(port);
  if (fd >= 0) ::close(fd);
  return port;
}

std::string connack(int return_code) {
  // The explicit length keeps the zero byte, at which a plain C string would end.
  return std::string("\x20\x02\x00", 3) + static_cast<char>(return_code);
}

std::string suback(int packet_id, std::string_view codes) {
  std::string p;
  p.push_back('\x90');
  // Two bytes of packet id plus the codes. The length is a single byte here, which holds for up to
  // 125 codes (2 + 125 = 127).
  p.push_back(static_cast<char>(2 + codes.size()));
  p.push_back(static_cast<char>(packet_id >> 8));
  p.push_back(static_cast<char>(packet_id & 0xff));
  p.append(codes);
  return p;
}

std::string publish(std::string_view topic, std::string_view payload) {
  std::string body;
  body.push_back(static_cast<char>(topic.size() >> 8));
  body.push_back(static_cast<char>(topic.size() & 0xff));
  body.append(topic);
  body.append(payload);
  std::string p(1, '\x30');
  // Writes the length in the form read_packet() parses: for 321 the first byte is 65 with the high
  // bit set, 0xC1, and the remaining 2 follows as 0x02.
  for (size_t n = body.size();;) {
    auto byte = static_cast<unsigned char>(n & 0x7f);
    n >>= 7;
    if (n != 0) byte |= 0x80;
    p.push_back(static_cast<char>(byte));
    if (n == 0) break;
  }
  return p + body;
}

PrivateBroker::PrivateBroker() : dir_(temp_dir()), port_(free_loopback_port()) {
  std::ofstream conf(dir_ + "/mosquitto.conf");
  conf << "listener " << port_ << " 127.0.0.1\n"
       << "allow_anonymous true\npersistence false\nlog_type all\n"
       << "log_dest file " << dir_ << "/mosquitto.log\n";
  // As root mosquitto would switch to its own user and lose the directory.
  if (::geteuid() == 0) conf << "user root\n";
}

PrivateBroker::~PrivateBroker() {
  // The process goes first, since its log and output files are in the directory removed below.
  kill();
  // When mkdtemp() failed, dir_ is /tmp itself, which must not be removed recursively.
  if (!dir_.starts_with("/tmp/velmora-mqtt-")) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  if (ec)
    std::fprintf(stderr, "private broker: cannot remove %s: %s\n", dir_.c_str(),
                 ec.message().c_str());
}

bool PrivateBroker::start() {
  if (pid_ > 0) return true;
  std::string conf = dir_ + "/mosquitto.conf";
  std::string out = dir_ + "/mosquitto.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Appending keeps the output of earlier runs when the broker is started again.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  char arg0[] = "mosquitto";
  char arg1[] = "-c";
  char* argv[] = {arg0, arg1, conf.data(), nullptr};
  int rc = posix_spawnp(&pid_, "mosquitto", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // A failed spawn may leave any value in pid_, and start() and kill() take a positive one for a
    // running process.
    pid_ = -1;
    return false;
  }
  return eventually([this] { return tcp_answers(port_); });
}

void PrivateBroker::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string PrivateBroker::log() const { return read_file(dir_ + "/mosquitto.log"); }

std::vector<std::string> starting_with(const std::vector<std::string>& lines,
                                       std::string_view prefix) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it runs at least once even with a zero
  // timeout.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace velmora::testing
