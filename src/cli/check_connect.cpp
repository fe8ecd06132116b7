/*
 * Tries the database, Redis and the MQTT broker with the loaded configuration and reports whether
 * each one answered. The three probes run at once on threads of their own, and each fills a Probe
 * with the address tried, the time taken and, on failure, the reason and the settings to look at.
 * The database and Redis go through the store layer's own connection code, while the broker gets a
 * hand-written CONNECT over a plain socket. The probes read the global settings, so the
 * configuration must be loaded before they start.
 */
#include "cli/check_connect.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <optional>

#include "conf/config.hpp"
#include "store/cache_settings.hpp"
#include "store/db.hpp"
#include "store/error.hpp"
#include "store/redis_connection.hpp"
#include "store/redis_master.hpp"
#include "store/registration.hpp"
#include "text/host_port.hpp"

namespace velmora::cli {
namespace {

using Clock = std::chrono::steady_clock;

// Cut down to whole milliseconds, so an answer after 0.9 ms shows as 0.
std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

Probe probe_database() {
  Probe p{.server = "database", .address = conf::MysqlServer_UrlPort};
  p.keys = "MysqlServer_UrlPort";
  const store::PoolSettings settings = store::database_settings();
  const auto start = Clock::now();
  std::string detail;
  const std::error_code ec = store::open_pool(settings, &detail);
  p.elapsed = since(start);
  if (!ec) {
    p.answered = true;
    return p;
  }
  // The detail text is preferred because it can say more than the error code; the code's message
  // is the fallback.
  p.why = detail.empty() ? ec.message() : detail;
  // The server's own texts for ER_ACCESS_DENIED_ERROR and ER_BAD_DB_ERROR.
  if (p.why.find("Access denied") != std::string::npos) {
    p.keys = "MysqlServer_Username, MysqlServer_Password";
  } else if (p.why.find("Unknown database") != std::string::npos) {
    p.keys = "MysqlServer_Database";
  }
  return p;
}

Probe probe_redis() {
  store::CacheSettings settings = store::cache_server_settings("check");
  std::string bad;
  std::optional<store::redis::SentinelSettings> sentinels = store::sentinel_settings(&bad);
  if (sentinels) sentinels->log = false;
  // Behind Sentinels: asked in order, then the master they name, with ROLE.
  if (sentinels) settings.master = std::make_shared<store::redis::Master>(*sentinels, false);
  const store::redis::Target target = store::redis::target_of(settings);
  Probe p{.server = "redis", .address = target.host + ":" + std::to_string(target.port)};
  p.keys =
      sentinels ? "Redis_sentinels, Redis_masterName, Redis_sentinelPassword" : "Redis_address";
  const auto start = Clock::now();
  std::error_code ec;
  std::string detail;
  uint64_t generation = 0;
  const store::redis::Connection c = store::redis::open_connection(target, generation, ec, &detail);
  p.elapsed = since(start);
  // The master the Sentinels named, else the name asked for.
  if (sentinels) {
    const std::string master = settings.master->in_use();
    p.address = master.empty() ? "(master " + sentinels->master_name + ")" : master;
  }
  if (c && !ec) {
    p.answered = true;
    return p;
  }
  // A complaint from sentinel_settings outranks the connection's own error, as it points at the
  // configuration.
  if (!bad.empty()) detail = bad;
  p.why = detail.empty() ? ec.message() : detail;
  // The two password codes are tested first; the category test after them takes the remaining
  // error replies.
  if (ec == store::CacheReplyErrc::noauth || ec == store::CacheReplyErrc::wrongpass) {
    p.keys = "Redis_password (or a password in Redis_address)";
  } else if (ec.category() == store::cache_reply_category()) {
    p.keys = "Redis_dbNum";
  }
  return p;
}

// MQTT strings carry a two-byte length, high byte first: "MQTT" becomes 00 04 and its four
// letters. Two bytes can express at most 65535.
void put_string(std::string& out, std::string_view s) {
  out += static_cast<char>(s.size() >> 8);
  out += static_cast<char>(s.size() & 0xFF);
  out += s;
}

// CONNECT as MQTT 3.1.1 writes it, with a clean session under an identifier
// of its own: the service's identifier would push a running service off.
std::string connect_packet(const std::string& user, const std::string& password) {
  std::string body;
  put_string(body, "MQTT");
  body += '\x04';
  // 0x02 asks for a clean session, 0x80 announces a user name and 0x40 a password. The flags must
  // match the strings appended below, in the order identifier, user, password. A password without
  // a user is left out, since MQTT 3.1.1 forbids that pair.
  char flags = 0x02;
  if (!user.empty()) flags |= static_cast<char>(0x80);
  if (!user.empty() && !password.empty()) flags |= 0x40;
  body += flags;
  body += '\x00';
  body += '\x0A';  // keep-alive 10 s
  put_string(body, "velmora_check_" + std::to_string(::getpid()));
  if (!user.empty()) put_string(body, user);
  if (!user.empty() && !password.empty()) put_string(body, password);
  std::string packet(1, '\x10');
  size_t n = body.size();
  // The remaining length goes out seven bits at a time, lowest first, with the top bit set while
  // more follow: 200 gives 0xC8 0x01.
  do {
    char byte = static_cast<char>(n % 128);
    n /= 128;
    if (n > 0) byte |= static_cast<char>(0x80);
    packet += byte;
  } while (n > 0);
  return packet + body;
}

// Waits for `events` on `fd` until `deadline`; false on time-out.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each round, so a wait interrupted by a signal resumes with only the time left.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, events, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    // Also true when poll reports an error or hang-up, so callers must still check the socket.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The failure of one broker attempt; empty when the broker accepted.
std::string broker_attempt(const text::HostPort& hp, Clock::time_point deadline,
                           std::string& keys) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(hp.port);
  if (const int rc = ::getaddrinfo(hp.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::string("cannot resolve the host: ") + ::gai_strerror(rc);
  }
  std::string why = "no address";
  // All addresses share one deadline, so a later one gets only the time the earlier ones left.
  // When none succeeds, the last failure is the one returned.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and the deadline governs the wait.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      why = std::strerror(errno);
      continue;
    }
    auto fail = [&](std::string text) {
      ::close(fd);
      why = std::move(text);
    };
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      fail(std::strerror(errno));
      continue;
    }
    if (!wait_for(fd, POLLOUT, deadline)) {
      fail("no connection within " + std::to_string(kBrokerProbeTimeout.count()) + " s");
      continue;
    }
    // A failed connect also makes the socket writable; SO_ERROR tells the two apart.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      fail(std::strerror(err));
      continue;
    }
    const std::string packet = connect_packet(conf::MqttServer_Username, conf::MqttServer_Password);
    // MSG_NOSIGNAL turns a connection closed by the broker into an error here instead of a SIGPIPE
    // that would end the process.
    if (::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(packet.size())) {
      fail(std::strerror(errno));
      continue;
    }
    unsigned char ack[4];
    size_t got = 0;
    // TCP may deliver the four bytes in pieces, so they are gathered until complete, timed out or
    // closed.
    while (got < sizeof ack) {
      if (!wait_for(fd, POLLIN, deadline)) break;
      const ssize_t n = ::recv(fd, ack + got, sizeof ack - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A CONNACK is 0x20, the length 2, a flags byte and the return code, which is ack[3].
    if (got < sizeof ack || ack[0] != 0x20 || ack[1] != 0x02) {
      fail(got == 0 ? "connected, but no CONNACK within " +
                          std::to_string(kBrokerProbeTimeout.count()) + " s or the broker closed"
                    : "answered with something other than CONNACK");
      continue;
    }
    static const char* const kRefusals[] = {"",
                                            "refused: unacceptable protocol version",
                                            "refused: identifier rejected",
                                            "refused: server unavailable",
                                            "refused: bad user name or password",
                                            "refused: not authorized"};
    if (ack[3] != 0) {
      if (ack[3] == 4 || ack[3] == 5) keys = "MqttServer_Username, MqttServer_Password";
      fail(ack[3] < 6 ? kRefusals[ack[3]] : "refused: code " + std::to_string(ack[3]));
      // A refusal is the broker's real answer, so the remaining addresses are not tried, unlike
      // after a network failure.
      break;
    }
    const char disconnect[] = {'\xE0', '\x00'};
    if (::send(fd, disconnect, sizeof disconnect, MSG_NOSIGNAL) < 0) {
      // The broker has answered; a goodbye it does not read changes nothing.
    }
    ::close(fd);
    ::freeaddrinfo(found);
    return {};
  }
  ::freeaddrinfo(found);
  return why;
}

