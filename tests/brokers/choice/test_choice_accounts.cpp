// The Choice driver end to end through the accounts layer, against the fake
// broker over TLS on 127.0.0.1: the three login calls and the saved session,
// an order placed on the session's base address and the book read that
// follows it, a book refusal sent with HTTP 200, and the dated scrip master.
#include <gtest/gtest.h>

#include "executor/accounts/accounts.h"
#include "executor/brokers/choice/choice.h"
#include "executor/brokers/registry.h"
#include "tests/support/accounts_env.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_choice_accounts {

using test::FakeBroker;
using test::GoldenRequest;
using test::Received;
using test::Reply;

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/choice/fixtures" / name);
}

// A base address a login names, on Choice's domain.
const std::string BASE = "https://finx2.choiceindia.com";

class ChoiceAccounts : public ::testing::Test {
 protected:
  ChoiceAccounts() { vars.set("EXECUTOR_DATA", env.dir.str()); }

  std::vector<Received> seen(const std::string& method, const std::string& path) const {
    std::vector<Received> out;
    for (const Received& r : fake.requests())
      if (r.method == method && r.path() == path) out.push_back(r);
    return out;
  }

  void logged_in(const Json& more = Json::object()) {
    Json session = {{"session_id", "sid-1"}, {"access_token", "at-1"}};
    session.update(more);
    env.add("C1", "choice", {{"api_key", "key-1"}, {"mobile", "9876543210"}}, session);
  }

  test::TempDir tmp;
  FakeBroker fake{tmp.path()};
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", std::string(brokers::choice::API_HOST) + "=" + fake.origin() + "," +
                                                     std::string(brokers::choice::PROFILE_HOST) + "=" + fake.origin() +
                                                     "," + std::string(brokers::choice::MASTER_HOST) + "=" +
                                                     fake.origin() + "," + BASE + "=" + fake.origin()};
  test::ScopedEnv vars;
  test::AccountsEnv env{fake.ca_file().string()};
  const Instrument nifty{"NFO", "NIFTY", "CE", "2025-01-30", "25000", 75};
};

TEST_F(ChoiceAccounts, TheThreeLoginCallsSaveTheSession) {
  fake.on("POST", "/api/OpenAPIV1/LoginTOTP",
          Reply::json({{"Status", "Success"}, {"Response", {{"LogonStatus", 10000}}}}));
  fake.on("POST", "/api/OpenAPIV1/GetClientLoginTOTP", Reply::json({{"Status", "Success"}, {"Response", "654321"}}));
  fake.on("POST", "/api/OpenAPIV1/ValidateTOTP",
          Reply::json({{"Status", "Success"},
                       {"Response", {{"SessionId", "sid-9"}, {"ClientName", "A B"}, {"BaseURL", BASE}}}}));
  fake.on("GET", "/api/OpenAPI/UserProfileV2",
          Reply::json({{"Status", "Success"}, {"Response", {{"ClientId", "X1"}, {"Name", "A B"}}}}));
  env.add("C1", "choice", {{"api_key", "key-1"}, {"mobile", "98765 43210"}, {"vendor_id", "v"}, {"vendor_key", "k"}});

  Json profile = env.run(env.login.complete_login("C1", Json::object()));
  EXPECT_EQ(profile["client_code"], "X1");
  Json session = env.session("C1");
  EXPECT_EQ(session["session_id"], "sid-9");
  EXPECT_EQ(session["access_token"], "sid-9");
  EXPECT_EQ(session["api_base_url"], BASE);

  const Headers headers = {
      {"Content-Type", "application/json"}, {"VendorId", "v"}, {"VendorKey", "k"}, {"Bearer", "key-1"}};
  const std::string api = std::string(brokers::choice::API_HOST) + "/api/OpenAPIV1/";
  const std::pair<std::string, std::string> calls[] = {
      {"LoginTOTP", R"({"MobileNo":"9876543210"})"},
      {"GetClientLoginTOTP", R"({"MobileNo":"9876543210"})"},
      {"ValidateTOTP", R"({"MobileNo":"9876543210","OTP":"654321"})"},
  };
  for (const auto& [path, bytes] : calls) {
    auto got = seen("POST", "/api/OpenAPIV1/" + path);
    ASSERT_EQ(got.size(), 1u) << path;
    EXPECT_TRUE(test::matches_golden(got[0], GoldenRequest{"POST", api + path, headers, bytes}));
    EXPECT_FALSE(find_header(got[0].headers, "Authorization"));
  }
  auto reads = seen("GET", "/api/OpenAPI/UserProfileV2");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(find_header(reads[0].headers, "Authorization"), "SessionId sid-9");
}

