// The Kotak Neo driver end to end through the accounts layer, against the
// fake broker over TLS on 127.0.0.1 standing in for Kotak's login host, an
// account server named by the MPIN step and the scrip-master host: the
// two-step login (its code checked with oathtool), its address and
// "neo-fin-key" taken from the brokers settings, a refused foreign account
// server, an order and the book read that tracks it, book replies that are
// and are not empty, and both dated masters.
#include <gtest/gtest.h>


#include "executor/accounts/accounts.h"
#include "executor/brokers/kotak/kotak.h"
#include "executor/brokers/registry.h"
#include "executor/core/text.h"
#include "tests/support/accounts_env.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/oathtool.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_kotak_accounts {

using test::FakeBroker;
using test::GoldenRequest;
using test::Received;
using test::Reply;
using test::oathtool_now;

// Saved in the account and also passed to oathtool, so the expected login code is worked out
// independently of the driver.
const std::string SECRET = "JBFHX9CSUMMI2IFV";
// Written without a trailing slash because this is the form the session must hold, and request
// paths are appended to it directly.
const std::string ACCOUNT_SERVER = "https://e21.kotaksecurities.com";

// The semicolons after dStrikePrice and lLotSize belong to the column names. Alone, this text is a
// master with columns but no rows.
const std::string HEADER =
    "pSymbol,pExchSeg,pInstType,pSymbolName,pTrdSymbol,pOptionType,dStrikePrice;,lExpiryDate,lLotSize;,dTickSize,"
    "lFreezeQty\n";

// The path of a master address (its host is the fake broker's).
std::string path_of(const std::string& url) { return url.substr(url.find('/', std::string("https://").size())); }

class KotakAccounts : public ::testing::Test {
 protected:
  // The members already exist when this body runs, so the data directory can come from env and the
  // master replies can go to a running fake. Both masters start with no instruments, and a test
  // that needs rows registers its own reply over these.
  KotakAccounts() {
    vars.set("EXECUTOR_DATA", env.dir.str());
    for (const std::string& url : brokers::DRIVERS.find("kotak")->master_urls())
      fake.on("GET", path_of(url), Reply::text(HEADER));
  }

  std::vector<Received> seen(const std::string& method, const std::string& path) const {
    return test::requests_to(fake, method, path);
  }

  // Leaves the account with credentials but no session, so a test has to go through complete_login
  // first. The mobile number is saved as ten digits, without the country code.
  void saved() {
    env.add("K1", "kotak",
            {{"api_key", "neo-token"}, {"mobile", "9876543210"}, {"ucc", "AB123"}, {"mpin", "654321"},
             {"totp_secret", SECRET}});
  }
  // Supplies the session directly, so order and book tests need no login replies. The mobile
  // number, MPIN and TOTP secret are left out because nothing here logs in.
  void logged_in() {
    env.add("K1", "kotak", {{"api_key", "neo-token"}, {"ucc", "AB123"}},
            {{"access_token", "tok-1"}, {"session_id", "sid-1"}, {"base_url", ACCOUNT_SERVER}});
  }
  // The two steps answer with different tokens and ids, so a test can tell whether the driver kept
  // the View pair or the Trade pair.
  void login_replies(const std::string& base, const std::string& login = "/login/1.0") {
    fake.on("POST", login + "/tradeApiLogin",
            Reply::json({{"data", {{"token", "view-tok"}, {"sid", "view-sid"}, {"kType", "View"}}}}));
    // The client code comes back in lower case although the account holds AB123, so the login must
    // not depend on its case.
    fake.on("POST", login + "/tradeApiValidate",
            Reply::json({{"data", {{"token", "trade-tok"}, {"sid", "trade-sid"}, {"baseUrl", base}, {"ucc", "ab123"},
                                   {"greetingName", "A TRADER"}, {"kType", "Trade"}}}}));
  }
  // Needs a session, from logged_in() or a completed login. A driver error leaves this call as a
  // refusal, which is how the unreadable-page test sees it.
  std::vector<OrderState> book() {
    const brokers::BrokerDriver& drv = env.drivers.driver("K1");
    return env.run(drv.fetch_order_book(env.drivers.account("K1"), env.gateway.read_send("K1")));
  }

