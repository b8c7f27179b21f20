// The Fyers driver end to end through the accounts layer, against the fake
// broker over TLS on 127.0.0.1: the browser login from the address the login
// hands out to the callback, an order and the book read that tracks it, and
// a book reply that was no book.
#include <gtest/gtest.h>

#include "executor/accounts/accounts.h"
#include "executor/brokers/fyers/fyers.h"
#include "executor/core/util.h"
#include "tests/support/accounts_env.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_fyers_accounts {

using test::FakeBroker;
using test::GoldenRequest;
using test::Received;
using test::Reply;

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/fyers/fixtures" / name);
}

// Here too the order of the members counts: fake needs tmp's path, and hosts and env need fake.
// The constructor body runs after all of them and adds the two symbol lists, so each test begins
// with a master that can be loaded.
class FyersAccounts : public ::testing::Test {
 protected:
  FyersAccounts() {
    vars.set("EXECUTOR_DATA", env.dir.str());
    fake.on("GET", "/sym_details/NSE_FO.csv", Reply::text(fixture("NSE_FO.csv")));
    // The BSE list answers with an empty body, so loading the master gets a reply for that file
    // too and takes its rows from the NSE list.
    fake.on("GET", "/sym_details/BSE_FO.csv", Reply::text(""));
  }
  // The method is part of the match because one path can serve several: placing, modifying and
  // cancelling all use /api/v3/orders/sync.
  std::vector<Received> seen(const std::string& method, const std::string& path) const {
    std::vector<Received> out;
    for (const Received& r : fake.requests())
      if (r.method == method && r.path() == path) out.push_back(r);
    return out;
  }
  void logged_in() { env.add("F1", "fyers", {{"app_id", "APP-100"}, {"secret_key", "sec"}}, {{"access_token", "tok"}}); }

  test::TempDir tmp;
  FakeBroker fake{tmp.path()};
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  // Two real origins, one for the API and one for the symbol lists, both lead to the same fake
  // broker, so its request log holds the traffic of both.
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS",
                        "https://api-t1.fyers.in=" + fake.origin() + ",https://public.fyers.in=" + fake.origin()};
  test::ScopedEnv vars;
  test::AccountsEnv env{fake.ca_file().string()};
  // Matches a row of NSE_FO.csv, so its symbol and tokens can come from the master.
  const Instrument call{"NFO", "NIFTY", "CE", "2025-01-30", "23000", 75};
};

TEST_F(FyersAccounts, BrowserLoginFromTheNeedInputAddressToTheCallback) {
  fake.on("POST", "/api/v3/validate-authcode", Reply::json(loads(fixture("validate_authcode.json"))));
  fake.on("GET", "/api/v3/profile", Reply::json(loads(fixture("profile.json"))));
  env.add("F1", "fyers", {{"app_id", "APP-100"}, {"secret_key", "sec"}});

  // Declared outside the try block because the state caught there is needed for the callback
  // below.
  std::string state, url;
  try {
    env.run(env.login.complete_login("F1", Json{{"redirect_uri", "https://exec.test/callback/fyers"}}));
    FAIL() << "the login went through without Fyers' page";
  } catch (const brokers::NeedInput& e) {
    state = e.callback_state;
    url = e.state.get("url");
  }
  ASSERT_FALSE(state.empty());
  EXPECT_NE(state, "F1") << "the state is no guessable account reference";
  // The state must be the last parameter of the address, and unescaped, for it to come back in the
  // form callback_account compares.
  EXPECT_TRUE(url.ends_with("&state=" + state)) << url;

  Json callback = {{"s", "ok"}, {"code", "200"}, {"auth_code", "ac-1"}, {"state", state}};
  // Knowing the account's name is not enough: "F1" was never handed out as a state, so it leads to
  // no account.
  EXPECT_THROW(env.login.callback_account("fyers", Json{{"state", "F1"}}), BrokerError);
  ASSERT_EQ(env.login.callback_account("fyers", callback), "F1");
  // The successful lookup used the state up, so replaying the same callback fails. The login
  // itself still goes on, as complete_login is told the account by name.
  EXPECT_THROW(env.login.callback_account("fyers", callback), BrokerError) << "a state matches once";
  Json profile = env.run(env.login.complete_login("F1", callback));

  EXPECT_EQ(env.session("F1")["access_token"], "eyJ0eXAiOi***.eyJpc3MiOiJh***.HrSubihiFKXOpUOj_7***");
  EXPECT_EQ(profile["client_code"], "FX0011");
  auto exchange = seen("POST", "/api/v3/validate-authcode");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_TRUE(test::matches_golden(
      exchange[0], GoldenRequest{"POST", "https://api-t1.fyers.in/api/v3/validate-authcode",
                                 {{"Content-Type", "application/json"}},
                                 R"({"grant_type":"authorization_code","appIdHash":")" + sha256_hex("APP-100:sec") +
                                     R"(","code":"ac-1"})"}));
  // The profile is read after the exchange and already with the new token, joined to the app id by
  // a colon. The account had no token before, so this value can only come from the exchange reply.
  auto reads = seen("GET", "/api/v3/profile");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(find_header(reads[0].headers, "Authorization"), "APP-100:eyJ0eXAiOi***.eyJpc3MiOiJh***.HrSubihiFKXOpUOj_7***");
}

