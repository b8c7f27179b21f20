// The public inbound endpoints as brokers and the signal service reach them:
// the web application of a real Core on the HTTP server over loopback,
// driven with curl and no session; broker drivers of the test's own that
// check postback checksums (computed by Node's crypto) and take login
// notifications, checking the token at the fake broker.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>

#include "executor/accounts/accounts.h"
#include "executor/accounts/recorder.h"
#include "executor/api/inbound.h"
#include "executor/brokers/registry.h"
#include "executor/core/json.h"
#include "executor/core/json_reader.h"
#include "executor/core/signing.h"
#include "executor/core/util.h"
#include "executor/net/http_server.h"
#include "executor/net/loop.h"
#include "executor/server/core.h"
#include "executor/store/settings.h"
#include "executor/store/journal_cap.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/store/sql/sql.h"
#include "tests/support/accounts_peer.h"
#include "tests/support/app_server.h"
#include "tests/support/fake_broker.h"
#include "tests/support/node_crypto.h"
#include "tests/support/scoped_env.h"
#include "tests/support/server_run.h"
#include "tests/support/support.h"
#include "tests/support/test_driver.h"

namespace executor::test {
namespace test_inbound {

const std::string PW = "correct horse";
// Compared as raw text, so spacing counts too. Misses of different kinds share this body, and the
// reason is found in the journal row instead.
const std::string NOT_FOUND = R"({"detail":"not found"})";

// sha256(order_id + api_secret): the check of the test broker "pbk".
std::string checksum(const std::string& order_id, const std::string& secret) {
  // The text goes to Node as hex so that arbitrary bytes survive as an argument. An independent
  // implementation also checks the sha256_hex that ChecksumDriver uses.
  return node_crypto({"sha256", to_hex(order_id + secret)});
}

// Postbacks with a checksum over the order id and the account's API secret.
class ChecksumDriver : public TestDriver {
 public:
  using TestDriver::TestDriver;
  // An empty result means the checksum holds; other text is the reason for refusal, which an
  // account's own address passes on as the 403 detail. Without a saved secret it refuses before
  // hashing, because sha256(order_id) alone would prove nothing about the sender.
  std::string postback_check(const brokers::Account& acct, const Json& payload) const override {
    const std::string secret = acct.creds.get("api_secret");
    if (secret.empty()) return "no API secret saved";
    const std::string want = sha256_hex(reader::text_or_empty(reader::member(payload, "order_id")) + secret);
    return want == reader::text_or_empty(reader::member(payload, "checksum")) ? "" : "checksum does not match";
  }
};

// Logins approved in the broker's app; the token arrives at the notifier and
// is checked by reading the profile with it.
class NotifyDriver : public TestDriver {
 public:
  using TestDriver::TestDriver;
  // This has no co_await or co_return, so it is a plain function and throws at the call, not when
  // the result is awaited. Pending marks the login as waiting, where a BrokerError would mean it
  // failed.
  awaitable<brokers::TextMap> login(brokers::Account, Json, brokers::Send) const override {
    throw brokers::Pending("Approve the login in the broker's app");
  }
  // The checks that need no network come first: an empty token or another app's client_id is
  // refused without a request. A session is returned after the broker has answered the profile
  // read with 200, so a refused token leaves nothing to save. The error texts reach the caller as
  // the 403 detail.
  awaitable<brokers::TextMap> notified(brokers::Account acct, Json payload, brokers::Send send) const override {
    const std::string token = reader::text_or_empty(reader::member(payload, "access_token"));
    if (token.empty()) throw brokers::BrokerError("not an access-token message");
    if (reader::text_or_empty(reader::member(payload, "client_id")) != acct.creds.get("api_key"))
      throw brokers::BrokerError("the token is for another app");
    Request check{"GET", origin + "/profile"};
    check.headers.emplace_back("Authorization", "Bearer " + token);
    auto reading = send(std::move(check));
    const Response r = co_await std::move(reading);
    if (r.status != 200) throw brokers::BrokerError("the broker refused the token");
    brokers::TextMap session;
    session.set("access_token", token);
    co_return session;
  }
};

// Registers the three test brokers under their codes. The fixture builds this before its Core, so
// the codes are known when the Core starts, and after its FakeBroker, whose origin the drivers
// need. It runs again for each test because each has a FakeBroker of its own.
struct Drivers {
  explicit Drivers(const std::string& origin) {
    auto pbk = std::make_unique<ChecksumDriver>("pbk", "PBK", origin);
    pbk->postback = true;
    pbk->postback_where = "PBK developer console > Postback URL";
    brokers::install_driver("pbk", std::move(pbk));
    // pba uses the plain TestDriver without the checksum of pbk, so tests about which accounts a
    // postback reaches can send unsigned bodies.
    auto pba = std::make_unique<TestDriver>("pba", "PBA", origin);
    pba->postback = true;
    brokers::install_driver("pba", std::move(pba));
    auto ntf = std::make_unique<NotifyDriver>("ntf", "NTF", origin);
    ntf->notifier = true;
    ntf->notifier_where = "NTF apps > Notifier URL";
    brokers::install_driver("ntf", std::move(ntf));
  }
};

// Member order is the setup here: the environment, the folders, the fake broker, the drivers that
// point at it, and then the Core and the server that use them. dir holds the fake broker's files
// and the admin's cookie jar, and data holds the store, so the two do not mix.
class InboundRoutes : public ::testing::Test {
 protected:
  struct Env : ScopedEnv {
    Env() { set("EXECUTOR_METADATA_URL", "").set("EXECUTOR_IP_ECHO_URL", ""); }
  } env;
  TempDir dir;
  TempDir data;
  FakeBroker fake{dir.path(), false};
  Drivers drivers{fake.origin()};
  boost::asio::io_context io;
  Core core{io.get_executor(), data.str()};
  AppServer app{io, core, dir.path() / "admin.jar", PW};

  void SetUp() override {
    // The sign-up happens while the member app is constructed, where an ASSERT cannot be used, so
    // its result is checked here.
    ASSERT_TRUE(app.signed_up);
    // An accepted postback makes the Core read the order book. These replies give such reads a
    // valid but empty answer, with no orders or positions to act on.
    fake.on("GET", "/orders", Reply::json({{"data", Json::array()}}));
    fake.on("GET", "/positions", Reply::json({{"data", Json::array()}}));
    fake.on("GET", "/funds", Reply::json({{"available", 0}, {"used", 0}, {"total", 0}}));
  }