  // Declaration order matters from here down: the fake needs the directory, hosts needs the fake's
  // origin, and env needs its CA file. Destruction runs in reverse, so env goes before the server
  // it talks to.
  test::TempDir tmp;
  FakeBroker fake{tmp.path()};
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  // Comma-separated pairs of real address and replacement, one each for the login host, the
  // account server and the master host. Expected requests can therefore be written with Kotak's
  // own addresses.
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", "https://mis.kotaksecurities.com=" + fake.origin() + "," +
                                                     ACCOUNT_SERVER + "=" + fake.origin() +
                                                     ",https://lapi.kotaksecurities.com=" + fake.origin()};
  test::ScopedEnv vars;
  test::AccountsEnv env{fake.ca_file().string()};
  const Instrument ce{"NFO", "NIFTY", "CE", "2025-01-23", "23500", 75};
};

TEST_F(KotakAccounts, TwoStepLoginStoresTheAccountServersSession) {
  saved();
  // The trailing slash is deliberate: the session checked below must hold the address without it.
  login_replies(ACCOUNT_SERVER + "/");
  // A code computed across a 30-second boundary is tried again.
  std::string sent, before, after;
  Json profile;
  // Equal codes before and after the login show that both readings fell in one time window, so the
  // driver's code must match them. If they differ, the login is repeated, at most three times in
  // all.
  for (int tries = 0; tries < 3; ++tries) {
    before = oathtool_now(SECRET);
    profile = env.run(env.login.complete_login("K1", Json::object()));
    after = oathtool_now(SECRET);
    // Takes the last request, since each retry leaves another one in the fake's record.
    sent = loads(seen("POST", "/login/1.0/tradeApiLogin").back().body)["totp"];
    if (before == after) break;
  }
  // Two empty outputs from oathtool would also compare equal and end the loop, so the length is
  // checked before the code is trusted.
  ASSERT_EQ(before.size(), 6u) << "oathtool gave no code";
  EXPECT_EQ(sent, after);
  EXPECT_EQ(profile, (Json{{"client_code", "AB123"}, {"name", "A TRADER"}}));
  Json session = env.session("K1");
  EXPECT_EQ(session["access_token"], "trade-tok");
  EXPECT_EQ(session["session_id"], "trade-sid");
  EXPECT_EQ(session["base_url"], ACCOUNT_SERVER);

  // The saved 9876543210 goes out as +919876543210.
  EXPECT_TRUE(test::matches_golden(
      seen("POST", "/login/1.0/tradeApiLogin").back(),
      GoldenRequest{"POST", "https://mis.kotaksecurities.com/login/1.0/tradeApiLogin",
                    {{"Authorization", "neo-token"}, {"neo-fin-key", "neotradeapi"}, {"Content-Type", "application/json"}},
                    R"({"mobileNumber":"+919876543210","ucc":"AB123","totp":")" + sent + R"("})"}));
  // The second step has to carry the sid and token from the first reply, and its body holds only
  // the MPIN.
  EXPECT_TRUE(test::matches_golden(
      seen("POST", "/login/1.0/tradeApiValidate").back(),
      GoldenRequest{"POST", "https://mis.kotaksecurities.com/login/1.0/tradeApiValidate",
                    {{"Authorization", "neo-token"}, {"neo-fin-key", "neotradeapi"}, {"Content-Type", "application/json"},
                     {"sid", "view-sid"}, {"Auth", "view-tok"}},
                    R"({"mpin":"654321"})"}));
}

