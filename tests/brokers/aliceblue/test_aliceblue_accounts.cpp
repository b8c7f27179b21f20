// The Alice Blue driver end to end through the accounts layer, against the
// fake broker over TLS on 127.0.0.1: the browser login's callback and
// session exchange, an order and the book read that tracks it, a book page
// that is no book, and both contract files.
#include <gtest/gtest.h>

#include "executor/accounts/accounts.h"
#include "executor/brokers/aliceblue/aliceblue.h"
#include "executor/brokers/kit/crypto.h"
#include "tests/support/accounts_env.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_aliceblue_accounts {

using test::FakeBroker;
using test::GoldenRequest;
using test::Received;
using test::Reply;

// The path starts at the source root, not at the working directory, and the name is joined as it
// stands.
std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/aliceblue/fixtures" / name);
}

// Holds the path without a host: the fake's routes are set by path alone, while the golden
// requests spell out the full URL.
const std::string API_PATH = "/open-api/od/v1";

// Gives each test its own fake broker, environment and accounts layer. Members are built from top
// to bottom, and later ones need earlier ones: the fake takes the temp directory, the host map
// takes the fake's origin, and the accounts layer takes the fake's CA file. Moving a member can
// break that chain.
class AliceBlueAccounts : public ::testing::Test {
 protected:
  AliceBlueAccounts() {
    // Set in the constructor body because env, whose directory it needs, is declared after vars.
    // Destruction runs the other way, so env is gone before vars is.
    vars.set("EXECUTOR_DATA", env.dir.str());
    // Both contract files are served from the start, since a symbol lookup can need them without
    // an explicit load, as in the order test.
    fake.on("GET", "/restpy/static/contract_master/V2/NFO.csv", Reply::text(fixture("NFO.csv")));
    fake.on("GET", "/restpy/static/contract_master/V2/BFO.csv", Reply::text(fixture("BFO.csv")));
  }

  std::vector<Received> seen(const std::string& method, const std::string& path) const {
    return test::requests_to(fake, method, path);
  }

  // Saves a session token directly, so a test can skip the browser login. This is the "sess-1"
  // that the golden order request carries as its bearer token.
  void logged_in() {
    env.add("A1", "aliceblue", {{"api_key", "app-1"}, {"api_secret", "sec"}}, {{"access_token", "sess-1"}},
            {{"client_code", "AB123"}});
  }

  test::TempDir tmp;
  FakeBroker fake{tmp.path()};
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  // Maps each of the three real origins to the fake's one origin. The driver still builds its real
  // URLs, which is why the golden requests below name the real host.
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", "https://a3.aliceblueonline.com=" + fake.origin() +
                                                     ",https://v2api.aliceblueonline.com=" + fake.origin() +
                                                     ",https://ant.aliceblueonline.com=" + fake.origin()};
  test::ScopedEnv vars;
  test::AccountsEnv env{fake.ca_file().string()};
  const Instrument nifty{"NFO", "NIFTY", "CE", "2025-03-27", "22500", 75};
};

// Follows the login in its order: the login URL creates the state, the state leads the callback
// back to its account, and completing the login first gets the session and then reads the profile
// with it.
TEST_F(AliceBlueAccounts, CallbackBuysTheSessionWithTheChecksumAndKeepsTheProfile) {
  fake.on("POST", API_PATH + "/vendor/getUserDetails",
          Reply::json({{"stat", "Ok"}, {"userSession", "sess-9"}, {"clientId", "AB123"}}));
  fake.on("GET", API_PATH + "/profile/",
          Reply::json({{"status", "Ok"},
                       {"result", Json::array({{{"clientId", "AB123"}, {"clientName", "A Trader"}}})}}));
  // The blanks around the secret are deliberate: the checksum expected below hashes them too, so
  // trimming the secret would change the digest and fail the test.
  env.add("A1", "aliceblue", {{"api_key", "app-1"}, {"api_secret", " sec "}});

  const std::string url = env.login.login_url("A1", "https://exec.test/callback/aliceblue").value();
  const std::string marker = "&state=";
  const auto at = url.find(marker);
  ASSERT_NE(at, std::string::npos) << url;
  // Searching from at + 1 steps over the marker's own '&' and finds the one that ends the value.
  // The length is that end less at and less the marker's seven characters.
  const std::string state = url.substr(at + marker.size(), url.find('&', at + 1) - at - marker.size());
  EXPECT_EQ(url, "https://ant.aliceblueonline.com/?appcode=app-1&state=" + state +
                     "&redirect_uri=https%3A%2F%2Fexec.test%2Fcallback%2Faliceblue");

  Json callback = {{"authCode", "code-9"}, {"userId", "AB123"}, {"state", state}};
  ASSERT_EQ(env.login.callback_account("aliceblue", callback), "A1");
  Json profile = env.run(env.login.complete_login("A1", callback));

  EXPECT_EQ(env.session("A1")["access_token"], "sess-9");
  EXPECT_EQ(env.session("A1")["client_code"], "AB123");
  EXPECT_EQ(profile, (Json{{"client_code", "AB123"}, {"name", "A Trader"}}));
  auto exchange = seen("POST", API_PATH + "/vendor/getUserDetails");
  ASSERT_EQ(exchange.size(), 1u);
  // The checksum is the SHA-256 hex of user id, auth code and secret joined without separators,
  // here "AB123" + "code-9" + " sec ".
  EXPECT_TRUE(test::matches_golden(
      exchange[0], GoldenRequest{"POST", "https://a3.aliceblueonline.com/open-api/od/v1/vendor/getUserDetails",
                                 {{"Content-Type", "application/json"}},
                                 R"({"checkSum":")" + brokers::kit::sha256_hex("AB123code-9 sec ") + R"("})"}));
  // No session exists yet at the exchange, so it must go out without a bearer token. The profile
  // read after it carries the new one.
  EXPECT_FALSE(find_header(exchange[0].headers, "Authorization"));
  auto reads = seen("GET", API_PATH + "/profile/");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(find_header(reads[0].headers, "Authorization"), "Bearer sess-9");
}

