// gzip on the wire: JSON answers, pages, spooled exports and static files,
// each decoding to the identity answer's bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <thread>

#include "support/http_harness.hpp"
#include "web/controller.hpp"

namespace velmora::testing {
namespace {

// Unpacks one complete gzip member, or returns a marker text that no expected body equals, so a
// bad stream shows up as a failed comparison.
std::string gunzip(std::string_view in) {
  z_stream z{};
  // 15 is the largest window and adding 16 makes zlib accept only the gzip wrapper, so a bare zlib
  // stream fails too.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<no inflate>";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Z_OK means there may be more to do. Truncated input ends the loop with an error code once no
  // progress is possible, so it cannot spin.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  // Bytes left after the end of the stream count as a failure. This has to be read before
  // inflateEnd releases the stream.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : "<not one gzip member>";
}

// Serves the same rows through the in-memory and the spooled path, and a template page, with the
// request's "n" setting the size, so one handler covers both small and large answers.
class GzipController : public web::Controller {
 public:
  // "n" rows of history-like JSON, in memory or spooled.
  void Rows() {
    ServeJSON([this](json::Writer& w) { rows(w); });
  }
  void Export() {
    ServeJSONSpooled([this](json::Writer& w) { rows(w); });
  }
  void Page() {
    SetData("n", GetInt64("n"));
    SetTplName("page.html");
  }

 private:
  void rows(json::Writer& w) {
    const int64_t n = GetInt64("n");
    w.begin_array();
    // Values repeat in short cycles, which makes the output compress well. The day runs from 1 to
    // 9, so the fixed "0" before it always gives two digits.
    for (int64_t i = 0; i < n; ++i) {
      w.begin_object();
      w.member("T_id", i % 5);
      w.member("T_t", static_cast<float>(i % 300) / 10);
      w.member("T_time", "2024-01-0" + std::to_string(1 + i % 9) + " 10:00:00");
      w.end_object();
    }
    w.end_array();
  }
};

// Ends with its own line break so that further header lines can be appended directly.
constexpr std::string_view kGzip = "Accept-Encoding: gzip, deflate\r\n";

class CompressionTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    std::string page = "<ul>";
    for (int i = 0; i < 200; ++i) page += "<li>row " + std::to_string(i) + " of {{n}}</li>\n";
    page_ = page + "</ul>";
    // Templates and static files are written before start(), so they exist when the server comes
    // up.
    dir_.write("views/page.html", page_);
    router_.add("/Rows", "*", &GzipController::Rows);
    router_.add("/Export", "*", &GzipController::Export);
    router_.add("/Page", "*", &GzipController::Page);
    for (int i = 0; i < 400; ++i) css_ += ".c" + std::to_string(i) + " { color: red; }\n";
    dir_.write("static/app.css", css_);
    dir_.write("static/vendor/lib.js", css_);
    // Three bytes, too short to be worth packing.
    dir_.write("static/tiny.css", "p{}");
    // 4096 equal bytes would shrink very well, so an unpacked answer for this file shows that its
    // type decided, not its size or content.
    png_.assign(4096, 'p');
    dir_.write("static/img.png", png_);
    start();
  }

  // The identity and the gzip answer of one target; the gzip one decoded.
  void expect_same_bytes(const std::string& target) {
    auto plain = get(target);
    auto packed = get(target, kGzip);
    // A failed ASSERT leaves only this helper; the caller's loop goes on to the next target.
    ASSERT_EQ(plain.status, 200) << target;
    ASSERT_EQ(packed.status, 200) << target;
    EXPECT_FALSE(plain.has("Content-Encoding")) << target;
    EXPECT_EQ(packed.header("Content-Encoding"), "gzip") << target;
    // The plain answer needs Vary as well, or a shared cache could hand it to clients without
    // regard to what they accept.
    EXPECT_EQ(plain.header("Vary"), "Accept-Encoding") << target;
    EXPECT_EQ(packed.header("Vary"), "Accept-Encoding") << target;
    EXPECT_EQ(packed.header("Content-Type"), plain.header("Content-Type")) << target;
    EXPECT_EQ(packed.header("Content-Length"), std::to_string(packed.body.size())) << target;
    // Guards against a gzip wrapper around barely compressed data; the test content is repetitive
    // enough for a factor of four.
    EXPECT_LT(packed.body.size(), plain.body.size() / 4) << target;
    // Comparing inside EXPECT_TRUE keeps a failure from printing both bodies in full.
    EXPECT_TRUE(gunzip(packed.body) == plain.body) << target;
  }