  HttpReply send(HttpCall c) { return app.send(std::move(c)); }
  HttpReply as_admin(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    return app.as_admin(method, path, body);
  }
  // A call from outside: no session.
  HttpReply post(const std::string& path, const std::string& raw, const std::string& method = "POST") {
    return send(HttpCall{method, path, {}, raw});
  }
  // A postback whose head declares a body of `declared` bytes that never comes.
  HttpReply head_of(const std::string& path, size_t declared) {
    const int port = app.server.port();
    // head_only blocks, so it runs on the blocking pool while io goes on serving the request it
    // sends.
    return run(io, net::Blocking::shared().run([port, path, declared] { return head_only(port, "POST", path, declared); }));
  }
  // Runs io in slices of 10 ms and tests done before each, so the default of 15 seconds allows
  // 1500 slices. A condition that stays false turns it into a way to let background work go on for
  // a while, as several tests do.
  bool until(const std::function<bool()>& done, double seconds = 15) {
    for (int i = 0; i < seconds * 100 && !done(); ++i) {
      // An io_context that has stopped or run out of work returns from run_for at once until it is
      // restarted.
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    // Asked once more, so that a condition met in the last slice still counts.
    return done();
  }

  // Writes the row straight into the store, which lets a test choose created_at and draft. The
  // date decides the order in which accounts are served and which one a notification goes to. The
  // null session means logged out, and creds are sealed with the Core's own vault so that the Core
  // can open them.
  void add_account(const std::string& ref, const std::string& broker, const std::string& code, const Json& creds,
                   const std::string& created_at, int draft = 0) {
    core.store().sql().upsert("accounts",
                             Json{{"account_ref", ref},
                                  {"broker", broker},
                                  {"label", ref},
                                  {"client_code", code},
                                  {"multiplier", 1.0},
                                  {"enabled", 1},
                                  {"mode", "live"},
                                  {"creds", core.vault().seal(creds)},
                                  {"session", nullptr},
                                  {"session_day", nullptr},
                                  {"kill", 0},
                                  {"risk", "{}"},
                                  {"draft", draft},
                                  {"profile", nullptr},
                                  {"created_at", created_at}},
                             "account_ref");
  }
  std::vector<Row> rows(const std::string& kind) {
    // Insertion order, which the tests need because they pair row i with case i.
    return core.store().sql().q("SELECT * FROM traffic WHERE kind=? ORDER BY rowid", {kind});
  }
  Json detail(const Row& r) { return loads(r["detail"].get<std::string>()); }
  // A Zerodha postback for client AB1234, its checksum made with the app's
  // API secret.
  static Json zerodha_postback(const std::string& api_secret) {
    // The hash covers "9001", then this timestamp, then the API secret, joined without separators.
    // The client and the status are not part of it, so two accounts with one secret are told apart
    // by user_id.
    const std::string at = "2026-01-05 09:15:00";
    return {{"order_id", "9001"},
            {"order_timestamp", at},
            {"checksum", node_crypto({"sha256", to_hex("9001" + at + api_secret)})},
            {"user_id", "AB1234"},
            {"status", "COMPLETE"}};
  }
  // Whether the server closed the connection after its answer.
  static bool closed(const HttpReply& r) { return r.headers.find("Connection: close") != std::string::npos; }
  // The secret is the last path segment, after the final slash.
  std::string secret_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }
};

// ---- the payload

TEST(PostbackPayload, JsonWinsThenAFormAndOnlyAMapIsKept) {
  // A list counts by its first element: [{"a": 1}, {"b": 2}] gives {"a": 1}, but [1, {"a": 1}]
  // gives an empty map. Valid JSON that is no map, such as the text "status=x", is not tried as a
  // form. In a form the first status wins, so OPEN stays and COMPLETE is ignored; empty and bare
  // fields are dropped, + is a space and %2F a slash.
  struct Case {
    std::string raw;
    Json want;
  } cases[] = {
      {"", Json::object()},
      {R"({"status": "COMPLETE", "user_id": "AB1"})", {{"status", "COMPLETE"}, {"user_id", "AB1"}}},
      {R"([{"a": 1}, {"b": 2}])", {{"a", 1}}},
      {"[]", Json::object()},
      {"[1, {\"a\": 1}]", Json::object()},
      {"42", Json::object()},
      {"\"status=x\"", Json::object()},
      {"null", Json::object()},
      {"status=OPEN&status=COMPLETE&empty=&bare&user_id=ab+1%2F2", {{"status", "OPEN"}, {"user_id", "ab 1/2"}}},
      {"{broken", Json::object()},
      {"a=%FFx&b=\xC3", {{"a", "\xEF\xBF\xBDx"}, {"b", "\xEF\xBF\xBD"}}},
      {"{\"s\": \"\xFF\"}", Json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(_postback_payload(c.raw), c.want) << c.raw;
  // Invalid UTF-8 inside JSON falls to the form reading, which keeps the text.
  EXPECT_EQ(_postback_payload("status=\xFF"), (Json{{"status", "\xEF\xBF\xBD"}}));
}

// The clock is passed in, so windows can be tested without waiting. count() returns whether this
// miss may be journaled: the first 30 of the 31 calls may. At 1060 the window is 60 seconds old
// and still full; at 1061 a new one begins, with n at 1 because the call that opens it counts as
// well.
TEST(PostbackMissLog, ThirtyAWindowAndANewWindowOnlyPastSixtySeconds) {
  double now = 1000;
  PostbackMissLog log([&] { return now; });
  int journaled = 0;
  for (int i = 0; i < 31; ++i) journaled += log.count();
  EXPECT_EQ(journaled, 30);
  now = 1060;
  EXPECT_FALSE(log.count()) << "exactly 60 s after the start is still the old window";
  now = 1061;
  EXPECT_TRUE(log.count());
  EXPECT_EQ(log.window, 1061);
  EXPECT_EQ(log.n, 1);
}

// ---- routing and misses

TEST_F(InboundRoutes, PathsUnderPostbackReachTheirHandlerByRouteOrder) {
  // A full address is a POST with exactly two parts after /postback. Another method or number of
  // parts gets the same 404, but its own reason in the journal. A trailing slash adds no part, so
  // /postback/ has 0. The first part becomes the source, empty when there is none. Paper is
  // refused like an unknown account, because it takes no postbacks.
  struct Case {
    std::string method, path, source, reason;
  } cases[] = {
      {"POST", "/postback/a/b", "a", "no account with postbacks has this address"},
      {"PUT", "/postback/a/b", "a", "not a full postback address (PUT with 2 parts after /postback)"},
      {"POST", "/postback/a/b/c", "a", "not a full postback address (POST with 3 parts after /postback)"},
      {"GET", "/postback", "", "not a full postback address (GET with 0 parts after /postback)"},
      {"GET", "/postback/", "", "not a full postback address (GET with 0 parts after /postback)"},
      {"POST", "/postback/x", "x", "not a full postback address (POST with 1 part after /postback)"},
      {"POST", "/postback/paper/x", "paper", "no account with postbacks has this address"},
  };
  for (const auto& c : cases) {
    HttpReply r = post(c.path, "{}", c.method);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(r.body, NOT_FOUND);
  }
  auto got = rows("postback");
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]["status"], "unknown_address");
    EXPECT_EQ(got[i]["source"], cases[i].source);
    EXPECT_EQ(got[i]["channel"], "broker");
    EXPECT_EQ(got[i]["direction"], "in");
    EXPECT_EQ(got[i]["ip"], "127.0.0.1");
    // The size of 2 is the body "{}", and the whole detail is compared, so no other field may
    // appear in it.
    EXPECT_EQ(detail(got[i]), (Json{{"error", cases[i].reason}, {"method", cases[i].method}, {"size", 2}}));
  }
  // DELETE is not routed here, so it gets 405 and not the 404 that GET and PUT get.
  EXPECT_EQ(post("/postback/a/b", "{}", "DELETE").status, 405);
}

TEST_F(InboundRoutes, UnknownAddressesAreJournaledThirtyTimesAMinute) {
  // Each call uses a different secret part, which shows that the cap counts misses together and
  // not per address: 31 addresses leave 30 rows.
  for (int i = 0; i < 31; ++i) {
    HttpReply r = post("/postback/nobody/s" + std::to_string(i), "status=OPEN");
    ASSERT_EQ(r.status, 404);
    ASSERT_EQ(r.body, NOT_FOUND);
  }
  EXPECT_EQ(rows("postback").size(), 30u);
  // Past the cap every sure miss is answered from its head: its body is
  // left unread and the connection closes.
  const std::string big = "status=OPEN&pad=" + std::string(500000, 'p');
  // These are misses whose body cannot change the answer: an unknown name, a broker with no stored
  // secret, too many parts, a wrong method and no parts.
  struct Case {
    std::string method, path;
  } cases[] = {{"POST", "/postback/nobody/x"},
               {"POST", "/postback/pba/no-secret-stored"},
               {"POST", "/postback/pbk/x/y"},
               {"PUT", "/postback/only-one"},
               {"GET", "/postback"}};
  for (const auto& c : cases) {
    HttpReply r = post(c.path, big, c.method);
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(r.body, NOT_FOUND) << c.path;
    // A body left unread would be taken for the next request on the same connection, so the server
    // has to close it. The tests use this header as the sign that the body was not read.
    EXPECT_TRUE(closed(r)) << c.path;
  }
  EXPECT_EQ(rows("postback").size(), 30u);
}

// Below the cap too, a miss whatever its body says is answered and journaled
// from its head, sized as the head declares, and counted there: bodies that
// never come are answered at once and fill the cap like any others.
TEST_F(InboundRoutes, SureMissesAreJournaledFromTheirHeadsWithTheirDeclaredSize) {
  struct Case {
    std::string path, source, reason;
  } cases[] = {
      {"/postback/nobody/x", "nobody", "no account with postbacks has this address"},
      {"/postback/pba/wrong", "pba",
       "the address's secret part doesn't match this executor's PBA postback address (an old or mistyped one)"},
      {"/postback/a/b/c", "a", "not a full postback address (POST with 3 parts after /postback)"},
  };
  for (const auto& c : cases) {
    // Just the head is sent, announcing 60000 bytes that do not follow. Getting an answer shows
    // that the server did not wait for them.
    HttpReply r = head_of(c.path, 60000);
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(r.body, NOT_FOUND) << c.path;
  }
  auto got = rows("postback");
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]["source"], cases[i].source);
    EXPECT_EQ(got[i]["status"], "unknown_address");
    EXPECT_EQ(got[i]["size"], 60000);
    EXPECT_EQ(detail(got[i]), (Json{{"error", cases[i].reason}, {"method", "POST"}, {"size", 60000}}));
  }
  // The three cases above were counted too, so these 28 bring the misses to 31, one more than the
  // cap.
  for (int i = 0; i < 28; ++i) ASSERT_EQ(head_of("/postback/nobody/y" + std::to_string(i), 60000).status, 404);
  EXPECT_EQ(rows("postback").size(), 30u) << "the 31st is past the cap";
}

