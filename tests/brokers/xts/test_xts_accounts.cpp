// The XTS driver end to end through the accounts layer, as Jainam (always
// offered) on the fake broker over TLS through the host override: the key
// login and the stored session, the profile read at once, an order by
// exchange instrument id and the book read that follows it, funds and
// positions, and a refused token.
#include <gtest/gtest.h>

#include "executor/accounts/accounts.h"
#include "executor/brokers/jainam/jainam.h"
#include "tests/support/accounts_env.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_xts_accounts {

using test::FakeBroker;
using test::GoldenRequest;
using test::Reply;

// Read from the source tree, so the result does not hang on the directory the tests are started
// in.
Json fixture(const std::string& name) {
  return loads(test::read_file(test::source_dir() / "tests/brokers/xts/fixtures" / name));
}

const std::string API = "/interactive";
// Serves twice: as the name the host override replaces, and as the start of the address in the
// golden request. It is made a std::string so that + can join it with the other parts.
const std::string HOST(brokers::jainam::HOST);

// Members are built in the order they are declared, and that order matters: the fake needs the
// temporary directory, the override needs the fake's origin, and the accounts environment needs
// its CA file.
class XtsAccounts : public ::testing::Test {
 protected:
  // Set in the body, not in an initialiser: by then every member exists, so env.dir can be read
  // although env is declared after vars.
  XtsAccounts() { vars.set("EXECUTOR_DATA", env.dir.str()); }

  // The path is given without its query. The dealer test finds the target
  // "/user/profile?clientID=AB12" by asking for "/user/profile".
  std::vector<test::Received> seen(const std::string& method, const std::string& path) const {
    return test::requests_to(fake, method, path);
  }
  // Puts a finished session in place, so a test can go straight to its reads and orders without
  // scripting the login. The token "tok-1" is what those requests must then carry.
  void logged_in() {
    env.add("J1", "jainam", {{"api_key", "app-1"}, {"api_secret", "sec-1"}},
            {{"access_token", "tok-1"}, {"client_id", "AB12"}});
  }

  test::TempDir tmp;
  FakeBroker fake{tmp.path()};
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", HOST + "=" + fake.origin()};
  test::ScopedEnv vars;
  test::AccountsEnv env{fake.ca_file().string()};
  // The last value is the exchange's own id, 35001; the order test expects it back as the broker
  // token.
  const Instrument nifty{"NFO", "NIFTY", "CE", "2025-01-30", "22500", 75, "35001"};
};

TEST_F(XtsAccounts, KeyLoginStoresTheSessionAndReadsTheProfile) {
  fake.on("POST", API + "/user/session",
          Reply::json({{"type", "success"}, {"code", "s-user-0001"},
                       {"result", {{"token", "tok-9"}, {"userID", "ab12"}, {"isInvestorClient", true}}}}));
  fake.on("GET", API + "/user/profile",
          Reply::json({{"type", "success"},
                       {"result", {{"ClientId", "ab12"}, {"ClientName", "Asha Trader"}, {"EmailId", "asha@x.in"}}}}));
  // The blanks are deliberate. Those around the key are trimmed (" app-1 " is sent as app-1),
  // while the one inside the secret is kept and form-encoded, giving sec+1.
  env.add("J1", "jainam", {{"api_key", " app-1 "}, {"api_secret", "sec 1"}});

  const Json profile = env.run(env.login.complete_login("J1", Json::object()));
  EXPECT_EQ(profile, (Json{{"client_code", "AB12"}, {"name", "Asha Trader"}, {"email", "asha@x.in"}}));
  EXPECT_EQ(env.session("J1")["access_token"], "tok-9");
  // The broker answered "ab12"; the session keeps the id in capitals.
  EXPECT_EQ(env.session("J1")["client_id"], "AB12");
  const auto login = seen("POST", API + "/user/session");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_TRUE(test::matches_golden(login[0], GoldenRequest{"POST",
                                                           HOST + API + "/user/session",
                                                           {{"Content-Type", "application/x-www-form-urlencoded"}},
                                                           "secretKey=sec+1&appKey=app-1&source=WEBAPI"}));
  const auto reads = seen("GET", API + "/user/profile");
  ASSERT_EQ(reads.size(), 1u);
  // The profile read uses the token just received, sent bare with no scheme word before it.
  EXPECT_EQ(find_header(reads[0].headers, "Authorization"), "tok-9");
}