TEST_F(ChoiceAccounts, AnOrderPlacedOnTheBaseAddressIsFollowedInTheBook) {
  logged_in({{"api_base_url", BASE + "/login/path"}});
  fake.on("POST", "/api/OpenAPI/V2/NewOrder", Reply::json({{"Status", "Success"}, {"Response", 250130000123}}));
  Json row = {{"ClientOrderNo", 250130000123},
              {"OrderStatus", "EXECUTED"},
              {"Qty", 75},
              {"TradedQty", 75},
              {"AvgPrice", 10105},
              {"Price", 10100},
              {"BS", 1},
              {"SegmentId", 2},
              {"Token", 45678},
              {"Remarks", "ent01"}};
  fake.on("GET", "/api/OpenAPI/V2/OrderBookV2",
          Reply::json({{"Status", "Success"}, {"Response", {{"Orders", Json::array({row})}}}}));

  const brokers::BrokerDriver& drv = env.drivers.order_driver("C1");
  const MasterRow sym{nifty.key(), "NIFTY CE", "45678", "45678", 75, std::nullopt, 0};
  Order order{"o-1", nifty, Side::buy, 75, Decimal("101.05"), "NRML", "ent-01"};
  brokers::Send send = [this](Request r) { return env.gateway.send("C1", std::move(r), true); };
  OrderAck ack = env.run(drv.fetch_place(env.drivers.account("C1"), order, sym, send));
  EXPECT_EQ(ack, (OrderAck{true, "250130000123", "", false}));
  auto placed = seen("POST", "/api/OpenAPI/V2/NewOrder");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_TRUE(test::matches_golden(
      placed[0],
      GoldenRequest{"POST",
                    BASE + "/api/OpenAPI/V2/NewOrder",
                    {{"Content-Type", "application/json"}, {"Authorization", "SessionId sid-1"}},
                    R"({"SegmentId":2,"Token":45678,"OrderType":"RL_LIMIT","BS":1,"Qty":75,"DisclosedQty":0,)"
                    R"("Price":10105,"TriggerPrice":0,"Validity":1,"ProductType":"D","IsEdisReq":true,)"
                    R"("Remarks":"ent01"})"}));

  auto book = env.run(drv.fetch_order_book(env.drivers.account("C1"), env.gateway.read_send("C1")));
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].broker_order_id, *ack.broker_order_id);
  EXPECT_EQ(book[0].status, BrokerStatus::complete);
  EXPECT_EQ(book[0].avg_price, Decimal("101.05"));
  EXPECT_EQ(book[0].tag, "ent01");
}

TEST_F(ChoiceAccounts, ABookRefusedWithHttp200IsAnErrorNotAnEmptyBook) {
  logged_in();
  fake.on("GET", "/api/OpenAPI/V2/OrderBookV2",
          Reply::json({{"Status", "Fail"}, {"Reason", "Session Expired"}, {"Response", nullptr}}));
  fake.on("GET", "/api/OpenAPI/V1/NetPosition", Reply::json({{"Status", "Fail"}, {"Reason", "Server busy"}}));
  const brokers::BrokerDriver& drv = env.drivers.driver("C1");
  try {
    env.run(drv.fetch_order_book(env.drivers.account("C1"), env.gateway.read_send("C1")));
    ADD_FAILURE() << "the book read passed";
  } catch (const BrokerError& e) {
    EXPECT_STREQ(e.what(), "Choice: order book refused (session expired): log in again");
  }
  Json book = env.run(env.reads.broker_book("C1"));
  EXPECT_EQ(book["orders_error"], "Choice: order book refused (session expired): log in again");
  EXPECT_EQ(book["positions_error"], "Choice: positions could not be read (HTTP 200): Server busy");
}

// The master's file name carries today's India date; the driver is given a
// clock fixed on a day.
TEST_F(ChoiceAccounts, TheDatedMasterIsLoadedAndFindsTheInstrument) {
  brokers::install_driver("choice", std::make_unique<brokers::Choice>([] { return 1767556800.0; }));
  struct Restore {
    ~Restore() { brokers::install_driver("choice", std::make_unique<brokers::Choice>()); }
  } restore;
  logged_in();
  fake.on("GET", "/scripmaster/SCRIP_MASTER_05Jan2026.csv", Reply::text(fixture("scrip_master.csv")));
  EXPECT_EQ(env.run(env.masters.load("choice")), 8u);
  EXPECT_EQ(seen("GET", "/scripmaster/SCRIP_MASTER_05Jan2026.csv").size(), 1u);
  EXPECT_EQ(env.run(env.reads.symbol("C1", nifty)),
            (MasterRow{nifty.key(), "NIFTY 30JAN25 25000 CE", "45678", "45678", 75, Decimal("0.05"), 0}));
}

}  // namespace test_choice_accounts
}  // namespace executor
