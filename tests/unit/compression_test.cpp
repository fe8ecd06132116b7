// Content coding: Accept-Encoding negotiation, gzip output and the choice of
// which in-memory answers get compressed.
#include "web/compression.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace velmora::web {
namespace {

// The whole gzip member decoded; empty with `ok` false when it is not one.
std::string gunzip(std::string_view in, bool& ok) {
  // Zeroed fields tell zlib to use its own allocator and an empty input.
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib accept a gzip wrapper and nothing else, so raw
  // or zlib data fails.
  ok = inflateInit2(&z, 15 + 16) == Z_OK;
  std::string out;
  if (!ok) return out;
  // zlib declares its input pointer non-const, but inflate does not write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc = Z_OK;
  // Z_OK means there was progress and more may follow. Truncated input ends the loop as well:
  // inflate then cannot advance and returns an error code instead of Z_STREAM_END.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  // The member must end exactly where the input does.
  ok = rc == Z_STREAM_END && z.avail_in == 0;
  // Reached only after a successful init, since the early return above leaves nothing to release.
  inflateEnd(&z);
  return out;
}

// Repeats a fixed pattern with small changes, so it compresses well and is the same on each run.
std::string sample_json(size_t rows) {
  std::string s = "[\n";
  for (size_t i = 0; i < rows; ++i) {
    s += "  {\n    \"T_id\": " + std::to_string(i % 7) +
         ",\n    \"T_t\": " + std::to_string(static_cast<double>(i % 300) / 10) +
         ",\n    \"T_time\": \"2024-01-" + std::to_string(10 + i % 20) + " 10:00:00\"\n  },\n";
  }
  return s + "]\n";
}

struct AcceptCase {
  const char* header;
  Coding expected;
};

class AcceptEncoding : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptEncoding, Negotiates) {
  EXPECT_EQ(negotiate_encoding(GetParam().header), GetParam().expected)
      << "Accept-Encoding: " << GetParam().header;
}

constexpr Coding kId = Coding::identity;
constexpr Coding kGz = Coding::gzip;

// Identity competes only when it is named or covered by a wildcard. "br;q=1, gzip;q=0.5" therefore
// picks gzip, while "gzip;q=0.5, *" gives identity weight 1 and picks that. In "br, *;q=0.2" both
// get 0.2 and the tie goes to gzip. In "gzip;q=0, *" the wildcard does not reach gzip, because it
// is named.
INSTANTIATE_TEST_SUITE_P(
    Table, AcceptEncoding,
    ::testing::Values(AcceptCase{"", kId}, AcceptCase{"gzip", kGz}, AcceptCase{"GZip", kGz},
                      AcceptCase{"x-gzip", kGz}, AcceptCase{"gzip, deflate, br", kGz},
                      AcceptCase{" br ;q=1, gzip ; q=0.5 ", kGz}, AcceptCase{"gzip;q=1.000", kGz},
                      AcceptCase{"gzip;Q=0.001", kGz}, AcceptCase{"gzip;level=1", kGz},
                      // Refused or never named.
                      AcceptCase{"gzip;q=0", kId}, AcceptCase{"gzip; q=0.000", kId},
                      AcceptCase{"br", kId}, AcceptCase{"deflate, br, zstd", kId},
                      AcceptCase{"gzipx", kId}, AcceptCase{"identity", kId}, AcceptCase{",,", kId},
                      // Unreadable weights make the entry count as absent.
                      AcceptCase{"gzip;q=2", kId}, AcceptCase{"gzip;q=1.5", kId},
                      AcceptCase{"gzip;q=0.1234", kId}, AcceptCase{"gzip;q=abc", kId},
                      AcceptCase{"gzip;q=", kId}, AcceptCase{"gzip;q=-1", kId},
                      // The wildcard stands for every coding not named.
                      AcceptCase{"*", kGz}, AcceptCase{"br, *;q=0.2", kGz},
                      AcceptCase{"*;q=0", kId}, AcceptCase{"gzip;q=0, *", kId},
                      AcceptCase{"identity;q=0, *;q=0.1", kGz},
                      // Against identity: a tie goes to gzip, a higher identity wins.
                      AcceptCase{"gzip;q=0.5, identity;q=0.8", kId},
                      AcceptCase{"gzip;q=0.8, identity;q=0.5", kGz},
                      AcceptCase{"gzip, identity", kGz}, AcceptCase{"gzip;q=0.5, *", kId},
                      AcceptCase{"identity;q=0, gzip;q=0.1", kGz},
                      // Named twice: the better weight counts.
                      AcceptCase{"gzip;q=0, gzip;q=0.5", kGz}));

TEST(AcceptEncodingLines, EveryLineCounts) {
  http::fields f;
  EXPECT_EQ(negotiate_encoding(f), kId) << "no header";
  // insert adds another header line where set would replace the earlier one, so the lines build up
  // through the test.
  f.insert(http::field::accept_encoding, "br");
  EXPECT_EQ(negotiate_encoding(f), kId);
  f.insert(http::field::accept_encoding, "gzip");
  EXPECT_EQ(negotiate_encoding(f), kGz);
  f.insert(http::field::accept_encoding, "*;q=0, gzip;q=0");
  EXPECT_EQ(negotiate_encoding(f), kGz) << "a refusal on one line does not undo another";
}

