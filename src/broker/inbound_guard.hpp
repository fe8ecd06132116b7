#pragma once

#include <cstddef>
#include <span>
#include <system_error>

// Judges each packet the broker sends from its first bytes, while they are
// still in the socket: libmosquitto closes the socket itself on some faults
// (a CONNECT, a fifth remaining-length byte), which would leave no chance to
// send DISCONNECT, and it answers PINGREQ or PUBREC before anyone could look.
namespace velmora::broker {

/// Bytes of a packet's start that judge() may need: the fixed header (at most
/// five bytes) and a SUBACK's packet identifier.
inline constexpr std::size_t kInboundPeek = 8;

class InboundGuard {
 public:
  enum class Kind { need_more, accept, fault };
  struct Verdict {
    Kind kind = Kind::need_more;
    std::size_t need = 0;  // need_more: bytes of the packet's start wanted
    std::error_code fault;
  };

  /// `subscribe_mid` is the identifier of the one SUBSCRIBE sent, 0 if none.
  explicit InboundGuard(int subscribe_mid) : subscribe_mid_(subscribe_mid) {}

  /// Judges the packet that starts with `head` (what is buffered of it, up
  /// to kInboundPeek bytes). An accepted packet counts as received: the
  /// guard then expects what may follow it.
  Verdict judge(std::span<const unsigned char> head);

 private:
  int subscribe_mid_;
  bool connack_seen_ = false;
  bool suback_seen_ = false;
};

}  // namespace velmora::broker
