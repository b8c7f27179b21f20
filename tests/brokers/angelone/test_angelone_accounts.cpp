// The Angel One driver end to end through the accounts layer, against the
// fake broker over TLS on 127.0.0.1: the TOTP login (its code checked with
// oathtool) with the machine's IP and MAC in the headers, an order and the
// book read that tracks it, and the scrip master with a broken download.
#include <gtest/gtest.h>

#include "executor/accounts/accounts.h"
#include "executor/brokers/angelone/angelone.h"
#include "executor/core/text.h"
#include "tests/support/accounts_env.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/oathtool.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_angelone_accounts {

using test::FakeBroker;
using test::GoldenRequest;
using test::Received;
using test::Reply;
using test::oathtool_now;

const std::string SECRET = "JBSWY3DPEHPK3PXP";
const std::string REST = "/rest/secure/angelbroking";
// Friday 2025-01-31 and Monday 2025-02-03, 10:00 India time.
constexpr double DAY1 = 1738297800.0, DAY2 = 1738557000.0;

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/angelone/fixtures" / name);
}

Json ok_with(Json data) { return {{"status", true}, {"message", "SUCCESS"}, {"errorcode", ""}, {"data", std::move(data)}}; }

class AngelOneAccounts : public ::testing::Test {
 protected:
  AngelOneAccounts() {
    vars.set("EXECUTOR_DATA", env.dir.str());
    env.drivers.set_detected({{"public_ip", "203.0.113.7"}, {"mac", "AA:BB:CC:DD:EE:FF"}});
    env.wall.set([this] { return wall; });
    fake.on("GET", "/OpenAPI_File/files/OpenAPIScripMaster.json", Reply::text(fixture("master.json")));
  }

  std::vector<Received> seen(const std::string& method, const std::string& path) const {
    return test::requests_to(fake, method, path);
  }

  void logged_in() {
    env.add("G1", "angelone", {{"api_key", "key-1"}, {"pin", "1234"}}, {{"access_token", "jwt-1"}},
            {{"client_code", "A123"}});
  }

  double wall = DAY1;
  test::TempDir tmp;
  FakeBroker fake{tmp.path()};
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", "https://apiconnect.angelone.in=" + fake.origin() +
                                                     ",https://margincalculator.angelbroking.com=" + fake.origin()};
  test::ScopedEnv vars;
  test::AccountsEnv env{fake.ca_file().string()};
  const Instrument nifty{"NFO", "NIFTY", "CE", "2025-01-30", "23000", 75};
};

TEST_F(AngelOneAccounts, TotpLoginSendsTheCurrentCodeWithTheMachinesAddresses) {
  fake.on("POST", "/rest/auth/angelbroking/user/v1/loginByPassword",
          Reply::json(ok_with({{"jwtToken", "Bearer eyJ.a.b"}, {"refreshToken", "r-1"}, {"feedToken", "f-1"}})));
  fake.on("GET", REST + "/user/v1/getProfile",
          Reply::json(ok_with({{"clientcode", "A123"}, {"name", "A Trader"}, {"email", ""}})));
  env.add("G1", "angelone", {{"api_key", "key-1"}, {"pin", "1234"}, {"totp_secret", "jbsw y3dp ehpk 3pxp"}},
          Json::object(), {{"client_code", "a123"}});

  // A code computed across a 30-second boundary is tried again.
  std::string sent, before, after;
  for (int tries = 0; tries < 3; ++tries) {
    before = oathtool_now(SECRET);
    Json profile = env.run(env.login.complete_login("G1", Json::object()));
    after = oathtool_now(SECRET);
    EXPECT_EQ(profile, (Json{{"client_code", "A123"}, {"name", "A Trader"}}));
    sent = loads(seen("POST", "/rest/auth/angelbroking/user/v1/loginByPassword").back().body)["totp"];
    if (before == after) break;
  }
  ASSERT_EQ(before.size(), 6u) << "oathtool gave no code";
  EXPECT_EQ(sent, after);

  const Received login = seen("POST", "/rest/auth/angelbroking/user/v1/loginByPassword").back();
  EXPECT_TRUE(test::matches_golden(
      login, GoldenRequest{"POST", "https://apiconnect.angelone.in/rest/auth/angelbroking/user/v1/loginByPassword",
                           {{"Content-Type", "application/json"},
                            {"Accept", "application/json"},
                            {"X-UserType", "USER"},
                            {"X-SourceID", "WEB"},
                            {"X-ClientLocalIP", "203.0.113.7"},
                            {"X-ClientPublicIP", "203.0.113.7"},
                            {"X-MACAddress", "AA:BB:CC:DD:EE:FF"},
                            {"X-PrivateKey", "key-1"}},
                           R"({"clientcode":"A123","password":"1234","totp":")" + sent + R"("})"}));
  EXPECT_EQ(env.session("G1")["access_token"], "eyJ.a.b");
  EXPECT_EQ(env.session("G1")["refresh_token"], "r-1");
  EXPECT_EQ(find_header(seen("GET", REST + "/user/v1/getProfile").back().headers, "Authorization"), "Bearer eyJ.a.b");
}