TEST_F(AliceBlueAccounts, PlacedOrderIsTrackedThroughTheBook) {
  logged_in();
  fake.on("POST", API_PATH + "/orders/placeorder",
          Reply::json({{"status", "Ok"}, {"result", Json::array({{{"brokerOrderId", "25032700001"}}})}}));
  // The broker sends quantities and prices as text, and the reader has to turn "75" and "101.25"
  // into numbers.
  Json row = {{"brokerOrderId", "25032700001"}, {"orderStatus", "complete"}, {"quantity", "75"},
              {"filledQuantity", "75"},         {"averageTradedPrice", "101.25"}, {"price", "101.5"},
              {"transactionType", "BUY"},       {"orderTag", "ent01"},         {"tradingSymbol", "NIFTY25MAR22500CE"},
              {"instrumentId", "35001"}};
  fake.on("GET", API_PATH + "/orders/book", Reply::json({{"status", "Ok"}, {"result", Json::array({row})}}));

  const brokers::BrokerDriver& drv = env.drivers.order_driver("A1");
  MasterRow sym = env.run(env.reads.symbol("A1", nifty));
  EXPECT_EQ(sym.broker_token, "35001");
  // Three values change on their way to the wire: price 101.50 becomes "101.5", NRML becomes
  // LONGTERM, and the tag "ent-01" loses its hyphen to become "ent01".
  Order order{"o-1", nifty, Side::buy, 75, Decimal("101.50"), "NRML", "ent-01"};
  brokers::Send send = [this](Request r) { return env.gateway.send("A1", std::move(r), true); };
  OrderAck ack = env.run(drv.fetch_place(env.drivers.account("A1"), order, sym, send));
  EXPECT_EQ(ack, (OrderAck{true, "25032700001", "", false}));
  auto placed = seen("POST", API_PATH + "/orders/placeorder");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_TRUE(test::matches_golden(
      placed[0],
      GoldenRequest{"POST",
                    "https://a3.aliceblueonline.com/open-api/od/v1/orders/placeorder",
                    {{"Content-Type", "application/json"}, {"Authorization", "Bearer sess-1"}},
                    R"([{"exchange":"NFO","instrumentId":"35001","transactionType":"BUY","quantity":75,)"
                    R"("product":"LONGTERM","orderComplexity":"REGULAR","orderType":"LIMIT","validity":"DAY",)"
                    R"("price":"101.5","slTriggerPrice":"0","disclosedQuantity":0,"orderTag":"ent01"}])"}));

  auto book = env.run(drv.fetch_order_book(env.drivers.account("A1"), env.gateway.read_send("A1")));
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].broker_order_id, *ack.broker_order_id);
  EXPECT_EQ(book[0].status, BrokerStatus::complete);
  EXPECT_EQ(book[0].filled_qty, 75);
  EXPECT_EQ(book[0].avg_price, Decimal("101.25"));
  // The row's instrumentId "35001" comes back as the exchange token and must lead to the same
  // contract in the master that the symbol lookup used.
  EXPECT_EQ(env.masters.inst_for_token("aliceblue", Json(*book[0].exch_token), "NFO")["symbol"], "NIFTY");
}

// An HTTP 200 page that is not the broker's JSON is no book: read as empty it
// would tell the engine that every working order is gone.
TEST_F(AliceBlueAccounts, AnHtmlPageWithStatus200IsNeverReadAsAnEmptyBook) {
  logged_in();
  fake.on("GET", API_PATH + "/orders/book",
          Reply{200, {{"Content-Type", "text/html"}}, "<html><body>Under maintenance</body></html>"});
  // Kept as a std::string so that the check below compares text, not two char pointers.
  const std::string why = "Alice Blue: order book could not be read (HTTP 200)";
  try {
    env.run(env.drivers.driver("A1").fetch_order_book(env.drivers.account("A1"), env.gateway.read_send("A1")));
    // Without this line a read that returned normally would pass, since the check in the catch
    // block would never run.
    ADD_FAILURE() << "the book read passed";
  } catch (const BrokerError& e) {
    EXPECT_EQ(e.what(), why);
  }
}

TEST_F(AliceBlueAccounts, BothContractFilesMakeTheDaysMaster) {
  logged_in();
  // The count covers both files together.
  EXPECT_EQ(env.run(env.masters.load("aliceblue")), 6u);
  EXPECT_EQ(seen("GET", "/restpy/static/contract_master/V2/NFO.csv").size(), 1u);
  EXPECT_EQ(seen("GET", "/restpy/static/contract_master/V2/BFO.csv").size(), 1u);
  const Instrument sensex{"BFO", "SENSEX", "PE", "2025-01-28", "80000", 20};
  // The file's one token fills both the broker and the exchange token.
  EXPECT_EQ(env.run(env.reads.symbol("A1", sensex)),
            (MasterRow{sensex.key(), "SENSEX2512880000PE", "833616", "833616", 20, Decimal("0.05"), 0}));
  // Not in the files, but the alert carries its exchange token.
  const Instrument weekly{"NFO", "NIFTY", "CE", "2025-03-20", "22500", 75, "40001"};
  MasterRow by_token = env.run(env.reads.symbol("A1", weekly));
  EXPECT_EQ(by_token.broker_token, "40001");
}

}  // namespace test_aliceblue_accounts
}  // namespace executor