// Past the cap a body is still worth reading in one case: a checksum can prove that a postback
// belongs to a zerodha account although the address is stale. For other addresses the head already
// settles the answer.
TEST_F(InboundRoutes, PastTheMissCapOnlyAZerodhaAccountsOwnAddressReadsTheBody) {
  const std::string secret = "api-secret-1";
  add_account("Z1", "zerodha", "AB1234", {{"api_key", "k1"}, {"api_secret", secret}}, "2026-01-01T00:00:00");
  // Thirty one-part paths use up the cap, so the rest of the test runs past it.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(post("/postback/x" + std::to_string(i), "{}").status, 404);
  const Json signed_ = zerodha_postback(secret);
  // Z1 has no stored address secret, so "stale" matches nothing and the checksum alone gets this
  // accepted. The postback_old key then records that an earlier address was used.
  HttpReply r = post("/postback/Z1/stale", signed_.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(core.store().kv().get("postback_old:Z1").is_null());
  // Padded past what comes with the head: any other address is answered
  // unread, though a Zerodha account exists.
  const std::string padding(500000, ' ');
  // K1 exists and its broker takes postbacks, yet the checksum fallback does not cover pbk, so its
  // body stays unread like that of the unknown account.
  add_account("K1", "pbk", "PB1", {{"api_key", "k2"}}, "2026-01-01T00:00:00");
  for (const char* other : {"/postback/gone/stale", "/postback/K1/stale"}) {
    r = post(other, signed_.dump() + padding);
    EXPECT_EQ(r.status, 404) << other;
    EXPECT_TRUE(closed(r)) << other;
  }
  // This body has no checksum and ends in the usual 404, but finding that out meant reading it, so
  // the connection can stay open.
  r = post("/postback/Z1/stale", R"({"status": "OPEN"})" + padding);
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(closed(r)) << "the body was read for the checksum";
  // The broker address with a stale secret never looks at the body.
  core.store().kv().put("postback:broker:zerodha", "abcdefghijklmnopqrstuvwx");
  r = post("/postback/zerodha/stale", signed_.dump() + padding);
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(closed(r));
  auto got = rows("postback");
  // The misses after the thirtieth left no rows, while the accepted postback was journaled
  // although the cap was already used up.
  ASSERT_EQ(got.size(), 31u) << "30 misses and the accepted postback";
  EXPECT_EQ(got.back()["status"], "ok");
}

TEST_F(InboundRoutes, BodiesPastOneMebibyteAreRefusedUnread) {
  // One byte more than 1048576. The refusal comes before the address is looked at and leaves no
  // row, for postbacks and notifications alike.
  HttpReply r = post("/postback/pbk/x", std::string((1u << 20) + 1, 'a'));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(loads(r.body), (Json{{"detail", "too large"}}));
  EXPECT_EQ(post("/notifier/ntf/x", std::string((1u << 20) + 1, 'a')).status, 413);
  EXPECT_TRUE(rows("postback").empty());
  EXPECT_TRUE(rows("notifier").empty());
}

// ---- the broker address

TEST_F(InboundRoutes, BrokerAddressMatchesNothingUntilItsSecretIsStoredAndNeverAWrongOrForeignSegment) {
  add_account("P1", "pbk", "AB1", {{"api_secret", "sec-1"}}, "2026-01-01T00:00:00");
  // The checksum is right in each call below, so the 404s come from the address and not from the
  // payload.
  const std::string body = Json{{"order_id", "1"}, {"checksum", checksum("1", "sec-1")}}.dump();
  EXPECT_EQ(post("/postback/pbk/anything", body).status, 404);
  core.store().kv().put("postback:broker:pbk", "abcdefghijklmnopqrstuvwx");
  // Wrong in its last letter alone: y in place of x.
  EXPECT_EQ(post("/postback/pbk/abcdefghijklmnopqrstuvwy", body).status, 404);
  // The 22 letters plus the two bytes of the decoded character make 24, as long as the stored
  // secret, so its length does not give it away.
  EXPECT_EQ(post("/postback/pbk/abcdefghijklmnopqrstuv%C3%A9", body).status, 404) << "non-ASCII segment";
  // The stored secret followed by "yz": matching a prefix is not enough.
  EXPECT_EQ(post("/postback/pbk/abcdefghijklmnopqrstuvwxyz", body).status, 404) << "longer segment";
  auto got = rows("postback");
  ASSERT_EQ(got.size(), 4u);
  for (const auto& r : got) {
    EXPECT_EQ(detail(r)["error"],
              "the address's secret part doesn't match this executor's PBK postback address (an old or mistyped one)");
    // A payload that had been read would have left its status in the detail, as it does in the
    // refused rows of the next test.
    EXPECT_EQ(detail(r).contains("status"), false) << "the payload is not examined";
    EXPECT_EQ(r["platform"], "");
  }
}

TEST_F(InboundRoutes, BrokerAddressRefusesLargeBodiesAndPostbacksNoAccountProves) {
  add_account("P1", "pbk", "AB1", {{"api_secret", "sec-1"}}, "2026-01-01T00:00:00");
  core.store().kv().put("postback:broker:pbk", "abcdefghijklmnopqrstuvwx");
  const std::string path = "/postback/pbk/abcdefghijklmnopqrstuvwx";
  // Exactly 64 KiB is read and parsed: it names another client.
  std::string exact = R"({"user_id": "ZZ9", "status": "OPEN", "checksum": "x"})";
  // Spaces after a JSON value are ignored, so the padding changes the size to 65536 bytes and
  // nothing else. One more space gives 413 below.
  exact += std::string(65536 - exact.size(), ' ');
  HttpReply r = post(path, exact);
  EXPECT_EQ(r.status, 403);
  // The message names the client from the payload, here ZZ9. The second refused body has no
  // user_id and gets a question mark in its place.
  const std::string why =
      "no PBK account here matches it (checksum / client ZZ9: is the API secret saved on the account the one of this "
      "app?)";
  EXPECT_EQ(loads(r.body), (Json{{"detail", why}}));
  r = post(path, exact + " ");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(loads(r.body), (Json{{"detail", "too large"}}));
  // A wrong checksum proves nothing.
  r = post(path, Json{{"order_id", "1"}, {"checksum", checksum("1", "other")}}.dump());
  EXPECT_EQ(r.status, 403);
  auto got = rows("postback");
  // Three posts but two rows: the 413 is not journaled, the two 403s are.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["status"], "refused");
  EXPECT_EQ(got[0]["platform"], "pbk");
  EXPECT_EQ(got[0]["source"], "pbk");
  EXPECT_EQ(got[0]["size"], 65536);
  EXPECT_EQ(detail(got[0]), (Json{{"status", "OPEN"}, {"error", why}}));
  EXPECT_EQ(detail(got[1])["error"],
            "no PBK account here matches it (checksum / client ?: is the API secret saved on the account the one of "
            "this app?)");
}

// A wrong checksum at the right address costs the sender nothing: at the
// broker address and at an account's own, its rows stop at the journal's cap
// and one summary row tells what was dropped.
TEST_F(InboundRoutes, PostbacksWithAWrongChecksumWriteBoundedRows) {
  add_account("P1", "pbk", "AB1", {{"api_secret", "sec-1"}}, "2026-01-01T00:00:00");
  core.store().kv().put("postback:broker:pbk", "abcdefghijklmnopqrstuvwx");
  core.store().kv().put("postback:P1", "account-secret-000000001");
  const std::string bad = Json{{"order_id", "1"}, {"checksum", checksum("1", "other")}}.dump();
  // The address is right here, so these are refusals with 403 and not misses. They go to two
  // different addresses, yet both loops count against one cap: 50 refusals leave MAX rows.
  for (int i = 0; i < 25; ++i) ASSERT_EQ(post("/postback/pbk/abcdefghijklmnopqrstuvwx", bad).status, 403);
  for (int i = 0; i < 25; ++i) ASSERT_EQ(post("/postback/P1/account-secret-000000001", bad).status, 403);
  EXPECT_EQ(rows("postback").size(), static_cast<size_t>(JournalCap::MAX));
  // The summary row is read right after this, so it has to be written out now.
  core.journal_cap().flush(true);
  const auto dropped = core.store().sql().q("SELECT detail FROM traffic WHERE status='dropped'");
  ASSERT_EQ(dropped.size(), 1u);
  // Kept and dropped rows add up to the 50 that were sent, so none is lost without a trace.
  EXPECT_EQ(loads(dropped[0]["detail"].get<std::string>())["dropped"], 50 - JournalCap::MAX);
}

TEST_F(InboundRoutes, UnsignedZerodhaPostbacksMatchNoAccount) {
  add_account("Z1", "zerodha", "AB1234", {{"api_key", "k"}, {"api_secret", "s"}}, "2026-01-01T00:00:00");
  core.store().kv().put("postback:broker:zerodha", "abcdefghijklmnopqrstuvwx");
  // The address and the client are both right, and the missing checksum alone decides. Because the
  // address matched, the answer is 403 and not 404.
  HttpReply r = post("/postback/zerodha/abcdefghijklmnopqrstuvwx", R"({"user_id": "AB1234", "status": "COMPLETE"})");
  EXPECT_EQ(r.status, 403);
  // A refused postback must not count as one that the account has received.
  EXPECT_TRUE(core.store().kv().get("postback_seen:Z1").is_null());
}

TEST_F(InboundRoutes, AcceptedPostbacksReachEveryMatchingAccountOldestFirst) {
  // A2 is inserted before A1 although it was created later, so the order A1, A2 in the journal
  // must come from created_at. A2 has no client code and takes postbacks for whatever client; A3
  // names CD34 and has to be left out.
  add_account("A2", "pba", "", {}, "2026-01-02T00:00:00");
  add_account("A1", "pba", "AB12", {}, "2026-01-01T00:00:00");
  add_account("A3", "pba", "CD34", {}, "2026-01-03T00:00:00");
  core.store().kv().put("postback_old:A1", "2026-01-01T00:00:00");
  // Asking for the address creates the broker's secret if there is none yet. It is kept per
  // broker, so A3 gets the same path below.
  HttpReply addr = as_admin("GET", "/api/accounts/A1/postback");
  ASSERT_EQ(addr.status, 200) << addr.body;
  const std::string path = loads(addr.body)["path"];
  EXPECT_EQ(path.rfind("/postback/pba/", 0), 0u);
  EXPECT_EQ(secret_of(path).size(), 24u);
  EXPECT_EQ(loads(addr.body)["url"], "http://127.0.0.1:" + std::to_string(app.server.port()) + path);
  EXPECT_EQ(loads(as_admin("GET", "/api/accounts/A3/postback").body)["path"], path) << "one address per broker";

  // The form decodes user_id to "ab12" with a trailing space. It still reaches the account with
  // AB12, so letter case and surrounding spaces do not count.
  HttpReply r = post(path, "user_id=ab12+&status=COMPLETE");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(loads(r.body), (Json{{"ok", true}}));
  auto got = rows("postback");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["source"], "A1");
  EXPECT_EQ(got[1]["source"], "A2");
  for (const auto& row : got) {
    EXPECT_EQ(row["status"], "ok");
    EXPECT_EQ(row["platform"], "pba");
    EXPECT_EQ(detail(row), (Json{{"status", "COMPLETE"}}));
  }
  EXPECT_TRUE(core.store().kv().get("postback_old:A1").is_null()) << "the broker address clears the earlier-address mark";
  EXPECT_FALSE(core.store().kv().get("postback_seen:A1").is_null());
  EXPECT_FALSE(core.store().kv().get("postback_seen:A2").is_null());
  EXPECT_TRUE(core.store().kv().get("postback_seen:A3").is_null());
}

