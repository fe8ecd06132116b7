// URL-encoded bodies decoded as they arrive, and the memory a form is
// counted for.
#include <gtest/gtest.h>

#include "web/body_reader.hpp"
#include "web/url.hpp"

namespace velmora::web {
namespace {

using Status = UrlencodedParser::Status;

Status parse_in_chunks(std::string_view text, size_t chunk, Values& out) {
  UrlencodedParser p(1 << 20, nullptr);
  Status st = Status::ok;
  for (size_t i = 0; i < text.size() && st == Status::ok; i += chunk) {
    st = p.feed(text.substr(i, chunk));
  }
  if (st == Status::ok) st = p.finish();
  out = p.take_fields();
  return st;
}

// Whatever the split, the streaming parser must agree with the parser of
// whole texts: same fields, and failing exactly where it fails.
TEST(UrlencodedStream, AgreesWithTheWholeTextParserForAnySplit) {
  const char* texts[] = {
      "a=body&b=x+y%21&empty=&flag",
      "&&k=v&&",
      "=v&=&a=b=c&%41%62=%7e%7E",
      "name+with+blanks=%E4%BD%A0%E5%A5%BD",
      "a=%zz",
      "a=%4",
      "a=%4&b=1",
      "%=x",
      "k=v%",
      "%g1=x",
  };
  for (const char* text : texts) {
    Values whole;
    const bool ok = parse_urlencoded(text, whole, true);
    for (size_t chunk : {1, 2, 3, 5, 64}) {
      Values split;
      const Status st = parse_in_chunks(text, chunk, split);
      EXPECT_EQ(st == Status::ok, ok) << text << " in chunks of " << chunk;
      if (ok) {
        EXPECT_EQ(split, whole) << text << " in chunks of " << chunk;
      }
    }
  }
}

// The count is what the fields hold on the heap: every name's and value's
// capacity and the entry array, not the text's length.
TEST(UrlencodedStream, CountsCapacityOfEveryStringAndTheEntries) {
  std::string text;
  for (int i = 0; i < 50; ++i) {
    text += "field" + std::to_string(i) + "=" + std::string(static_cast<size_t>(i) * 97, 'v') + "&";
  }
  text += std::string(40, 'n') + "=";
  BodyBudget budget(1 << 20);
  BodyBudget::Reservation reservation(budget);
  UrlencodedParser p(1 << 20, &reservation);
  for (size_t i = 0; i < text.size(); i += 7) {
    ASSERT_EQ(p.feed(std::string_view(text).substr(i, 7)), Status::ok);
  }
  ASSERT_EQ(p.finish(), Status::ok);
  const uint64_t held = p.held_bytes();
  Values fields = p.take_fields();
  ASSERT_EQ(fields.size(), 51u);
  uint64_t expected = BodyMemory::heap_bytes(fields.capacity() * sizeof(Values::value_type));
  for (const auto& [k, v] : fields) {
    expected += BodyMemory::string_bytes(k.capacity()) + BodyMemory::string_bytes(v.capacity());
  }
  EXPECT_EQ(held, expected);
  EXPECT_EQ(reservation.bytes(), held) << "the reservation is what the form holds";
  EXPECT_GT(held, text.size());
}

TEST(UrlencodedStream, RefusedPastTheLimitOrTheBudget) {
  // Empty pairs cost nothing, but every field costs its entry.
  const std::string fields = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "&&a";
    return s;
  }();
  UrlencodedParser limited(64 * 1024, nullptr);
  EXPECT_EQ(limited.feed(fields), Status::too_large);
  EXPECT_LE(limited.held_bytes(), 64u * 1024);

  // Refused by the budget, a body gives its reservation back at once.
  BodyBudget budget(64 * 1024);
  BodyBudget::Reservation reservation(budget);
  UrlencodedParser p(1 << 20, &reservation);
  ASSERT_EQ(p.feed("a=1&k=" + std::string(1000, 'x')), Status::ok);
  EXPECT_GT(reservation.bytes(), 1000u);
  EXPECT_EQ(p.feed(std::string(100000, 'x')), Status::over_budget);
  EXPECT_EQ(reservation.bytes(), 0u);
  EXPECT_EQ(budget.left(), budget.total());
}

}  // namespace
}  // namespace velmora::web