TEST_F(KotakAccounts, TheBrokersSettingsNameTheLoginAddressAndTheFinKey) {
  // Stored before the login so that the driver reads it. The address ends in a slash, yet the
  // request path must come out as /login/2.0/tradeApiLogin with no doubled slash.
  env.store.kv().put("settings", {{"brokers", {{"kotak", {{"login", "https://mis.kotaksecurities.com/login/2.0/"},
                                                      {"fin_key", "neo-key-2"}}}}}});
  saved();
  login_replies(ACCOUNT_SERVER, "/login/2.0");
  // The account also has a TOTP secret, but a code given by the caller is sent as it stands.
  env.run(env.login.complete_login("K1", Json{{"totp", "123456"}}));
  EXPECT_TRUE(seen("POST", "/login/1.0/tradeApiLogin").empty());
  ASSERT_EQ(seen("POST", "/login/2.0/tradeApiLogin").size(), 1u);
  EXPECT_TRUE(test::matches_golden(
      seen("POST", "/login/2.0/tradeApiLogin")[0],
      GoldenRequest{"POST", "https://mis.kotaksecurities.com/login/2.0/tradeApiLogin",
                    {{"Authorization", "neo-token"},
                     {"neo-fin-key", "neo-key-2"},
                     {"Content-Type", "application/json"}},
                    R"({"mobileNumber":"+919876543210","ucc":"AB123","totp":"123456"})"}));
  ASSERT_EQ(seen("POST", "/login/2.0/tradeApiValidate").size(), 1u);
  EXPECT_TRUE(test::matches_golden(
      seen("POST", "/login/2.0/tradeApiValidate")[0],
      GoldenRequest{"POST", "https://mis.kotaksecurities.com/login/2.0/tradeApiValidate",
                    {{"Authorization", "neo-token"}, {"neo-fin-key", "neo-key-2"}, {"Content-Type", "application/json"},
                     {"sid", "view-sid"}, {"Auth", "view-tok"}},
                    R"({"mpin":"654321"})"}));

  // The configured key must also reach the account server, along with the Trade token and id that
  // the login stored. An "Ok" reply with an empty array is an empty book.
  fake.on("GET", "/quick/user/orders", Reply::json({{"stat", "Ok"}, {"data", Json::array()}}));
  EXPECT_TRUE(book().empty());
  EXPECT_TRUE(test::matches_golden(
      seen("GET", "/quick/user/orders").back(),
      GoldenRequest{"GET", ACCOUNT_SERVER + "/quick/user/orders",
                    {{"accept", "application/json"},
                     {"Auth", "trade-tok"},
                     {"Sid", "trade-sid"},
                     {"neo-fin-key", "neo-key-2"},
                     {"Content-Type", "application/x-www-form-urlencoded"}},
                    ""}));
}

TEST_F(KotakAccounts, AnAccountServerOutsideKotakIsRefusedAndNothingStored) {
  saved();
  // The first host merely begins with Kotak's name and ends in another domain, so a prefix match
  // would let it through. The second is the right host over plain http.
  for (const std::string base : {"https://e21.kotaksecurities.com.attacker.example", "http://e21.kotaksecurities.com"}) {
    login_replies(base);
    EXPECT_EQ(test::refusal([&] {
                env.run(env.login.complete_login("K1", Json{{"totp", "123456"}}));
              }),
              "Kotak Neo login failed: the reply named an account server that is not Kotak's, try again")
        << base;
    // The reply did contain a Trade token, so the address must be checked before anything is
    // saved; otherwise later requests would take the session to that server.
    EXPECT_FALSE(env.session("K1").contains("access_token")) << base;
  }
}

TEST_F(KotakAccounts, PlacedOrderIsTrackedThroughTheBook) {
  logged_in();
  fake.on("POST", "/quick/order/rule/ms/place",
          Reply::json({{"nOrdNo", "250123000000042"}, {"stat", "Ok"}, {"stCode", 200}}));
  // The tag comes back as "ent01", the form the order sends, not the order's own "ent-01".
  Json row = {{"nOrdNo", "250123000000042"}, {"ordSt", "complete"}, {"trdSym", "NIFTY2512323500CE"},
              {"qty", 75}, {"fldQty", 75}, {"prc", "101.45"}, {"avgPrc", "101.40"}, {"trnsTp", "B"},
              {"ig", "ent01"}, {"tok", "35001"}};
  fake.on("GET", "/quick/user/orders", Reply::json({{"stat", "Ok"}, {"data", Json::array({row})}, {"stCode", 200}}));

  const brokers::BrokerDriver& drv = env.drivers.order_driver("K1");
  MasterRow sym = env.run(env.reads.symbol("K1", ce));
  EXPECT_EQ(sym.broker_symbol, "NIFTY2512323500CE");
  Order order{"o-1", ce, Side::buy, 75, Decimal("101.45"), "NRML", "ent-01"};
  // Orders leave through the gateway's send, while book() uses its read_send.
  brokers::Send send = [this](Request r) { return env.gateway.send("K1", std::move(r), true); };
  OrderAck ack = env.run(drv.fetch_place(env.drivers.account("K1"), order, sym, send));
  EXPECT_EQ(ack, (OrderAck{true, "250123000000042", "", false}));

  auto placed = seen("POST", "/quick/order/rule/ms/place");
  ASSERT_EQ(placed.size(), 1u);
  // The body is one form field, jData, holding URL-quoted JSON. Quantity and price travel as
  // strings, NFO becomes nse_fo, buy becomes B, and the tag loses its hyphen. The spaces after
  // colons and commas are part of the expected text.
  EXPECT_TRUE(test::matches_golden(
      placed[0],
      GoldenRequest{"POST", ACCOUNT_SERVER + "/quick/order/rule/ms/place",
                    {{"accept", "application/json"}, {"Auth", "tok-1"}, {"Sid", "sid-1"}, {"neo-fin-key", "neotradeapi"},
                     {"Content-Type", "application/x-www-form-urlencoded"}, {"Authorization", "neo-token"}},
                    "jData=" + brokers::kit::quote_plus(
                                   R"({"am": "NO", "dq": "0", "es": "nse_fo", "mp": "0", "pc": "NRML", )"
                                   R"("pr": "101.45", "pt": "L", "qt": "75", "rt": "DAY", "tp": "0", )"
                                   R"("ts": "NIFTY2512323500CE", "tt": "B", "ig": "ent01", "os": "NEOTRADEAPI"})")}));

  auto rows = book();
  ASSERT_EQ(rows.size(), 1u);
  // The id from the acknowledgement is what links the placed order to its book row.
  EXPECT_EQ(rows[0].broker_order_id, *ack.broker_order_id);
  EXPECT_EQ(rows[0].status, BrokerStatus::complete);
  EXPECT_EQ(rows[0].filled_qty, 75);
  EXPECT_EQ(rows[0].avg_price, Decimal("101.4"));
  EXPECT_EQ(rows[0].tag, "ent01");
}

