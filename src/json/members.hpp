#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The members of cached documents written by other services, read as a
// stream: each decoder walks them in text order and stops where its own rule
// says, without a tree of the values it ignores.
namespace velmora::json {

/// A top-level member value as far as a decoder looks at it; nested objects,
/// arrays and booleans are `other`.
struct MemberValue {
  enum class Kind { null, int64, uint64, real, text, other };
  Kind kind = Kind::other;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;
};

struct Member {
  std::string key;
  MemberValue value;
};

struct ReadOptions {
  bool allow_invalid_utf8 = false;
  std::size_t max_depth = 32;
};

/// The members of the top-level object of `document`, in text order with
/// duplicates; nothing when the text is not exactly one JSON object.
[[nodiscard]] std::optional<std::vector<Member>> top_level_members(std::string_view document,
                                                                   const ReadOptions& options = {});

}  // namespace velmora::json
