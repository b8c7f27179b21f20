// The Dhan driver end to end through the accounts layer, against the fake
// broker over TLS on 127.0.0.1 (API, auth and static-data hosts): the TOTP
// login with a code oathtool agrees with, the consent login through the
// broker's redirect, a pasted token of another client, an order and the book
// read that tracks it, a refused book read, quotes and the day's master.
#include <gtest/gtest.h>

#include "executor/accounts/accounts.h"
#include "executor/brokers/dhan/dhan.h"
#include "executor/core/text.h"
#include "executor/store/sql/sql.h"
#include "tests/support/accounts_env.h"
#include "tests/support/fake_broker.h"
#include "tests/support/log_capture.h"
#include "tests/support/oathtool.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_dhan_accounts {

using test::FakeBroker;
using test::GoldenRequest;
using test::Received;
using test::Reply;

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/dhan/fixtures" / name);
}

const std::string SECRET = "JBSWY3DPEHPK3PXP";
const std::string TOKEN = "eyJhbGciOiJIUzUxMiJ9.eyJkaGFuQ2xpZW50SWQiOiIxMDAwMDAwMDAxIn0.c2lnbmF0dXJlLW9mLXRoZS10b2tlbg";

using test::oathtool_now;

class DhanAccounts : public ::testing::Test {
 protected:
  DhanAccounts() {
    fake.on("GET", "/api-data/api-scrip-master.csv", Reply::text(fixture("scrip_master.csv")));
  }

  std::vector<Received> seen(const std::string& method, const std::string& path) const {
    std::vector<Received> out;
    for (const Received& r : fake.requests())
      if (r.method == method && r.path() == path) out.push_back(r);
    return out;
  }
  void logged_in() {
    env.add("D1", "dhan", {{"pin", "4321"}}, {{"access_token", "at-1"}, {"client_id", "1000000001"}},
            {{"client_code", "1000000001"}});
  }
  // Everything the executor kept about the account's calls: the traffic
  // journal and the login replies kept with the profile.
  std::string kept(const std::string& ref) {
    std::string all;
    for (const Json& r : env.store.sql().q("SELECT * FROM traffic")) all += r.dump();
    return all + env.profiles.raw(ref).dump();
  }
  template <typename T>
  std::string refusal(boost::asio::awaitable<T> op) {
    try {
      env.run(std::move(op));
    } catch (const BrokerError& e) {
      return e.what();
    }
    return "no error";
  }

  test::TempDir tmp;
  FakeBroker fake{tmp.path()};
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", "https://api.dhan.co=" + fake.origin() + ",https://auth.dhan.co=" +
                                                     fake.origin() + ",https://images.dhan.co=" + fake.origin()};
  test::AccountsEnv env{fake.ca_file().string()};
  const Instrument call{"NFO", "NIFTY", "CE", "2025-01-30", "23500", 75};
};

TEST_F(DhanAccounts, TotpLoginSendsPinAndCodeAndKeepsThemOutOfLogsAndJournals) {
  fake.on("POST", "/app/generateAccessToken",
          Reply::json({{"dhanClientId", "1000000001"}, {"dhanClientName", "A Trader"}, {"dhanClientUcc", "ABCD1234"},
                       {"givenPowerOfAttorney", false}, {"accessToken", TOKEN}, {"expiryTime", "2025-01-31T09:15:00"}}));
  fake.on("GET", "/v2/profile", Reply::json({{"dhanClientId", "1000000001"}, {"tokenValidity", "31/01/2025 09:15"}}));
  env.add("D1", "dhan", {{"login_method", "totp_auto"}, {"pin", " 4321 "}, {"totp_secret", SECRET}}, {},
          {{"client_code", "1000000001"}});

  test::LogCapture logs;
  const std::string before = oathtool_now(SECRET);
  Json profile = env.run(env.login.complete_login("D1", Json::object()));
  const std::string after = oathtool_now(SECRET);

  auto sent = seen("POST", "/app/generateAccessToken");
  ASSERT_EQ(sent.size(), 1u);
  const std::string prefix = "/app/generateAccessToken?dhanClientId=1000000001&pin=4321&totp=";
  ASSERT_EQ(sent[0].target.rfind(prefix, 0), 0u) << sent[0].target;
  const std::string code = sent[0].target.substr(prefix.size());
  EXPECT_TRUE(code == before || code == after) << code << " vs " << before << "/" << after;
  EXPECT_EQ(find_header(sent[0].headers, "Accept"), "application/json");
  EXPECT_TRUE(sent[0].body.empty());

  EXPECT_EQ(env.session("D1")["access_token"], TOKEN);
  EXPECT_EQ(env.session("D1")["client_name"], "A Trader");
  EXPECT_EQ(profile["client_code"], "1000000001");
  EXPECT_EQ(profile["name"], "A Trader");
  auto reads = seen("GET", "/v2/profile");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(find_header(reads[0].headers, "access-token"), TOKEN);

  const std::string journal = kept("D1") + logs.text();
  for (const std::string& secret : {std::string("4321"), code, TOKEN})
    EXPECT_EQ(journal.find(secret), std::string::npos) << secret;
}

