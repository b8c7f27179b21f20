// The m.Stock driver end to end through the accounts layer, against the fake
// broker over TLS on 127.0.0.1: the password step, the OTP question and the
// OTP step on an injected clock (served at 599 s, expired at 600 s), a TOTP
// login whose code oathtool checks, an order and the book read that tracks
// it, and the symbol master as JSON and as CSV.
#include <gtest/gtest.h>

#include "executor/accounts/accounts.h"
#include "executor/brokers/mstock/mstock.h"
#include "executor/brokers/registry.h"
#include "executor/core/text.h"
#include "tests/support/accounts_env.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/oathtool.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_mstock_accounts {

using test::FakeBroker;
using test::GoldenRequest;
using test::Received;
using test::Reply;

const std::string API = "/openapi/typeb";
// The TOTP test saves this same secret in lower case and with spaces, so the driver has to tidy
// its own copy before the two codes can agree.
const std::string SECRET = "JBFHX9CSUMMI2IFV";
// Friday 2024-12-20, 10:00 India time.
constexpr double DAY1 = 1734669000.0;

// Resolved from the source tree, so the result does not depend on the working directory.
std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/mstock/fixtures" / name);
}

using test::oathtool_now;

// Wraps a payload in the success envelope, so a test spells out just the part it is about.
Json ok_with(Json data) { return {{"status", true}, {"message", "SUCCESS"}, {"errorcode", ""}, {"data", std::move(data)}}; }

// Members are built in the order declared, and that order matters: the fake needs the directory,
// the host mapping needs the fake's origin, and the accounts environment needs its certificate
// file. The constructor body scripts the login replies once all of them exist.
class MStockAccounts : public ::testing::Test {
 protected:
  MStockAccounts() {
    // Read at the moment of the call, so a test moves time by assigning to `wall`.
    env.wall.set([this] { return wall; });
    fake.on("POST", API + "/connect/login", Reply::json(ok_with({{"refreshToken", "lt-1"}})));
    fake.on("POST", API + "/session/token",
            Reply::json(ok_with({{"jwtToken", "jwt-1"}, {"refreshToken", "rt-1"}, {"UserId", "MA123"}})));
    // Answers jwt-2 where the OTP step answers jwt-1, so the saved session tells which login path
    // ran.
    fake.on("POST", API + "/session/verifytotp", Reply::json(ok_with({{"jwtToken", "jwt-2"}, {"ClientId", "MA123"}})));
  }
  // The driver registry outlives a test, while the OTP test installs a driver whose clock captures
  // this fixture. A plain driver goes back in before the members are destroyed, or a later test
  // could call into a dead object.
  ~MStockAccounts() override { brokers::install_driver("mstock", std::make_unique<brokers::MStock>()); }

  std::vector<Received> seen(const std::string& method, const std::string& path) const {
    return test::requests_to(fake, method, path);
  }
  // Seeds the session with a token outright, so the order and master tests need no login first.
  // The golden order expects this same token as its bearer.
  void logged_in() {
    env.add("M1", "mstock", {{"api_key", "key-1"}, {"password", "pw"}}, {{"access_token", "jwt-1"}},
            {{"client_code", "MA123"}});
  }
  // The OTP question also arrives as a refusal, with a text starting "need: ", so this helper
  // reads both the question and a real failure.
  std::string login_refusal(const Json& params) {
    return test::refusal([&] { env.run(env.login.complete_login("M1", params)); });
  }

  double wall = DAY1;
  test::TempDir tmp;
  FakeBroker fake{tmp.path()};
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  // Requests still name the broker's public address, which the golden forms compare, while the
  // traffic lands on the fake.
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", "https://api.mstock.trade=" + fake.origin()};
  test::AccountsEnv env{fake.ca_file().string()};
};

