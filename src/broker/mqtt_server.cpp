#include "broker/mqtt_server.hpp"

#include <mosquitto.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <random>

#include "conf/config.hpp"
#include "conf/settings.hpp"
#include "console/console.hpp"
#include "text/host_port.hpp"

namespace velmora::broker {
namespace {

// With keep-alive 0 nothing is due on a timer, so the loop only needs to wake
// now and then to notice a stop request.
constexpr int kLoopTimeoutMs = 1000;
constexpr size_t kMaxField = 65535;
constexpr int kDefaultPort = 1883;
constexpr size_t kMaxDrain = 1 << 20;

class LinkCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "mqtt link"; }
  std::string message(int ev) const override {
    switch (static_cast<LinkErrc>(ev)) {
      case LinkErrc::empty_address:
        return "the broker address is empty";
      case LinkErrc::bad_address:
        return "the broker address is not host:port";
      case LinkErrc::password_without_user:
        return "a password is set without a user name";
      case LinkErrc::field_too_long:
        return "client identifier, user name or password longer than 65535 bytes";
      case LinkErrc::length_too_long:
        return "protocol error: remaining length longer than four bytes";
      case LinkErrc::reserved_type:
        return "protocol error: reserved packet type";
      case LinkErrc::client_packet:
        return "protocol error: the broker sent a packet only clients send";
      case LinkErrc::before_connack:
        return "protocol error: a packet before CONNACK";
      case LinkErrc::bad_flags:
        return "protocol error: fixed-header flags invalid for the packet type";
      case LinkErrc::bad_length:
        return "protocol error: remaining length invalid for the packet type";
      case LinkErrc::qos_above_granted:
        return "protocol error: a publication above the granted QoS 0";
      case LinkErrc::unexpected_suback:
        return "protocol error: SUBACK answers no SUBSCRIBE";
      case LinkErrc::unexpected_unsuback:
        return "protocol error: UNSUBACK answers no UNSUBSCRIBE";
      case LinkErrc::unexpected_pingresp:
        return "protocol error: PINGRESP answers no PINGREQ";
      case LinkErrc::unexpected_puback:
        return "protocol error: acknowledgement of a QoS 0 publication";
      case LinkErrc::unexpected_connack:
        return "protocol error: a second CONNACK";
    }
    return "unknown link error";
  }
};

class MosquittoCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "mosquitto"; }
  std::string message(int ev) const override { return mosquitto_strerror(ev); }
};

// MOSQ_ERR_ERRNO means "see errno", which the next call may overwrite.
std::error_code from_mosquitto(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return {errno, std::system_category()};
  return {rc, mosquitto_category()};
}

struct HostPort {
  std::string host;
  int port = kDefaultPort;
};

std::optional<HostPort> parse_address(std::string_view address) {
  text::HostPort parsed;
  const text::HostPortRule rule{.port_optional = true, .default_port = kDefaultPort};
  if (text::parse_host_port(address, parsed, rule)) return std::nullopt;
  if (parsed.host.find('\0') != std::string::npos) return std::nullopt;
  return HostPort{std::move(parsed.host), parsed.port};
}

// Opens a TCP connection to `target` and closes it again; the error of the
// last address tried when none accepts.
std::error_code dial_and_close(const HostPort& target) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(target.host.c_str(), std::to_string(target.port).c_str(), &hints, &found) !=
      0) {
    return {MOSQ_ERR_EAI, mosquitto_category()};
  }
  std::error_code ec = std::make_error_code(std::errc::host_unreachable);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      ec = {errno, std::system_category()};
      continue;
    }
    const bool connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!connected) ec = {errno, std::system_category()};
    ::close(fd);
    if (connected) {
      ec.clear();
      break;
    }
  }
  ::freeaddrinfo(found);
  return ec;
}

std::error_code init_library() {
  static std::once_flag once;
  static int rc = MOSQ_ERR_SUCCESS;
  std::call_once(once, [] { rc = mosquitto_lib_init(); });
  return rc == MOSQ_ERR_SUCCESS ? std::error_code{} : from_mosquitto(rc);
}

// The process's link; written once by Run_MqttServer, never freed, so a
// publisher on any thread can always use what it loaded.
std::atomic<Link*> cli{nullptr};
std::atomic<uint64_t> dropped_without_link{0};

}  // namespace

const std::error_category& link_category() {
  static const LinkCategory category;
  return category;
}

const std::error_category& mosquitto_category() {
  static const MosquittoCategory category;
  return category;
}

std::error_code make_error_code(LinkErrc e) { return {static_cast<int>(e), link_category()}; }