TEST_F(DhanAccounts, ConsentLoginFinishesThroughTheBrokersRedirect) {
  fake.on("POST", "/app/generate-consent", Reply::json({{"consentAppId", "ca-77"}, {"consentAppStatus", "GENERATED"}}));
  fake.on("GET", "/app/consumeApp-consent",
          Reply::json({{"dhanClientId", "1000000001"},
                       {"dhanClientName", "A Trader"},
                       {"accessToken", TOKEN},
                       {"expiryTime", "2025-01-31T09:15:00"}}));
  fake.on("GET", "/v2/profile", Reply::json({{"dhanClientId", "1000000001"}}));
  env.add("D1", "dhan", {{"login_method", "api_key"}, {"app_id", "key-1"}, {"app_secret", "app-secret-1"},
                         {"pin", "4321"}},
          {}, {{"client_code", "1000000001"}});

  try {
    env.run(env.login.complete_login("D1", Json::object()));
    ADD_FAILURE() << "the consent did not ask for Dhan's page";
  } catch (const brokers::NeedInput& e) {
    EXPECT_EQ(e.state.get("url"), "https://auth.dhan.co/login/consentApp-login?consentAppId=ca-77");
  }
  ASSERT_EQ(seen("POST", "/app/generate-consent").size(), 1u);
  EXPECT_TRUE(seen("POST", "/app/generateAccessToken").empty()) << "the PIN of another method was used";

  // Dhan sends the browser back with the one-time token.
  Json redirect = {{"tokenId", "tid-1"}};
  ASSERT_EQ(env.login.callback_account("dhan", redirect), "D1");
  Json profile = env.run(env.login.complete_login("D1", redirect));
  EXPECT_EQ(profile["name"], "A Trader");
  EXPECT_EQ(env.session("D1")["access_token"], TOKEN);

  auto finish = seen("GET", "/app/consumeApp-consent");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_TRUE(test::matches_golden(
      finish[0], GoldenRequest{"GET",
                               "https://auth.dhan.co/app/consumeApp-consent?tokenId=tid-1",
                               {{"Accept", "application/json"}, {"app_id", "key-1"}, {"app_secret", "app-secret-1"}},
                               ""}));
  EXPECT_EQ(kept("D1").find("app-secret-1"), std::string::npos);
}

TEST_F(DhanAccounts, APastedTokenOfAnotherClientIsRefused) {
  fake.on("GET", "/v2/profile", Reply::json({{"dhanClientId", 1000000002}}));
  env.add("D1", "dhan", {{"login_method", "token"}, {"pin", "4321"}}, {}, {{"client_code", "1000000001"}});
  EXPECT_EQ(refusal(env.login.complete_login("D1", Json{{"access_token", "pasted-tok"}})),
            "Dhan login failed: this token belongs to client id 1000000002, not 1000000001");
  EXPECT_TRUE(seen("POST", "/app/generateAccessToken").empty());
  EXPECT_EQ(env.session("D1"), Json::object());
}