TEST_F(MStockAccounts, OtpLoginIsServedWithinTenMinutesOfThePasswordStep) {
  brokers::install_driver("mstock", std::make_unique<brokers::MStock>([this] { return wall; }));
  // The client code is saved in lower case and must go out as MA123.
  env.add("M1", "mstock", {{"api_key", "key-1"}, {"password", "pw"}, {"login_method", "otp"}}, Json::object(),
          {{"client_code", "ma123"}});
  // The `_state` entry marks this as the second step. The space in the OTP must be gone from the
  // request, which carries 123456.
  const Json answer = {{"otp", "123 456"}, {"_state", {{"step", "otp"}}}};

  EXPECT_EQ(login_refusal(Json::object()), "need: Enter the OTP sent to your phone");
  const std::vector<Received> password = seen("POST", API + "/connect/login");
  ASSERT_EQ(password.size(), 1u);
  EXPECT_TRUE(test::matches_golden(
      password[0], GoldenRequest{"POST", "https://api.mstock.trade/openapi/typeb/connect/login",
                                 {{"X-Mirae-Version", "1"}, {"Content-Type", "application/json"}},
                                 R"({"clientcode":"MA123","password":"pw","totp":"","state":""})"}));
  EXPECT_TRUE(seen("POST", API + "/session/token").empty());

  // One second inside the limit of 600. The token request must carry lt-1, which the answer does
  // not contain, so the driver has to keep it from the password step.
  wall += 599;
  EXPECT_EQ(env.run(env.login.complete_login("M1", answer)), (Json{{"client_code", "MA123"}, {"name", ""}}));
  const std::vector<Received> token = seen("POST", API + "/session/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_TRUE(test::matches_golden(
      token[0], GoldenRequest{"POST", "https://api.mstock.trade/openapi/typeb/session/token",
                              {{"X-Mirae-Version", "1"}, {"Content-Type", "application/json"}, {"X-PrivateKey", "key-1"}},
                              R"({"refreshToken":"lt-1","otp":"123456"})"}));
  EXPECT_EQ(env.session("M1")["access_token"], "jwt-1");
  // The refresh token saved is the one from the token reply, not the lt-1 that was spent to get
  // it.
  EXPECT_EQ(env.session("M1")["refresh_token"], "rt-1");

  // A second login waits too long: its OTP finds nothing and sends nothing.
  EXPECT_EQ(login_refusal(Json::object()), "need: Enter the OTP sent to your phone");
  // Counted from the second password step, so exactly 600 s is already too late. The request count
  // stays at one and the earlier session is left as it was.
  wall += 600;
  EXPECT_EQ(login_refusal(answer), "m.Stock: this OTP login has expired. Start the login again.");
  EXPECT_EQ(seen("POST", API + "/session/token").size(), 1u);
  EXPECT_EQ(env.session("M1")["access_token"], "jwt-1");
}

TEST_F(MStockAccounts, TotpLoginSendsTheCurrentCode) {
  env.add("M1", "mstock", {{"api_key", "key-1"}, {"password", "pw"}, {"totp_secret", "jbsw y3dp ehpk 3pxp"}},
          Json::object(), {{"client_code", "MA123"}});
  // A code computed across a 30-second boundary is tried again.
  std::string sent, before, after;
  // The code is taken before and after the login. If both agree, the driver's code was computed in
  // the same 30-second window and the comparison is fair.
  for (int tries = 0; tries < 3; ++tries) {
    before = oathtool_now(SECRET);
    EXPECT_EQ(env.run(env.login.complete_login("M1", Json::object())), (Json{{"client_code", "MA123"}, {"name", ""}}));
    after = oathtool_now(SECRET);
    // A retry adds another request, so the last one belongs to this round.
    sent = loads(seen("POST", API + "/session/verifytotp").back().body)["totp"];
    if (before == after) break;
  }
  // Without oathtool both codes would be empty and equal, ending the loop at once, so the length
  // is checked first.
  ASSERT_EQ(before.size(), 6u) << "oathtool gave no code";
  EXPECT_EQ(sent, after);
  EXPECT_TRUE(seen("POST", API + "/session/token").empty());
  EXPECT_EQ(env.session("M1")["access_token"], "jwt-2");
}

