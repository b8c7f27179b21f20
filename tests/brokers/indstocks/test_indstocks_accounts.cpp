// The INDstocks driver end to end through the accounts layer, against the
// fake broker over TLS on 127.0.0.1 (the API and token hosts): the TOTP login
// with a code oathtool agrees with, a pasted token, an order and the book
// read that tracks it, a refused book read, and both masters.
#include <gtest/gtest.h>

#include "executor/accounts/accounts.h"
#include "executor/brokers/indstocks/indstocks.h"
#include "executor/store/sql/sql.h"
#include "tests/support/accounts_env.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/log_capture.h"
#include "tests/support/oathtool.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_indstocks_accounts {

using test::FakeBroker;
using test::GoldenRequest;
using test::Received;
using test::Reply;

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/indstocks/fixtures" / name);
}

const std::string SECRET = "JBSWY3DPEHPK3PXP";

class IndStocksAccounts : public ::testing::Test {
 protected:
  IndStocksAccounts() {
    fake.on("GET", "/market/instruments", [](const Received& r) {
      return Reply::text(fixture(r.target.find("source=fno") != std::string::npos ? "fno.csv" : "equity.csv"));
    });
    fake.on("GET", "/user/profile", Reply::json(loads(fixture("user_profile.json"))));
  }
  std::vector<Received> seen(const std::string& method, const std::string& path) const {
    return test::requests_to(fake, method, path);
  }
  void logged_in() {
    env.add("I1", "indstocks", {{"login_method", "token"}}, {{"access_token", "tok-1"}, {"client_id", "5960668"}});
  }
  template <typename T>
  std::string refusal(boost::asio::awaitable<T> op) {
    return test::refusal([&] { env.run(std::move(op)); });
  }

  test::TempDir tmp;
  FakeBroker fake{tmp.path()};
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS",
                        "https://api.indstocks.com=" + fake.origin() + ",https://auth.indstocks.com=" + fake.origin()};
  test::AccountsEnv env{fake.ca_file().string()};
  const Instrument call{"NFO", "NIFTY", "CE", "2025-01-30", "24500", 75};
};

TEST_F(IndStocksAccounts, TotpLoginSendsTheCodeOathtoolAgreesWithAndKeepsTheProfile) {
  fake.on("POST", "/generate/token", Reply::json({{"status", "success"}, {"data", {{"token", "tok-abc"}}}}));
  env.add("I1", "indstocks",
          {{"login_method", "totp_auto"}, {"api_key", "CID-1"}, {"mpin", "4321"}, {"totp_secret", SECRET}});

  test::LogCapture logs;
  const std::string before = test::oathtool_now(SECRET);
  Json profile = env.run(env.login.complete_login("I1", Json::object()));
  const std::string after = test::oathtool_now(SECRET);

  auto sent = seen("POST", "/generate/token");
  ASSERT_EQ(sent.size(), 1u);
  const Json body = loads(sent[0].body);
  const std::string code = body.value("totp", "");
  EXPECT_TRUE(code == before || code == after) << code << " vs " << before << "/" << after;
  EXPECT_TRUE(test::matches_golden(
      sent[0], GoldenRequest{"POST", "https://auth.indstocks.com/generate/token",
                             {{"x-api-key", "CID-1"}, {"Content-Type", "application/json"}},
                             R"({"mpin":"4321","totp":")" + code + R"("})"}));
  EXPECT_EQ(profile, (Json{{"client_code", "5960668"}, {"name", "Aditya Mishra"}}));
  EXPECT_EQ(env.session("I1")["access_token"], "tok-abc");
  EXPECT_EQ(env.session("I1")["client_id"], "5960668");
  for (const Received& r : seen("GET", "/user/profile")) EXPECT_EQ(find_header(r.headers, "Authorization"), "tok-abc");

  std::string kept = logs.text() + env.profiles.raw("I1").dump();
  for (const Json& r : env.store.sql().q("SELECT * FROM traffic")) kept += r.dump();
  for (const std::string& secret : {std::string("4321"), code, std::string("tok-abc")})
    EXPECT_EQ(kept.find(secret), std::string::npos) << secret;
}

TEST_F(IndStocksAccounts, APastedTokenIsCheckedAndTheSavedTotpSetupIsNotUsed) {
  env.add("I1", "indstocks", {{"login_method", "token"}, {"api_key", "CID-1"}, {"mpin", "4321"}});
  Json profile = env.run(env.login.complete_login("I1", Json{{"access_token", " pasted-1 "}}));
  EXPECT_EQ(profile["client_code"], "5960668");
  EXPECT_EQ(env.session("I1")["access_token"], "pasted-1");
  EXPECT_TRUE(seen("POST", "/generate/token").empty());
  EXPECT_EQ(find_header(seen("GET", "/user/profile").at(0).headers, "Authorization"), "pasted-1");
}