TEST_F(KotakAccounts, NoDataIsAnEmptyBookAndAnHtmlPageIsNoBook) {
  logged_in();
  // A "Not_Ok" status normally reads as a failure, but with "No Data" it means there are no orders
  // yet.
  fake.then("GET", "/quick/user/orders", Reply::json({{"stat", "Not_Ok"}, {"emsg", "No Data"}, {"stCode", 5203}}));
  EXPECT_TRUE(book().empty());
  // The HTTP status is 200, so the body has to decide. Treating this page as an empty book would
  // make live orders look as if they did not exist.
  fake.on("GET", "/quick/user/orders", Reply{200, {{"Content-Type", "text/html"}}, "<html>Service unavailable</html>"});
  EXPECT_EQ(test::refusal([&] { book(); }),
            "Kotak Neo: order book could not be read (HTTP 200): <html>Service unavailable</html>");
}

TEST_F(KotakAccounts, BothDatedMastersMakeTheDaysMaster) {
  logged_in();
  const auto urls = brokers::DRIVERS.find("kotak")->master_urls();
  // Prices are in hundredths: strike 2350000 is 23500 and tick 5 is 0.05. Read as Unix seconds,
  // 1422111600 falls on 24 January 2015, yet the row must match the 2025-01-23 expiry, so this
  // segment's dates need a shift of about ten years.
  fake.on("GET", path_of(urls[0]),
          Reply::text(HEADER + "35001,nse_fo,OPTIDX,NIFTY,NIFTY2512323500CE,CE,2350000.000000,1422111600,75,5,1800\n"));
  // Here 1738054800 is already 28 January 2025 in Unix seconds, so the shift used for nse_fo must
  // not be applied to bse_fo.
  fake.on("GET", path_of(urls[1]),
          Reply::text(HEADER + "1165,bse_fo,OPTIDX,SENSEX,SENSEX25JAN80000PE,PE,8000000,1738054800,20,5,1000\n"));
  // One row from each file gives two, so neither master replaces the other.
  EXPECT_EQ(env.run(env.masters.load("kotak")), 2u);
  EXPECT_EQ(seen("GET", path_of(urls[0])).size(), 1u);
  EXPECT_EQ(seen("GET", path_of(urls[1])).size(), 1u);
  EXPECT_EQ(env.run(env.reads.symbol("K1", ce)),
            (MasterRow{ce.key(), "NIFTY2512323500CE", "35001", "35001", 75, Decimal("0.05"), 1800}));
  // Found only if the second file was merged, with bse_fo mapped to BFO and strike 8000000 scaled
  // to 80000.
  const Instrument sensex{"BFO", "SENSEX", "PE", "2025-01-28", "80000", 20};
  EXPECT_EQ(env.run(env.reads.symbol("K1", sensex)).broker_token, "1165");
}

}  // namespace test_kotak_accounts
}  // namespace executor
