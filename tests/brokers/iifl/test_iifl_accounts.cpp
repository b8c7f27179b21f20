// The IIFL Capital driver end to end through the accounts layer, against the
// fake broker over TLS on 127.0.0.1: the login callback and its checksum
// exchange, the stored session, profile and funds, an order and the book
// read that tracks it, a refused book read, and both contract files.
#include <gtest/gtest.h>

#include "executor/accounts/accounts.h"
#include "executor/brokers/iifl/iifl.h"
#include "executor/brokers/kit/crypto.h"
#include "tests/support/accounts_env.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_iifl_accounts {

using test::FakeBroker;
using test::GoldenRequest;
using test::Received;
using test::Reply;

// Reads a canned broker file from the source tree, so the result does not depend on the directory
// the tests are run from.
std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/iifl/fixtures" / name);
}

const std::string V1 = "/v1";

// Each test gets its own fake broker, environment and accounts. Member order matters: the fake
// writes under tmp, hosts needs the fake's origin, and env needs its CA file. Destruction runs in
// reverse, so env goes while the fake and the variables it relies on still exist.
class IiflAccounts : public ::testing::Test {
 protected:
  IiflAccounts() {
    // This has to wait for the constructor body, because env.dir exists only once env, the last
    // member but one, has been built.
    vars.set("EXECUTOR_DATA", env.dir.str());
    // Both contract files are served in every test, since any symbol lookup may need the master.
    fake.on("GET", V1 + "/contractfiles/NSEFO.csv", Reply::text(fixture("NSEFO.csv")));
    fake.on("GET", V1 + "/contractfiles/BSEFO.csv", Reply::text(fixture("BSEFO.csv")));
  }

  std::vector<Received> seen(const std::string& method, const std::string& path) const {
    return test::requests_to(fake, method, path);
  }
  // Puts a ready session in place and skips the callback exchange. The token sess-1 is what later
  // shows up as "Bearer sess-1" in the order request.
  void logged_in() {
    env.add("I1", "iifl", {{"api_key", "app-1"}, {"api_secret", "sec"}}, {{"access_token", "sess-1"}});
  }
  // Calls the driver directly, so a failed read reaches the caller as an exception and not as a
  // field in a view.
  std::vector<OrderState> book() {
    return env.run(env.drivers.driver("I1").fetch_order_book(env.drivers.account("I1"), env.gateway.read_send("I1")));
  }

  test::TempDir tmp;
  FakeBroker fake{tmp.path()};
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  // Requests keep the real host in their URL while the connection goes to the fake, which is why
  // the golden requests below name api.iiflcapital.com.
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", "https://api.iiflcapital.com=" + fake.origin()};
  test::ScopedEnv vars;
  test::AccountsEnv env{fake.ca_file().string()};
  const Instrument nifty{"NFO", "NIFTY", "CE", "2025-03-27", "22500", 75};
};

TEST_F(IiflAccounts, CallbackBuysTheSessionWithTheChecksumAndReadsProfileAndFunds) {
  fake.on("POST", V1 + "/getusersession", Reply::json(loads(fixture("session.json"))));
  fake.on("GET", V1 + "/profile", Reply::json(loads(fixture("profile.json"))));
  fake.on("GET", V1 + "/limits", Reply::json(loads(fixture("limits.json"))));
  // The space in the secret shows that it enters the checksum exactly as stored, neither trimmed
  // nor encoded.
  env.add("I1", "iifl", {{"api_key", "app-1"}, {"api_secret", "sec ret"}});

  const std::string url = env.login.login_url("I1", "https://exec.test/callback/iifl").value();
  const std::string marker = "&state=";
  ASSERT_NE(url.find(marker), std::string::npos) << url;
  // Taking everything up to the end of the URL works only while state is the last parameter; the
  // full comparison that follows pins that order.
  const std::string state = url.substr(url.find(marker) + marker.size());
  EXPECT_EQ(url, "https://markets.iiflcapital.com/?v=1&appkey=app-1&state=" + state);

  const Json callback = {{"authCode", "code-9"}, {"clientId", "ab1234"}, {"state", state}};
  ASSERT_EQ(env.login.callback_account("iifl", callback), "I1");
  const Json profile = env.run(env.login.complete_login("I1", callback));

  const std::string token = loads(fixture("session.json"))["userSession"];
  EXPECT_EQ(env.session("I1")["access_token"], token);
  // The client id is stored in upper case, yet the checksum below hashes it as the callback sent
  // it: ab1234, then code-9, then the secret, with no separators.
  EXPECT_EQ(env.session("I1")["client_id"], "AB1234");
  EXPECT_EQ(profile, (Json{{"client_code", "AB1234"}, {"name", "Asha Trader"}}));
  const auto exchange = seen("POST", V1 + "/getusersession");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_TRUE(test::matches_golden(
      exchange[0], GoldenRequest{"POST", "https://api.iiflcapital.com/v1/getusersession",
                                 {{"Content-Type", "application/json"}},
                                 R"({"checkSum":")" + brokers::kit::sha256_hex("ab1234code-9sec ret") + R"("})"}));
  // No token exists yet at the exchange, so none may be sent; the profile read that follows must
  // already carry the new one.
  EXPECT_FALSE(find_header(exchange[0].headers, "Authorization"));
  const auto reads = seen("GET", V1 + "/profile");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(find_header(reads[0].headers, "Authorization"), "Bearer " + token);

  const Json funds = env.run(env.reads.funds("I1"));
  EXPECT_FALSE(funds.contains("error")) << funds.dump();
  EXPECT_EQ(dec(funds["funds"]["available"]), Decimal("250000.50")) << funds.dump();
}

