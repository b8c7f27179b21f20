// The Groww driver end to end through the accounts layer, against the fake
// broker over TLS on 127.0.0.1: the TOTP login checked with oathtool, an
// order and the book read that tracks it, and a book reply that was no book.
#include <gtest/gtest.h>

#include <ctime>

#include "executor/accounts/accounts.h"
#include "executor/brokers/groww/groww.h"
#include "executor/core/text.h"
#include "tests/support/accounts_env.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_groww_accounts {

using test::FakeBroker;
using test::Received;
using test::Reply;

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/groww/fixtures" / name);
}

const std::string SECRET = "JBSWY3DPEHPK3PXP";

// The codes oathtool gives around now, so a step boundary cannot fail the test.
std::vector<std::string> oathtool_codes() {
  std::vector<std::string> out;
  const std::time_t now = std::time(nullptr);
  for (std::time_t at : {now - 30, now, now + 30}) {
    auto r = test::sh("oathtool --totp -b " + SECRET + " --now '@" + std::to_string(at) + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    out.push_back(trim(r.output));
  }
  return out;
}

class GrowwAccounts : public ::testing::Test {
 protected:
  GrowwAccounts() {
    vars.set("EXECUTOR_DATA", env.dir.str());
    fake.on("GET", "/instruments/instrument.csv", Reply::text(fixture("instrument.csv")));
  }
  std::vector<Received> seen(const std::string& method, const std::string& path) const {
    std::vector<Received> out;
    for (const Received& r : fake.requests())
      if (r.method == method && r.path() == path) out.push_back(r);
    return out;
  }
  void logged_in() { env.add("G1", "groww", {{"api_key", "key-1"}, {"totp_secret", SECRET}}, {{"access_token", "tok"}}); }

  test::TempDir tmp;
  FakeBroker fake{tmp.path()};
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", "https://api.groww.in=" + fake.origin() +
                                                     ",https://growwapi-assets.groww.in=" + fake.origin()};
  test::ScopedEnv vars;
  test::AccountsEnv env{fake.ca_file().string()};
  const Instrument call{"NFO", "NIFTY", "CE", "2026-01-27", "24500", 75};
};

TEST_F(GrowwAccounts, TotpLoginSendsTheCodeOathtoolGives) {
  fake.on("POST", "/v1/token/api/access", Reply::json({{"token", "gtok"}, {"tokenRefId", "r"}, {"isActive", true}}));
  fake.on("GET", "/v1/user/detail", Reply::json(loads(fixture("user_detail.json"))));
  env.add("G1", "groww", {{"api_key", " key-1 "}, {"totp_secret", "jbsw y3dp ehpk 3pxp"}});

  Json profile = env.run(env.login.complete_login("G1", Json::object()));
  EXPECT_EQ(profile["client_code"], "XYZ123");
  EXPECT_EQ(env.session("G1")["access_token"], "gtok");
  auto access = seen("POST", "/v1/token/api/access");
  ASSERT_EQ(access.size(), 1u);
  EXPECT_EQ(find_header(access[0].headers, "Authorization"), "Bearer key-1");
  EXPECT_FALSE(find_header(access[0].headers, "X-API-VERSION"));
  Json sent = loads(access[0].body);
  EXPECT_EQ(sent["key_type"], "totp");
  auto codes = oathtool_codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), sent["totp"].get<std::string>()), codes.end()) << sent.dump();
  auto reads = seen("GET", "/v1/user/detail");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(find_header(reads[0].headers, "X-API-VERSION"), "1.0");
}

TEST_F(GrowwAccounts, PlacedOrderIsTrackedThroughTheBook) {
  logged_in();
  fake.on("POST", "/v1/order/create", Reply::json(loads(fixture("create_order.json"))));
  Json row = {{"groww_order_id", "GMK39038RDT490CCVRO"}, {"trading_symbol", "NIFTY26JAN24500CE"},
              {"order_status", "EXECUTED"}, {"quantity", 75}, {"filled_quantity", 75}, {"price", 212.5},
              {"average_fill_price", 212.55}, {"exchange", "NSE"}, {"segment", "FNO"}, {"transaction_type", "BUY"},
              {"order_reference_id", "ent01-00"}};
  fake.on("GET", "/v1/order/list", Reply::json({{"status", "SUCCESS"}, {"payload", {{"order_list", {row}}}}}));

  const brokers::BrokerDriver& drv = env.drivers.order_driver("G1");
  ASSERT_GT(env.run(env.masters.load("groww")), 0u);
  MasterRow sym = env.run(env.reads.symbol("G1", call));
  EXPECT_EQ(sym.broker_symbol, "NIFTY26JAN24500CE");
  EXPECT_EQ(sym.freeze_qty, 1800) << "the day's master gave the row";
  Order order{"o-1", call, Side::buy, 75, Decimal("212.50"), "NRML", "ent-01"};
  brokers::Send send = [this](Request r) { return env.gateway.send("G1", std::move(r), true); };
  OrderAck ack = env.run(drv.fetch_place(env.drivers.account("G1"), order, sym, send));
  EXPECT_EQ(ack, (OrderAck{true, "GMK39038RDT490CCVRO", "", false}));
  auto placed = seen("POST", "/v1/order/create");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(loads(placed[0].body)["order_reference_id"], "ent01-00");

  auto book = env.run(drv.fetch_order_book(env.drivers.account("G1"), env.gateway.read_send("G1")));
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].broker_order_id, *ack.broker_order_id);
  EXPECT_EQ(book[0].tag, drv.make_tag(order.tag));
  EXPECT_EQ(book[0].status, BrokerStatus::complete);
  auto reads = seen("GET", "/v1/order/list");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].target, "/v1/order/list?segment=FNO&page=0&page_size=100");
}

TEST_F(GrowwAccounts, AnHtmlErrorPageIsNeverReadAsAnEmptyBook) {
  logged_in();
  fake.on("GET", "/v1/order/list", Reply{400, {{"Content-Type", "text/html"}}, "<html><h1>400 Bad Request</h1></html>"});
  const brokers::BrokerDriver& drv = env.drivers.driver("G1");
  try {
    env.run(drv.fetch_order_book(env.drivers.account("G1"), env.gateway.read_send("G1")));
    ADD_FAILURE() << "the book read passed";
  } catch (const BrokerError& e) {
    EXPECT_STREQ(e.what(), "Groww: order book could not be read (HTTP 400)");
  }
}

}  // namespace test_groww_accounts
}  // namespace executor
