// The Motilal Oswal driver end to end through the accounts layer, against
// the fake broker over TLS on 127.0.0.1: the two-call login with its TOTP
// checked by oathtool, a wrong API secret refused, an order sent in lots, a
// modify that needs the book read before it, a broken book read that leaves
// the cache alone, and both CSV masters.
#include <gtest/gtest.h>

#include "executor/accounts/accounts.h"
#include "executor/brokers/motilal/motilal.h"
#include "executor/core/text.h"
#include "tests/support/accounts_env.h"
#include "tests/support/oathtool.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_motilal_accounts {

using test::FakeBroker;
using test::Received;
using test::Reply;

const std::string SECRET = "JBSWY3DPEHPK3PXP";
// Friday 2025-01-31 and Monday 2025-02-03, 10:00 India time.
constexpr double DAY1 = 1738297800.0, DAY2 = 1738557000.0;
const std::string REST = "/rest";

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/motilal/fixtures" / name);
}

// The code an independent TOTP implementation gives for the secret now.
using test::oathtool_now;

Json ok_with(Json extra) {
  Json b = {{"status", "SUCCESS"}, {"message", "SUCCESS"}, {"errorcode", ""}};
  for (auto& [k, v] : extra.items()) b[k] = v;
  return b;
}

const std::string BSEFO =
    "exchangename,scripcode,scripshortname,instrumentname,optiontype,strikeprice,expirydate,scripname,marketlot,"
    "ticksize,maxqtyperorder\n"
    "BSEFO,1160913,SENSEX,OPTIDX,CE,80000,25-Mar-2025,SENSEX 25-Mar-2025 CE 80000,20,0.05,1000\n";

class MotilalAccounts : public ::testing::Test {
 protected:
  MotilalAccounts() {
    vars.set("EXECUTOR_DATA", env.dir.str());
    env.drivers.set_detected({{"public_ip", "203.0.113.7"}, {"mac", "AA:BB:CC:DD:EE:FF"}});
    env.wall.set([this] { return wall; });
    fake.on("GET", "/getscripmastercsv", [this](const Received& r) {
      return r.target.ends_with("name=BSEFO") ? Reply::text(bsefo) : Reply::text(fixture("nsefo.csv"));
    });
  }

  std::vector<Received> seen(const std::string& path) const { return test::requests_to(fake, "POST", path); }

  void logged_in() {
    env.add("M1", "motilal", {{"api_key", "key-1"}, {"api_secret", "sec-1"}, {"password", "pw"}, {"dob", "01/01/1990"}},
            {{"access_token", "auth-1"}, {"mo_accesstoken", "mo-1"}}, {{"client_code", "AB123"}});
  }
  brokers::Send order_send() {
    return [this](Request r) { return env.gateway.send("M1", std::move(r), true); };
  }
  // The lastmodifiedtime a modify of `id` carries, or the refusal.
  std::string modify_time(const std::string& id) {
    try {
      const Json b =
          *env.drivers.order_driver("M1").modify(env.drivers.account("M1"), id, order, sym, 150, Decimal("99")).json;
      return b["lastmodifiedtime"];
    } catch (const brokers::BrokerError& e) {
      return e.what();
    }
  }

  double wall = DAY1;
  std::string bsefo = BSEFO;
  test::TempDir tmp;
  FakeBroker fake{tmp.path()};
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", "https://openapi.motilaloswal.com=" + fake.origin()};
  test::ScopedEnv vars;
  test::AccountsEnv env{fake.ca_file().string()};
  const Instrument nifty{"NFO", "NIFTY", "CE", "2025-03-27", "22000", 75};
  MasterRow sym{"NFO|NIFTY|CE|2025-03-27|22000", "NIFTY 27-Mar-2025 CE 22000", "35003", "35003", 75,
                Decimal("0.05"), 1800};
  Order order{"o-1", nifty, Side::buy, 150, Decimal("101.50"), "NRML", "ent-01"};
};