TEST_F(IiflAccounts, PlacedOrderIsTrackedThroughTheBook) {
  logged_in();
  fake.on("POST", V1 + "/orders", Reply::json(loads(fixture("place.json"))));
  fake.on("GET", V1 + "/orders", Reply::json(loads(fixture("orders.json"))));

  const brokers::BrokerDriver& drv = env.drivers.order_driver("I1");
  const MasterRow sym = env.run(env.reads.symbol("I1", nifty));
  EXPECT_EQ(sym.broker_token, "35001");
  // The golden body shows the translation: NFO becomes NSEFO, NRML becomes NORMAL, the tag ent-01
  // loses its hyphen to become ent01, and a price of 101.50 gives a LIMIT order at 101.5.
  const Order order{"o-1", nifty, Side::buy, 75, Decimal("101.50"), "NRML", "ent-01"};
  brokers::Send send = [this](Request r) { return env.gateway.send("I1", std::move(r), true); };
  const OrderAck ack = env.run(drv.fetch_place(env.drivers.account("I1"), order, sym, send));
  EXPECT_EQ(ack, (OrderAck{true, "25032700000123", "", false}));
  const auto placed = seen("POST", V1 + "/orders");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_TRUE(test::matches_golden(
      placed[0],
      GoldenRequest{"POST", "https://api.iiflcapital.com/v1/orders",
                    {{"Authorization", "Bearer sess-1"}, {"Content-Type", "application/json"}},
                    R"([{"instrumentId":"35001","exchange":"NSEFO","transactionType":"BUY","quantity":75,)"
                    R"("orderComplexity":"REGULAR","product":"NORMAL","orderType":"LIMIT","price":101.5,)"
                    R"("slTriggerPrice":0,"slLegPrice":0,"targetLegPrice":0,"validity":"DAY",)"
                    R"("disclosedQuantity":0,"orderTag":"ent01"}])"}));

  const auto rows = book();
  ASSERT_EQ(rows.size(), 2u);
  // The id from the acknowledgement is the link between the placed order and its row in the book.
  EXPECT_EQ(rows[0].broker_order_id, *ack.broker_order_id);
  EXPECT_EQ(rows[0].status, BrokerStatus::complete);
  EXPECT_EQ(rows[0].filled_qty, 75);
  EXPECT_EQ(rows[0].avg_price, Decimal("101.25"));
  // The row's broker token and exchange must lead back through the master to the instrument that
  // was ordered.
  EXPECT_EQ(env.masters.inst_for_token("iifl", Json(*rows[0].exch_token), rows[0].exch)["symbol"], "NIFTY");
}

// A refusal never reads as an empty book: the engine would take every
// working order for gone.
TEST_F(IiflAccounts, ARefusedBookReadRaisesAndTheBookViewShowsWhy) {
  logged_in();
  fake.on("GET", V1 + "/orders", Reply::json({{"status", "Not_ok"}, {"message", "Something went wrong"}}, 400));
  fake.on("GET", V1 + "/positions", Reply::json(loads(fixture("positions.json"))));
  const std::string why = "IIFL Capital: order book could not be read (HTTP 400): Something went wrong";
  EXPECT_EQ(test::refusal([&] { book(); }), why);
  const Json view = env.run(env.reads.broker_book("I1"));
  // The view catches the same refusal and reports it as text, while positions, read separately,
  // still come through.
  EXPECT_EQ(view["orders_error"], why);
  EXPECT_EQ(view["positions"].size(), 2u) << view.dump();
}

TEST_F(IiflAccounts, BothContractFilesMakeTheDaysMaster) {
  logged_in();
  EXPECT_EQ(env.run(env.masters.load("iifl")), 6u);
  EXPECT_EQ(seen("GET", V1 + "/contractfiles/NSEFO.csv").size(), 1u);
  EXPECT_EQ(seen("GET", V1 + "/contractfiles/BSEFO.csv").size(), 1u);
  // The contract files are fetched without the token even though the account has a session.
  EXPECT_FALSE(find_header(seen("GET", V1 + "/contractfiles/NSEFO.csv")[0].headers, "Authorization"));
  const Instrument sensex{"BFO", "SENSEX", "PE", "2025-01-28", "80000", 20};
  // The expected symbol packs the expiry 2025-01-28 as 25, 1, 28 between the name and the strike
  // 80000.
  EXPECT_EQ(env.run(env.reads.symbol("I1", sensex)),
            (MasterRow{sensex.key(), "SENSEX2512880000PE", "833616", "833616", 20, Decimal("0.05"), 0}));
  // The BSEFO file's NSEFO row replaced the NSEFO file's row of that key.
  EXPECT_EQ(env.run(env.reads.symbol("I1", nifty)).lot_size, 50);
}

}  // namespace test_iifl_accounts
}  // namespace executor