Probe probe_broker() {
  Probe p{.server = "broker", .address = conf::MqttServer_Address};
  p.keys = "MqttServer_Address";
  text::HostPort hp;
  if (const std::error_code ec = text::parse_host_port(
          conf::MqttServer_Address, hp, {.port_optional = true, .default_port = 1883})) {
    // Nothing was sent, so the elapsed time stays 0 and the address is shown as configured.
    p.why = "the address " + ec.message();
    return p;
  }
  // An IPv6 host gets its brackets back: ::1 with port 1883 reads [::1]:1883.
  p.address = (hp.host.find(':') != std::string::npos ? "[" + hp.host + "]" : hp.host) + ":" +
              std::to_string(hp.port);
  const auto start = Clock::now();
  // The attempt replaces p.keys only when the broker rejects the credentials; an empty reason
  // means it accepted.
  p.why = broker_attempt(hp, start + kBrokerProbeTimeout, p.keys);
  p.elapsed = since(start);
  p.answered = p.why.empty();
  return p;
}

}  // namespace

std::vector<Probe> probe_servers() {
  auto database = std::async(std::launch::async, probe_database);
  auto redis = std::async(std::launch::async, probe_redis);
  auto broker = std::async(std::launch::async, probe_broker);
  // Collected in a fixed order whichever finishes first, so the whole check takes about as long as
  // the slowest probe.
  return {database.get(), redis.get(), broker.get()};
}

std::string probe_line(const Probe& p) {
  const std::string ms = std::to_string(p.elapsed.count()) + " ms";
  if (p.answered) return p.server + " " + p.address + ": answered in " + ms;
  return p.server + " " + (p.address.empty() ? "(no address)" : p.address) + ": " + p.why +
         " after " + ms + " (" + p.keys + ")";
}

}  // namespace velmora::cli
