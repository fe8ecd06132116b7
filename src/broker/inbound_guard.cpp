/*
 * Decides from a packet's first bytes whether the broker may send it at this point. The fixed
 * header is decoded first, then the type is checked against what has been accepted so far, then
 * flags and length. Asking for more bytes changes no state, so the same packet can be judged again
 * with a longer view; accepting a CONNACK or SUBACK is remembered, and a second one faults.
 */
#include "broker/inbound_guard.hpp"

#include "broker/mqtt_server.hpp"

namespace velmora::broker {
namespace {

enum Type {
  kConnect = 1,
  kConnack,
  kPublish,
  kPuback,
  kPubrec,
  kPubrel,
  kPubcomp,
  kSubscribe,
  kSuback,
  kUnsubscribe,
  kUnsuback,
  kPingreq,
  kPingresp,
  kDisconnect,
};

InboundGuard::Verdict fault(LinkErrc e) { return {InboundGuard::Kind::fault, 0, e}; }
InboundGuard::Verdict more(std::size_t n) { return {InboundGuard::Kind::need_more, n, {}}; }

}  // namespace

InboundGuard::Verdict InboundGuard::judge(std::span<const unsigned char> head) {
  // Remaining length: 7 bits a byte, at most four bytes.
  std::size_t remaining = 0;
  std::size_t header = 1;
  // Low seven bits come first: 0xC1 0x02 gives 65 + (2 << 7) = 321. Afterwards `header` indexes
  // the first byte past the fixed header.
  for (int shift = 0;; shift += 7) {
    // Tested before the size, so a fourth byte with its top bit set faults without waiting for a
    // fifth.
    if (header == 5) return fault(LinkErrc::length_too_long);
    // An empty view also stops here, asking for 2 bytes, so head[0] below is present.
    if (head.size() <= header) return more(header + 1);
    const unsigned char byte = head[header++];
    remaining |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) break;
  }
  const int type = head[0] >> 4;
  const int flags = head[0] & 0x0f;

  switch (type) {
    case kConnect:
    case kSubscribe:
    case kUnsubscribe:
    case kPingreq:
    case kDisconnect:
      return fault(LinkErrc::client_packet);
    case 0:
    case 15:
      return fault(LinkErrc::reserved_type);
    default:
      break;
  }
  if (!connack_seen_ && type != kConnack) return fault(LinkErrc::before_connack);

  switch (type) {
    case kConnack:
      if (flags != 0) return fault(LinkErrc::bad_flags);
      if (connack_seen_) return fault(LinkErrc::unexpected_connack);
      if (remaining != 2) return fault(LinkErrc::bad_length);
      connack_seen_ = true;
      return {Kind::accept, 0, {}};
    case kSuback: {
      if (flags != 0) return fault(LinkErrc::bad_flags);
      if (suback_seen_ || subscribe_mid_ == 0) return fault(LinkErrc::unexpected_suback);
      // One return code for each of the two filters.
      if (remaining != 4) return fault(LinkErrc::bad_length);
      // With a one-byte length this asks for 4 bytes; the longest header makes it 7, still within
      // kInboundPeek.
      if (head.size() < header + 2) return more(header + 2);
      const int mid = (head[header] << 8) | head[header + 1];
      if (mid != subscribe_mid_) return fault(LinkErrc::unexpected_suback);
      suback_seen_ = true;
      return {Kind::accept, 0, {}};
    }
    case kPublish: {
      const int qos = (flags >> 1) & 0x03;
      // Both subscriptions were granted at most QoS 0; DUP is 0 at QoS 0.
      if (qos != 0) return fault(LinkErrc::qos_above_granted);
      if (flags & 0x08) return fault(LinkErrc::bad_flags);
      // A PUBLISH body opens with the two-byte topic length.
      if (remaining < 2) return fault(LinkErrc::bad_length);
      return {Kind::accept, 0, {}};
    }
    case kPuback:
    case kPubrec:
    case kPubrel:
    case kPubcomp:
      // The link publishes and subscribes at QoS 0 only.
      return fault(LinkErrc::unexpected_puback);
    case kUnsuback:
      return fault(LinkErrc::unexpected_unsuback);
    case kPingresp:
      return fault(LinkErrc::unexpected_pingresp);
    default:
      return fault(LinkErrc::reserved_type);
  }
}

}  // namespace velmora::broker
