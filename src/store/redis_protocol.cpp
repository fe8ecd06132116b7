/*
 * Turns commands into RESP bytes and hiredis replies into values the caches own. Commands are
 * appended one after another to a caller's buffer, so several can leave in one write. Error
 * replies pass through to_reply() as ordinary replies; reply_error() turns their text into a code.
 */
#include "store/redis_protocol.hpp"

#include <hiredis/hiredis.h>

#include <charconv>

#include "store/error.hpp"

namespace velmora::store::redis {
namespace {

// The largest 64-bit value has 20 digits, so 24 bytes suffice and `ec` needs no check.
void append_number(std::string& out, size_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

}  // namespace

// GET with key "k" becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". Lengths count bytes, so an argument
// may itself hold line breaks or zero bytes without escaping.
void append_command(std::string& out, std::span<const std::string_view> args) {
  out += '*';
  append_number(out, args.size());
  out += "\r\n";
  for (std::string_view a : args) {
    out += '$';
    append_number(out, a.size());
    out += "\r\n";
    out += a;
    out += "\r\n";
  }
}

// Everything is copied, nested arrays by recursion, so the caller can free the hiredis reply
// straight afterwards.
Reply to_reply(const redisReply& reply) {
  Reply out;
  switch (reply.type) {
    case REDIS_REPLY_NIL:
      out.kind = Reply::Kind::nil;
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::integer;
      out.integer = reply.integer;
      break;
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::text;
      out.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::status;
      out.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = Reply::Kind::error;
      out.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::array;
      out.elements.reserve(reply.elements);
      for (size_t i = 0; i < reply.elements; ++i) {
        out.elements.push_back(to_reply(*reply.element[i]));
      }
      break;
    default:
      out.kind = Reply::Kind::other;
      break;
  }
  return out;
}

std::error_code reply_error(std::string_view text) {
  const std::string_view word = text.substr(0, text.find(' '));
  if (word == "NOAUTH") return CacheReplyErrc::noauth;
  // This message starts with the general word ERR, so it is matched by its longer prefix.
  if (word == "WRONGPASS" || text.starts_with("ERR invalid password")) {
    return CacheReplyErrc::wrongpass;
  }
  if (word == "WRONGTYPE") return CacheReplyErrc::wrongtype;
  if (word == "LOADING") return CacheReplyErrc::loading;
  if (word == "BUSY") return CacheReplyErrc::busy;
  if (word == "READONLY") return CacheReplyErrc::readonly;
  return CacheReplyErrc::error_reply;
}

}  // namespace velmora::store::redis