TEST_F(InboundRoutes, PostbacksAreCapturedForEachAccountTheyReachWhileRecording) {
  add_account("A1", "pba", "AB12", {}, "2026-01-01T00:00:00");
  add_account("A2", "pba", "", {}, "2026-01-02T00:00:00");
  // Recording has to be on before the postback arrives, because it is captured on arrival.
  core.recorder().set(1);
  const std::string path = loads(as_admin("GET", "/api/accounts/A1/postback").body)["path"];
  ASSERT_EQ(post(path, R"({"user_id": "AB12", "status": "COMPLETE", "checksum": "c1"})").status, 200);
  for (const std::string ref : {"A1", "A2"}) {
    // Each account has its own file, pba-A1.jsonl and pba-A2.jsonl, in a folder named after the
    // day, with one JSON object to a line. One postback that reaches two accounts is therefore
    // written twice.
    std::ifstream in(std::filesystem::path(core.recorder().dir) / now_ist().date_str() / ("pba-" + ref + ".jsonl"));
    // The postback also nudges a book read, which the recorder may have
    // written beside it by now: only the postback records count here.
    std::vector<Json> postbacks;
    for (std::string line; std::getline(in, line);)
      if (Json row = loads(line); row["type"] == "postback") postbacks.push_back(std::move(row));
    ASSERT_EQ(postbacks.size(), 1u) << ref;
    const Json& got = postbacks[0];
    EXPECT_EQ(got["account"], ref);
    EXPECT_EQ(got["status"], "ok");
    // The checksum is masked in the recording; the other fields are kept as they came.
    EXPECT_EQ(got["msg"], (Json{{"user_id", "AB12"}, {"status", "COMPLETE"}, {"checksum", "***"}}));
  }
}