TEST_F(AngelOneAccounts, WithoutASavedSecretTheLoginAsksForTheCode) {
  env.add("G1", "angelone", {{"api_key", "key-1"}, {"pin", "1234"}}, Json::object(), {{"client_code", "A123"}});
  try {
    env.run(env.login.complete_login("G1", Json::object()));
    ADD_FAILURE() << "the login passed";
  } catch (const brokers::NeedInput& e) {
    EXPECT_EQ(std::string(e.what()), "Enter the 6-digit code from your authenticator app");
  }
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(AngelOneAccounts, PlacedOrderIsTrackedThroughTheBook) {
  logged_in();
  fake.on("POST", REST + "/order/v1/placeOrder", Reply::json(ok_with({{"script", "NIFTY30JAN2523000CE"},
                                                                      {"orderid", "250130000000123"}})));
  Json row = {{"orderid", "250130000000123"}, {"status", "complete"}, {"quantity", "75"}, {"filledshares", "75"},
              {"averageprice", 101.25}, {"price", 101.5}, {"transactiontype", "BUY"}, {"ordertag", "ent01"},
              {"tradingsymbol", "NIFTY30JAN2523000CE"}, {"symboltoken", "35003"}, {"text", ""}};
  fake.on("GET", REST + "/order/v1/getOrderBook", Reply::json(ok_with(Json::array({row}))));

  const brokers::BrokerDriver& drv = env.drivers.order_driver("G1");
  MasterRow sym = env.run(env.reads.symbol("G1", nifty));
  EXPECT_EQ(sym.broker_symbol, "NIFTY30JAN2523000CE");
  Order order{"o-1", nifty, Side::buy, 75, Decimal("101.50"), "NRML", "ent-01"};
  brokers::Send send = [this](Request r) { return env.gateway.send("G1", std::move(r), true); };
  OrderAck ack = env.run(drv.fetch_place(env.drivers.account("G1"), order, sym, send));
  EXPECT_EQ(ack, (OrderAck{true, "250130000000123", "", false}));
  auto placed = seen("POST", REST + "/order/v1/placeOrder");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(loads(placed[0].body),
            (Json{{"variety", "NORMAL"}, {"tradingsymbol", "NIFTY30JAN2523000CE"}, {"symboltoken", "35003"},
                  {"transactiontype", "BUY"}, {"exchange", "NFO"}, {"ordertype", "LIMIT"},
                  {"producttype", "CARRYFORWARD"}, {"duration", "DAY"}, {"price", "101.5"}, {"squareoff", "0"},
                  {"stoploss", "0"}, {"triggerprice", "0"}, {"quantity", "75"}, {"ordertag", "ent01"}}));
  EXPECT_EQ(find_header(placed[0].headers, "X-MACAddress"), "AA:BB:CC:DD:EE:FF");

  auto book = env.run(drv.fetch_order_book(env.drivers.account("G1"), env.gateway.read_send("G1")));
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].broker_order_id, *ack.broker_order_id);
  EXPECT_EQ(book[0].status, BrokerStatus::complete);
  EXPECT_EQ(book[0].avg_price, Decimal("101.25"));
}

TEST_F(AngelOneAccounts, AMasterThatIsNoListFailsTheLoadAndThePreviousStays) {
  logged_in();
  EXPECT_EQ(env.run(env.masters.load("angelone")), 5u);
  const Instrument bankex{"BFO", "BANKEX", "CE", "2024-10-08", "50000", 15};
  const MasterRow want{bankex.key(), "BANKEX24O0850000CE", "1160913", "1160913", 15, Decimal("0.05"), 0};
  EXPECT_EQ(env.run(env.reads.symbol("G1", bankex)), want);

  wall = DAY2;
  fake.on("GET", "/OpenAPI_File/files/OpenAPIScripMaster.json", Reply::json({{"data", Json::array()}}));
  EXPECT_ANY_THROW(env.run(env.masters.load("angelone")));
  EXPECT_EQ(seen("GET", "/OpenAPI_File/files/OpenAPIScripMaster.json").size(), 2u);
  EXPECT_EQ(env.run(env.reads.symbol("G1", bankex)), want);
}

}  // namespace test_angelone_accounts
}  // namespace executor