// Letter case, surrounding blanks and parameters after the semicolon do not matter, but "text/"
// without a subtype is refused.
TEST(Compressible, ByMediaType) {
  struct Case {
    const char* type;
    bool expected;
  };
  const Case cases[] = {
      {"text/html; charset=utf-8", true},
      {"TEXT/CSS", true},
      {"application/json; charset=utf-8", true},
      {"application/javascript", true},
      {"image/svg+xml", true},
      {" text/plain ;charset=utf-8", true},
      {"image/png", false},
      {"application/octet-stream", false},
      {"font/woff2", false},
      {"multipart/byteranges; boundary=x", false},
      {"text/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(compressible(c.type), c.expected) << c.type;
}

TEST(Gzip, RoundTripsWholeAndInPieces) {
  const std::string doc = sample_json(5000);
  for (int level : {kExportLevel, kAnswerLevel}) {
    std::string packed;
    ASSERT_FALSE(gzip(doc, level, packed));
    bool ok = false;
    EXPECT_TRUE(gunzip(packed, ok) == doc) << "level " << level;
    EXPECT_TRUE(ok);
    // Guards against output that decodes correctly but was merely stored: this text must shrink to
    // less than a fifth.
    EXPECT_LT(packed.size(), doc.size() / 5) << "level " << level;
  }
  // Pieces of every size, empty ones included, give one member.
  std::string packed;
  GzipEncoder enc(kExportLevel);
  // Collects the output and checks that no single piece exceeds 64 KiB.
  const GzipEncoder::Sink sink = [&packed](std::string_view p) {
    EXPECT_LE(p.size(), 64u * 1024);
    packed.append(p);
    return true;
  };
  size_t at = 0;
  for (size_t step = 0; at < doc.size(); ++step) {
    // Gives uneven sizes without randomness: step 0 writes nothing, step 1 writes 7919 bytes, and
    // step 9 writes 71271 % 70000 = 1271. The minimum keeps the last piece inside the document.
    const size_t n = std::min(doc.size() - at, (step * 7919) % 70000);
    ASSERT_FALSE(enc.write(std::string_view(doc).substr(at, n), sink));
    at += n;
  }
  // Needed before decoding: it writes out what the encoder still holds and ends the member.
  ASSERT_FALSE(enc.finish(sink));
  bool ok = false;
  EXPECT_TRUE(gunzip(packed, ok) == doc);
  EXPECT_TRUE(ok);

  std::string empty;
  // No input still has to give a complete gzip member, not zero bytes.
  ASSERT_FALSE(gzip("", kAnswerLevel, empty));
  EXPECT_EQ(gunzip(empty, ok), "");
  EXPECT_TRUE(ok);
}

TEST(Gzip, SinkRefusalAndBadLevelAreErrors) {
  GzipEncoder enc(kAnswerLevel);
  // Large enough for output to reach the sink during write; a short text could stay buffered until
  // finish.
  const std::string doc = sample_json(20000);
  auto ec = enc.write(doc, [](std::string_view) { return false; });
  EXPECT_EQ(ec, std::make_error_code(std::errc::io_error));

  // zlib levels end at 9. The constructor returns no error, so the bad level shows up at the first
  // write.
  GzipEncoder bad(42);
  auto bad_ec = bad.write("x", [](std::string_view) { return true; });
  EXPECT_EQ(bad_ec, from_zlib(Z_STREAM_ERROR));
  EXPECT_EQ(bad_ec.category().name(), std::string("zlib"));
}

TEST(BackgroundGzip, SameMemberAsInlineAndErrorsSurfaceAtFinish) {
  const std::string doc = sample_json(20000);
  std::string packed;  // written by the compressing thread only
  {
    BackgroundGzip bg(kExportLevel, [&packed](std::string_view p) {
      packed.append(p);
      return true;
    });
    // substr shortens the last piece, so the size need not be a multiple of 100000.
    for (size_t at = 0; at < doc.size(); at += 100000) bg.write(doc.substr(at, 100000));
    // Must come before packed is read: until finish returns, the other thread may still be
    // appending to it.
    ASSERT_FALSE(bg.finish());
  }
  bool ok = false;
  EXPECT_TRUE(gunzip(packed, ok) == doc);
  EXPECT_TRUE(ok);

  size_t calls = 0;
  BackgroundGzip refused(kExportLevel, [&calls](std::string_view) {
    ++calls;
    return false;
  });
  // These writes go on after the refusal and report nothing themselves; the error is kept for
  // finish.
  for (int i = 0; i < 50; ++i) refused.write(doc);
  EXPECT_EQ(refused.finish(), std::make_error_code(std::errc::io_error));
  // A plain counter is enough, because it is read after finish, when the compressing thread no
  // longer calls the sink.
  EXPECT_EQ(calls, 1u) << "nothing is compressed after the sink refused";

  // Dropped unfinished, as when the document fails half way: no hang.
  BackgroundGzip dropped(kExportLevel, [](std::string_view) { return true; });
  // finish is left out on purpose, so the destructor alone has to end the thread, even with this
  // input pending.
  dropped.write(doc);
}

// A response as a controller leaves it, and a request accepting `accept`.
struct Answer {
  http::response<http::string_body> res;
  http::fields req;

  Answer(http::status status, std::string_view type, std::string body, std::string_view accept) {
    res.result(status);
    // An empty type or accept leaves the header out altogether, which is a different case from a
    // header with an empty value.
    if (!type.empty()) res.set(http::field::content_type, type);
    res.body() = std::move(body);
    // Set to the uncompressed size, so a length that is not updated after compression shows up in
    // the tests.
    res.content_length(res.body().size());
    if (!accept.empty()) req.set(http::field::accept_encoding, accept);
  }
  std::string header(http::field f) const {
    auto it = res.find(f);
    return it == res.end() ? "" : std::string(it->value());
  }
};

TEST(CompressAnswer, OnlyWhatIsWorthIt) {
  const std::string big = sample_json(200);
  // One byte below the threshold, the largest body that is still too small to compress.
  const std::string small(kCompressMin - 1, 'a');
  struct Case {
    const char* name;
    http::status status;
    const char* type;
    std::string body;
    const char* accept;
    bool gzipped;
    bool vary;
  };
  // The vary column does not follow gzipped. A compressible type gets the header even when the
  // body stays plain, as with a refused coding or a small body, because another request could be
  // answered differently and caches must keep them apart. Partial content and unsuitable types get
  // neither.
  const Case cases[] = {
      {"json", http::status::ok, "application/json; charset=utf-8", big, "gzip", true, true},
      {"other status", http::status::service_unavailable, "application/json", big, "gzip", true,
       true},
      {"not accepted", http::status::ok, "application/json", big, "gzip;q=0", false, true},
      {"no header", http::status::ok, "text/html", big, "", false, true},
      {"small", http::status::ok, "text/html", small, "gzip", false, true},
      {"partial", http::status::partial_content, "text/plain", big, "gzip", false, false},
      {"binary", http::status::ok, "image/png", big, "gzip", false, false},
      {"no type", http::status::ok, "", big, "gzip", false, false},
      // Already dense text does not shrink: it stays as it is.
      {"incompressible", http::status::ok, "text/plain", "", "gzip", false, true},
  };
  for (const auto& c : cases) {
    std::string body = c.body;
    if (std::string_view(c.name) == "incompressible") {
      // A fixed seed gives the same bytes on each run. The unsigned product wraps without
      // undefined behaviour, and the top byte is taken because the low bits of such a generator
      // repeat quickly.
      uint32_t x = 12345;
      body.resize(4096);
      for (char& ch : body) ch = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    }
    // Receives a copy of the body, so the original is still there to compare with after
    // compression.
    Answer a(c.status, c.type, body, c.accept);
    ASSERT_FALSE(compress_answer(a.res, &a.req, kAnswerLevel)) << c.name;
    EXPECT_EQ(a.header(http::field::content_encoding), c.gzipped ? "gzip" : "") << c.name;
    EXPECT_EQ(a.header(http::field::vary), c.vary ? "Accept-Encoding" : "") << c.name;
    EXPECT_EQ(a.header(http::field::content_length), std::to_string(a.res.body().size())) << c.name;
    bool ok = false;
    const std::string decoded = c.gzipped ? gunzip(a.res.body(), ok) : a.res.body();
    EXPECT_TRUE(decoded == body) << c.name;
  }
}

TEST(CompressAnswer, KeepsExistingVaryAndCoding) {
  Answer a(http::status::ok, "text/html", sample_json(100), "gzip");
  // The existing value must be extended, not replaced, or caches would stop separating answers by
  // Origin.
  a.res.set(http::field::vary, "Origin");
  ASSERT_FALSE(compress_answer(a.res, &a.req, kAnswerLevel));
  EXPECT_EQ(a.header(http::field::vary), "Origin, Accept-Encoding");

  Answer b(http::status::ok, "text/html", sample_json(100), "gzip");
  // Already lists the header in lower case, so a comparison that respects case would add it a
  // second time.
  b.res.set(http::field::vary, "origin, accept-encoding");
  b.res.set(http::field::content_encoding, "br");
  // Saved before the call, which works on the response in place.
  const std::string before = b.res.body();
  ASSERT_FALSE(compress_answer(b.res, &b.req, kAnswerLevel));
  EXPECT_EQ(b.header(http::field::vary), "origin, accept-encoding");
  EXPECT_EQ(b.header(http::field::content_encoding), "br");
  EXPECT_TRUE(b.res.body() == before) << "an answer with a coding is left alone";
}

}  // namespace
}  // namespace velmora::web
