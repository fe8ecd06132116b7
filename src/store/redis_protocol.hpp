#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

struct redisReply;

// What goes over a Redis connection: commands written as RESP, replies as the
// caches read them, and error replies as codes.
namespace velmora::store::redis {

/// One reply as the caches use it.
struct Reply {
  enum class Kind { nil, integer, text, status, error, array, other };
  Kind kind = Kind::nil;
  int64_t integer = 0;
  std::string text;             // bulk, status and error replies
  std::vector<Reply> elements;  // array replies
};

/// One command: its name and arguments as bytes.
using Command = std::vector<std::string_view>;

/// Appends `args` to `out` as a RESP array of bulk strings.
void append_command(std::string& out, std::span<const std::string_view> args);

/// The client library's reply as a Reply, arrays element by element.
Reply to_reply(const redisReply& reply);

/// The code of an error reply, by its first word ("NOAUTH ...").
std::error_code reply_error(std::string_view text);

}  // namespace velmora::store::redis