TEST_F(DhanAccounts, PlacedOrderIsTrackedThroughTheBook) {
  logged_in();
  fake.on("POST", "/v2/orders", Reply::json({{"orderId", "112111182198"}, {"orderStatus", "PENDING"}}));
  Json row = {{"dhanClientId", "1000000001"}, {"orderId", "112111182198"}, {"correlationId", "ent01"},
              {"orderStatus", "TRADED"}, {"transactionType", "BUY"}, {"exchangeSegment", "NSE_FNO"},
              {"productType", "MARGIN"}, {"tradingSymbol", "NIFTY-Jan2025-23500-CE"}, {"securityId", "35001"},
              {"quantity", 75}, {"filledQty", 75}, {"price", 101.05}, {"averageTradedPrice", 101.0}};
  fake.on("GET", "/v2/orders", Reply::json(Json::array({row})));

  EXPECT_EQ(env.run(env.masters.load("dhan")), 8u);
  const brokers::BrokerDriver& drv = env.drivers.order_driver("D1");
  MasterRow sym = env.run(env.reads.symbol("D1", call));
  EXPECT_EQ(sym, (MasterRow{call.key(), "NIFTY-Jan2025-23500-CE", "35001", "35001", 75, Decimal("0.05"), 0}));
  Order order{"o-1", call, Side::buy, 75, Decimal("101.05"), "NRML", "ent-01"};
  brokers::Send send = [this](Request r) { return env.gateway.send("D1", std::move(r), true); };
  OrderAck ack = env.run(drv.fetch_place(env.drivers.account("D1"), order, sym, send));
  EXPECT_EQ(ack, (OrderAck{true, "112111182198", "", false}));

  auto placed = seen("POST", "/v2/orders");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_TRUE(test::matches_golden(
      placed[0],
      GoldenRequest{"POST", "https://api.dhan.co/v2/orders",
                    {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"access-token", "at-1"}},
                    R"({"dhanClientId":"1000000001","correlationId":"ent01","transactionType":"BUY",)"
                    R"("exchangeSegment":"NSE_FNO","productType":"MARGIN","orderType":"LIMIT","validity":"DAY",)"
                    R"("securityId":"35001","quantity":75,"disclosedQuantity":0,"price":101.05,"triggerPrice":0.0,)"
                    R"("afterMarketOrder":false,"amoTime":"OPEN"})"}));

  auto book = env.run(drv.fetch_order_book(env.drivers.account("D1"), env.gateway.read_send("D1")));
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].broker_order_id, *ack.broker_order_id);
  EXPECT_EQ(book[0].status, BrokerStatus::complete);
  EXPECT_EQ(book[0].filled_qty, 75);
  EXPECT_EQ(book[0].avg_price, Decimal("101"));
  EXPECT_EQ(book[0].tag, "ent01");
}

TEST_F(DhanAccounts, ARefusedBookReadIsNeverAnEmptyBook) {
  logged_in();
  fake.on("GET", "/v2/orders",
          Reply::json({{"errorType", "Input_Exception"}, {"errorCode", "DH-905"},
                       {"errorMessage", "Missing required fields, bad values for parameters etc."}},
                      400));
  fake.on("GET", "/v2/positions", Reply::json({{"data", Json::array()}}));
  const std::string why =
      "Dhan: order book could not be read (HTTP 400): Missing required fields, bad values for parameters etc. (DH-905)";
  EXPECT_EQ(refusal(env.drivers.driver("D1").fetch_order_book(env.drivers.account("D1"), env.gateway.read_send("D1"))),
            why);
  Json book = env.run(env.reads.broker_book("D1"));
  EXPECT_EQ(book["orders_error"], why);
  EXPECT_EQ(book["positions"], Json::array());
}

TEST_F(DhanAccounts, ALotSizeWithLettersFailsTheWholeLoadAndNothingOfItIsKept) {
  logged_in();
  fake.then("GET", "/api-data/api-scrip-master.csv",
            Reply::text(fixture("scrip_master.csv") +
                        "NSE,D,35099,OPTIDX,0,NIFTY-Jan2025-24100-CE,75a,NIFTY 30 JAN 24100 CALL,2025-01-30 14:30:00,"
                        "24100.00000,CE,5.0000,M,OP,NA,NIFTY\n"));
  EXPECT_NE(refusal(env.masters.load("dhan"))
                .find("Dhan symbol list, row 17: the lot size \"75a\" of NIFTY-Jan2025-24100-CE is not a number"),
            std::string::npos);
  // Nothing of the broken list was kept: the next load downloads afresh.
  EXPECT_EQ(env.run(env.masters.load("dhan")), 8u);
  EXPECT_EQ(seen("GET", "/api-data/api-scrip-master.csv").size(), 2u);
}

TEST_F(DhanAccounts, QuotesForThreeRowsGoInOneCall) {
  logged_in();
  env.run(env.masters.load("dhan"));
  const Instrument put{"NFO", "NIFTY", "PE", "2025-01-30", "23500", 75};
  const Instrument sensex{"BFO", "SENSEX", "PE", "2025-01-28", "80000", 20};
  Json data = {{"NSE_FNO",
                {{"35001", {{"last_price", 101.5}, {"depth", {{"buy", {{{"price", 101.4}}}}, {"sell", {{{"price", 101.6}}}}}}}},
                 {"35002", {{"last_price", 88.0}}}}},
               {"BSE_FNO", {{"833616", {{"last_price", 212.5}}}}}};
  fake.on("POST", "/v2/marketfeed/quote", Reply::json({{"data", data}, {"status", "success"}}));

  auto prices = env.run(env.reads.quotes({call, put, sensex}, {"D1"}));
  auto sent = seen("POST", "/v2/marketfeed/quote");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"NSE_FNO":[35001,35002],"BSE_FNO":[833616]})");
  EXPECT_EQ(find_header(sent[0].headers, "client-id"), "1000000001");
  EXPECT_EQ(prices.size(), 3u);
}

}  // namespace test_dhan_accounts
}  // namespace executor
