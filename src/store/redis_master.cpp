/*
 * Keeps the address of the current Redis master and opens connections to it. The address changes
 * by two paths: address() asks the Sentinels when it is unknown or stale, and a watcher thread
 * takes it from switch announcements. Both end in adopt(), which raises the generation when the
 * address differs. connect_master() hands that generation out with the connection, and forget()
 * compares it so that trouble with a former master does not discredit the present one. ask_mutex_
 * is taken before mutex_, never the other way round, and mutex_ is not held while a Sentinel is
 * being asked.
 */
#include "store/redis_master.hpp"

#include <hiredis/hiredis.h>
#include <poll.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>

#include "console/console.hpp"
#include "store/error.hpp"
#include "store/redis_protocol.hpp"

namespace velmora::store::redis {
namespace {

// After a question that no Sentinel answered, callers use what is known for
// this long before one asks again.
constexpr std::chrono::milliseconds kAskInterval{500};
// How often the watcher looks at its stop flag.
constexpr int kPollMs = 200;
constexpr std::chrono::milliseconds kRoundPause{1000};

// An IPv6 host has colons of its own, so brackets keep the port apart: host "a::b" with port 6379
// gives "[a::b]:6379".
std::string joined(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

std::string joined(const text::HostPort& hp) { return joined(hp.host, hp.port); }

// The whole text must be the number: "6379" passes, while "6379x", "", "0" and "70000" give
// nullopt. Refusing 0 matters beyond range, because port_ == 0 means that no master is known.
std::optional<int> port_of(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

// Only the Sentinels' own password goes in, and no database is selected, since a Sentinel has
// none. One timeout bounds the connect and each reply.
Target sentinel_target(const SentinelSettings& s, const text::HostPort& hp) {
  Target t;
  t.host = hp.host;
  t.port = hp.port;
  t.password = s.password;
  t.select_db = false;
  t.connect_timeout = s.timeout;
  t.command_timeout = s.timeout;
  return t;
}

// Words of a text separated by single blanks.
std::vector<std::string_view> words(std::string_view text) {
  // The views point into `text`, which must outlive them. Two blanks in a row give an empty word
  // ("a  b" is three words), so the count shifts; a trailing blank adds none.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t blank = text.find(' ');
    out.push_back(text.substr(0, blank));
    if (blank == std::string_view::npos) break;
    text.remove_prefix(blank + 1);
  }
  return out;
}

}  // namespace

// watch() indexes the list and takes a remainder by its size, so an empty list must not start the
// thread. The parameter hides the method's name, hence `this->`.
Master::Master(SentinelSettings settings, bool watch) : settings_(std::move(settings)) {
  if (watch && !settings_.sentinels.empty()) watcher_ = std::thread([this] { this->watch(); });
}

// The watcher sees the flag between its waits, so the join can last one kPollMs slice, or longer
// while a connect or a question is under way.
Master::~Master() {
  stop_.store(true);
  if (watcher_.joinable()) watcher_.join();
}

std::string Master::in_use() const {
  std::lock_guard lock(mutex_);
  return port_ == 0 ? std::string() : joined(host_, port_);
}

// A late failure on a connection to the former master carries an older generation and is ignored;
// otherwise it would mark the newly adopted address stale.
void Master::forget(uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation == generation_.load(std::memory_order_relaxed)) stale_ = true;
}

std::error_code Master::address(Address& out) {
  const auto fill = [&] {
    out.host = host_;
    out.port = port_;
    out.generation = generation_.load(std::memory_order_relaxed);
  };
  {
    std::lock_guard lock(mutex_);
    const bool known = port_ != 0;
    if (known && (!stale_ || std::chrono::steady_clock::now() < next_ask_)) {
      fill();
      return {};
    }
    // With nothing known, callers get the last failure until next_ask_ instead of each waiting for
    // the Sentinels' timeouts.
    if (!known && std::chrono::steady_clock::now() < next_ask_) return last_error_;
  }
  // One caller asks; the others go on with what is known meanwhile.
  std::unique_lock asking(ask_mutex_, std::try_to_lock);
  // A caller that does not get the lock falls through to the end: it returns the stale address, or
  // no_master during the very first question, when last_error_ is still empty.
  if (asking.owns_lock()) {
    bool still_stale;
    {
      // Looked at again, because another caller or the watcher may have adopted an address between
      // the first check and getting ask_mutex_.
      std::lock_guard lock(mutex_);
      still_stale = port_ == 0 || stale_;
    }
    if (still_stale) ask_and_adopt();
  }
  std::lock_guard lock(mutex_);
  if (port_ == 0) return last_error_ ? last_error_ : CacheConnectionErrc::no_master;
  fill();
  return {};
}

// The caller holds ask_mutex_ but not mutex_: adopt() locks mutex_ itself, and the question may
// last as long as the timeouts of all Sentinels together.
void Master::ask_and_adopt() {
  std::string host;
  int port = 0;
  std::string by;
  const std::error_code error = ask(host, port, by);
  if (!error) {
    adopt(host, port, "named by sentinel " + by);
    return;
  }
  // stale_ and the address stay as they were, so a known master goes on being handed out, and a
  // stale one is asked for again after kAskInterval.
  std::lock_guard lock(mutex_);
  last_error_ = error;
  next_ask_ = std::chrono::steady_clock::now() + kAskInterval;
  if (!failing_ && settings_.log) {
    failing_ = true;
    console::out("redis sentinels: no master \"" + settings_.master_name +
                 "\": " + (by.empty() ? "no Sentinel to ask" : by));
  }
}

// The Sentinels in order; the first that names the master answers.
std::error_code Master::ask(std::string& host, int& port, std::string& by) {
  by.clear();
  for (const text::HostPort& s : settings_.sentinels) {
    std::error_code error;
    std::string detail;
    const Connection c = connect(sentinel_target(settings_, s), error, &detail);
    std::string why;
    if (!c) {
      why = detail.empty() ? error.message() : detail;
    } else {
      Reply reply;
      error = call(*c, {"SENTINEL", "get-master-addr-by-name", settings_.master_name}, reply);
      if (error) {
        why = error.message();
      } else if (reply.kind == Reply::Kind::array && reply.elements.size() == 2 &&
                 reply.elements[0].kind == Reply::Kind::text &&
                 reply.elements[1].kind == Reply::Kind::text) {
        // An unreadable answer does not end the search; the reason is noted and the next Sentinel
        // is tried. `host` and `port` are written only on success.
        if (const auto p = port_of(reply.elements[1].text); p && !reply.elements[0].text.empty()) {
          host = reply.elements[0].text;
          port = *p;
          by = joined(s);
          return {};
        }
        why = "an address that does not read as host and port";
      } else if (reply.kind == Reply::Kind::error) {
        why = reply.text;
      } else {
        why = "does not know the master";
      }
    }
    // On failure `by` collects one reason per Sentinel for the console line; on success it holds
    // just the Sentinel that answered.
    if (!by.empty()) by += "; ";
    by += joined(s) + ": " + why;
  }
  return CacheConnectionErrc::no_master;
}

void Master::adopt(const std::string& host, int port, const std::string& why) {
  std::lock_guard lock(mutex_);
  stale_ = false;
  failing_ = false;
  last_error_.clear();
  // The clock's epoch lies in the past, so a forget() after this leads to a question at once. The
  // second attempt in connect_master() relies on that.
  next_ask_ = {};
  // The same address named again, as after a mere connection loss, keeps its generation, so
  // connections already open to it stay valid.
  if (host == host_ && port == port_) return;
  host_ = host;
  port_ = port;
  // Raised under mutex_ together with host_ and port_, so address() cannot pair a new host with an
  // old generation.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  if (settings_.log)
    console::out("redis master \"" + settings_.master_name + "\": " + joined(host, port) + " (" +
                 why + ")");
}

// Subscribes to +switch-master on one Sentinel after the other; every new
// subscription asks once, since a switch just before it would be missed.
void Master::watch() {
  size_t index = 0;
  bool announced = false;
  while (!stop_.load()) {
    const text::HostPort& s = settings_.sentinels[index];
    std::error_code error;
    Connection c = connect(sentinel_target(settings_, s), error);
    Reply reply;
    if (c && !call(*c, {"SUBSCRIBE", "+switch-master"}, reply) &&
        reply.kind == Reply::Kind::array) {
      watching_.store(true);
      if (!announced) console::out("redis sentinel " + joined(s) + ": following +switch-master");
      announced = true;
      {
        // Waits for the lock, unlike address(): a question already running may have been answered
        // before this subscription stood, so another must follow it.
        std::lock_guard asking(ask_mutex_);
        ask_and_adopt();
      }
      while (!stop_.load()) {
        pollfd pfd{c->fd, POLLIN, 0};
        const int n = ::poll(&pfd, 1, kPollMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) continue;
        if (redisBufferRead(c.get()) != REDIS_OK) break;
        void* raw = nullptr;
        bool broken = false;
        // One read can bring several messages, and poll() does not report bytes already in the
        // reader, so the reader is emptied before polling again.
        while (true) {
          if (redisGetReplyFromReader(c.get(), &raw) != REDIS_OK) {
            broken = true;
            break;
          }
          if (raw == nullptr) break;
          const Reply message = to_reply(*static_cast<redisReply*>(raw));
          freeReplyObject(raw);
          // "message", channel, "<name> <old ip> <old port> <new ip> <new port>".
          if (message.kind != Reply::Kind::array || message.elements.size() != 3) continue;
          const auto w = words(message.elements[2].text);
          // The channel carries switches of every master the Sentinel follows, so the name has to
          // match.
          if (w.size() != 5 || w[0] != settings_.master_name) continue;
          if (const auto port = port_of(w[4])) {
            adopt(std::string(w[3]), *port, "switch announced by sentinel " + joined(s));
          }
        }
        if (broken) break;
      }
      watching_.store(false);
      if (!stop_.load()) {
        console::out("redis sentinel " + joined(s) + ": subscription lost");
        announced = false;
      }
    }
    index = (index + 1) % settings_.sentinels.size();
    // A pause after each full round of Sentinels that would not take it.
    const auto pause = index == 0 ? kRoundPause : std::chrono::milliseconds(kPollMs);
    // Slept in slices so that the stop flag is noticed: kRoundPause takes five sleeps of 200 ms.
    // With a single Sentinel `index` is always 0, so each retry waits the full second.
    for (auto waited = std::chrono::milliseconds(0); waited < pause && !stop_.load();
         waited += std::chrono::milliseconds(kPollMs)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
  }
}

// Two attempts cover a Sentinel answer that is out of date: a replica found by the first makes the
// second ask again. A failed connect or ROLE returns at once and leaves the new question to the
// next call. `error` is overwritten at each step, so a second attempt that succeeds leaves no
// not_master behind.
Connection connect_master(const Target& target, uint64_t& generation, std::error_code& error,
                          std::string* detail) {
  Master& master = *target.master;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Master::Address a;
    if ((error = master.address(a))) {
      if (detail != nullptr) *detail = error.message();
      return nullptr;
    }
    Target t = target;
    t.host = a.host;
    t.port = a.port;
    Connection c = connect(t, error, detail);
    if (!c) {
      master.forget(a.generation);
      return nullptr;
    }
    Reply role;
    if ((error = call(*c, {"ROLE"}, role))) {
      master.forget(a.generation);
      if (detail != nullptr) *detail = error.message();
      return nullptr;
    }
    if (role.kind == Reply::Kind::array && !role.elements.empty() &&
        role.elements[0].text == "master") {
      generation = a.generation;
      return c;
    }
    // A replica serves stale reads and refuses writes: never used.
    master.forget(a.generation);
    error = CacheConnectionErrc::not_master;
    if (detail != nullptr) *detail = "redis " + joined(a.host, a.port) + " is not the master";
  }
  return nullptr;
}

Connection open_connection(const Target& target, uint64_t& generation, std::error_code& error,
                           std::string* detail) {
  if (target.master) return connect_master(target, generation, error, detail);
  // Adopted masters count from 1, so 0 stands for a connection made without Sentinels.
  generation = 0;
  return connect(target, error, detail);
}

}  // namespace velmora::store::redis
