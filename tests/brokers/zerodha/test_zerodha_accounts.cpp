// The Zerodha driver end to end through the accounts layer, against the fake
// broker over TLS on 127.0.0.1: the browser login and its token exchange,
// the stored session and profile, an order and the book read that tracks it,
// refused book reads, and both instrument dumps.
#include <gtest/gtest.h>

#include "executor/accounts/accounts.h"
#include "executor/brokers/zerodha/zerodha.h"
#include "executor/core/json_reader.h"
#include "tests/support/accounts_env.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_zerodha_accounts {

using test::FakeBroker;
using test::GoldenRequest;
using test::Received;
using test::Reply;

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/zerodha/fixtures" / name);
}

// The SENSEX row is the one the fixture's `sensex` instrument resolves to, so its tokens, tick
// size 0.05 and lot size 20 come back in the master row checked below. The second row is a BSE
// share with an empty expiry and a zero strike, served in the same dump.
const std::string BFO_DUMP =
    "instrument_token,exchange_token,tradingsymbol,name,last_price,expiry,strike,tick_size,lot_size,instrument_type,"
    "segment,exchange\n"
    "213405701,833616,SENSEX25JAN80000PE,SENSEX,0.0,2025-01-28,80000.0,0.05,20,PE,BFO-OPT,BFO\n"
    "128083204,500325,RELIANCE,RELIANCE INDUSTRIES,0.0,,0.0,0.05,1,EQ,BSE,BSE\n";

// Member order matters here: members are built top to bottom and destroyed in reverse. `fake`
// needs the folder from `tmp`, `hosts` needs the origin of `fake`, and `env` needs its CA file.
// Because `env` is declared after the broker and the environment variables, it is destroyed before
// them.
class ZerodhaAccounts : public ::testing::Test {
 protected:
  ZerodhaAccounts() {
    // This runs in the constructor body because `vars` is declared before `env`: the folder name
    // in `env.dir` is known only once all members are built.
    vars.set("EXECUTOR_DATA", env.dir.str());
    fake.on("GET", "/instruments/NFO", Reply::text(fixture("instruments.csv")));
    fake.on("GET", "/instruments/BFO", Reply::text(BFO_DUMP));
    fake.on("GET", "/portfolio/positions", Reply::json(loads(fixture("positions.json"))));
  }

  // The requests the fake broker saw on one path, in order.
  std::vector<Received> seen(const std::string& method, const std::string& path) const {
    // Returns copies of the matching requests, or an empty list when nothing matched, so the tests
    // assert the size before they index into it.
    std::vector<Received> out;
    for (const Received& r : fake.requests())
      if (r.method == method && r.path() == path) out.push_back(r);
    return out;
  }

  // Seeds a session that already holds an access token, so a test can skip the browser login. The
  // order test then expects the header "token ka:at-1", which is the API key and this token joined
  // by a colon.
  void logged_in() {
    env.add("Z1", "zerodha", {{"api_key", "ka"}, {"api_secret", "sec-1"}}, {{"access_token", "at-1"}});
  }

  test::TempDir tmp;
  FakeBroker fake{tmp.path()};
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  // Pairs Kite's base address with the fake broker's origin. The expected requests below still
  // name api.kite.trade, although the fake broker is what receives them.
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", "https://api.kite.trade=" + fake.origin()};
  test::ScopedEnv vars;  // the data folder, once the accounts' folder exists
  test::AccountsEnv env{fake.ca_file().string()};
  const Instrument sensex{"BFO", "SENSEX", "PE", "2025-01-28", "80000", 20};
};

