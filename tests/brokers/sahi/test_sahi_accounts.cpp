// The Sahi driver end to end through the accounts layer, against the fake
// broker over TLS on 127.0.0.1: the TOTP login with the code oathtool gives
// for the saved secret, a Regular key refused until it is approved, and an
// order placed in paise that the next book read finds, its symbol from the
// instrument file the fake broker serves.
#include <gtest/gtest.h>

#include "executor/accounts/accounts.h"
#include "executor/accounts/live_switch.h"
#include "executor/brokers/sahi/sahi.h"
#include "tests/support/accounts_env.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/oathtool.h"
#include "tests/support/scoped_driver.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_sahi_accounts {

using test::FakeBroker;
using test::GoldenRequest;
using test::Received;
using test::Reply;

// The plain spelling handed to oathtool. The TOTP test saves the same letters in lower case with
// spaces, so equal codes also show that the login copes with a secret pasted that way.
const std::string SECRET = "JBFHX9CSUMMI2IFV";

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/sahi/fixtures" / name);
}

// The member order matters, because each step feeds the next: the fake broker lives in tmp, hosts
// needs the origin of fake, and env needs its CA file. The constructor body runs after all of them
// and scripts the two replies the tests share; a test adds its own token or order replies before
// it makes the call that needs them.
class SahiAccounts : public ::testing::Test {
 protected:
  SahiAccounts() {
    fake.on("GET", "/external/instruments.csv", Reply::text(fixture("instruments.csv")));
    fake.on("GET", "/v1/profile", Reply::json({{"user_id", "ab12cd"}, {"name", "A Trader"}}));
  }
  std::vector<Received> seen(const std::string& method, const std::string& path) const {
    return test::requests_to(fake, method, path);
  }
  // The coroutine can be run once only, so op is moved into the run, and the refusal text is all
  // that comes back.
  std::string refusal(boost::asio::awaitable<Json> op) {
    return test::refusal([&] { env.run(std::move(op)); });
  }

  test::ScopedDriver driver{"sahi", "sahi", "Sahi"};
  test::TempDir tmp;
  FakeBroker fake{tmp.path()};
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  // All three Sahi hosts lead to the same fake origin, so seen() tells requests apart by method
  // and path alone.
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", "https://apis.sahi.com=" + fake.origin() +
                                                     ",https://direct.sahi.com=" + fake.origin() +
                                                     ",https://assets.sahi.com=" + fake.origin()};
  test::AccountsEnv env{fake.ca_file().string()};
  const Instrument call{"NFO", "NIFTY", "CE", "2026-06-25", "24500", 75};
};

TEST_F(SahiAccounts, TotpLoginSendsTheCodeOfTheSavedSecret) {
  fake.on("POST", "/api/v1/apikeys/token", Reply::json({{"access_token", "tok-1"}, {"expires_in", 86400}}));
  env.add("S1", "sahi", {{"key_id", "kid-1"}, {"secret", "sec-1"}, {"totp_secret", "jbsw y3dp ehpk 3pxp"}});

  // A code computed across a 30-second boundary is tried again.
  std::string sent, before, after;
  // A login is trusted only when oathtool gives one code on both sides of it. If before is read in
  // second 29 of a step and the login runs in second 31, the codes differ and the next pass starts
  // with a fresh step. Each pass posts again, which is why the last request is the one read.
  for (int tries = 0; tries < 3; ++tries) {
    before = test::oathtool_now(SECRET);
    // The client code comes from the profile reply, where "ab12cd" is turned into upper case.
    EXPECT_EQ(env.run(env.login.complete_login("S1", Json::object())),
              (Json{{"client_code", "AB12CD"}, {"name", "A Trader"}}));
    after = test::oathtool_now(SECRET);
    sent = loads(seen("POST", "/api/v1/apikeys/token").back().body)["totp"];
    if (before == after) break;
  }
  // Two empty answers would be equal and end the loop on the first pass, so the length is checked
  // before the codes are compared.
  ASSERT_EQ(before.size(), 6u) << "oathtool gave no code";
  EXPECT_EQ(sent, after);
  // The code changes from run to run, so the one actually sent is spliced into the expected body;
  // its value was already held against oathtool above.
  EXPECT_TRUE(test::matches_golden(seen("POST", "/api/v1/apikeys/token").back(),
                                   GoldenRequest{"POST",
                                                 std::string(brokers::sahi::MINT),
                                                 {{"Content-Type", "application/json"}},
                                                 R"({"key_id":"kid-1","secret":"sec-1","totp":")" + sent + R"("})"}));
  Json session = env.session("S1");
  // Dropped so that the rest can be compared exactly: the token is kept, while expires_in from the
  // reply is not.
  session.erase("_at");
  EXPECT_EQ(session, (Json{{"access_token", "tok-1"}}));
  EXPECT_EQ(find_header(seen("GET", "/v1/profile").back().headers, "Authorization"), "Bearer tok-1");
}