TEST_F(InboundRoutes, AnAcceptedPostbackNudgesAnOrderBookRead) {
  // Logged out: the order sync reads its book only when asked.
  add_account("A1", "pba", "AB12", {}, "2026-01-01T00:00:00");
  // Counts what the fake broker received, adding each comparison as 0 or 1. The journal would not
  // show these reads.
  auto book_reads = [&] {
    int n = 0;
    for (const Received& q : fake.requests()) n += q.method == "GET" && q.path() == "/orders";
    return n;
  };
  const std::string path = loads(as_admin("GET", "/api/accounts/A1/postback").body)["path"];
  // Nothing is being waited for: this gives background work up to a second to show that the order
  // book is not read unprompted. The read after the postback can then be put down to it.
  until([] { return false; }, 1);
  ASSERT_EQ(book_reads(), 0);
  // A miss asks for nothing.
  EXPECT_EQ(post("/postback/pba/stale", "status=COMPLETE").status, 404);
  until([] { return false; }, 1);
  ASSERT_EQ(book_reads(), 0);
  HttpReply r = post(path, "status=COMPLETE&user_id=AB12");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(until([&] { return book_reads() == 1; })) << "the postback's prompt read";
  // Another second, in which a second read would show up.
  until([] { return false; }, 1);
  EXPECT_EQ(book_reads(), 1) << "one read per postback";
}

// ---- account addresses and the checksum fallback

TEST_F(InboundRoutes, SignedPostbacksFindTheirAccountsAtAnyAddressButABrokerOne) {
  const std::string secret = "api-secret-1";
  // Z1 and Z2 share an app and its secret, so the checksum fits both and the client decides
  // between them. Z3 would take a postback for whatever client, but its secret gives another
  // checksum. Each of the two conditions thus rules out one account.
  add_account("Z1", "zerodha", "AB1234", {{"api_key", "k1"}, {"api_secret", secret}}, "2026-01-01T00:00:00");
  add_account("Z2", "zerodha", "CD5678", {{"api_key", "k1"}, {"api_secret", secret}}, "2026-01-02T00:00:00");
  add_account("Z3", "zerodha", "", {{"api_key", "k2"}, {"api_secret", "another"}}, "2026-01-03T00:00:00");
  // Z1 has a current secret and the call below uses a different one, so its acceptance rests on
  // the checksum alone.
  core.store().kv().put("postback:Z1", "stale-but-stored-secret1");
  const Json signed_ = zerodha_postback(secret);
  HttpReply r = post("/postback/Z1/wrong-secret", signed_.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  auto got = rows("postback");
  ASSERT_EQ(got.size(), 1u) << "Z2 names another client, Z3's secret doesn't prove it";
  EXPECT_EQ(got[0]["source"], "Z1");
  EXPECT_EQ(detail(got[0]), (Json{{"status", "COMPLETE"}, {"note", "sent to an earlier address"}}));
  EXPECT_FALSE(core.store().kv().get("postback_old:Z1").is_null());
  // At the broker address with a stale secret it is a miss.
  core.store().kv().put("postback:broker:zerodha", "abcdefghijklmnopqrstuvwx");
  // The same signed body that was accepted at an account's address: at a broker's address the
  // checksum does not make up for a wrong secret.
  EXPECT_EQ(post("/postback/zerodha/stale", signed_.dump()).status, 404);
  // An unsigned one at an account address with the wrong secret: a miss that
  // names the account's broker and the status.
  EXPECT_EQ(post("/postback/Z1/wrong", R"({"status": "OPEN"})").status, 404);
  got = rows("postback");
  // One accepted postback and two misses. The last row has a platform and a status because its
  // address names a known account and its body was read.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2]["platform"], "zerodha");
  EXPECT_EQ(detail(got[2])["status"], "OPEN");
  EXPECT_EQ(detail(got[2])["error"],
            "the address's secret part doesn't match this account's current address (an old address, or a mistyped "
            "one)");
}

TEST_F(InboundRoutes, AnEarlierAccountAddressIsServedWhileItsSecretIsStored) {
  add_account("P1", "pbk", "AB1", {{"api_secret", "sec-1"}}, "2026-01-01T00:00:00");
  // Account secrets are stored under postback:<account>, broker secrets under
  // postback:broker:<code>. The account's address works for as long as its key is there.
  core.store().kv().put("postback:P1", "account-secret-000000001");
  const std::string good = Json{{"order_id", "7"}, {"checksum", checksum("7", "sec-1")}, {"status", "OPEN"}}.dump();
  // The secret part is right, so the bad checksum gets a 403 with the driver's own reason and not
  // the 404 of a wrong address.
  HttpReply r = post("/postback/P1/account-secret-000000001", Json{{"order_id", "7"}, {"checksum", "bad"}}.dump());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(loads(r.body), (Json{{"detail", "checksum does not match"}}));
  EXPECT_EQ(post("/postback/P1/account-secret-000000001", good).status, 200);
  EXPECT_FALSE(core.store().kv().get("postback_old:P1").is_null());
  // A wrong secret with the broker's right checksum: the miss says so.
  EXPECT_EQ(post("/postback/P1/account-secret-000000002", good).status, 404);
  // A body past 64 KiB is journaled without being examined.
  EXPECT_EQ(post("/postback/P1/account-secret-000000002", std::string(100000, ' ')).status, 404);
  auto got = rows("postback");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["status"], "refused");
  EXPECT_EQ(detail(got[0]), (Json{{"status", ""}, {"error", "checksum does not match"}}));
  EXPECT_EQ(got[1]["status"], "ok");
  EXPECT_EQ(detail(got[1]), (Json{{"status", "OPEN"}, {"note", "sent to an earlier address"}}));
  // For pbk a right checksum at a wrong secret does not let the postback in; it just adds advice
  // to the journaled reason. The caller still sees the plain 404.
  const std::string reason =
      "the address's secret part doesn't match this account's current address (an old address, or a mistyped one)";
  EXPECT_EQ(detail(got[2])["error"],
            reason + ". It is from the broker (checksum right): paste the current address from the account card into "
                     "the broker app");
  // The 100000 bytes are over the limit of 65536, so the row describes the request by method and
  // size and lacks the payload's status.
  EXPECT_EQ(detail(got[3]), (Json{{"error", reason}, {"method", "POST"}, {"size", 100000}}));
}