TEST_F(IndStocksAccounts, PlacedOrderIsTrackedThroughTheBook) {
  logged_in();
  fake.on("POST", "/order", Reply::json({{"status", "success"}, {"data", {{"order_id", "250130000012345"}}}}));
  Json row = {{"id", "250130000012345"}, {"status", "SUCCESS"}, {"requested_qty", 75}, {"traded_qty", 75},
              {"traded_price", 101.25}, {"requested_price", 101.5}, {"txn_type", "BUY"}, {"remarks", "ent01"},
              {"trading_symbol", "NIFTY-Jan2025-24500-CE"}, {"security_id", "35001"}};
  fake.on("GET", "/order-book", Reply::json({{"status", "success"}, {"data", Json::array({row})}}));

  EXPECT_EQ(env.run(env.masters.load("indstocks")), 9u);
  const brokers::BrokerDriver& drv = env.drivers.order_driver("I1");
  MasterRow sym = env.run(env.reads.symbol("I1", call));
  Order order{"o-1", call, Side::buy, 75, Decimal("101.50"), "NRML", "ent-01"};
  brokers::Send send = [this](Request r) { return env.gateway.send("I1", std::move(r), true); };
  OrderAck ack = env.run(drv.fetch_place(env.drivers.account("I1"), order, sym, send));
  EXPECT_EQ(ack, (OrderAck{true, "250130000012345", "", false}));

  auto placed = seen("POST", "/order");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_TRUE(test::matches_golden(
      placed[0], GoldenRequest{"POST", "https://api.indstocks.com/order",
                               {{"Content-Type", "application/json"}, {"Authorization", "tok-1"}},
                               R"({"txn_type":"BUY","exchange":"NSE","segment":"DERIVATIVE","product":"MARGIN",)"
                               R"("order_type":"LIMIT","limit_price":101.5,"validity":"DAY","security_id":"35001",)"
                               R"("qty":75,"is_amo":false,"algo_id":"99999","remarks":"ent01"})"}));

  auto book = env.run(drv.fetch_order_book(env.drivers.account("I1"), env.gateway.read_send("I1")));
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].broker_order_id, *ack.broker_order_id);
  EXPECT_EQ(book[0].status, BrokerStatus::complete);
  EXPECT_EQ(book[0].filled_qty, 75);
  EXPECT_EQ(book[0].avg_price, Decimal("101.25"));
  EXPECT_EQ(book[0].tag, "ent01");
}

TEST_F(IndStocksAccounts, AnHtmlErrorPageIsNeverReadAsAnEmptyBook) {
  logged_in();
  fake.on("GET", "/order-book", Reply{400, {{"Content-Type", "text/html"}}, "<html><h1>400 Bad Request</h1></html>"});
  fake.on("GET", "/portfolio/positions", Reply::json({{"status", "success"}, {"data", {{"net_positions", Json::array()}}}}));
  const std::string why = "INDstocks: could not read the order book: <html><h1>400 Bad Request</h1></html>";
  EXPECT_EQ(refusal(env.drivers.driver("I1").fetch_order_book(env.drivers.account("I1"), env.gateway.read_send("I1"))),
            why);
  Json book = env.run(env.reads.broker_book("I1"));
  EXPECT_EQ(book["orders_error"], why);
  EXPECT_EQ(book["positions"], Json::array());
}

TEST_F(IndStocksAccounts, BothMastersAreFetchedWithoutTheLoginAndMakeTheDaysMaster) {
  logged_in();
  EXPECT_EQ(env.run(env.masters.load("indstocks")), 9u);
  auto fetched = seen("GET", "/market/instruments");
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[0].target, "/market/instruments?source=fno");
  EXPECT_EQ(fetched[1].target, "/market/instruments?source=equity");
  EXPECT_FALSE(find_header(fetched[0].headers, "Authorization"));
  EXPECT_EQ(env.run(env.reads.symbol("I1", call)),
            (MasterRow{call.key(), "NIFTY-Jan2025-24500-CE", "35001", "35001", 75, Decimal("0.05"), 1800}));
  EXPECT_EQ(env.run(env.reads.symbol("I1", Instrument{"BSE", "RELIANCE", "EQ"})).broker_token, "500325");
}

}  // namespace test_indstocks_accounts
}  // namespace executor
