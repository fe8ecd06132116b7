// Request framing: heads whose message length or target two HTTP parties
// could read differently are refused with 400 and the connection closed, so
// nothing sent after them is ever answered.
#include <gtest/gtest.h>

#include "support/http_harness.hpp"
#include "web/context.hpp"

namespace velmora::testing {
namespace {

// One request head and the verdict expected for it. The name also becomes part of the test's name,
// so it must be unique and hold only letters, digits and underscores.
struct FramingCase {
  const char* name;
  const char* request;  // followed on the wire by a second, smuggled request
  int status;           // 400: refused and closed; otherwise the first answer
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FramingCase. Without it a failure would show the raw bytes of the struct.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

// What a server that misreads the first message's end would answer next.
constexpr std::string_view kSmuggled = "GET /echo?smuggled=1 HTTP/1.1\r\nHost: t\r\n\r\n";

// ServerFixture is already a test class, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class Framing : public ServerFixture, public ::testing::WithParamInterface<FramingCase> {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // Echoing the pairs makes an answer to the trailing request recognisable by its "smuggled=1".
    router_.add("/echo", "*", [](web::Context& ctx) {
      std::string out;
      for (const auto& [k, v] : ctx.form) out += k + "=" + v + "\n";
      ctx.write(200, "text/plain; charset=utf-8", out);
    });
    start();
  }
};

TEST_P(Framing, RefusedOnceAndClosed) {
  const auto& c = GetParam();
  Connection conn(port());
  // Both messages leave in one send, so the second is normally already waiting when the server
  // decides about the first.
  conn.send(std::string(c.request) + std::string(kSmuggled));
  auto r = conn.read();
  ASSERT_EQ(r.status, c.status) << r.status_line;
  // For a well framed head the trailing request is legitimate and may be answered, so the checks
  // below do not apply.
  if (c.status != 400) return;
  EXPECT_EQ(r.status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(r.header("Server"), "velmora");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(r.closed);
  auto second = conn.read();
  EXPECT_TRUE(second.closed);
  // Status 0 stands for no answer at all, only the end of the connection.
  EXPECT_EQ(second.status, 0) << "answered what followed: " << second.status_line;
}

// Some refused heads are not even ambiguous in length: "0\r\n\r\n" is exactly the 5 bytes that
// Content-Length announces beside chunked, and the repeated lengths agree on 3. They are refused
// for their form, so relaxing the rule for agreeing values breaks these cases. The accepted ones
// mark the limits: coding names ignore case, HTTP/1.0 needs no Host, and '@' is refused in the
// authority of a target but allowed in its query.
INSTANTIATE_TEST_SUITE_P(
    Heads, Framing,
    ::testing::Values(
        FramingCase{"identity_coding",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n", 400},
        FramingCase{"chunked_in_http10_keep_alive",
                    "POST /echo HTTP/1.0\r\nHost: t\r\nConnection: keep-alive\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                    400},
        FramingCase{"chunked_not_last",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
                    "0\r\n\r\n",
                    400},
        FramingCase{"chunked_not_last_over_two_lines",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
                    "Transfer-Encoding: identity\r\n\r\n0\r\n\r\n",
                    400},
        FramingCase{"coding_before_chunked",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                    "0\r\n\r\n",
                    400},
        FramingCase{"chunked_twice",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n"
                    "0\r\n\r\n",
                    400},
        FramingCase{"coding_then_length",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
                    "Content-Length: 5\r\n\r\n0\r\n\r\n",
                    400},
        FramingCase{"length_then_coding",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                    400},
        FramingCase{"identity_coding_with_length",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n"
                    "Content-Length: 3\r\n\r\nk=v",
                    400},
        FramingCase{
            "same_length_twice",
            "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n"
            "k=v",
            400},
        FramingCase{"length_list",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3, 3\r\n\r\nk=v", 400},
        FramingCase{"no_host", "GET /echo HTTP/1.1\r\n\r\n", 400},
        FramingCase{"two_hosts", "GET /echo HTTP/1.1\r\nHost: t\r\nHost: u\r\n\r\n", 400},
        FramingCase{"user_info_in_absolute_target",
                    "POST http://x@host/echo HTTP/1.1\r\nHost: host\r\nContent-Length: 0\r\n\r\n",
                    400},
        // Heads that look alike but are well framed.
        FramingCase{"chunked_any_case",
                    "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\n\r\n3\r\nk=v\r\n0\r\n\r\n",
                    200},
        FramingCase{"http10_without_host", "GET /echo HTTP/1.0\r\n\r\n", 200},
        FramingCase{"absolute_target", "GET http://host/echo?u=a@b HTTP/1.1\r\nHost: host\r\n\r\n",
                    200},
        FramingCase{"at_sign_in_origin_form", "GET /echo?u=a@b HTTP/1.1\r\nHost: t\r\n\r\n", 200}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::testing
