// The Samco driver end to end through the accounts layer, against the fake
// broker over TLS on 127.0.0.1: the key login whose profile is the funds
// call, an order placed and found in the next book read (Samco is polled),
// a book refused as "User not found" that must not read as empty, and the
// scrip master the fake broker serves.
#include <gtest/gtest.h>

#include "executor/accounts/accounts.h"
#include "executor/accounts/live_switch.h"
#include "executor/brokers/samco/samco.h"
#include "tests/support/accounts_env.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_driver.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_samco_accounts {

using test::FakeBroker;
using test::GoldenRequest;
using test::Received;
using test::Reply;

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/samco/fixtures" / name);
}

Reply published(const std::string& name, int status = 200) {
  Reply r = Reply::text(fixture(name), status);
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

class SamcoAccounts : public ::testing::Test {
 protected:
  SamcoAccounts() {
    fake.on("GET", "/doc/ScripMaster.csv", Reply::text(fixture("ScripMaster.csv")));
    fake.on("GET", "/limit/getLimits", published("limits.json"));
  }
  std::vector<Received> seen(const std::string& method, const std::string& path) const {
    return test::requests_to(fake, method, path);
  }
  void logged_in() {
    env.add("M1", "samco", {{"api_key", "key-1"}, {"api_secret", "sec-1"}}, {{"access_token", "sess-1"}});
  }

  test::ScopedDriver driver{"samco", "samco", "Samco"};
  test::TempDir tmp;
  FakeBroker fake{tmp.path()};
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", "https://tradeapi.samco.in=" + fake.origin() +
                                                     ",https://developers.stocknote.com=" + fake.origin()};
  test::AccountsEnv env{fake.ca_file().string()};
  const Instrument call{"NFO", "NIFTY", "CE", "2024-06-27", "23000", 25};
};

TEST_F(SamcoAccounts, KeyLoginKeepsTheSessionAndChecksItThroughFunds) {
  fake.on("POST", "/session/token", published("login.json"));
  env.add("M1", "samco", {{"api_key", " key-1 "}, {"api_secret", "sec-1"}});
  EXPECT_EQ(env.run(env.login.complete_login("M1", Json::object())),
            (Json{{"client_code", "CLIENT_ID"}, {"name", "client_name"}}));
  EXPECT_TRUE(test::matches_golden(seen("POST", "/session/token").back(),
                                   GoldenRequest{"POST",
                                                 "https://tradeapi.samco.in/session/token",
                                                 {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                                                 R"({"apiKey":"key-1","apiSecret":"sec-1"})"}));
  Json session = env.session("M1");
  session.erase("_at");
  EXPECT_EQ(session, (Json{{"access_token", "cbcc85c02d057187a4c6512ae0978946"},
                           {"client_code", "CLIENT_ID"},
                           {"account_name", "client_name"}}));
  ASSERT_EQ(seen("GET", "/limit/getLimits").size(), 1u);
  EXPECT_EQ(find_header(seen("GET", "/limit/getLimits")[0].headers, "x-session-token"),
            "cbcc85c02d057187a4c6512ae0978946");
}

TEST_F(SamcoAccounts, APlacedOrderIsFoundByPollingTheBook) {
  logged_in();
  fake.on("POST", "/order/placeOrder", published("place_order.json"));
  fake.on("GET", "/order/orderBook", published("order_book.json"));
  EXPECT_EQ(env.run(env.masters.load("samco")), 4u);
  const MasterRow sym = env.run(env.reads.symbol("M1", call));
  EXPECT_EQ(sym.broker_symbol, "NIFTY24JUN23000CE");
  EXPECT_EQ(sym.exch_token, "35001");

  const brokers::BrokerDriver& drv = env.drivers.order_driver("M1");
  EXPECT_FALSE(drv.has_stream);
  const Order order{"o-1", call, Side::buy, 50, Decimal("101.50"), "NRML", "ent-01"};
  const OrderAck ack = env.run(drv.fetch_place(
      env.drivers.account("M1"), order, sym, [this](Request r) { return env.gateway.send("M1", std::move(r), true); }));
  EXPECT_EQ(ack, (OrderAck{true, "200616000000350", "", false}));
  EXPECT_TRUE(test::matches_golden(
      seen("POST", "/order/placeOrder").back(),
      GoldenRequest{
          "POST",
          "https://tradeapi.samco.in/order/placeOrder",
          {{"x-session-token", "sess-1"}, {"Content-Type", "application/json"}, {"Accept", "application/json"}},
          R"({"symbolName":"NIFTY24JUN23000CE","exchange":"NFO","transactionType":"BUY","orderType":"L",)"
          R"("quantity":"50","price":"101.5","orderValidity":"DAY","productType":"NRML",)"
          R"("afterMarketOrderFlag":"NO"})"}));
  const auto book = env.run(drv.fetch_order_book(env.drivers.account("M1"), env.gateway.read_send("M1")));
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].broker_order_id, *ack.broker_order_id);
  EXPECT_EQ(book[0].status, BrokerStatus::open);
}

TEST_F(SamcoAccounts, ABookRefusedAsUserNotFoundRaises) {
  logged_in();
  fake.on("GET", "/order/orderBook", Reply::json({{"status", "Failure"}, {"statusMessage", "User not found"}}, 400));
  const brokers::BrokerDriver& drv = env.drivers.order_driver("M1");
  EXPECT_EQ(
      test::refusal([&] { env.run(drv.fetch_order_book(env.drivers.account("M1"), env.gateway.read_send("M1"))); }),
      "Samco: could not read the order book: User not found");
  fake.on("GET", "/order/orderBook", Reply::json({{"status", "Failure"}, {"statusMessage", "No orders found"}}, 400));
  EXPECT_TRUE(env.run(drv.fetch_order_book(env.drivers.account("M1"), env.gateway.read_send("M1"))).empty());
}

}  // namespace test_samco_accounts
}  // namespace executor