TEST_F(MotilalAccounts, TheLoginMakesBothCallsWithTheCurrentCode) {
  fake.on("POST", REST + "/login/v7/authdirectapi", Reply::json(ok_with({{"AuthToken", "auth-new"}})));
  fake.on("POST", REST + "/login/v1/getaccesstoken", Reply::json(ok_with({{"accesstoken", "mo-new"}})));
  fake.on("POST", REST + "/login/v5/getprofile",
          Reply::json(ok_with({{"data", {{"clientcode", "AB123"}, {"name", "A Trader"}}}})));
  env.add("M1", "motilal",
          {{"api_key", "key-1"}, {"api_secret", "sec-1"}, {"password", "pw"}, {"dob", "01/01/1990"},
           {"totp_secret", "jbsw y3dp ehpk 3pxp"}},
          Json::object(), {{"client_code", "ab123"}});

  // A code computed across a 30-second boundary is tried again.
  std::string sent, before, after;
  for (int tries = 0; tries < 3; ++tries) {
    before = oathtool_now(SECRET);
    Json profile = env.run(env.login.complete_login("M1", Json::object()));
    after = oathtool_now(SECRET);
    EXPECT_EQ(profile, (Json{{"client_code", "AB123"}, {"name", "A Trader"}}));
    sent = Json::parse(seen(REST + "/login/v7/authdirectapi").back().body)["totp"];
    if (before == after) break;
  }
  ASSERT_EQ(before.size(), 6u) << "oathtool gave no code";
  EXPECT_EQ(sent, after);

  const Received login = seen(REST + "/login/v7/authdirectapi").back();
  EXPECT_EQ(find_header(login.headers, "ClientPublicIp"), "203.0.113.7");
  EXPECT_EQ(find_header(login.headers, "MacAddress"), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(find_header(login.headers, "Authorization"), std::nullopt);
  const Received second = seen(REST + "/login/v1/getaccesstoken").back();
  EXPECT_EQ(find_header(second.headers, "Authorization"), "auth-new");
  EXPECT_EQ(second.body, "");
  EXPECT_EQ(env.session("M1")["access_token"], "auth-new");
  EXPECT_EQ(env.session("M1")["mo_accesstoken"], "mo-new");
  EXPECT_EQ(find_header(seen(REST + "/login/v5/getprofile").back().headers, "accesstoken"), "mo-new");
}

TEST_F(MotilalAccounts, AWrongApiSecretRefusesTheLogin) {
  fake.on("POST", REST + "/login/v7/authdirectapi", Reply::json(ok_with({{"AuthToken", "auth-new"}})));
  fake.on("POST", REST + "/login/v1/getaccesstoken",
          Reply::json({{"status", "FAILED"}, {"message", "Invalid Api Secret Key"}, {"errorcode", "MO2006"}}));
  env.add("M1", "motilal", {{"api_key", "key-1"}, {"api_secret", "wrong"}, {"password", "pw"}, {"dob", "01/01/1990"}},
          Json::object(), {{"client_code", "AB123"}});
  try {
    env.run(env.login.complete_login("M1", {{"totp", "123456"}}));
    ADD_FAILURE() << "the login passed";
  } catch (const brokers::BrokerError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Motilal Oswal login failed: the API secret is not right, copy it again from your API app (Invalid Api "
              "Secret Key (MO2006))");
  }
  EXPECT_FALSE(env.session("M1").contains("access_token"));
  EXPECT_TRUE(seen(REST + "/login/v5/getprofile").empty());
}

TEST_F(MotilalAccounts, OrdersGoInLotsAndModifyCarriesTheLastGoodBookRead) {
  logged_in();
  fake.on("POST", REST + "/trans/v2/placeorder", Reply::json(ok_with({{"uniqueorderid", "E2E-0001"}})));
  const brokers::BrokerDriver& drv = env.drivers.order_driver("M1");
  OrderAck ack = env.run(drv.fetch_place(env.drivers.account("M1"), order, sym, order_send()));
  EXPECT_EQ(ack, (OrderAck{true, "E2E-0001", "SUCCESS", false}));
  const Json placed = Json::parse(seen(REST + "/trans/v2/placeorder").at(0).body);
  EXPECT_EQ(placed["quantityinlot"], 2);
  EXPECT_EQ(placed["symboltoken"], 35003);

  EXPECT_EQ(modify_time("E2E-0001"), "Motilal Oswal: read the order book before modifying this order");
  const Json row = {{"uniqueorderid", "E2E-0001"}, {"orderstatus", "Confirm"}, {"orderqty", 150},
                    {"qtytradedtoday", 0}, {"lastmodifiedtime", "18-Dec-2026 10:15:02"}};
  fake.on("POST", REST + "/book/v4/getorderbook", Reply::json(ok_with({{"data", Json::array({row})}})));
  auto book = env.run(drv.fetch_order_book(env.drivers.account("M1"), env.gateway.read_send("M1")));
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].status, BrokerStatus::open);
  EXPECT_EQ(modify_time("E2E-0001"), "18-Dec-2026 10:15:02");

  // A maintenance page with HTTP 200 is no empty book, and the cache stays.
  fake.on("POST", REST + "/book/v4/getorderbook", Reply::text("<html><body>Down for maintenance</body></html>"));
  try {
    env.run(drv.fetch_order_book(env.drivers.account("M1"), env.gateway.read_send("M1")));
    ADD_FAILURE() << "the read passed";
  } catch (const brokers::BrokerError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Motilal Oswal: order book could not be read (HTTP 200): <html><body>Down for maintenance</body></html>");
  }
  EXPECT_EQ(modify_time("E2E-0001"), "18-Dec-2026 10:15:02");
}

TEST_F(MotilalAccounts, BothMastersAreLoadedAndABrokenOneKeepsThePrevious) {
  logged_in();
  EXPECT_EQ(env.run(env.masters.load("motilal")), 6u);
  const std::vector<Received> got = test::requests_to(fake, "GET", "/getscripmastercsv");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/getscripmastercsv?name=NSEFO");
  EXPECT_EQ(got[1].target, "/getscripmastercsv?name=BSEFO");
  EXPECT_EQ(env.run(env.reads.symbol("M1", nifty)), sym);
  const Instrument sensex{"BFO", "SENSEX", "CE", "2025-03-25", "80000", 20};
  const MasterRow want{sensex.key(), "SENSEX 25-Mar-2025 CE 80000", "1160913", "1160913", 20, Decimal("0.05"), 1000};
  EXPECT_EQ(env.run(env.reads.symbol("M1", sensex)), want);

  // The next day's BSEFO file has a lot size that is no number.
  wall = DAY2;
  bsefo = BSEFO + "BSEFO,1160914,SENSEX,OPTIDX,PE,80000,25-Mar-2025,SENSEX 25-Mar-2025 PE 80000,twenty,0.05,1000\n";
  EXPECT_THROW(env.run(env.masters.load("motilal")), brokers::BrokerError);
  EXPECT_EQ(test::requests_to(fake, "GET", "/getscripmastercsv").size(), 4u);
  EXPECT_EQ(env.run(env.reads.symbol("M1", sensex)), want);
}

}  // namespace test_motilal_accounts
}  // namespace executor