  std::string page_, css_, png_;
};

TEST_F(CompressionTest, AnswersDecodeToTheIdentityBytes) {
  for (const char* target : {"/Rows?n=2000", "/Export?n=2000", "/Page?n=7", "/static/app.css",
                             "/static/vendor/lib.js"}) {
    expect_same_bytes(target);
  }
}

TEST_F(CompressionTest, SpooledExportLengthIsExactOnAKeptConnection) {
  // A length off by one byte would leave the next answer unreadable.
  Connection c(port());
  // Both requests go out in a single send. Only the first accepts gzip, so the second answer is
  // plain JSON that can be checked without unpacking.
  const std::string req = "GET /Export?n=50000 HTTP/1.1\r\nHost: t\r\n" + std::string(kGzip) +
                          "\r\nGET /Rows?n=3 HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_TRUE(c.send(req));
  auto exported = c.read();
  auto next = c.read();
  EXPECT_EQ(exported.header("Content-Encoding"), "gzip");
  EXPECT_EQ(exported.header("Content-Length"), std::to_string(exported.body.size()));
  const std::string doc = gunzip(exported.body);
  EXPECT_TRUE(doc.starts_with("[\n  {\n")) << doc.substr(0, 40);
  EXPECT_TRUE(doc.ends_with("}\n]")) << doc.substr(doc.size() - 20);
  EXPECT_EQ(next.status, 200);
  EXPECT_TRUE(next.body.starts_with("[")) << next.body;
  EXPECT_FALSE(next.closed);
}

TEST_F(CompressionTest, IdentityWhenRefusedUnknownOrSmall) {
  struct Case {
    const char* target;
    const char* headers;
    bool vary;
  };
  // The cases cover an explicit q=0, codings other than gzip, q=0 beside a wildcard that must not
  // override it, and bodies too small to pack. Small dynamic answers still carry Vary because
  // their type is negotiable, whereas the tiny stylesheet and the image are never offered packed
  // and carry none.
  const Case cases[] = {
      {"/Rows?n=2000", "Accept-Encoding: gzip;q=0\r\n", true},
      {"/Rows?n=2000", "Accept-Encoding: br, zstd\r\n", true},
      {"/Export?n=2000", "Accept-Encoding: gzip;q=0, *\r\n", true},
      {"/Page?n=1", "Accept-Encoding: identity\r\n", true},
      {"/Rows?n=2", "Accept-Encoding: gzip\r\n", true},
      {"/Export?n=2", "Accept-Encoding: gzip\r\n", true},
      {"/static/tiny.css", "Accept-Encoding: gzip\r\n", false},
      {"/static/img.png", "Accept-Encoding: gzip\r\n", false},
  };
  for (const auto& c : cases) {
    auto plain = get(c.target);
    auto r = get(c.target, c.headers);
    EXPECT_EQ(r.status, 200) << c.target << " " << c.headers;
    EXPECT_FALSE(r.has("Content-Encoding")) << c.target << " " << c.headers;
    EXPECT_EQ(r.has("Vary"), c.vary) << c.target << " " << c.headers;
    EXPECT_TRUE(r.body == plain.body) << c.target << " " << c.headers;
  }
}

TEST_F(CompressionTest, RangesAreNeverCompressed) {
  // A single and a multiple range, which are answered in different forms. Offsets count bytes of
  // the uncompressed file.
  for (const char* range : {"bytes=0-99", "bytes=10-19,50-59"}) {
    auto r = get("/static/app.css", std::string(kGzip) + "Range: " + range + "\r\n");
    EXPECT_EQ(r.status, 206) << range;
    EXPECT_FALSE(r.has("Content-Encoding")) << range;
  }
  auto one = get("/static/app.css", std::string(kGzip) + "Range: bytes=0-99\r\n");
  // The range 0-99 includes both ends, hence 100 bytes.
  EXPECT_TRUE(one.body == css_.substr(0, 100));
  // The tag is that of the plain file, so a client can join the part with an identity download.
  EXPECT_EQ(one.header("ETag"), get("/static/app.css").header("ETag"));
}