TEST_F(ZerodhaAccounts, BrowserLoginExchangesTheTokenAndKeepsTheProfile) {
  fake.on("POST", "/session/token", Reply::json(loads(fixture("generate_session.json"))));
  fake.on("GET", "/user/profile", Reply::json(loads(fixture("user_profile.json"))));
  // Added without a session, unlike in logged_in(), so the access token checked below can come
  // only from the exchange.
  env.add("Z1", "zerodha", {{"api_key", "ka"}, {"api_secret", "sec-1"}});

  const std::string url = env.login.login_url("Z1", "https://exec.test/callback/zerodha").value();
  const std::string marker = "&redirect_params=state%3D";
  // Has to stop the test: on a miss, npos plus the marker's 25 characters wraps round to 24, and
  // substr would quietly return the wrong text as the state.
  ASSERT_NE(url.find(marker), std::string::npos) << url;
  const std::string state = url.substr(url.find(marker) + marker.size());
  // The state is cut from this same URL, so the comparison pins everything before it but accepts
  // whatever value it has.
  EXPECT_EQ(url, "https://kite.zerodha.com/connect/login?v=3&api_key=ka" + marker + state);

  Json callback = {{"action", "login"}, {"type", "login"}, {"status", "success"}, {"request_token", "req-tok-1"},
                   {"state", state}};
  // The callback fields do not name an account; the state taken from the login URL is what ties
  // them to Z1.
  ASSERT_EQ(env.login.callback_account("zerodha", callback), "Z1");
  Json profile = env.run(env.login.complete_login("Z1", callback));

  EXPECT_EQ(env.session("Z1")["access_token"], "yyyyyy");
  EXPECT_EQ(profile, (Json{{"client_code", "AB1234"}, {"name", "AxAx Bxx"}, {"email", "xxxyyy@gmail.com"}}));
  auto exchange = seen("POST", "/session/token");
  ASSERT_EQ(exchange.size(), 1u);
  // Kite's checksum is the SHA-256 of the API key, request token and API secret joined in that
  // order. Changing any of the three in this test means working out a new value here.
  EXPECT_TRUE(test::matches_golden(
      exchange[0],
      GoldenRequest{"POST", "https://api.kite.trade/session/token",
                    {{"X-Kite-Version", "3"}, {"Content-Type", "application/x-www-form-urlencoded"}},
                    "api_key=ka&request_token=req-tok-1&checksum="
                    "0c7cdb72d4329c393606560f677141c41b5c94f29484743f94b789a5b4c85308"}));
  // No access token exists yet at this step, so the exchange is sent without the header.
  EXPECT_FALSE(find_header(exchange[0].headers, "Authorization"));
  auto reads = seen("GET", "/user/profile");
  ASSERT_EQ(reads.size(), 1u);
  // The profile read carries the token the exchange has just returned, so the exchange must finish
  // first.
  EXPECT_EQ(find_header(reads[0].headers, "Authorization"), "token ka:yyyyyy");
}

TEST_F(ZerodhaAccounts, PlacedOrderIsTrackedThroughTheBook) {
  logged_in();
  fake.on("POST", "/orders/regular", Reply::json({{"status", "success"}, {"data", {{"order_id", "250128000000123"}}}}));
  Json row = {{"order_id", "250128000000123"}, {"status", "COMPLETE"}, {"tradingsymbol", "SENSEX25JAN80000PE"},
              {"exchange", "BFO"},  {"transaction_type", "SELL"}, {"quantity", 40}, {"filled_quantity", 40},
              {"price", 212.5},     {"average_price", 212.55},    {"tag", "ent01"}, {"status_message", nullptr}};
  fake.on("GET", "/orders", Reply::json({{"status", "success"}, {"data", Json::array({row})}}));

  const brokers::BrokerDriver& drv = env.drivers.order_driver("Z1");
  MasterRow sym = env.run(env.reads.symbol("Z1", sensex));
  EXPECT_EQ(sym.broker_symbol, "SENSEX25JAN80000PE");
  // The price and tag are written differently from how they are sent: the expected body has 212.5
  // for "212.50" and ent01 for "ent-01".
  Order order{"o-1", sensex, Side::sell, 40, Decimal("212.50"), "NRML", "ent-01"};
  // Binds the account, so the driver passes only the request. It captures the fixture by pointer,
  // which holds because env.run finishes the call inside the test.
  brokers::Send send = [this](Request r) { return env.gateway.send("Z1", std::move(r), true); };
  OrderAck ack = env.run(drv.fetch_place(env.drivers.account("Z1"), order, sym, send));
  EXPECT_EQ(ack, (OrderAck{true, "250128000000123", "", false}));

  auto placed = seen("POST", "/orders/regular");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_TRUE(test::matches_golden(
      placed[0], GoldenRequest{"POST", "https://api.kite.trade/orders/regular",
                               {{"X-Kite-Version", "3"}, {"Authorization", "token ka:at-1"},
                                {"Content-Type", "application/x-www-form-urlencoded"}},
                               "tradingsymbol=SENSEX25JAN80000PE&exchange=BFO&transaction_type=SELL&order_type=LIMIT"
                               "&product=NRML&quantity=40&price=212.5&trigger_price=0&disclosed_quantity=0"
                               "&validity=DAY&tag=ent01"}));

  auto book = env.run(drv.fetch_order_book(env.drivers.account("Z1"), env.gateway.read_send("Z1")));
  ASSERT_EQ(book.size(), 1u);
  // The broker's order id is the link between the acknowledgement and the book row.
  EXPECT_EQ(book[0].broker_order_id, *ack.broker_order_id);
  EXPECT_EQ(book[0].status, BrokerStatus::complete);
  EXPECT_EQ(book[0].filled_qty, 40);
  // The reply carries the average as a JSON number, and it must come out as exactly 212.55, with
  // no binary rounding tail.
  EXPECT_EQ(book[0].avg_price, Decimal("212.55"));
}