// The profile read at once after a dealer's login already names the client:
// the login's own user id, which the stored session carries.
TEST_F(XtsAccounts, ADealersLoginReadsTheProfileOfItsOwnClient) {
  fake.on("POST", API + "/user/session",
          Reply::json({{"type", "success"},
                       {"result", {{"token", "tok-9"}, {"userID", "ab12"}, {"isInvestorClient", false}}}}));
  fake.on("GET", API + "/user/profile",
          Reply::json({{"type", "success"}, {"result", {{"ClientId", "ab12"}, {"ClientName", "Asha Trader"}}}}));
  env.add("J1", "jainam", {{"api_key", "app-1"}, {"api_secret", "sec-1"}});

  const Json profile = env.run(env.login.complete_login("J1", Json::object()));
  // The reply has no EmailId, so the profile has no email key at all, not an empty one.
  EXPECT_EQ(profile, (Json{{"client_code", "AB12"}, {"name", "Asha Trader"}}));
  const auto reads = seen("GET", API + "/user/profile");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].target, API + "/user/profile?clientID=AB12");
}

TEST_F(XtsAccounts, PlacedOrderIsFollowedInTheBook) {
  logged_in();
  // The order id comes as a JSON number and must leave the driver as the text "1100012345", the
  // form in which the book row is compared further down.
  fake.on("POST", API + "/orders", Reply::json({{"type", "success"}, {"result", {{"AppOrderID", 1100012345}}}}));
  fake.on("GET", API + "/orders", Reply::json(fixture("order_book.json")));

  const brokers::BrokerDriver& drv = env.drivers.order_driver("J1");
  const MasterRow sym = env.run(env.reads.symbol("J1", nifty));
  EXPECT_EQ(sym.broker_token, "35001");
  const Order order{"o-1", nifty, Side::buy, 75, Decimal("101.50"), "NRML", "ent-01"};
  brokers::Send send = [this](Request r) { return env.gateway.send("J1", std::move(r), true); };
  EXPECT_EQ(env.run(drv.fetch_place(env.drivers.account("J1"), order, sym, send)),
            (OrderAck{true, "1100012345", "", false}));
  const auto placed = seen("POST", API + "/orders");
  ASSERT_EQ(placed.size(), 1u);
  // An investor's login names no client: not in the address, not in the body.
  EXPECT_EQ(placed[0].target, API + "/orders");
  EXPECT_FALSE(loads(placed[0].body).contains("clientID"));
  EXPECT_EQ(find_header(placed[0].headers, "Authorization"), "tok-1");
  // The hyphen of "ent-01" is dropped on the wire. The book row is expected with the same "ent01",
  // which is how an order and its row can be matched.
  EXPECT_EQ(loads(placed[0].body)["orderUniqueIdentifier"], "ent01");

  const auto rows = env.run(drv.fetch_order_book(env.drivers.account("J1"), env.gateway.read_send("J1")));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].broker_order_id, "1100012345");
  EXPECT_EQ(rows[0].status, BrokerStatus::complete);
  EXPECT_EQ(rows[0].tag, "ent01");
}

TEST_F(XtsAccounts, FundsAndPositionsOfTheBrokersBook) {
  logged_in();
  fake.on("GET", API + "/user/balance", Reply::json(fixture("balance.json")));
  // The book read asks for orders as well as positions, so an empty but successful order list is
  // scripted too.
  fake.on("GET", API + "/orders", Reply::json({{"type", "success"}, {"result", Json::array()}}));
  fake.on("GET", API + "/portfolio/positions", Reply::json(fixture("positions.json")));
  const Json funds = env.run(env.reads.funds("J1"));
  EXPECT_EQ(dec(funds["funds"]["available"]), Decimal("1000.50")) << funds.dump();
  const Json book = env.run(env.reads.broker_book("J1"));
  EXPECT_EQ(book["positions"].size(), 3u) << book.dump();
  EXPECT_EQ(seen("GET", API + "/portfolio/positions")[0].target, API + "/portfolio/positions?dayOrNet=DayWise");
}

// The refusal comes as HTTP 400, so it is the error in the body that marks the session as expired.
// The read still returns a book, with the reason under "orders_error", and does not throw.
TEST_F(XtsAccounts, AnInvalidTokenAsksForANewLogin) {
  logged_in();
  fake.on("GET", API + "/orders",
          Reply::json({{"type", "error"}, {"code", "e-session-0002"}, {"description", "Invalid Token"}}, 400));
  fake.on("GET", API + "/portfolio/positions", Reply::json({{"type", "success"}, {"result", Json::array()}}));
  const Json book = env.run(env.reads.broker_book("J1"));
  EXPECT_EQ(book["orders_error"], "Jainam: order book refused (session expired): log in again") << book.dump();
}

}  // namespace test_xts_accounts
}  // namespace executor
