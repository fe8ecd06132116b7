#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "broker/inbound_guard.hpp"

struct mosquitto;

// The service's one MQTT 3.1.1 session with the platform's broker: connect,
// subscribe, publish fire-and-forget; on the first failure close for good,
// or, when asked, connect again with backoff and subscribe again. Devices
// are addressed by topics named after their serial numbers.
namespace velmora::broker {

inline constexpr const char* kClientIdPrefix = "velmora_";
inline constexpr const char* kSubTopic = "temp_humidity_sub";
inline constexpr const char* kSubHostTopic = "temp_humidity_sub_host";

/// Failures the link detects itself; libmosquitto's own codes travel in
/// mosquitto_category().
enum class LinkErrc {
  empty_address = 1,
  bad_address,
  password_without_user,
  field_too_long,
  // The broker broke the protocol.
  length_too_long,
  reserved_type,
  client_packet,
  before_connack,
  bad_flags,
  bad_length,
  qos_above_granted,
  unexpected_suback,
  unexpected_unsuback,
  unexpected_pingresp,
  unexpected_puback,
  unexpected_connack,
};

const std::error_category& link_category();
/// Error values are libmosquitto return codes (MOSQ_ERR_*).
const std::error_category& mosquitto_category();
std::error_code make_error_code(LinkErrc e);

/// What an operations listener shows of a link: `up` while connected,
/// `sent` publications handed to the network, `dropped` the others (not
/// connected, refused by the topic or size rules or by the library).
struct BrokerStats {
  bool up = false;
  bool reconnecting = false;  // down, and connecting again
  uint64_t sent = 0;
  uint64_t dropped = 0;
  uint64_t reconnects = 0;  // connections made again after a close
};

struct LinkSettings {
  std::string address;  // host:port, [v6]:port, or host alone for port 1883
  std::string client_id;
  std::string username;
  std::string password;
  // Off: the first failure closes the link for good. On: a closed link (or
  // a broker that refused the first connection) is tried again after 1 s,
  // the wait doubling to 30 s, each one shortened at random by up to a fifth
  // so that instances restarted together do not arrive together.
  bool reconnect = false;
};

/// The first wait before connecting again and the longest one.
inline constexpr std::chrono::milliseconds kReconnectFirst{1000};
inline constexpr std::chrono::milliseconds kReconnectLongest{30000};

/// One broker session. Thread-safe: publish() may be called from any thread,
/// also while the network thread is closing the link. With keep-alive 0 a
/// broker that accepts the connection and then stays silent is waited on
/// for good: nothing times out, publications just queue.
class Link {
 public:
  Link();
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  /// Connects (CONNECT written before it returns), subscribes both topics in
  /// one SUBSCRIBE and starts the network thread. On failure prints the error
  /// on standard error and returns it; the link stays unconnected for good,
  /// unless `reconnect` is set and the failure was the connection itself
  /// (then the network thread keeps trying).
  [[nodiscard]] std::error_code open(const LinkSettings& settings);

  /// Hands one QoS 0 PUBLISH to the network thread without waiting for the
  /// network. Dropped silently when not connected, when the topic is empty,
  /// holds '+', '#' or NUL, or when topic or payload exceed 65535 bytes.
  void publish(std::string_view topic, std::string_view payload);

  /// True from a successful open() (or connection again) until a failure.
  bool connected() const { return state_.load() == State::connected; }

  /// Waits until the link has closed for good after a failure (its error
  /// printed); false on time-out. A reconnecting link never closes for good.
  bool wait_closed(std::chrono::milliseconds timeout);

  /// Whether the link is connected now and what its publications came to.
  BrokerStats stats() const;

 private:
  enum class State { idle, connected, waiting, closed };

  static void on_packet_done(mosquitto*, void* self);

  void run_network();
  /// Serves the open connection until it fails (the failure) or a stop.
  std::error_code serve();
  /// Subscribes both topics and expects the answers to them.
  void subscribe();
  /// Waits and connects again until connected (true) or stopped (false).
  bool connect_again();
  /// Sleeps `wait` unless a stop comes first (false).
  bool pause(std::chrono::milliseconds wait);
  /// Reads the next packet if the guard accepts its start; the failure that
  /// ends the link otherwise.
  std::error_code read_guarded(int sock, short revents);
  void set_low_water(int sock, int bytes);
  void wake();
  /// Ends the connection after `failure`, the link staying open for good
  /// only when it reconnects.
  void close_after(std::error_code failure);
  void set_state(State s);

  mosquitto* mosq_ = nullptr;
  std::atomic<State> state_{State::idle};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> reconnects_{0};
  // Written by open() before the network thread starts, then touched by that
  // thread only: the callbacks set run inside its loop calls. No log or
  // publish callback is set, since libmosquitto runs those inside
  // mosquitto_publish on the publishing thread.
  int pending_sub_mid_ = 0;
  bool reconnect_ = false;
  std::string address_;  // as configured, for the reconnect lines
  // The next wait before connecting again; back to the first once a broker
  // acknowledged the connection.
  std::chrono::milliseconds next_wait_ = kReconnectFirst;
  bool acknowledged_ = false;
  std::optional<InboundGuard> guard_;
  bool in_packet_ = false;  // libmosquitto is partway through a packet
  int low_water_ = 1;
  bool low_water_failed_ = false;
  std::mutex state_mutex_;
  std::condition_variable state_changed_;
  bool closed_ = false;  // guarded by state_mutex_: the close is complete
  int wake_fd_ = -1;     // eventfd: a publisher queued a packet
  std::thread network_;
};

/// The broker client identifier: `MqttServer_ClientID` when set, else the
/// fixed prefix and the text of `HTTPPort` read now.
std::string broker_client_id();

/// Opens the process's broker session from the settings and subscribes;
/// prints the banner and the session lines. Returns once subscribed (or after
/// printing the connect failure); the link runs on.
void Run_MqttServer();

/// Prints "topic -> text", then publishes; the caller learns nothing of
/// failure and never waits for the network.
void Mqtt_publish(const std::string& topic, const std::string& text);

/// The process's link as Run_MqttServer made it; before that, not up and
/// every publication dropped.
BrokerStats broker_stats();

}  // namespace velmora::broker

template <>
struct std::is_error_code_enum<velmora::broker::LinkErrc> : std::true_type {};