TEST_F(SahiAccounts, AnUnapprovedRegularKeyGetsTheHintAndKeepsTheSession) {
  fake.on("POST", "/api/v1/apikeys/token",
          Reply::json({{"message", "API key is not approved for today"}, {"code", "KEY_NOT_APPROVED"}}, 403));
  // The last argument is a session left from an earlier login. The refusal must not wipe or
  // replace it, which the final check of this test reads back.
  env.add("S1", "sahi", {{"key_id", "kid-1"}, {"secret", "sec-1"}, {"login_method", "regular"}},
          {{"access_token", "yesterday"}});
  EXPECT_EQ(refusal(env.login.complete_login("S1", Json::object())),
            "Sahi login failed: API key is not approved for today (KEY_NOT_APPROVED): approve the key in Sahi's API "
            "Dashboard first (a Regular key needs it every day)");
  // With the regular method the body carries the key and the secret but no totp field.
  EXPECT_EQ(loads(seen("POST", "/api/v1/apikeys/token").back().body), (Json{{"key_id", "kid-1"}, {"secret", "sec-1"}}));
  EXPECT_EQ(env.session("S1")["access_token"], "yesterday");
}

TEST_F(SahiAccounts, APlacedOrderIsFoundInTheNextBookRead) {
  // The session is seeded with a token, so this test needs no login, and the order must carry that
  // same token.
  env.add("S1", "sahi", {{"key_id", "kid-1"}, {"secret", "sec-1"}}, {{"access_token", "tok-1"}});
  fake.on("POST", "/v1/orders", Reply::json({{"order_ids", Json::array({"2406250001"})}}, 201));
  // Prices travel in paise both ways: 101.25 goes out as 10125, and avg_price 10125 must be read
  // back as 101.25.
  fake.on("GET", "/v1/orders",
          Reply::json({{"orders", Json::array({{{"order_id", "2406250001"},
                                                {"status", "completed"},
                                                {"qty", 75},
                                                {"filled_qty", 75},
                                                {"avg_price", 10125},
                                                {"price", 10125},
                                                {"txn_type", "B"},
                                                {"symbol", "NIFTY25JUN2624500CE"}}})}}));

  // The master is loaded before the symbol lookup, so the order below uses a symbol read from the
  // served instrument file and not one written into the test.
  EXPECT_EQ(env.run(env.masters.load("sahi")), 4u);
  const MasterRow sym = env.run(env.reads.symbol("S1", call));
  EXPECT_EQ(sym.broker_symbol, "NIFTY25JUN2624500CE");
  const Order order{"o-1", call, Side::buy, 75, Decimal("101.25"), "NRML", "ent-01"};
  const brokers::BrokerDriver& drv = env.drivers.order_driver("S1");
  const OrderAck ack = env.run(drv.fetch_place(
      env.drivers.account("S1"), order, sym, [this](Request r) { return env.gateway.send("S1", std::move(r), true); }));
  // The last flag is false because the reply settles the outcome: a 201 with an id in order_ids
  // counts as placed.
  EXPECT_EQ(ack, (OrderAck{true, "2406250001", "", false}));
  EXPECT_TRUE(test::matches_golden(
      seen("POST", "/v1/orders").back(),
      GoldenRequest{"POST",
                    "https://direct.sahi.com/v1/orders",
                    {{"Authorization", "Bearer tok-1"}, {"Content-Type", "application/json"}},
                    R"({"exchange_segment":"NFO","symbol":"NIFTY25JUN2624500CE","txn_type":"B","qty":75,)"
                    R"("order_type":"LMT","product":"M","validity":"DAY","price":10125})"}));

  const auto book = env.run(drv.fetch_order_book(env.drivers.account("S1"), env.gateway.read_send("S1")));
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].broker_order_id, *ack.broker_order_id);
  EXPECT_EQ(book[0].status, BrokerStatus::complete);
  EXPECT_EQ(book[0].avg_price, Decimal("101.25"));
}

}  // namespace test_sahi_accounts
}  // namespace executor
