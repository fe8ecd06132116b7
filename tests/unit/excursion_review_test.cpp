// A review's comment: characters, not bytes, and text only.
#include <gtest/gtest.h>

#include <string>

#include "models/Device/excursion_review.hpp"

namespace {

using velmora::models::Device::acceptable_review_comment;

// Repeats whole pieces, so with a multi-byte piece n counts characters while the result holds n *
// piece.size() bytes; zero or a negative n gives an empty string.
std::string times(int n, const std::string& piece) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ReviewComment, IsOneToTwoThousandCharactersOfText) {
  struct Case {
    const char* name;
    std::string comment;
    bool accepted;
  };
  // The two sides of the limit rule out a byte count: 2000 four-byte characters are 8000 bytes and
  // pass, while 2001 letters are only 2001 bytes and are refused.
  const Case cases[] = {
      {"empty", "", false},
      {"one", "x", true},
      {"line ends and tabs", "door\r\nopen\tshort", true},
      {"2000 three-byte characters", times(2000, "\xe5\x86\xb7"), true},
      {"2001 characters", times(2001, "a"), false},
      {"2000 four-byte characters", times(2000, "\xf0\x9f\x8c\xa1"), true},
      {"a control character", "door\x01open", false},
      {"delete", "door\x7f", false},
      {"a cut character", "\xe5\x86", false},
      {"an overlong slash", "\xc0\xaf", false},
      {"a surrogate", "\xed\xa0\x80", false},
      {"a stray continuation byte", "\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(acceptable_review_comment(c.comment), c.accepted) << c.name;
}

}  // namespace