// ---- address routes

TEST_F(InboundRoutes, AddressRoutesNeedASessionAndAnAccountOfABrokerThatUsesThem) {
  add_account("P1", "pbk", "AB1", {}, "2026-01-01T00:00:00");
  // The session is checked before the account, so a caller without one gets 401 even for the
  // notifier address that P1 does not have.
  for (std::string path : {"/api/accounts/P1/postback", "/api/accounts/P1/notifier"}) {
    HttpReply r = send(HttpCall{"GET", path});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(loads(r.body), (Json{{"error", "login required"}}));
  }
  EXPECT_EQ(send(HttpCall{"POST", "/api/accounts/P1/postback/new"}).status, 401);
  // This test adds no paper account, so its reference has to be looked up and not assumed; at(0)
  // throws if there is none.
  const std::string paper = core.store().sql()
                                .q("SELECT account_ref FROM accounts WHERE broker='paper'")
                                .at(0)["account_ref"]
                                .get<std::string>();
  // A missing account and one whose broker lacks the feature get the same answer. P1 appears under
  // notifier because pbk takes postbacks but has no notifier.
  struct Case {
    std::string path, detail;
  } cases[] = {{"/api/accounts/" + paper + "/postback", "No postback for this account"},
               {"/api/accounts/nope/postback", "No postback for this account"},
               {"/api/accounts/P1/notifier", "No notifier for this account"},
               {"/api/accounts/nope/notifier", "No notifier for this account"}};
  for (const auto& c : cases) {
    HttpReply r = as_admin("GET", c.path);
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(loads(r.body), (Json{{"detail", c.detail}})) << c.path;
  }
  HttpReply r = as_admin("POST", "/api/accounts/nope/postback/new");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(loads(r.body), (Json{{"detail", "No such account"}}));
  // Reading a valid address creates its secret, so the refused read has to stop before that step.
  EXPECT_TRUE(core.store().kv().get("notifier:broker:pbk").is_null()) << "no secret made";
}

TEST_F(InboundRoutes, ARenewedAddressRetiresTheOldOneAndEveryAccountAddress) {
  add_account("P1", "pbk", "AB1", {{"api_secret", "sec-1"}}, "2026-01-01T00:00:00");
  add_account("P2", "pbk", "", {{"api_secret", "sec-1"}}, "2026-01-02T00:00:00");
  // P2 has an address of its own besides the broker's. The renewal must retire both, as the two
  // 404s below show.
  core.store().kv().put("postback:P2", "account-secret-000000002");
  const std::string old = loads(as_admin("GET", "/api/accounts/P1/postback").body)["path"];
  // Asked for through P2, but the secret belongs to the broker, so P1's address changes with it.
  HttpReply r = as_admin("POST", "/api/accounts/P2/postback/new");
  ASSERT_EQ(r.status, 200);
  const std::string renewed = loads(r.body)["path"];
  EXPECT_NE(renewed, old);
  EXPECT_EQ(loads(as_admin("GET", "/api/accounts/P1/postback").body)["path"], renewed);
  // Right for both accounts, so just the address decides between 404 and 200 below.
  const std::string body = Json{{"order_id", "3"}, {"checksum", checksum("3", "sec-1")}}.dump();
  EXPECT_EQ(post(old, body).status, 404);
  EXPECT_EQ(post("/postback/P2/account-secret-000000002", body).status, 404);
  EXPECT_EQ(post(renewed, body).status, 200);
  auto audit = core.store().sql().q("SELECT who, detail FROM audit WHERE what='postback_address_changed'");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["who"], "admin");
  // The audit row names the account through which the change was asked for, not each account it
  // affects.
  EXPECT_EQ(loads(audit[0]["detail"].get<std::string>()), (Json{{"account_ref", "P2"}, {"broker", "pbk"}}));
}

// ---- the login notifier

class Notifier : public InboundRoutes {
 protected:
  void SetUp() override {
    InboundRoutes::SetUp();
    // One token is good here and others get 401, so the profile read in NotifyDriver::notified
    // decides whether a notification is accepted.
    fake.on("GET", "/profile", [](const Received& q) {
      if (find_header(q.headers, "Authorization") != std::optional<std::string>("Bearer tok-good"))
        return Reply::json({{"error", "bad token"}}, 401);
      return Reply::json({{"data", {{"client_code", "AB1"}, {"name", "A B"}}}});
    });
    // The key app-1 has to equal the client_id in note(), since that is how a notification finds
    // its account.
    add_account("N1", "ntf", "AB1", {{"api_key", "app-1"}}, "2026-01-01T00:00:00");
  }
  // Asking for the address is also what creates the broker's notifier secret. Until then
  // /notifier/ntf/ matches nothing, so tests that use the broker's address call this first.
  std::string address() {
    HttpReply r = as_admin("GET", "/api/accounts/N1/notifier");
    EXPECT_EQ(r.status, 200) << r.body;
    return loads(r.body)["path"];
  }
  // The client is written ab1 while the account has AB1, so the notifications also test that
  // letter case is ignored. The message type has 26 characters, which lets a test see it cut to 20
  // in the journal.
  Json note(const std::string& token, const std::string& client = "app-1") {
    return {{"message_type", "access_token_and_more_text"},
            {"client_id", client},
            {"user_id", "ab1"},
            {"access_token", token}};
  }
  bool has_session(const std::string& ref) {
    // The result of get() is dereferenced unchecked, so ref must name an account that exists.
    return !core.driver_accounts().session_of(*core.account_rows().get(ref)).empty();
  }
};

