// The Sharekhan driver end to end through the accounts layer, against the
// fake broker over TLS on 127.0.0.1: the browser login with a request token
// the test sealed, the profile from the session, an order placed on its
// exchange token and the book read after it, and a book with no records.
#include <gtest/gtest.h>

#include "executor/accounts/accounts.h"
#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/request.h"
#include "executor/brokers/sharekhan/sharekhan.h"
#include "tests/support/accounts_env.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_sharekhan_accounts {

using test::FakeBroker;
using test::GoldenRequest;
using test::Received;
using test::Reply;
namespace sharekhan = brokers::sharekhan;
namespace kit = brokers::kit;

// Drives a login, an order and order book reads through the accounts layer, with a local TLS
// server answering in place of the broker's host. A test registers replies by method and path,
// runs calls through the environment's login, gateway and driver objects, then inspects the
// requests the server kept. The two crypto helpers use the driver's own nonce, so a test can make
// the token of a redirect and read the one sent on. The login test starts from an account with
// keys alone; the order test stores a session first and so skips the login.
const std::string SECRET = "0123456789abcdefghijklmnopqrstuv";
const std::string PATH = "/skapi/services";

// The request token of the broker's redirect: `plain` under the app's secret.
std::string sealed(const std::string& plain) {
  // SECRET serves directly as the AES-256 key, which is why it is exactly 32 characters long.
  const kit::GcmSealed s = kit::aes256_gcm_seal(SECRET, sharekhan::NONCE, plain);
  // The tag follows the ciphertext, the layout opened() takes apart: "REQ-9|42" gives 8 + 16 = 24
  // bytes.
  return kit::b64url_encode(s.ciphertext + s.tag);
}
std::string opened(const std::string& token) {
  const std::string bytes = kit::b64decode_strict(token);
  // The last 16 bytes are the GCM tag, so the token must decode to at least that many. A failed
  // open yields a readable text, which then shows up in the failed comparison.
  return kit::aes256_gcm_open(SECRET, sharekhan::NONCE, bytes.substr(0, bytes.size() - 16),
                              bytes.substr(bytes.size() - 16))
      .value_or("(does not open)");
}

class SharekhanAccounts : public ::testing::Test {
 protected:
  // Set in the body because env.dir exists only once the members are built.
  SharekhanAccounts() { vars.set("EXECUTOR_DATA", env.dir.str()); }

  std::vector<Received> seen(const std::string& method, const std::string& path) const {
    return test::requests_to(fake, method, path);
  }
  void logged_in() {
    env.add("S1", "sharekhan", {{"api_key", "key-1"}, {"api_secret", SECRET}},
            {{"access_token", "acc-1"}, {"customer_id", "42"}, {"login_id", "LOGIN7"}});
  }

  // Declaration order matters from here on: fake needs tmp's path, hosts needs fake's origin, and
  // env needs fake's certificate file.
  test::TempDir tmp;
  FakeBroker fake{tmp.path()};
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", "https://api.sharekhan.com=" + fake.origin()};
  test::ScopedEnv vars;
  test::AccountsEnv env{fake.ca_file().string()};
  const Instrument call{"NFO", "NIFTY", "CE", "2025-01-30", "23500", 75, "35001"};
  const Order order{"o-1", call, Side::buy, 75, Decimal("101.50"), "NRML", "ent-01"};
};

