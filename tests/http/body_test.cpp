// Request bodies: URL-encoded and multipart forms, limits and malformed input.
#include <gtest/gtest.h>

#include "support/http_harness.hpp"
#include "web/context.hpp"

namespace velmora::testing {
namespace {

// Starts a server whose single route shows what the body parser produced, so that each test can
// compare the parsed pairs, and their order, as plain text.
class BodyTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // Echoes the request values in order: body form first, then the query.
    router_.add("/echo", "*", [](web::Context& ctx) {
      std::string out;
      for (const auto& [k, v] : ctx.form) out += k + "=" + v + "\n";
      ctx.write(200, "text/plain; charset=utf-8", out);
    });
    // The route is added before the server starts, so the first request already finds it.
    start();
  }

  Response post(std::string_view target, std::string_view content_type, std::string_view body) {
    // Extra headers are passed as raw text, hence the line end that closes the Content-Type line.
    return request("POST", target, "Content-Type: " + std::string(content_type) + "\r\n", body);
  }
};

TEST_F(BodyTest, UrlEncodedBodyComesBeforeQuery) {
  // The name "a" occurs in both places and both entries must survive, body first. "x+y%21" decodes
  // to "x y!", while "empty=" and the bare "flag" both end up with an empty value.
  auto r =
      post("/echo?a=query&z=1", "application/x-www-form-urlencoded", "a=body&b=x+y%21&empty=&flag");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "a=body\nb=x y!\nempty=\nflag=\na=query\nz=1\n");
}

TEST_F(BodyTest, UrlEncodedOnlyForPostPutPatch) {
  for (const char* method : {"PUT", "PATCH"}) {
    auto r = request(method, "/echo", "Content-Type: application/x-www-form-urlencoded\r\n", "k=v");
    EXPECT_EQ(r.body, "k=v\n") << method;
  }
  // Same header and body as above, so the method alone makes the difference.
  auto r = request("DELETE", "/echo", "Content-Type: application/x-www-form-urlencoded\r\n", "k=v");
  EXPECT_EQ(r.body, "") << "a DELETE body is read but not parsed";
  // Here the method qualifies but the media type does not, so no pairs may appear.
  r = post("/echo", "text/plain", "k=v");
  EXPECT_EQ(r.body, "");
}

TEST_F(BodyTest, ChunkedBodyIsParsed) {
  Connection c(port());
  // The chunks hold "k=ab" (4 bytes) and "c&x=1" (5 bytes). The cut falls inside the value of k,
  // so the pieces have to be joined before the form is split.
  auto r = c.roundtrip(
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\n"
      "4\r\nk=ab\r\n5\r\nc&x=1\r\n0\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "k=abc\nx=1\n");
  // The connection stays usable after a chunked body.
  EXPECT_EQ(c.roundtrip("GET /echo?q=2 HTTP/1.1\r\nHost: t\r\n\r\n").body, "q=2\n");
}

TEST_F(BodyTest, ExpectContinueGetsTheGoAheadBeforeTheBody) {
  for (const char* type :
       {"application/x-www-form-urlencoded", "multipart/form-data; boundary=b"}) {
    Connection c(port());
    c.send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Type: " +
           std::string(type) + "\r\nContent-Length: 3\r\n\r\n");
    // The body is held back until this interim answer has been read; a server that waited for the
    // body first would leave both sides waiting.
    auto go = c.read();
    EXPECT_EQ(go.status_line, "HTTP/1.1 100 Continue") << type;
    c.send("k=v");
    // The same three bytes are a valid URL-encoded form but contain no multipart delimiter, hence
    // 500 for the second type.
    EXPECT_EQ(c.read().status, std::string_view(type).starts_with("multipart") ? 500 : 200);
  }
  // A body that is refused unread gets no go-ahead, only the refusal.
  Connection c(port());
  // 73400320 is 70 * 1024 * 1024. The first answer read must already be the 413, with no 100 ahead
  // of it.
  auto r = c.roundtrip(
      "POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
      "Content-Length: 73400320\r\n\r\n");
  EXPECT_EQ(r.status, 413);
}

