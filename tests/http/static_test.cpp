// Static files: lookup, traversal, directories, conditional and range requests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/console_capture.hpp"

#include "support/http_harness.hpp"
#include "web/context.hpp"
#include "web/cors.hpp"
#include "web/static_files.hpp"

namespace velmora::testing {
namespace {

// Requests files from a small directory tree and checks how a URL becomes a file and how request
// headers shape the answer. The fixture writes the tree and installs the cross-origin filter
// before the server starts, so the absence of the filter's headers shows that a file was served
// without reaching routing. Tables of cases cover path cleaning, validators and byte ranges,
// mostly against this 16-byte text. In it each character is the hex digit of its own offset, so a
// range body shows directly which bytes were sent.
constexpr std::string_view kText = "0123456789abcdef";

class StaticTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    dir_.write("static/a.txt", kText);
    dir_.write("static/app.js", "let x = 1;");
    dir_.write("static/sub/index.html", "<p>index</p>");
    dir_.write("static/sub/deep.css", "p{}");
    std::filesystem::create_directories(dir_.path() / "static/empty");
    // Lies beside static/, not in it; if its text turns up in an answer, a path has escaped the
    // static directory.
    dir_.write("secret.txt", "SECRET");
    dir_.write("static/favicon.ico", "static-icon");
    // Both directories hold a favicon with different text, and the lookup table expects this copy
    // to win; robots.txt exists only under static/ and is served from there.
    dir_.write("work/favicon.ico", "work-icon");
    dir_.write("static/robots.txt", "static-robots");
    big_.resize(700 * 1024);
    // The repeating alphabet exposes misplaced data: a block shifted by 65536 bytes would be off
    // by 16 letters, since 65536 % 26 is 16. Only shifts by a multiple of 26 would go unnoticed.
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + i % 26);
    dir_.write("static/big.bin", big_);
    web::install_cors_filter("*");
    start();
  }
  std::string big_;
};

TEST_F(StaticTest, FileWithValidatorsAndNoCrossOriginHeaders) {
  auto r = get("/static/a.txt");
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, kText);
  EXPECT_EQ(r.header("Server"), "velmora");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("Content-Length"), "16");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(r.header("ETag").empty());
  // parse_http_date gives -1 for text it cannot parse, so this checks the format of the date and
  // not its value.
  EXPECT_NE(web::parse_http_date(r.header("Last-Modified")), -1);
  EXPECT_FALSE(r.has("Access-Control-Allow-Origin"));
  EXPECT_EQ(get("/static/app.js").header("Content-Type"), "text/javascript; charset=utf-8");
}

