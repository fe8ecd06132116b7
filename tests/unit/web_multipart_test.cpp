#include <gtest/gtest.h>

#include "web/multipart.hpp"

namespace velmora::web {
namespace {

using Status = MultipartParser::Status;

const std::string kBody =
    "--frontier\r\n"
    "Content-Disposition: form-data; name=\"a\"\r\n\r\n"
    "alpha\r\n"
    "--frontier\r\n"
    "Content-Disposition: form-data; name=\"f\"; filename=\"x.csv\"\r\n"
    "Content-Type: text/csv\r\n\r\n"
    "1,2,3\r\n--frontierish\r\n"
    "--frontier   \r\n"
    "content-disposition: form-data; name=\"b\"\r\n\r\n"
    "two\r\nlines\r\n--frontier\r\n\r\n"  // a part without headers is skipped
    "\r\n--frontier--";

Values parse_in_chunks(const std::string& body, size_t chunk, Status& status, uint64_t* dropped) {
  MultipartParser p("frontier", 1 << 20);
  status = Status::ok;
  for (size_t i = 0; i < body.size() && status == Status::ok; i += chunk) {
    status = p.feed(std::string_view(body).substr(i, chunk));
  }
  if (status == Status::ok) status = p.finish();
  if (dropped) *dropped = p.dropped_file_bytes();
  return p.fields();
}

// Every split of the input must give the same fields: delimiters and part
// headers cut between two reads are the parser's hard cases.
class MultipartChunks : public ::testing::TestWithParam<size_t> {};

TEST_P(MultipartChunks, SameFieldsForAnySplit) {
  Status st;
  uint64_t dropped = 0;
  auto fields = parse_in_chunks(kBody, GetParam(), st, &dropped);
  ASSERT_EQ(st, Status::ok);
  Values expected = {{"a", "alpha"}, {"b", "two\r\nlines"}};
  EXPECT_EQ(fields, expected);
  EXPECT_EQ(dropped, std::string("1,2,3\r\n--frontierish").size());
}

INSTANTIATE_TEST_SUITE_P(Splits, MultipartChunks, ::testing::Values(1, 2, 3, 7, 13, 64, 4096));

TEST(Multipart, MemoryLimitCoversFieldsOnly) {
  std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big\"\r\n\r\n" +
                     std::string(100, 'x') +
                     "\r\n--b\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n" +
                     std::string(11, 'y') + "\r\n--b--\r\n";
  MultipartParser roomy("b", 11);
  EXPECT_EQ(roomy.feed(body), Status::ok);
  EXPECT_EQ(roomy.finish(), Status::ok);
  MultipartParser tight("b", 10);
  EXPECT_EQ(tight.feed(body), Status::too_large);
}

TEST(Multipart, Boundary) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(multipart_boundary("multipart/form-data; charset=x; BOUNDARY=\"a;b c\""), "a;b c");
  EXPECT_EQ(multipart_boundary("multipart/form-data"), "");
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'x')), "");
}

}  // namespace
}  // namespace velmora::web