TEST_F(MStockAccounts, PlacedOrderIsTrackedThroughTheBook) {
  logged_in();
  fake.on("POST", API + "/orders/regular", Reply::json(ok_with({{"orderid", "24122000001"}})));
  // The row sits inside a "packet" member and gives its numbers as text. Price and average differ,
  // so the check on 101.25 shows which of them is read.
  fake.on("GET", API + "/orders",
          Reply::json(ok_with(Json::array({{{"packet",
                                             {{"orderid", "24122000001"}, {"orderstatus", "Traded"}, {"quantity", "75"},
                                              {"filledshares", "75"}, {"averageprice", "101.25"}, {"price", "101.5"},
                                              {"transactiontype", "BUY"}, {"ordertag", "ent01"},
                                              {"tradingsymbol", "NIFTY24DEC24000CE"}, {"symboltoken", "43210"}}}}}))));
  const Instrument nifty{"NFO", "NIFTY", "CE", "2024-12-26", "24000", 75, "43210"};
  const brokers::BrokerDriver& drv = env.drivers.order_driver("M1");
  // With an empty master the driver has to build the trading symbol itself and take the token from
  // the instrument.
  const MasterRow sym = drv.symbol_for(nifty, brokers::Master{});
  // The price 101.50 goes out as "101.5" and the tag ent-01 as "ent01", without its hyphen.
  Order order{"o-1", nifty, Side::buy, 75, Decimal("101.50"), "NRML", "ent-01"};
  brokers::Send send = [this](Request r) { return env.gateway.send("M1", std::move(r), true); };
  const OrderAck ack = env.run(drv.fetch_place(env.drivers.account("M1"), order, sym, send));
  EXPECT_EQ(ack, (OrderAck{true, "24122000001", "", false}));
  const std::vector<Received> placed = seen("POST", API + "/orders/regular");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_TRUE(test::matches_golden(
      placed[0],
      GoldenRequest{"POST", "https://api.mstock.trade/openapi/typeb/orders/regular",
                    {{"X-Mirae-Version", "1"}, {"Content-Type", "Application/json"}, {"Authorization", "Bearer jwt-1"},
                     {"X-PrivateKey", "key-1"}},
                    R"({"variety":"NORMAL","tradingsymbol":"NIFTY24DEC24000CE","symboltoken":"43210","exchange":"NFO",)"
                    R"("transactiontype":"BUY","ordertype":"LIMIT","quantity":"75","producttype":"CARRYFORWARD",)"
                    R"("price":"101.5","triggerprice":"0.0","disclosedquantity":"0","duration":"DAY","ordertag":"ent01"})"}));

  const auto book = env.run(drv.fetch_order_book(env.drivers.account("M1"), env.gateway.read_send("M1")));
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].broker_order_id, *ack.broker_order_id);
  EXPECT_EQ(book[0].status, BrokerStatus::complete);
  EXPECT_EQ(book[0].avg_price, Decimal("101.25"));
}

TEST_F(MStockAccounts, TheMasterLoadsAsJsonOrCsvAndABrokenOneKeepsThePrevious) {
  logged_in();
  const std::string master = API + "/instruments/OpenAPIScripMaster";
  // Carries no token, unlike the one in the order test, so the 43210 expected below has to come
  // from the master.
  const Instrument nifty{"NFO", "NIFTY", "CE", "2024-12-26", "24000", 75};
  const MasterRow want{nifty.key(), "NIFTY24DEC24000CE", "43210", "43210", 75, Decimal("0.05"), 0};
  // Friday, Monday, then Tuesday's broken download.
  for (const auto& [day, file] : {std::pair{DAY1, fixture("master.json")}, std::pair{DAY1 + 3 * 86400, fixture("master.csv")}}) {
    wall = day;
    fake.on("GET", master, Reply::text(file));
    EXPECT_EQ(env.run(env.masters.load("mstock")), 5u);
    EXPECT_EQ(env.run(env.reads.symbol("M1", nifty)), want);
  }
  wall = DAY1 + 4 * 86400;
  fake.on("GET", master, Reply::text(R"([{"token":"43210","lotsize":"x",)"));
  EXPECT_ANY_THROW(env.run(env.masters.load("mstock")));
  // Three downloads for three loads: the broken file was really fetched, and the row read next is
  // Monday's.
  EXPECT_EQ(seen("GET", master).size(), 3u);
  EXPECT_EQ(env.run(env.reads.symbol("M1", nifty)), want);
}

}  // namespace test_mstock_accounts
}  // namespace executor