Link::Link() = default;

Link::~Link() {
  stop_.store(true);
  wake();
  if (network_.joinable()) network_.join();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  if (wake_fd_ != -1) ::close(wake_fd_);
}

void Link::wake() {
  if (wake_fd_ == -1) return;
  const uint64_t one = 1;
  // EAGAIN: the counter is full, which already means "wake up".
  if (::write(wake_fd_, &one, sizeof one) < 0 && errno != EAGAIN) {
    console::out("mqtt wake: " + std::error_code(errno, std::system_category()).message());
  }
}

std::error_code Link::open(const LinkSettings& settings) {
  auto fail = [this](std::error_code ec) {
    console::err("mqtt connect: " + ec.message());
    set_state(State::closed);
    return ec;
  };
  if (state_.load() != State::idle || mosq_ != nullptr) {
    return make_error_code(std::errc::already_connected);
  }
  reconnect_ = settings.reconnect;
  address_ = settings.address;
  if (settings.address.empty()) return fail(LinkErrc::empty_address);
  auto target = parse_address(settings.address);
  if (!target) return fail(LinkErrc::bad_address);
  std::error_code unencodable;
  if (settings.username.empty() && !settings.password.empty()) {
    unencodable = LinkErrc::password_without_user;
  } else if (settings.client_id.size() > kMaxField || settings.username.size() > kMaxField ||
             settings.password.size() > kMaxField) {
    unencodable = LinkErrc::field_too_long;
  }
  if (unencodable) {
    // The CONNECT is built on an open connection, so a CONNECT that cannot
    // be built leaves the broker a connection closed before any packet.
    if (std::error_code ec = dial_and_close(*target)) return fail(ec);
    return fail(unencodable);
  }

  if (std::error_code ec = init_library()) return fail(ec);
  // Clean session 0: the broker keeps this identifier's session.
  mosq_ = mosquitto_new(settings.client_id.c_str(), false, this);
  if (mosq_ == nullptr) return fail({errno, std::system_category()});
  int rc = mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  if (rc == MOSQ_ERR_SUCCESS && !settings.username.empty()) {
    rc = mosquitto_username_pw_set(mosq_, settings.username.c_str(),
                                   settings.password.empty() ? nullptr : settings.password.c_str());
  }
  if (rc != MOSQ_ERR_SUCCESS) return fail(from_mosquitto(rc));
  // The only packets the guard lets through; each of them ends in one of
  // these callbacks, which is how the loop knows the next packet starts.
  mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
    static_cast<Link*>(self)->acknowledged_ = rc == 0;
    on_packet_done(m, self);
  });
  mosquitto_subscribe_callback_set(
      mosq_, [](mosquitto* m, void* self, int, int, const int*) { on_packet_done(m, self); });
  // Messages on the subscriptions are received and discarded.
  mosquitto_message_callback_set(
      mosq_, [](mosquitto* m, void* self, const mosquitto_message*) { on_packet_done(m, self); });

  // Not yet threaded: in this mode libmosquitto writes CONNECT and SUBSCRIBE
  // straight to the socket instead of queueing them for a loop.
  rc = mosquitto_connect(mosq_, target->host.c_str(), target->port, 0);
  std::error_code refused;
  if (rc != MOSQ_ERR_SUCCESS) {
    refused = from_mosquitto(rc);
    if (!reconnect_) return fail(refused);
    // libmosquitto keeps the address of a failed connect for the next try.
    console::err("mqtt connect: " + refused.message());
  } else {
    subscribe();
  }

  // From here publishers on other threads only queue; the network thread
  // does every read and write.
  mosquitto_threaded_set(mosq_, true);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ == -1) return fail({errno, std::system_category()});
  set_state(refused ? State::waiting : State::connected);
  network_ = std::thread(&Link::run_network, this);
  return refused;
}

void Link::subscribe() {
  // One SUBSCRIBE for both filters; libmosquitto numbers the first one 1.
  // libmosquitto takes char* const* but does not write through it.
  char* topics[] = {const_cast<char*>(kSubTopic), const_cast<char*>(kSubHostTopic)};
  int mid = 0;
  pending_sub_mid_ = 0;
  // The link is up, so a refusal here is the library's own failure; the
  // session goes on without subscriptions.
  if (const int rc = mosquitto_subscribe_multiple(mosq_, &mid, 2, topics, 0, 0, nullptr);
      rc == MOSQ_ERR_SUCCESS) {
    pending_sub_mid_ = mid;
  } else {
    console::out("mqtt subscribe: " + from_mosquitto(rc).message());
  }
  guard_.emplace(pending_sub_mid_);
  in_packet_ = false;
}