TEST_F(SharekhanAccounts, TheBrowserLoginSealsTheTokenAgainAndKeepsTheSession) {
  std::string token_seen;
  fake.on("POST", PATH + "/access/token", [&](const Received& r) {
    // The redirect's plain text is "REQ-9|42" while the posted token must open to "42|REQ-9": the
    // driver swaps the two halves before sealing again.
    token_seen = opened(loads(r.body)["requestToken"].get<std::string>());
    return Reply::json({{"data", {{"token", "acc-1"}, {"customerId", 42}, {"loginId", "LOGIN7"}, {"fullName", "A B"}}}});
  });
  env.add("S1", "sharekhan", {{"api_key", "key-1"}, {"api_secret", SECRET}});
  const std::string url = env.login.login_url("S1", "https://exec.test/callback/sharekhan").value();
  const std::string marker = "?api_key=key-1&state=";
  ASSERT_NE(url.find(marker), std::string::npos) << url;
  // Takes everything after the marker as the state, so the state has to be the last parameter of
  // the URL.
  const std::string state = url.substr(url.find(marker) + marker.size());
  EXPECT_EQ(url, sharekhan::LOGIN_PAGE + marker + state);

  const Json callback = {{"request_token", sealed("REQ-9|42")}, {"state", state}};
  ASSERT_EQ(env.login.callback_account("sharekhan", callback), "S1");
  EXPECT_EQ(env.run(env.login.complete_login("S1", callback)), (Json{{"client_code", "42"}, {"name", "A B"}}));
  EXPECT_EQ(token_seen, "42|REQ-9");
  Json session = env.session("S1");
  // The session also carries an `_at` entry that the test does not fix, so it goes before the
  // exact comparison. The numeric customerId 42 is kept as the text "42".
  session.erase("_at");
  EXPECT_EQ(session, (Json{{"access_token", "acc-1"}, {"customer_id", "42"}, {"login_id", "LOGIN7"}, {"name", "A B"}}));
  const auto sent = seen("POST", PATH + "/access/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(loads(sent[0].body)["state"], state);
  EXPECT_EQ(fake.requests().size(), 1u) << "the profile needs no call";
}

TEST_F(SharekhanAccounts, AnOrderOnItsExchangeTokenIsFollowedInTheBook) {
  logged_in();
  // The id is a number here and text in the book below; both must end up as the same string for
  // the order to be found again.
  fake.on("POST", PATH + "/orders", Reply::json({{"data", {{"orderId", 250130000123}}}}));
  fake.on("GET", PATH + "/reports/42",
          Reply::json({{"data", Json::array({{{"orderId", "250130000123"}, {"orderStatus", "Pending"},
                                              {"orderQty", 75}, {"execQty", 0}, {"orderPrice", 101.5},
                                              {"buySell", "B"}, {"scripCode", "35001"}}})}}));
  const brokers::BrokerDriver& drv = env.drivers.order_driver("S1");
  const MasterRow sym = env.run(env.reads.symbol("S1", call));
  EXPECT_EQ(sym.broker_token, "35001");
  const OrderAck ack = env.run(drv.fetch_place(
      env.drivers.account("S1"), order, sym, [this](Request r) { return env.gateway.send("S1", std::move(r), true); }));
  EXPECT_EQ(ack, (OrderAck{true, "250130000123", "", false}));
  const auto placed = seen("POST", PATH + "/orders");
  ASSERT_EQ(placed.size(), 1u);
  // The wire form the driver's own tests pin, arrived unaltered.
  const kit::Wire built = kit::wire(drv.place(env.drivers.account("S1"), order, sym));
  EXPECT_TRUE(test::matches_golden(placed[0], GoldenRequest{built.method, built.url, built.headers, built.body}));
  EXPECT_EQ(find_header(placed[0].headers, "Content-type"), "application/json");

  const auto book = env.run(drv.fetch_order_book(env.drivers.account("S1"), env.gateway.read_send("S1")));
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].broker_order_id, *ack.broker_order_id);
  EXPECT_EQ(book[0].status, BrokerStatus::open);
  EXPECT_EQ(book[0].exch_token, "35001");

  // Registering the route again changes its reply. Here `data` is a word instead of an array, and
  // that must read as an empty book, while the 401 below must be refused: taken as empty, it would
  // make a live order look gone.
  fake.on("GET", PATH + "/reports/42", Reply::json({{"status", 200}, {"data", "no_records"}}));
  EXPECT_TRUE(env.run(drv.fetch_order_book(env.drivers.account("S1"), env.gateway.read_send("S1"))).empty());
  fake.on("GET", PATH + "/reports/42", Reply::json({{"message", "Invalid access token"}}, 401));
  EXPECT_EQ(
      test::refusal([&] { env.run(drv.fetch_order_book(env.drivers.account("S1"), env.gateway.read_send("S1"))); }),
      "Sharekhan: order book refused (HTTP 401): log in again");
}

}  // namespace test_sharekhan_accounts
}  // namespace executor
