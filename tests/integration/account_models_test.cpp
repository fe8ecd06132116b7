/*
 * Tests the account model functions directly against a real database and Redis, without HTTP in
 * between. Sign-in reads an active row and caches a copy without the password; a token maps to a
 * uuid, and the uuid leads to the cached copy or, failing that, to the row. Verification joins
 * these steps and tells a refusal from an outage. The fixtures build on each other so that alice,
 * active, and bob, inactive, are seeded for the tests. Keys are read back raw to check contents
 * and lifetimes, and DBSIZE checks count on a database that starts empty.
 */
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "account_fixture.hpp"
#include "controllers/lib/verification.hpp"
#include "error/kind.hpp"

namespace {

using namespace velmora::models::Account;
using account_test::AccountStack;
using account_test::Capture;
using velmora::controllers::lib::Verdict;
using velmora::controllers::lib::Verified;
using velmora::controllers::lib::Verification;

// The uuid a token resolves to, nothing when unknown; fails the test when
// the token cache fails.
std::optional<std::string> resolved(std::string_view token) {
  // Starts empty, so an unknown token and a failed lookup both return nothing; the expectation
  // below is what tells the two apart.
  std::optional<std::string> uuid;
  std::error_code err = Redis_Tokey_Get(token, uuid);
  EXPECT_FALSE(err) << token << ": " << err.message();
  return uuid;
}

// Full key prefixes with the colon, for raw commands. The names given to unavailable_cache() leave
// the colon out.
const std::string kAdminKey = "redis_Cold_User_Admin:";
const std::string kTokeyKey = "redis_Cold_User_Tokey:";

class SignIn : public AccountStack {
 protected:
  void SetUp() override {
    AccountStack::SetUp();
    // The base SetUp can skip or fail without stopping this one, and seeding needs its
    // connections.
    if (IsSkipped() || HasFatalFailure()) return;
    seed(alice());
    seed(bob());
  }
};

TEST_F(SignIn, ReturnsTheRowAndCachesItsCopyWithoutPassword) {
  auto [err, admin] = Read_AdminLogin_verification("alice", "pw-alice");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(admin, alice());
  // The caller gets the row with its password; the cleared password belongs to the cached copy
  // alone.
  EXPECT_EQ(admin.T_pass, "pw-alice");

  Admin copy = alice();
  copy.T_pass.clear();
  auto stored = redis({"GET", kAdminKey + alice().T_uuid});
  EXPECT_EQ(
      stored.text,
      R"({"Id":11,"T_uuid":"9f0c2d4e-6a1b-4c3d-8e5f-a1b2c3d4e5f6","T_pid":3,)"
      R"("T_pids":"Y|3|","T_power":2,"T_user":"alice","T_pass":"",)"
      R"("T_name":"Alice \u003cA\u0026B\u003e","T_phone":"13800000000",)"
      R"("T_mail":"alice@example.org","T_wx":"wx-alice","T_State":1,)"
      R"("CreateTime":"2023-06-14T16:30:00+08:00","UpdateTime":"2024-01-02T03:04:05+08:00"})");
  auto ttl = redis({"TTL", kAdminKey + alice().T_uuid});
  // The lifetime is one day, 86400 seconds, with one second allowed for the time between storing
  // and asking.
  EXPECT_GE(ttl.integer, 86399);
  EXPECT_LE(ttl.integer, 86400);

  auto [cached, found] = Redis_Admin_Get(alice().T_uuid);
  EXPECT_TRUE(found);
  EXPECT_EQ(cached, copy);
}

TEST_F(SignIn, NullColumnsReadAsEmptyAndZero) {
  Admin sparse;
  sparse.Id = 20;
  sparse.T_user = "sparse";
  sparse.T_pass = "pw";
  sparse.T_State = 1;
  seed(sparse, "", "");
  // Set to NULL after seeding, so the row differs from sparse in the database yet must still
  // compare equal once read: NULL text becomes "" and a NULL number becomes 0.
  sql("UPDATE admin SET t_uuid = NULL, t_pid = NULL, t_name = NULL WHERE ID = 20");

  auto [err, admin] = Read_AdminLogin_verification("sparse", "pw");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(admin, sparse);
  EXPECT_TRUE(admin.CreateTime.is_zero());
  // An empty uuid is cached under the prefix and the colon alone.
  auto stored = redis({"GET", kAdminKey});
  // A zero time is stored as year 1 in UTC, not as null or an empty string.
  EXPECT_NE(stored.text.find(R"("CreateTime":"0001-01-01T00:00:00Z")"), std::string::npos);
}

struct Refusal {
  const char* name;
  std::string user;
  std::string pass;
};

class RefusedSignIn : public SignIn, public ::testing::WithParamInterface<Refusal> {};

// Unknown user, wrong password and inactive account end in the same error and the same single
// printed line, so the result does not tell which one it was. The returned account is a default
// one, with no partly filled fields.
TEST_P(RefusedSignIn, IsTheNoRowErrorPrintedAndNothingIsCached) {
  Capture out(STDOUT_FILENO);
  auto [err, admin] = Read_AdminLogin_verification(GetParam().user, GetParam().pass);
  std::string printed = out.text();
  EXPECT_EQ(err.message(), kNoRowFound);
  EXPECT_EQ(admin, Admin{});
  EXPECT_EQ(printed, std::string(kNoRowFound) + "\n");
  EXPECT_EQ(redis({"DBSIZE"}).integer, 0);
}

// Several cases would match a row if the input were altered on the way: "alice\0x" cut at its NUL
// becomes alice, and % used as a pattern matches any text. The wrong_password case uses bob's real
// password, so user and password have to match in the same row.
INSTANTIATE_TEST_SUITE_P(
    Credentials, RefusedSignIn,
    ::testing::Values(
        Refusal{"wrong_password", "alice", "pw-bob"}, Refusal{"unknown_user", "carol", "pw-alice"},
        Refusal{"inactive_account", "bob", "pw-bob"}, Refusal{"empty", "", ""},
        Refusal{"quotes", "alice' OR '1'='1", "' OR '1'='1"},
        Refusal{"backslashes", "alice\\", "pw-alice\\'"}, Refusal{"wildcards", "%", "%"},
        Refusal{"nul_inside", std::string("alice\0x", 7), std::string("pw-alice\0", 9)},
        Refusal{"one_megabyte", std::string(1 << 20, 'a'), std::string(1 << 20, 'p')},
        Refusal{"invalid_utf8", "alice\xff\xfe", "\xc3\x28"}),
    [](const auto& info) { return std::string(info.param.name); });

class ByUuid : public SignIn {};

TEST_F(ByUuid, CachedCopyOutlivesDisablingTheRow) {
  // Signing in is what puts the copy into Redis; reading by uuid does not, as the next test shows.
  // Without this call the read below would go to the row and fail.
  ASSERT_FALSE(Read_AdminLogin_verification("alice", "pw-alice").first);
  sql("UPDATE admin SET t__state = 0, t_name = 'Changed' WHERE ID = 11");

  // The pair is the other way round from Read_AdminLogin_verification: account first, error
  // second. That is why the tests check .first for one and .second for the other.
  auto [admin, err] = Read_Admin_ByUuid(alice().T_uuid);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(admin.T_name, "Alice <A&B>");
  EXPECT_EQ(admin.T_pass, "");

  // Once the copy is gone the row decides.
  redis({"DEL", kAdminKey + alice().T_uuid});
  Capture out(STDOUT_FILENO);
  auto [gone, gone_err] = Read_Admin_ByUuid(alice().T_uuid);
  EXPECT_EQ(out.text(), std::string(kNoRowFound) + "\n");
  EXPECT_EQ(gone_err.message(), kNoRowFound);
  EXPECT_EQ(gone, Admin{});
}

TEST_F(ByUuid, WithoutCopyReadsTheRowAndDoesNotCacheIt) {
  auto [admin, err] = Read_Admin_ByUuid(alice().T_uuid);
  ASSERT_FALSE(err) << err.message();
  // Equal to the full row, password included, whereas an account read from the cached copy has an
  // empty password.
  EXPECT_EQ(admin, alice());
  EXPECT_EQ(redis({"DBSIZE"}).integer, 0);

  Capture out(STDOUT_FILENO);
  EXPECT_EQ(Read_Admin_ByUuid(bob().T_uuid).second.message(), kNoRowFound);
}

class UndecodableCopy : public ByUuid, public ::testing::WithParamInterface<const char*> {};

// A copy that cannot be decoded is treated as absent and not as an error. With alice the row is
// returned; with bob the fallback finds no active row, so the bad copy cannot bring back a
// disabled account.
TEST_P(UndecodableCopy, FallsBackToTheDatabase) {
  redis({"SET", kAdminKey + alice().T_uuid, GetParam()});
  auto [admin, err] = Read_Admin_ByUuid(alice().T_uuid);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(admin, alice());  // the row, password included: not the copy

  redis({"SET", kAdminKey + bob().T_uuid, GetParam()});
  Capture out(STDOUT_FILENO);
  EXPECT_TRUE(Read_Admin_ByUuid(bob().T_uuid).second);
}

// Covers a truncated document, text that is not JSON, a string where a number belongs, a boolean
// for the state, an unreadable time, and an array in place of an object.
INSTANTIATE_TEST_SUITE_P(Documents, UndecodableCopy,
                         ::testing::Values("{\"Id\":11,", "not json", R"({"Id":"11"})",
                                           R"({"T_State":true})", R"({"CreateTime":"yesterday"})",
                                           "[]"));

TEST_F(SignIn, StoreFailurePrintsTheSetKeyLineAndStillSignsIn) {
  redisCache_Admin = unavailable_cache("redis_Cold_User_Admin");
  Capture out(STDOUT_FILENO);
  auto [err, admin] = Read_AdminLogin_verification("alice", "pw-alice");
  std::string printed = out.text();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(admin, alice());

  // The line lists the document as decimal byte values parted by spaces, so the opening {"Id"
  // appears as 123 34 73 100 34.
  std::string bytes;
  for (unsigned char c : doc_of(alice())) {
    if (!bytes.empty()) bytes += ' ';
    bytes += std::to_string(c);
  }
  std::string head = "set key: " + alice().T_uuid + " ,value: [" + bytes + "] ";
  ASSERT_EQ(printed.substr(0, head.size()), head);
  // Beyond the head there must be at least one character of error text in addition to the closing
  // line feed.
  EXPECT_GT(printed.size(), head.size() + 1);  // the failure's text
  EXPECT_EQ(printed.back(), '\n');
  // The first line feed is also the last character, so the report is exactly one line.
  EXPECT_EQ(printed.find('\n'), printed.size() - 1);
}

TEST_F(SignIn, CopyWithAYearBeyond9999IsNotStored) {
  Admin future = alice();
  // Read as Unix seconds this is 10000-01-01T00:00:00Z, one second past the last moment with a
  // four-digit year.
  future.UpdateTime = velmora::models::Time{253402300800, 0};
  Capture out(STDOUT_FILENO);
  auto err = Redis_Admin_Set(future);
  ASSERT_TRUE(err);
  EXPECT_EQ(out.text(), err.message());  // no line end
  EXPECT_EQ(redis({"DBSIZE"}).integer, 0);
}

class Tokens : public SignIn {};

TEST_F(Tokens, IssuedTokenMapsToTheUuidFor7200Seconds) {
  auto [token, err] = Add_Tokey_Set(alice().T_uuid);
  ASSERT_FALSE(err) << err.message();
  // The fixed 4 and the [89ab] class are the version and variant digits of a random UUID.
  EXPECT_TRUE(std::regex_match(
      token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(redis({"GET", kTokeyKey + token}).text, alice().T_uuid);
  auto ttl = redis({"TTL", kTokeyKey + token}).integer;
  EXPECT_GE(ttl, 7199);
  EXPECT_LE(ttl, 7200);

  auto [again, again_err] = Add_Tokey_Set(alice().T_uuid);
  ASSERT_FALSE(again_err);
  EXPECT_NE(again, token);
  // Issuing a second token for the same uuid leaves the first one valid, so an account can hold
  // several at once.
  EXPECT_EQ(resolved(token), alice().T_uuid);
  EXPECT_EQ(resolved(again), alice().T_uuid);
}

TEST_F(Tokens, ClashWithALiveTokenDrawsAgain) {
  // Each entry is one byte followed by fifteen zeros. The first call uses draw 0; the second gets
  // the same bytes from draw 1, clashes, and goes on to draw 2. A further draw would read past the
  // end of the vector.
  std::vector<std::array<uint8_t, 16>> draws = {{1}, {1}, {2}};
  size_t next = 0;
  set_random_source([&](std::span<uint8_t> out) {
    std::copy(draws[next].begin(), draws[next].end(), out.begin());
    ++next;
    return std::error_code{};
  });
  auto first = Add_Tokey_Set("uuid-one").first;
  EXPECT_EQ(first, format_token({1}));

  Capture out(STDOUT_FILENO);
  auto [second, err] = Add_Tokey_Set("uuid-two");
  EXPECT_EQ(out.text(), "申请 TOKEY 重复！重新生成。" + first);
  ASSERT_FALSE(err);
  EXPECT_EQ(second, format_token({2}));
  // The clash must not overwrite the live token, or its holder would suddenly resolve to uuid-two.
  EXPECT_EQ(redis({"GET", kTokeyKey + first}).text, "uuid-one");
  EXPECT_EQ(redis({"GET", kTokeyKey + second}).text, "uuid-two");
}

TEST_F(Tokens, NoTokenWhenItCannotBeDrawnOrStored) {
  const std::error_code no_entropy(EIO, std::system_category());
  set_random_source([&](std::span<uint8_t>) { return no_entropy; });
  auto [token, err] = Add_Tokey_Set(alice().T_uuid);
  EXPECT_EQ(err, no_entropy);
  EXPECT_TRUE(token.empty());
  // Drops the failing source; otherwise the second half would stop at the draw again and never
  // reach the unavailable cache.
  set_random_source(nullptr);

  redisCache_Tokey = unavailable_cache("redis_Cold_User_Tokey");
  auto [unstored, store_err] = Add_Tokey_Set(alice().T_uuid);
  EXPECT_TRUE(store_err);
  EXPECT_TRUE(unstored.empty());
  EXPECT_EQ(redis({"DBSIZE"}).integer, 0);
}

TEST_F(Tokens, ResolvedByteForByte) {
  redis({"SET", kTokeyKey + "abcdefghij", "u-10"});
  // Present in Redis and still expected to miss below, because a nine-byte token is turned away by
  // its length. The other misses show that case and surrounding spaces are neither folded nor
  // trimmed.
  redis({"SET", kTokeyKey + "abcdefghi", "u-9"});
  EXPECT_EQ(resolved("abcdefghij"), "u-10");
  for (std::string miss : {"ABCDEFGHIJ", "abcdefghij ", " abcdefghij", "abcdefghi", ""}) {
    EXPECT_EQ(resolved(miss), std::nullopt) << miss;
  }
}

TEST_F(Tokens, ShortTokenSendsNoCommand) {
  // MONITOR turns a connection into a stream of reported commands, so it needs one of its own and
  // must be running before the lookups.
  auto monitor = raw_redis();
  ASSERT_EQ(monitor->command({"MONITOR"}).text, "OK");
  // The nine-byte lookup goes first, so a command sent for it would show up before the ten-byte
  // one that ends the loop.
  EXPECT_EQ(resolved("123456789"), std::nullopt);
  EXPECT_EQ(resolved("1234567890"), std::nullopt);

  // Lines up to the ten-byte lookup's EXISTS, which shows the monitor works.
  const std::string db = "[" + std::to_string(redis_db()) + " ";
  bool ten_seen = false;
  while (!ten_seen) {
    auto line = monitor->next();
    ASSERT_TRUE(line) << "monitor went silent";
    if (line->text.find(db) == std::string::npos) continue;
    // The closing quote is part of the search, since 123456789 without it would also match inside
    // the ten-byte key.
    EXPECT_EQ(line->text.find(kTokeyKey + "123456789\""), std::string::npos) << line->text;
    ten_seen = line->text.find(kTokeyKey + "1234567890\"") != std::string::npos;
  }
}

TEST_F(Tokens, ResolutionRenewsTheLifetime) {
  auto [token, err] = Add_Tokey_Set(alice().T_uuid);
  ASSERT_FALSE(err);
  // Cuts the lifetime to 5 seconds, so a TTL near 7200 afterwards can come only from the lookup
  // renewing it.
  redis({"EXPIRE", kTokeyKey + token, "5"});
  EXPECT_EQ(resolved(token), alice().T_uuid);
  EXPECT_GE(redis({"TTL", kTokeyKey + token}).integer, 7199);
  EXPECT_EQ(redis({"GET", kTokeyKey + token}).text, alice().T_uuid);
}

class Verifying : public SignIn {
 protected:
  // Issues a token without signing in, so no copy is cached and Verification has to read the
  // account from the row, password included.
  std::string live_token() {
    auto [token, err] = Add_Tokey_Set(alice().T_uuid);
    EXPECT_FALSE(err);
    return token;
  }
};

TEST_F(Verifying, SignedInAccountIsLogged) {
  std::string token = live_token();
  Capture err(STDERR_FILENO);
  Verified v = Verification(token, "");
  std::string logged = err.text();
  ASSERT_EQ(v.verdict, Verdict::signed_in);
  EXPECT_FALSE(v.error);
  EXPECT_EQ(v.admin, alice());
  EXPECT_TRUE(std::regex_match(
      logged, std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} 登录 Admin_name 为： "
                         "Alice <A&B>\n")))
      << logged;
}

TEST_F(Verifying, CookieComesBeforeTheRequestValue) {
  std::string live = live_token();
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  struct Case {
    std::string cookie, value;
    bool verified;
  };
  // The request value counts only when the cookie is empty. A cookie that is merely unknown or too
  // short still hides a live value, and the result is a refusal without an error.
  for (const Case& c :
       {Case{live, "", true}, Case{"", live, true}, Case{unknown, live, false},
        Case{live, unknown, true}, Case{"", "", false}, Case{"short", live, false}}) {
    Capture quiet(STDERR_FILENO);
    Verified v = Verification(c.cookie, c.value);
    EXPECT_EQ(v.verdict, c.verified ? Verdict::signed_in : Verdict::refused)
        << "cookie '" << c.cookie << "' value '" << c.value << "'";
    EXPECT_FALSE(v.error);
    if (!c.verified) {
      EXPECT_EQ(v.admin, Admin{});
    }
  }
}

// The token is resolved, and so renewed, before the account is read; the later refusal does not
// undo that.
TEST_F(Verifying, InactiveAccountFailsButItsTokenIsRenewed) {
  auto [token, err] = Add_Tokey_Set(bob().T_uuid);
  ASSERT_FALSE(err);
  redis({"EXPIRE", kTokeyKey + token, "5"});
  Capture out(STDOUT_FILENO);
  Verified v = Verification(token, "");
  EXPECT_EQ(v.verdict, Verdict::refused);
  EXPECT_FALSE(v.error);
  EXPECT_EQ(out.text(), std::string(kNoRowFound) + "\n");
  EXPECT_GE(redis({"TTL", kTokeyKey + token}).integer, 7199);
}

TEST_F(Verifying, UnavailableTokenCacheIsAnOutage) {
  std::string token = live_token();
  redisCache_Tokey = unavailable_cache("redis_Cold_User_Tokey");
  // Starts with a value to show that a failed lookup clears it, so a caller cannot go on with an
  // old uuid.
  std::optional<std::string> uuid = "stale";
  std::error_code err = Redis_Tokey_Get(token, uuid);
  EXPECT_TRUE(velmora::error::is_outage(err)) << err.message();
  EXPECT_EQ(uuid, std::nullopt);

  Verified v = Verification(token, "");
  // An outage is a verdict of its own, with the error and the name of the failing store, so a
  // broken cache is not mistaken for a visitor who is not signed in.
  EXPECT_EQ(v.verdict, Verdict::outage);
  EXPECT_TRUE(velmora::error::is_outage(v.error)) << v.error.message();
  EXPECT_EQ(std::string(v.store), "redis (token cache)");
  EXPECT_EQ(v.admin, Admin{});
}

}  // namespace