TEST_F(Notifier, ANotificationCompletesAPendingLogin) {
  // Pending is the expected outcome: NotifyDriver::login throws it, and by the time it arrives
  // here N1 is noted as waiting for its notification.
  EXPECT_THROW(run(io, core.login().complete_login("N1", Json::object())), brokers::Pending);
  ASSERT_TRUE(core.login().awaiting_notify("N1"));
  const std::string path = address();
  HttpReply a = as_admin("GET", "/api/accounts/N1/notifier");
  EXPECT_EQ(loads(a.body)["where"], "NTF apps > Notifier URL");
  EXPECT_EQ(path, "/notifier/ntf/" + core.store().kv().get("notifier:broker:ntf").get<std::string>());

  HttpReply r = post(path, note("tok-good").dump());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(loads(r.body), (Json{{"ok", true}}));
  // Read right after the answer and without until(): the session is already saved when the caller
  // gets its 200.
  EXPECT_EQ(core.driver_accounts().session_of(*core.account_rows().get("N1"))["access_token"], "tok-good");
  EXPECT_FALSE(core.login().awaiting_notify("N1"));
  auto audit = core.store().sql().q("SELECT who, detail FROM audit WHERE what='broker_login'");
  ASSERT_EQ(audit.size(), 1u);
  // No signed-in user completed this login, so the audit puts down the broker.
  EXPECT_EQ(audit[0]["who"], "broker");
  auto got = rows("notifier");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["status"], "ok");
  EXPECT_EQ(got[0]["source"], "N1");
  EXPECT_EQ(got[0]["platform"], "ntf");
  // The first 20 characters of the message type are kept, and neither the token nor the client
  // appears.
  EXPECT_EQ(detail(got[0]), (Json{{"message_type", "access_token_and_mor"}}));
  EXPECT_EQ(core.store().sql().q("SELECT profile FROM accounts WHERE account_ref='N1'")[0]["profile"].is_null(), false)
      << "the profile was read with the new session";
}

TEST_F(Notifier, RefusalsSaveNoSession) {
  const std::string path = address();
  // detail is what the caller is told and error what the journal keeps. When no account fits, the
  // journal also names the client if the payload has one. The last body is longer than 64 KiB, yet
  // it gets the same 403 as a payload without a client_id, not a 413.
  struct Case {
    std::string body;
    int status;
    std::string detail, error;
  } cases[] = {
      {note("tok-bad").dump(), 403, "the broker refused the token", "the broker refused the token"},
      {note("tok-good", "app-2").dump(), 403, "no account here for this app", "no account here with this app's API key and client ab1"},
      {R"({"access_token": "tok-good"})", 403, "no account here for this app", "no account here with this app's API key"},
      {std::string(70000, ' '), 403, "no account here for this app", "no account here with this app's API key"},
  };
  for (const auto& c : cases) {
    HttpReply r = post(path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(loads(r.body), (Json{{"detail", c.detail}}));
  }
  auto got = rows("notifier");
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]["status"], "refused");
    EXPECT_EQ(detail(got[i]), (Json{{"error", cases[i].error}}));
  }
  // The bad token had already been matched to N1 when the broker refused it, so its row names the
  // account. The second payload matched no account, so its row names the broker.
  EXPECT_EQ(got[0]["source"], "N1");
  EXPECT_EQ(got[1]["source"], "ntf");
  EXPECT_FALSE(has_session("N1"));
}

TEST_F(Notifier, UnknownAddressesAnswerNotFound) {
  // Before anyone showed the broker's address nothing matches.
  EXPECT_EQ(post("/notifier/ntf/anything", note("tok-good").dump()).body, NOT_FOUND);
  core.store().kv().put("notifier:N1", "account-notifier-secret1");
  // The second row has the right secret but a body past 64 KiB, which counts as a miss here.
  // platform is filled in when the first path part is a known account or broker. The unknown name
  // of 50 letters leaves it empty, and its source is cut to 40.
  struct Case {
    std::string path, body, platform, source;
  } cases[] = {
      {"/notifier/N1/account-notifier-secret2", note("tok-good").dump(), "ntf", "N1"},
      {"/notifier/N1/account-notifier-secret1", std::string(70000, ' '), "ntf", "N1"},
      {"/notifier/pbk/x", "{}", "pbk", "pbk"},
      {"/notifier/" + std::string(50, 'q') + "/x", "{}", "", std::string(40, 'q')},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.path, c.body).status, 404) << c.path;
  auto got = rows("notifier");
  // The extra row is the post made before the secret was stored, so case i is found in row i + 1.
  ASSERT_EQ(got.size(), 1 + std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i + 1]["status"], "unknown_address");
    EXPECT_EQ(got[i + 1]["platform"], cases[i].platform);
    EXPECT_EQ(got[i + 1]["source"], cases[i].source);
  }
  EXPECT_EQ(detail(got[0]),
            (Json{{"error", "not this executor's notifier address for an account (an old or mistyped address)"}}));
  // The account address with its secret takes the notification.
  EXPECT_EQ(post("/notifier/N1/account-notifier-secret1", note("tok-good").dump()).status, 200);
  EXPECT_TRUE(has_session("N1"));
}

TEST_F(Notifier, MissesPastTheCapAreAnsweredButOnlyCountedPerCaller) {
  for (int i = 0; i < 40; ++i) ASSERT_EQ(post("/notifier/ntf/wrong" + std::to_string(i), "{}").status, 404) << i;
  // 30 of the 40 misses are journaled; the other 10 show up as a count in the summary row.
  EXPECT_EQ(rows("notifier").size(), 30u);
  core.journal_cap().flush(true);
  auto dropped = core.store().sql().q("SELECT source, ip, detail FROM traffic WHERE status='dropped'");
  // The ten misses went to ten different paths, but they share one row with /notifier as its
  // source, so changing the path does not add rows.
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["source"], "/notifier");
  EXPECT_EQ(detail(dropped[0])["dropped"], 10);
  // A notification that matches is never held back.
  core.store().kv().put("notifier:N1", "account-notifier-secret1");
  EXPECT_EQ(post("/notifier/N1/account-notifier-secret1", note("tok-good").dump()).status, 200);
  EXPECT_EQ(rows("notifier").back()["status"], "ok");
}

TEST_F(Notifier, TheAccountWhoseLoginWaitsMostRecentlyWins) {
  // N2 has no client code and fits whatever client, N3 fits ZZ9, and N4 would fit too but is a
  // draft. note() names the client ab1, which leaves N1, N2 and N4 to choose from.
  add_account("N2", "ntf", "", {{"api_key", "app-1"}}, "2026-01-02T00:00:00");
  add_account("N3", "ntf", "ZZ9", {{"api_key", "app-1"}}, "2026-01-03T00:00:00");
  add_account("N4", "ntf", "", {{"api_key", "app-1"}}, "2026-01-04T00:00:00", 1);
  // The login's own map from an account to the time its wait began, in seconds. Writing to it
  // directly sets up waits of a chosen age without sleeping.
  auto& waiting = AccountsTestPeer::awaiting_notify(core.login());
  const double now = system_seconds();
  // In the first row N1 wins although N2 was created later, so a recent wait goes before the date.
  // In the third, N1 still waited more recently than N2, but both waits are too old to count and
  // the later date decides for N2.
  struct Case {
    std::map<std::string, double> waiting;
    std::string winner;
  } cases[] = {
      {{{"N1", now - 30}, {"N2", now - 600}}, "N1"},
      {{{"N1", now - 600}, {"N2", now - 30}}, "N2"},
      // Both waited past the window: a finished account beats the draft N4,
      // then the later created_at; N3 names another client.
      {{{"N1", now - 1000}, {"N2", now - 2000}}, "N2"},
      {{}, "N2"},
  };
  // Built directly over the Core so that the choice can be called by itself, without HTTP or a
  // token check.
  Inbound in(core);
  for (const auto& c : cases) {
    // The cases share one map, so waits left over from the row before would change the result.
    waiting.clear();
    waiting.insert(c.waiting.begin(), c.waiting.end());
    EXPECT_EQ(in._notifier_account("ntf", note("t")), c.winner);
  }
  // The map is empty after the last case, so dates decide: zz9 rules out N1, and N3 was created
  // after N2.
  EXPECT_EQ(in._notifier_account("ntf", {{"client_id", "app-1"}, {"user_id", "zz9"}}), "N3");
  // AB1 is N1's client, but without a client_id there is no app to match, and the client alone is
  // not enough.
  EXPECT_EQ(in._notifier_account("ntf", {{"user_id", "AB1"}}), std::nullopt);
}

