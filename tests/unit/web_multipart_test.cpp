#include <gtest/gtest.h>

#include "digest/sha256.hpp"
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

Values parse_in_chunks(const std::string& body, size_t chunk, Status& status, uint64_t* dropped,
                       FileParts* files = nullptr) {
  MultipartParser p("frontier", 1 << 20);
  status = Status::ok;
  for (size_t i = 0; i < body.size() && status == Status::ok; i += chunk) {
    status = p.feed(std::string_view(body).substr(i, chunk));
  }
  if (status == Status::ok) status = p.finish();
  if (dropped) *dropped = p.dropped_file_bytes();
  if (files) *files = p.take_files();
  return p.fields();
}

// Every split of the input must give the same fields and the same file
// digest: delimiters and part headers cut between two reads are the parser's
// hard cases.
class MultipartChunks : public ::testing::TestWithParam<size_t> {};

TEST_P(MultipartChunks, SameFieldsForAnySplit) {
  Status st;
  uint64_t dropped = 0;
  FileParts files;
  auto fields = parse_in_chunks(kBody, GetParam(), st, &dropped, &files);
  ASSERT_EQ(st, Status::ok);
  Values expected = {{"a", "alpha"}, {"b", "two\r\nlines"}};
  EXPECT_EQ(fields, expected);
  const std::string file = "1,2,3\r\n--frontierish";
  EXPECT_EQ(dropped, file.size());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "f");
  EXPECT_EQ(files[0].file_name, "x.csv");
  EXPECT_EQ(files[0].bytes, file.size());
  EXPECT_EQ(digest::hex(files[0].sha256), digest::hex(digest::sha256(file)));
}

INSTANTIATE_TEST_SUITE_P(Splits, MultipartChunks, ::testing::Values(1, 2, 3, 7, 13, 64, 4096));

// Feeds `body` as the network would, 64 KiB at a time.
Status feed_in_chunks(MultipartParser& p, const std::string& body) {
  Status st = Status::ok;
  for (size_t i = 0; i < body.size() && st == Status::ok; i += 65536) {
    st = p.feed(std::string_view(body).substr(i, 65536));
  }
  return st;
}

// File parts are dropped and cost nothing but the unparsed input; a text
// part costs its name and value buffers and its entry.
TEST(Multipart, MemoryCountsNamesValuesAndEntriesNotFiles) {
  const auto part = [](std::string_view disposition, size_t size) {
    return "--b\r\nContent-Disposition: form-data; " + std::string(disposition) + "\r\n\r\n" +
           std::string(size, 'x') + "\r\n";
  };
  MultipartParser file_only("b", 1 << 20);
  ASSERT_EQ(feed_in_chunks(file_only, part("name=\"f\"; filename=\"big\"", 1000000) + "--b--"),
            Status::ok);
  ASSERT_EQ(file_only.finish(), Status::ok);
  EXPECT_EQ(file_only.dropped_file_bytes(), 1000000u);
  EXPECT_LT(file_only.held_bytes(), 200000u) << "only the unparsed input is held";

  // Many parts with long names and empty values: the names are what is held.
  const std::string named = part("name=\"" + std::string(16000, 'n') + "\"", 0);
  std::string many;
  for (int i = 0; i < 40; ++i) many += named;
  MultipartParser names("b", 4 << 20);
  ASSERT_EQ(feed_in_chunks(names, many + "--b--\r\n"), Status::ok);
  ASSERT_EQ(names.finish(), Status::ok);
  EXPECT_EQ(names.fields().size(), 40u);
  EXPECT_GT(names.held_bytes(), 40u * 16000);
  MultipartParser tight("b", 20u * 16000);
  EXPECT_EQ(feed_in_chunks(tight, many), Status::too_large);

  // The reservation follows what is held; refused past the budget, it is
  // given back at once.
  BodyBudget budget(20u * 16000);
  BodyBudget::Reservation reservation(budget);
  MultipartParser counted("b", 4 << 20, &reservation);
  ASSERT_EQ(counted.feed(many.substr(0, 100000)), Status::ok);
  EXPECT_EQ(reservation.bytes(), counted.held_bytes());
  EXPECT_EQ(feed_in_chunks(counted, many.substr(100000)), Status::over_budget);
  EXPECT_EQ(reservation.bytes(), 0u);
  EXPECT_EQ(budget.left(), budget.total());
}

TEST(Multipart, Boundary) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(multipart_boundary("multipart/form-data; charset=x; BOUNDARY=\"a;b c\""), "a;b c");
  EXPECT_EQ(multipart_boundary("multipart/form-data"), "");
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'x')), "");
}

}  // namespace
}  // namespace velmora::web