TEST_F(ZerodhaAccounts, AnHtmlErrorPageIsNeverReadAsAnEmptyBook) {
  logged_in();
  fake.on("GET", "/orders", Reply{400, {{"Content-Type", "text/html"}}, "<html><h1>400 Bad Request</h1></html>"});
  const std::string why = "Zerodha: order book could not be read (HTTP 400)";
  const brokers::BrokerDriver& drv = env.drivers.driver("Z1");
  try {
    env.run(drv.fetch_order_book(env.drivers.account("Z1"), env.gateway.read_send("Z1")));
    // Without this line, a read that returned an empty book instead of throwing would pass the
    // test.
    ADD_FAILURE() << "the book read passed";
  } catch (const BrokerError& e) {
    EXPECT_EQ(e.what(), why);
  }
  // The same failure through the accounts layer does not throw: the reason is put in
  // `orders_error`, and the positions, which were read successfully, are still returned.
  Json book = env.run(env.reads.broker_book("Z1"));
  EXPECT_EQ(book["orders_error"], why);
  EXPECT_EQ(book["positions"].size(), 3u);
}

TEST_F(ZerodhaAccounts, BothInstrumentDumpsMakeTheDaysMaster) {
  logged_in();
  // The count covers both dumps together, so editing BFO_DUMP or instruments.csv can change it.
  EXPECT_EQ(env.run(env.masters.load("zerodha")), 12u);
  EXPECT_EQ(seen("GET", "/instruments/NFO").size(), 1u);
  EXPECT_EQ(seen("GET", "/instruments/BFO").size(), 1u);
  MasterRow row = env.run(env.reads.symbol("Z1", sensex));
  EXPECT_EQ(row, (MasterRow{sensex.key(), "SENSEX25JAN80000PE", "213405701", "833616", 20, Decimal("0.05"), 0}));
  // An instrument the dumps do not list still gets the symbol the naming rule gives.
  Instrument weekly("NFO", "NIFTY", "CE", "2025-01-09", "23500", 75);
  // The weekly form spells the date in digits: 2025-01-09 gives 25, then 1 for the month without a
  // leading zero, then 09, followed by strike 23500 and CE. The SENSEX contract above has the
  // monthly form, 25JAN with no day.
  EXPECT_EQ(env.run(env.reads.symbol("Z1", weekly)).broker_symbol, "NIFTY2510923500CE");
}

// Kite's published replies: order and position rows carry `instrument_token`
// only, and option rows of the dump have no `name`. Both still lead to the
// instrument, and an option order finds its master row with its lot size.
TEST_F(ZerodhaAccounts, PublishedRowsFindTheirInstruments) {
  logged_in();
  Json row = {{"order_id", "180125000000001"}, {"status", "OPEN"}, {"exchange", "NFO"},
              {"tradingsymbol", "BANKNIFTY18JAN23500CE"}, {"instrument_token", 12073986}, {"transaction_type", "BUY"},
              {"quantity", 40}, {"filled_quantity", 0}, {"price", 2528.4}, {"tag", nullptr}};
  fake.on("GET", "/orders", Reply::json({{"status", "success"}, {"data", Json::array({row})}}));
  // The lookup by token below is called directly rather than through env.run, so the dumps are
  // loaded beforehand.
  env.run(env.masters.load("zerodha"));

  const brokers::BrokerDriver& drv = env.drivers.driver("Z1");
  auto book = env.run(drv.fetch_order_book(env.drivers.account("Z1"), env.gateway.read_send("Z1")));
  ASSERT_EQ(book.size(), 1u);
  // The order row gives only instrument_token 12073986, yet the instrument found has exchange
  // token 47164. The two agree, since 47164 * 256 + 2 = 12073986.
  const Json found = env.masters.inst_for_token("zerodha", Json(*book[0].exch_token), book[0].exch);
  EXPECT_EQ(found, (Json{{"exch", "NFO"}, {"symbol", "BANKNIFTY"}, {"type", "CE"}, {"expiry", "2018-01-25"},
                         {"strike", "23500"}, {"lot_size", 40}, {"exch_token", "47164"}}));

  // The same contract looked up the other way, from its terms to its master row, must give the
  // broker symbol and both tokens seen above.
  const Instrument call("NFO", "BANKNIFTY", "CE", "2018-01-25", "23500", 40);
  EXPECT_EQ(env.run(env.reads.symbol("Z1", call)),
            (MasterRow{call.key(), "BANKNIFTY18JAN23500CE", "12073986", "47164", 40, Decimal("0.05"), 0}));
}

}  // namespace
}  // namespace executor