void Link::publish(std::string_view topic, std::string_view payload) {
  auto drop = [this] { dropped_.fetch_add(1, std::memory_order_relaxed); };
  if (state_.load() != State::connected) return drop();
  if (topic.empty() || topic.size() > kMaxField || payload.size() > kMaxField) return drop();
  if (topic.find_first_of(std::string_view("+#\0", 3)) != std::string_view::npos) return drop();
  std::string t(topic);
  // QoS 0, no retain. MOSQ_ERR_NO_CONN after a close is the expected drop;
  // anything else (a topic that is not UTF-8, no memory) gets a line.
  if (const int rc = mosquitto_publish(mosq_, nullptr, t.c_str(), static_cast<int>(payload.size()),
                                       payload.data(), 0, false);
      rc != MOSQ_ERR_SUCCESS) {
    if (rc != MOSQ_ERR_NO_CONN) console::out("mqtt publish: " + from_mosquitto(rc).message());
    return drop();
  }
  sent_.fetch_add(1, std::memory_order_relaxed);
  wake();
}

BrokerStats Link::stats() const {
  return {connected(), state_.load() == State::waiting, sent_.load(std::memory_order_relaxed),
          dropped_.load(std::memory_order_relaxed), reconnects_.load(std::memory_order_relaxed)};
}

bool Link::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_mutex_);
  return state_changed_.wait_for(lock, timeout, [this] { return closed_; });
}

void Link::set_state(State s) {
  state_.store(s);
  if (s != State::closed) return;
  {
    std::lock_guard lock(state_mutex_);
    closed_ = true;
  }
  state_changed_.notify_all();
}

// Our own poll loop rather than mosquitto_loop(): with keep-alive 0 the
// library computes a zero select time-out and the loop spins a core, and
// only here can each packet be judged before libmosquitto reads it. The
// eventfd wakes the loop when a publisher has queued a packet.
void Link::run_network() {
  if (state_.load() == State::waiting && !connect_again()) return;
  for (;;) {
    const std::error_code failure = serve();
    if (stop_.load()) return;
    close_after(failure);
    if (!reconnect_ || !connect_again()) return;
  }
}