// ---- the signal-service webhook

class Webhook : public InboundRoutes {
 protected:
  void enable() {
    // Both settings are needed: the next test shows that enabled without webhook delivery, or the
    // reverse, answers 404.
    core.settings().update(Json{{"sources", {{"zentrovia", {{"enabled", true}, {"delivery", "webhook"}}}}}});
  }
  std::vector<Row> alerts() {
    return core.store().sql().q("SELECT * FROM traffic WHERE channel='webhook' ORDER BY rowid");
  }
};

TEST_F(Webhook, ServedOnlyWhileOnWebhookDelivery) {
  // Each section has one of the two conditions and lacks the other.
  for (const Json& section : {Json{{"enabled", true}}, Json{{"enabled", false}, {"delivery", "webhook"}}}) {
    core.settings().update(Json{{"sources", {{"zentrovia", section}}}});
    HttpReply r = post("/hook/zentrovia", R"({"challenge": "x"})");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(loads(r.body), (Json{{"detail", "not enabled"}}));
    EXPECT_EQ(post("/hook/zentrovia", std::string(70000, ' ')).status, 404) << "the switch is checked first";
  }
}

TEST_F(Webhook, ChallengesAreEchoedAndBadBodiesRefused) {
  enable();
  // A challenge is answered by itself: the msg and seq beside it in the second row are neither
  // echoed nor handed on. The last body holds 65536 letters plus the JSON around them, which puts
  // it over the limit.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"challenge": 42})", 200, R"({"challenge": 42})"},
      {R"({"challenge": "x", "msg": {"id": "a"}, "seq": 1})", 200, R"({"challenge": "x"})"},
      {"not json", 400, R"({"detail": "The request body must be a JSON object"})"},
      {"[1]", 400, R"({"detail": "The request body must be a JSON object"})"},
      {R"({"challenge": ")" + std::string(65536, 'a') + "\"}", 413, R"({"detail": "too large"})"},
  };
  for (const auto& c : cases) {
    HttpReply r = post("/hook/zentrovia", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60);
    // Both sides are parsed, so the spacing of the answer does not matter.
    EXPECT_EQ(loads(r.body), loads(c.answer));
  }
  std::string exact = R"({"challenge": 1})";
  exact += std::string(65536 - exact.size(), ' ');
  EXPECT_EQ(post("/hook/zentrovia", exact).status, 200) << "64 KiB exactly is read";
  // Alerts are handled after the request has been answered, so an empty journal means something
  // only after a short wait.
  until([] { return false; }, 0.3);
  EXPECT_TRUE(alerts().empty()) << "an address check hands no alert on";
}

TEST_F(Webhook, TheSignatureDecidesWhetherAnAlertReachesTheEngine) {
  enable();
  // The alert is dated now and expires 60 seconds later, so it is still current when the engine
  // gets it.
  const auto now = std::chrono::time_point_cast<Micros>(std::chrono::system_clock::now());
  Json e{{"v", 1},
         {"kind", "entry"},
         {"id", "w1"},
         {"kid", "node"},
         {"strategy", {{"id", "s1"}, {"name", "S"}}},
         {"at", iso(now)},
         {"expires_at", iso(now + std::chrono::seconds(60))},
         {"body", {{"legs", Json::array()}, {"target", Json::array()}}}};
  // The signature is made over the canonical form of e while it has no sig field. Node answers
  // with two parts separated by a space: the first goes into the keyring under "node", the same
  // name as the envelope's kid, and the second is the signature.
  const std::string reply = node_crypto({"ed25519-sign", to_hex(canonical(e))});
  const auto space = reply.find(' ');
  ASSERT_NE(space, std::string::npos) << reply;
  ASSERT_TRUE(core.keyring().add("node", reply.substr(0, space)));
  const std::string sig = reply.substr(space + 1);
  Json bad = e;
  // Replaces the first character with one that is sure to differ, B for an A and otherwise A. The
  // length stays the same, so it is the check of the signature that has to refuse it.
  bad["sig"] = (sig[0] == 'A' ? "B" : "A") + sig.substr(1);
  // Adds up two tables: 0 means that nothing was kept, 2 that both the alert and its strategy
  // were.
  auto stored = [&] {
    return core.store().sql().q("SELECT id FROM alerts WHERE id='w1'").size() +
           core.store().sql().q("SELECT id FROM strategies WHERE id='s1'").size();
  };
  // The same envelope with a wrong and with no signature: refused, and
  // nothing of it is kept (its id stays unseen).
  for (const Json& refused : {bad, e}) {
    HttpReply r = post("/hook/zentrovia", Json{{"msg", refused}, {"seq", 7}}.dump());
    // The sender gets the same answer whether or not the signature holds. The verdict shows up
    // later in the journal, which is why the rows are waited for with until().
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(loads(r.body), (Json{{"received", true}}));
  }
  ASSERT_TRUE(until([&] { return alerts().size() == 2; }));
  for (const Row& row : alerts()) {
    EXPECT_EQ(row["status"], "bad_signature");
    EXPECT_EQ(row["alert_id"], "w1");
    EXPECT_EQ(row["ip"], "127.0.0.1");
    EXPECT_EQ(row["seq"], 7);
  }
  EXPECT_EQ(stored(), 0u);
  EXPECT_EQ(core.store().sql().q("SELECT * FROM audit WHERE what='bad_signature'").size(), 2u);
  // Signed right, it reaches the engine, which decides and keeps it.
  Json good = e;
  // The same envelope with the same id w1 that was refused twice. Had a refused delivery marked
  // the id as seen, this one would be turned away as a repeat.
  good["sig"] = sig;
  EXPECT_EQ(post("/hook/zentrovia", Json{{"msg", good}, {"seq", 8}}.dump()).status, 200);
  ASSERT_TRUE(until([&] { return alerts().size() == 3; }));
  const Row last = alerts().back();
  // What the engine decides about an alert without legs is left open here; the test asks just that
  // the signature was accepted.
  EXPECT_NE(last["status"], "bad_signature");
  EXPECT_NE(detail(last)["reason"], "id_seen") << "the refused deliveries left the id unseen";
  EXPECT_EQ(stored(), 2u) << "the alert and its strategy are kept";
}

}  // namespace
}  // namespace executor::test