TEST_F(BodyTest, BadEscapeInBodyIsServerErrorAndLogged) {
  // 'z' is not a hex digit. The bad escape fails the whole request instead of passing on the raw
  // text.
  auto r = post("/echo", "application/x-www-form-urlencoded", "a=%zz");
  EXPECT_EQ(r.status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_NE(r.body.find("The page you have requested is down right now."), std::string::npos);
  EXPECT_EQ(r.header("Server"), "velmora");
  EXPECT_TRUE(logged("invalid URL escape"));
}

TEST_F(BodyTest, OversizedBodyIsRefusedWithoutReadingIt) {
  Connection c(port());
  // Only 7 of the 70 MiB announced are sent. An answer can therefore arrive only if the server
  // decides from the Content-Length and does not wait for the rest.
  c.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 73400320\r\n\r\na=1&b=2");
  auto r = c.read();
  EXPECT_EQ(r.status_line, "HTTP/1.1 413 Request Entity Too Large");
  EXPECT_NE(r.body.find("The page you have requested is unavailable."), std::string::npos);
  EXPECT_EQ(r.header("Server"), "velmora");
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(logged("too large"));
}

TEST_F(BodyTest, OversizedMultipartIsRefused) {
  Connection c(port());
  // The announced length is 1 GiB plus one byte, again with next to nothing sent.
  c.send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: 1073741825\r\n\r\n--b\r\n");
  EXPECT_EQ(c.read().status, 413);
}

TEST_F(BodyTest, MultipartFieldsInOrderFilesDropped) {
  // Text before the first delimiter and after the last is ignored. The note holds lines that start
  // like a delimiter but carry more text, so they belong to the value. The blank after \x02 ends
  // that hex escape; without it the 'b' of "binary" would be read as another digit.
  std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"first\"\r\n\r\n"
      "one\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"note\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "line 1\r\n--XyZnot a delimiter\r\n--XyZ-- neither\r\nend\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"upload\"; filename=\"a.bin\"\r\n\r\n"
      "\x01\x02 binary\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
      "\r\n"
      "--XyZ--\r\nepilogue";
  // The boundary is quoted in the header but bare in the body, so the quotes must be removed
  // before matching.
  auto r = post("/echo?q=last", "multipart/form-data; boundary=\"XyZ\"", body);
  EXPECT_EQ(r.status, 200);
  // The line break ahead of a delimiter belongs to the delimiter: "one" has none at its end, while
  // those inside the note are kept. The part with a filename leaves no entry.
  EXPECT_EQ(r.body,
            "first=one\n"
            "note=line 1\r\n--XyZnot a delimiter\r\n--XyZ-- neither\r\nend\n"
            "empty=\n"
            "q=last\n");
}

TEST_F(BodyTest, BrokenMultipartIsServerError) {
  struct Case {
    const char* name;
    const char* content_type;
    const char* body;
  };
  // Each body breaks one rule. In the last, "--bb" begins with the delimiter "--b" but is a
  // different line, so no part is ever opened.
  const Case cases[] = {
      {"no closing delimiter", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n"},
      {"no delimiter at all", "multipart/form-data; boundary=b", "just text"},
      {"no boundary parameter", "multipart/form-data", "--b--\r\n"},
      {"part header without colon", "multipart/form-data; boundary=b",
       "--b\r\nno colon here\r\n\r\nx\r\n--b--\r\n"},
      {"delimiter only as a prefix", "multipart/form-data; boundary=b", "--bb\r\n\r\nx\r\n--bb--"},
  };
  for (const auto& c : cases) {
    auto r = post("/echo", c.content_type, c.body);
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_NE(r.body.find("down right now"), std::string::npos) << c.name;
  }
  EXPECT_TRUE(logged("multipart"));
}

TEST_F(BodyTest, MalformedRequestsGetPlain400AndClose) {
  const char* cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /echo HTTP/1.1\r\nHost t\r\n\r\n",
      "GET /echo HTTP/9\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
  };
  for (const char* raw : cases) {
    // Every case ends with a closed connection, so each needs a new one.
    Connection c(port());
    auto r = c.roundtrip(raw);
    // Errors in the framing of the request give 400, unlike the form errors above, which give 500.
    EXPECT_EQ(r.status_line, "HTTP/1.1 400 Bad Request") << raw;
    EXPECT_EQ(r.header("Connection"), "close") << raw;
    EXPECT_TRUE(r.closed) << raw;
  }
}

}  // namespace
}  // namespace velmora::testing