// A HEAD answer announces 16 bytes but sends none. The second request reuses the connection
// because stray body bytes would be taken for the start of its answer.
TEST_F(StaticTest, HeadHasLengthButNoBody) {
  Connection c(port());
  auto r = c.roundtrip("HEAD /static/a.txt HTTP/1.1\r\nHost: t\r\n\r\n", true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "16");
  // The next answer on the connection starts right after the header.
  auto next = c.roundtrip("GET /static/a.txt HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(next.body, kText);
}

TEST_F(StaticTest, LargeFileIsStreamedWhole) {
  auto r = get("/static/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(big_.size()));
  // Compared inside EXPECT_TRUE so that a failure does not print 700 KiB of text.
  EXPECT_TRUE(r.body == big_);
  // Both ends of a range are inclusive: 400999 - 1000 + 1 = 400000 bytes.
  auto part = get("/static/big.bin", "Range: bytes=1000-400999\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == big_.substr(1000, 400000));
}

struct Lookup {
  const char* target;
  int status;
  const char* body;  // expected body, or a part of the error page
};

class StaticLookup : public StaticTest, public ::testing::WithParamInterface<Lookup> {};

TEST_P(StaticLookup, Answers) {
  const auto& c = GetParam();
  auto r = get(c.target);
  EXPECT_EQ(r.status, c.status) << c.target;
  EXPECT_NE(r.body.find(c.body), std::string::npos) << c.target << ": " << r.body;
  EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << c.target;
}

// Backslashes count as slashes, and percent escapes are decoded before "." and ".." are resolved.
// "/static/../secret.txt" becomes "/secret.txt", which is outside the static prefix and so 404.
// Going above the root stays at the root, so "/static/%2e%2e/%2e%2e/static/a.txt" ends at
// "/static/a.txt". A directory serves its index.html only when the path ends in a slash:
// "/static/sub/x/../" does, "/static/sub/x/.." does not and is 403. The directory x need not
// exist.
INSTANTIATE_TEST_SUITE_P(
    Table, StaticLookup,
    ::testing::Values(
        Lookup{"/static\\a.txt", 200, "0123"}, Lookup{"/static//sub/./deep.css", 200, "p{}"},
        Lookup{"/static/sub/", 200, "<p>index</p>"}, Lookup{"/static/sub", 403, "is forbidden."},
        Lookup{"/static/sub/.", 403, "is forbidden."},
        Lookup{"/static/sub/x/..", 403, "is forbidden."},
        Lookup{"/static/sub/x/../", 200, "<p>index</p>"},
        Lookup{"/static/empty/", 403, "is forbidden."}, Lookup{"/static", 403, "is forbidden."},
        Lookup{"/favicon.ico", 200, "work-icon"}, Lookup{"/robots.txt", 200, "static-robots"},
        Lookup{"/static/missing.txt", 404, "flown the coop"},
        Lookup{"/static/../secret.txt", 404, "flown the coop"},
        Lookup{"/static/%2e%2e/secret.txt", 404, "flown the coop"},
        Lookup{"/static/..%2fsecret.txt", 404, "flown the coop"},
        Lookup{"/static/%2E%2E%2Fsecret.txt", 404, "flown the coop"},
        Lookup{"/static\\..\\secret.txt", 404, "flown the coop"},
        Lookup{"/static/sub/../../secret.txt", 404, "flown the coop"},
        Lookup{"/static/%2e%2e/%2e%2e/static/a.txt", 200, "0123"},
        Lookup{"/static/a.txt%00.png", 404, "flown the coop"}));

// A file that is there but cannot be used is the host's fault, not the
// client's: the 500 page and one line naming the file and the error.
TEST_F(StaticTest, BrokenFileIsAServerErrorWithALine) {
  struct Case {
    const char* target;
    const char* file;
    int error;
  };
  std::vector<Case> cases;
  // The link's target is relative to its own directory, so it points at itself and opening it
  // fails with ELOOP.
  std::filesystem::create_symlink("loop", dir_.path() / "static/loop");
  cases.push_back({"/static/loop", "static/loop", ELOOP});
  if (::geteuid() != 0) {  // root reads files of any mode
    dir_.write("static/locked.txt", "LOCKED");
    std::filesystem::permissions(dir_.path() / "static/locked.txt", std::filesystem::perms::none);
    cases.push_back({"/static/locked.txt", "static/locked.txt", EACCES});
  }
  for (const Case& c : cases) {
    // A new capture for each case, so the logged text belongs to this request alone.
    ConsoleCapture out(STDOUT_FILENO);
    auto r = get(c.target);
    const std::string logged = out.text();
    EXPECT_EQ(r.status, 500) << c.target;
    EXPECT_NE(r.body.find("is down right now."), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("LOCKED"), std::string::npos);
    const std::string line = (dir_.path() / c.file).string() + ": ";
    EXPECT_NE(logged.find(line), std::string::npos) << logged;
    EXPECT_NE(logged.find(std::strerror(c.error)), std::string::npos) << logged;
  }
}

TEST_F(StaticTest, MissingFileFallsThroughToRouting) {
  auto r = get("/static/missing.txt");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << "routing ran, with the filter";
  // The file exists, so this 404 can only come from the method: the POST goes on to routing, which
  // has no such route.
  auto post = request("POST", "/static/a.txt");
  EXPECT_EQ(post.status, 404) << "static files are for GET and HEAD only";
}

TEST_F(StaticTest, ConditionalRequests) {
  // The first answer supplies the validators that the cases below send back.
  auto first = get("/static/a.txt");
  std::string etag = first.header("ETag");
  std::string modified = first.header("Last-Modified");
  struct Case {
    std::string headers;
    int status;
  };
  // If-None-Match accepts a list, a weak W/ tag and "*". When it is present it decides alone: a
  // tag that does not match gives 200 even though the If-Modified-Since next to it would give 304.
  // Failed If-Match and If-Unmodified-Since conditions give 412.
  const Case cases[] = {
      {"If-None-Match: " + etag + "\r\n", 304},
      {"If-None-Match: \"other\", W/" + etag + "\r\n", 304},
      {"If-None-Match: *\r\n", 304},
      {"If-None-Match: \"other\"\r\n", 200},
      {"If-Modified-Since: " + modified + "\r\n", 304},
      {"If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n", 200},
      {"If-None-Match: \"other\"\r\nIf-Modified-Since: " + modified + "\r\n", 200},
      {"If-Match: \"other\"\r\n", 412},
      {"If-Match: " + etag + "\r\n", 200},
      {"If-Unmodified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n", 412},
  };
  for (const auto& c : cases) {
    auto r = get("/static/a.txt", c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers;
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("ETag"), etag);
    }
  }
}

TEST_F(StaticTest, SingleRanges) {
  struct Case {
    const char* range;
    const char* content_range;
    std::string_view body;
  };
  // A suffix range counts from the end: -3 starts at 16 - 3 = 13. An end past the file is cut to
  // 15, and a suffix longer than the file covers all of it but is still a 206. In the last case
  // 40-50 lies outside the file and is dropped, which leaves one range and so a plain body instead
  // of multipart.
  const Case cases[] = {
      {"bytes=2-5", "bytes 2-5/16", kText.substr(2, 4)},
      {"bytes=10-", "bytes 10-15/16", kText.substr(10)},
      {"bytes=-3", "bytes 13-15/16", kText.substr(13)},
      {"bytes=14-99", "bytes 14-15/16", kText.substr(14)},
      {"bytes=-100", "bytes 0-15/16", kText},
      {"bytes=40-50, 3-3", "bytes 3-3/16", kText.substr(3, 1)},
  };
  for (const auto& c : cases) {
    auto r = get("/static/a.txt", "Range: " + std::string(c.range) + "\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.1 206 Partial Content") << c.range;
    EXPECT_EQ(r.header("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

// The server picks the boundary, so the test reads it from Content-Type and builds the exact body
// around it. The suffix -2 becomes bytes 14-15, "ef".
TEST_F(StaticTest, MultipleRangesAreMultipart) {
  auto r = get("/static/a.txt", "Range: bytes=0-1,-2\r\n");
  EXPECT_EQ(r.status, 206);
  std::string type = r.header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // Must stop the test on failure, since the substr below throws if the type is shorter than the
  // prefix.
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  std::string b = type.substr(prefix.size());
  EXPECT_EQ(r.body, "--" + b +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes "
                        "0-1/16\r\n\r\n01\r\n--" +
                        b +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Range: bytes "
                        "14-15/16\r\n\r\nef\r\n--" +
                        b + "--\r\n");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

TEST_F(StaticTest, UnsatisfiableAndIgnoredRanges) {
  // Valid offsets are 0 to 15, so 16 is the first one past the end, and "-0" asks for no bytes at
  // all.
  for (const char* range : {"bytes=16-", "bytes=99-100", "bytes=-0"}) {
    auto r = get("/static/a.txt", "Range: " + std::string(range) + "\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.1 416 Range Not Satisfiable") << range;
    EXPECT_EQ(r.header("Content-Range"), "bytes */16") << range;
  }
  // Ranges we do not understand, a stale If-Range, or several ranges asking
  // for more than the file holds give the whole file.
  for (const char* headers : {"Range: items=0-1\r\n", "Range: bytes=5-2\r\n", "Range: bytes=x-\r\n",
                              "Range: bytes=0-1\r\nIf-Range: \"stale\"\r\n",
                              "Range: bytes=0-,0-,0-\r\n", "Range: bytes=0-9,5-15\r\n"}) {
    // The last two headers add up to more than 16 bytes: three times 16 is 48, and 10 + 11 is 21.
    auto r = get("/static/a.txt", headers);
    EXPECT_EQ(r.status, 200) << headers;
    EXPECT_EQ(r.body, kText) << headers;
  }
  auto etag = get("/static/a.txt").header("ETag");
  // With the current ETag in If-Range the range is honoured, unlike the stale tag above.
  auto r = get("/static/a.txt", "Range: bytes=0-1\r\nIf-Range: " + etag + "\r\n");
  EXPECT_EQ(r.status, 206);
}

}  // namespace
}  // namespace velmora::testing