TEST_F(FyersAccounts, PlacedOrderIsTrackedThroughTheBook) {
  logged_in();
  fake.on("POST", "/api/v3/orders/sync", Reply::json(loads(fixture("place.json"))));
  // The order as the book reports it once filled: id and fyToken agree with the placement reply
  // and the master row, and orderTag puts "1:" in front of the tag that was sent.
  Json row = {{"id", "808058117761"}, {"status", 2}, {"qty", 75}, {"filledQty", 75}, {"tradedPrice", 212.55},
              {"limitPrice", 212.5}, {"side", 1}, {"orderTag", "1:ent01"}, {"symbol", "NSE:NIFTY25JAN23000CE"},
              {"fyToken", "101125012357045"}, {"exchange", 10}, {"segment", 11}};
  fake.on("GET", "/api/v3/orders", Reply::json({{"s", "ok"}, {"code", 200}, {"orderBook", {row}}}));

  const brokers::BrokerDriver& drv = env.drivers.order_driver("F1");
  // Loading comes before the lookup because a symbol can also be built without a master, but then
  // with blank tokens, and the token checks below would fail.
  ASSERT_GT(env.run(env.masters.load("fyers")), 0u);
  MasterRow sym = env.run(env.reads.symbol("F1", call));
  EXPECT_EQ(sym.broker_symbol, "NSE:NIFTY25JAN23000CE");
  EXPECT_EQ(sym.broker_token, "101125012357045") << "the day's master gave the row";
  Order order{"o-1", call, Side::buy, 75, Decimal("212.50"), "NRML", "ent-01"};
  // The order goes out through gateway.send, while the book read below uses the send function that
  // read_send provides.
  brokers::Send send = [this](Request r) { return env.gateway.send("F1", std::move(r), true); };
  OrderAck ack = env.run(drv.fetch_place(env.drivers.account("F1"), order, sym, send));
  EXPECT_EQ(ack, (OrderAck{true, "808058117761", "", false}));
  auto placed = seen("POST", "/api/v3/orders/sync");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(find_header(placed[0].headers, "Authorization"), "APP-100:tok");

  auto book = env.run(drv.fetch_order_book(env.drivers.account("F1"), env.gateway.read_send("F1")));
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].broker_order_id, *ack.broker_order_id);
  // Compared with make_tag's result, not with order.tag: "ent-01" is sent as "ent01", so a search
  // of the book for the raw tag would miss the order.
  EXPECT_EQ(book[0].tag, drv.make_tag(order.tag));
  EXPECT_EQ(book[0].status, BrokerStatus::complete);
  // The book's value is cut from fyToken and the other comes from the master; both are 57045, so a
  // row can be matched to its instrument by token.
  EXPECT_EQ(book[0].exch_token, sym.exch_token);
}

TEST_F(FyersAccounts, AnHtmlErrorPageIsNeverReadAsAnEmptyBook) {
  logged_in();
  // The body is HTML and the status 400, so there is no orderBook to look at. Returning an empty
  // list here would tell the caller that no orders exist.
  fake.on("GET", "/api/v3/orders", Reply{400, {{"Content-Type", "text/html"}}, "<html><h1>400 Bad Request</h1></html>"});
  const brokers::BrokerDriver& drv = env.drivers.driver("F1");
  try {
    env.run(drv.fetch_order_book(env.drivers.account("F1"), env.gateway.read_send("F1")));
    ADD_FAILURE() << "the book read passed";
  } catch (const BrokerError& e) {
    // The sentence gives the HTTP status but none of the page's markup.
    EXPECT_STREQ(e.what(), "Fyers: order book could not be read (HTTP 400)");
  }
}

}  // namespace test_fyers_accounts
}  // namespace executor