// The compressed copy carries the weak form of the file's tag (what nginx
// sends when it serves and compresses the same file): either tag validates
// either variant under weak comparison, and If-Match, a strong comparison,
// never matches the weak one.
TEST_F(CompressionTest, StaticVariantsShareOneWeakTag) {
  auto plain = get("/static/app.css");
  auto packed = get("/static/app.css", kGzip);
  const std::string tag = plain.header("ETag");
  const std::string gz_tag = packed.header("ETag");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(gz_tag, "W/" + tag);
  EXPECT_EQ(packed.header("Last-Modified"), plain.header("Last-Modified"));
  struct Case {
    std::string headers;
    int status;
    bool gzipped;
  };
  const Case cases[] = {
      {std::string(kGzip) + "If-None-Match: " + gz_tag + "\r\n", 304, false},
      {"If-None-Match: " + tag + "\r\n", 304, false},
      {std::string(kGzip) + "If-None-Match: " + tag + "\r\n", 304, false},
      {"If-None-Match: " + gz_tag + "\r\n", 304, false},
      {std::string(kGzip) + "If-None-Match: \"other\"\r\n", 200, true},
      {"If-Match: " + tag + "\r\n", 200, false},
      {std::string(kGzip) + "If-Match: " + gz_tag + "\r\n", 412, false},
      {std::string(kGzip) + "If-Match: " + tag + "\r\n", 412, false},
      {std::string(kGzip) + "If-Modified-Since: " + plain.header("Last-Modified") + "\r\n", 304,
       false},
  };
  for (const auto& c : cases) {
    auto r = get("/static/app.css", c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers;
    EXPECT_EQ(r.header("Content-Encoding"), c.gzipped ? "gzip" : "") << c.headers;
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding") << c.headers;
    if (c.status == 304) {
      EXPECT_FALSE(r.header("ETag").empty()) << c.headers;
    }
  }
}

TEST_F(CompressionTest, CacheControlByDirectory) {
  // 31536000 seconds are 365 days. Files outside the vendor directory get no-cache: they may be
  // stored but must be revalidated before each use.
  EXPECT_EQ(get("/static/vendor/lib.js").header("Cache-Control"), "public, max-age=31536000");
  EXPECT_EQ(get("/static/app.css").header("Cache-Control"), "no-cache");
  EXPECT_EQ(get("/static/img.png").header("Cache-Control"), "no-cache");
}

TEST_F(CompressionTest, EditedStaticFileIsServedAfterRevalidation) {
  auto before = get("/static/app.css", kGzip);
  const std::string edited = css_ + ".added { color: blue; }\n";
  dir_.write("static/app.css", edited);
  // The cache trusts what it holds for up to a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto after = get("/static/app.css", kGzip);
  // The packed variant's tag has to change with the file, or clients would keep the old copy after
  // revalidating.
  EXPECT_NE(after.header("ETag"), before.header("ETag"));
  EXPECT_TRUE(gunzip(after.body) == edited);
  EXPECT_TRUE(get("/static/app.css").body == edited);

  // A file sent from disk is checked as it is opened: a new version is never
  // sent under the old length, even inside the second.
  const std::string big(300 * 1024, 'a'), bigger(310 * 1024, 'b');
  dir_.write("static/big.png", big);
  // This first request lets the server learn the old size before the file is replaced, with no
  // pause in between.
  EXPECT_TRUE(get("/static/big.png").body == big);
  dir_.write("static/big.png", bigger);
  auto replaced = get("/static/big.png");
  // Old and new content differ in both length and letter, so a stale length and stale bytes would
  // each be noticed.
  EXPECT_EQ(replaced.header("Content-Length"), std::to_string(bigger.size()));
  EXPECT_TRUE(replaced.body == bigger);

  std::filesystem::remove(dir_.path() / "static/app.css");
  // Removal is seen under the same one-second rule as an edit, hence the second wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(get("/static/app.css").status, 404);
}

}  // namespace
}  // namespace velmora::testing