std::error_code Link::serve() {
  while (!stop_.load()) {
    const int sock = mosquitto_socket(mosq_);
    if (sock == -1) return from_mosquitto(MOSQ_ERR_NO_CONN);
    pollfd fds[2] = {
        {sock, static_cast<short>(POLLIN | POLLRDHUP | (mosquitto_want_write(mosq_) ? POLLOUT : 0)),
         0},
        {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, kLoopTimeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      // Only resets the counter; EAGAIN means another read got there first.
      if (::read(wake_fd_, &count, sizeof count) < 0 && errno != EAGAIN && errno != EINTR) {
        return {errno, std::system_category()};
      }
    }
    if (fds[0].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) {
      if (std::error_code ec = read_guarded(sock, fds[0].revents)) return ec;
    }
    int rc = MOSQ_ERR_SUCCESS;
    if (mosquitto_socket(mosq_) != -1 && mosquitto_want_write(mosq_)) {
      rc = mosquitto_loop_write(mosq_, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) return from_mosquitto(rc);
  }
  return {};
}

std::error_code Link::read_guarded(int sock, short revents) {
  if (!in_packet_) {
    unsigned char head[kInboundPeek];
    const ssize_t got = ::recv(sock, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return {};
    // End of stream and socket errors are libmosquitto's to read and report.
    if (got > 0) {
      auto verdict = guard_->judge({head, static_cast<size_t>(got)});
      if (verdict.kind == InboundGuard::Kind::fault) return verdict.fault;
      if (verdict.kind == InboundGuard::Kind::need_more &&
          !(revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        // Poll stays quiet until the rest of the header is there.
        set_low_water(sock, static_cast<int>(verdict.need));
        return {};
      }
      set_low_water(sock, 1);
      in_packet_ = verdict.kind == InboundGuard::Kind::accept;
    }
  }
  const int rc = mosquitto_loop_read(mosq_, 1);
  if (rc != MOSQ_ERR_SUCCESS) return from_mosquitto(rc);
  return {};
}

void Link::set_low_water(int sock, int bytes) {
  if (bytes == low_water_) return;
  // Without it a partial header would keep the socket readable and the
  // loop spinning.
  if (::setsockopt(sock, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) {
    low_water_ = bytes;
  } else if (!low_water_failed_) {
    low_water_failed_ = true;  // once: the loop would print it on every pass
    console::out("mqtt receive low-water mark: " +
                 std::error_code(errno, std::system_category()).message());
  }
}

void Link::on_packet_done(mosquitto*, void* self) { static_cast<Link*>(self)->in_packet_ = false; }

void Link::close_after(std::error_code failure) {
  // Publishers stop at once; waiters are told once the close is complete.
  state_.store(reconnect_ ? State::waiting : State::closed);
  if (acknowledged_) next_wait_ = kReconnectFirst;
  acknowledged_ = false;
  console::out("mqtt link: " + failure.message());
  // Attempt DISCONNECT. NO_CONN means libmosquitto has already closed the
  // socket on the failure, which is not a second error.
  int rc = mosquitto_disconnect(mosq_);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_write(mosq_, 1);
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
    console::out("mqtt close: " + from_mosquitto(rc).message());
  }
  // A DISCONNECT still queued (peer not reading) must not keep the socket
  // alive; after shutdown the read sees the end and libmosquitto closes it.
  if (int fd = mosquitto_socket(mosq_); fd != -1) {
    ::shutdown(fd, SHUT_RDWR);
    // Bytes left unread at close make the kernel reset the connection,
    // which can cost the broker the DISCONNECT still in flight.
    char sink[4096];
    for (size_t drained = 0; drained < kMaxDrain;) {
      const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
    // This read only lets libmosquitto see the end and close its socket, so
    // the lost connection it reports is the expected outcome.
    rc = mosquitto_loop_read(mosq_, 1);
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_CONN_LOST && rc != MOSQ_ERR_NO_CONN) {
      console::out("mqtt close: " + from_mosquitto(rc).message());
    }
  }
  if (!reconnect_) set_state(State::closed);
}

bool Link::pause(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  // Ends at `until` or earlier on a stop; a publisher's wake only loops.
  while (!stop_.load()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd fd{wake_fd_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) > 0) {
      uint64_t count = 0;
      if (::read(wake_fd_, &count, sizeof count) < 0 && errno != EAGAIN && errno != EINTR) {
        console::out("mqtt wake: " + std::error_code(errno, std::system_category()).message());
      }
    }
  }
  return false;
}

bool Link::connect_again() {
  // Seeded per link: instances started at the same instant still differ.
  std::minstd_rand random(std::random_device{}());
  // Ends connected or on a stop; every pass waits at least 0.8 s.
  while (!stop_.load()) {
    std::uniform_int_distribution<int64_t> cut(0, next_wait_.count() / 5);
    const std::chrono::milliseconds wait = next_wait_ - std::chrono::milliseconds(cut(random));
    next_wait_ = std::min(next_wait_ * 2, kReconnectLongest);
    if (!pause(wait)) return false;
    const int rc = mosquitto_reconnect(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) {
      console::out("mqtt reconnect: " + from_mosquitto(rc).message() + "; next try in " +
                   std::to_string(next_wait_.count() / 1000) + " s");
      continue;
    }
    // A new socket: the kernel's default low-water mark, a new SUBSCRIBE.
    low_water_ = 1;
    subscribe();
    reconnects_.fetch_add(1, std::memory_order_relaxed);
    console::out("mqtt link: connected again to " + address_);
    set_state(State::connected);
    return true;
  }
  return false;
}

void Run_MqttServer() {
  console::out("============Run_MqttServer=============");
  auto* link = new Link;
  cli.store(link);
  LinkSettings settings{conf::MqttServer_Address, broker_client_id(), conf::MqttServer_Username,
                        conf::MqttServer_Password, conf::flag("MqttServer_Reconnect")};
  console::out("Address： " + settings.address);
  console::out("ClientID： " + settings.client_id);
  console::out(std::string("sub_str： ") + kSubTopic);
  if (std::error_code ec = link->open(settings)) {
    // Printed by open(); the link drops every publication until it
    // connects again, or for good when it does not reconnect.
  }
}

std::string broker_client_id() {
  if (!conf::MqttServer_ClientID.empty()) return conf::MqttServer_ClientID;
  return kClientIdPrefix + conf::text("HTTPPort");
}

void Mqtt_publish(const std::string& topic, const std::string& text) {
  console::out(topic + " -> " + text);
  if (Link* link = cli.load()) return link->publish(topic, text);
  dropped_without_link.fetch_add(1, std::memory_order_relaxed);
}

BrokerStats broker_stats() {
  BrokerStats stats;
  if (Link* link = cli.load()) stats = link->stats();
  stats.dropped += dropped_without_link.load(std::memory_order_relaxed);
  return stats;
}

}  // namespace velmora::broker
