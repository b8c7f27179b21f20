// The Upstox driver end to end through the accounts layer, against three
// fake brokers over TLS on 127.0.0.1 standing in for Upstox's API, order and
// file hosts: the browser login and its profile, the approval login that
// waits for the broker, an order placed on the order host and read back from
// the API host's book, quotes for two rows in one call, and the gzipped
// instrument files (a damaged one fails the load and keeps the day's master).
#include <gtest/gtest.h>

#include <filesystem>

#include "executor/accounts/accounts.h"
#include "executor/brokers/upstox/upstox.h"
#include "executor/core/json_reader.h"
#include "executor/core/util.h"
#include "tests/support/accounts_env.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"
#include "tests/support/zip_writer.h"

namespace executor {
namespace test_upstox_accounts {

using test::FakeBroker;
using test::GoldenRequest;
using test::Received;
using test::Reply;
namespace fs = std::filesystem;

// An instrument-file row of the NSE file.
Json file_row(const std::string& token, const std::string& type, int strike, const std::string& symbol) {
  // The token goes in twice: as the exchange token and, behind "NSE_FO|", as the broker's
  // instrument key. Token 35001 gives "NSE_FO|35001", which the tests expect as the row's
  // broker_token and in the order body.
  return {{"segment", "NSE_FO"},
          {"name", "NIFTY"},
          {"exchange", "NSE"},
          {"expiry", 1706725799000},
          {"instrument_key", "NSE_FO|" + token},
          {"exchange_token", token},
          {"trading_symbol", symbol},
          {"tick_size", 5.0},
          {"lot_size", 50},
          {"instrument_type", type},
          {"freeze_quantity", 1800.0},
          {"underlying_symbol", "NIFTY"},
          {"strike_price", strike}};
}

const std::string NSE_PATH = "/market-quote/instruments/exchange/NSE.json.gz";
const std::string BSE_PATH = "/market-quote/instruments/exchange/BSE.json.gz";

// The members are built in the order they are declared, and that order matters: the directory
// first, then the fakes inside it, then the host table made of their origins, then the environment
// whose bundle reads their CA files. The constructor body runs last, so the instrument files are
// served before a test body starts. Destruction runs the other way round, so the environment goes
// before the fakes it talks to.
class UpstoxAccounts : public ::testing::Test {
 protected:
  // Returns the path it has just created, so that a fake can be given an existing directory inside
  // a member initializer.
  static fs::path made(const fs::path& p) {
    fs::create_directories(p);
    return p;
  }
  // One file the client trusts that holds the three fakes' CAs.
  std::string bundle() {
    std::string pem;
    // PEM certificates may simply follow one another in one file, so joining the three is enough.
    // This runs while env is being initialized and needs tmp and all three fakes built by then.
    for (const FakeBroker* f : {&api, &hft, &files}) pem += test::read_file(f->ca_file());
    const fs::path out = tmp.path() / "bundle.pem";
    test::write_file(out, pem);
    return out.string();
  }
  // Comma-separated pairs of real origin and fake origin. The driver goes on naming the real
  // hosts, which is why the golden requests below show those and not 127.0.0.1.
  std::string hosts_table() const {
    return "https://api.upstox.com=" + api.origin() + ",https://api-hft.upstox.com=" + hft.origin() +
           ",https://assets.upstox.com=" + files.origin();
  }
  UpstoxAccounts() {
    // Two option rows and one equity row without name, strike or expiry. The loads below count 2,
    // so the equity row must be passed over without failing the file.
    const Json nse = Json::array({file_row("35001", "CE", 21500, "NIFTY 21500 CE 1 FEB 24"),
                                  file_row("35002", "PE", 21500, "NIFTY 21500 PE 1 FEB 24"),
                                  {{"segment", "NSE_EQ"}, {"instrument_key", "NSE_EQ|INE002A01018"}}});
    files.on("GET", NSE_PATH, Reply::text(test::gzip_text(nse.dump())));
    // A valid file with an empty list: the load accepts it, and it adds nothing to the count of 2.
    files.on("GET", BSE_PATH, Reply::text(test::gzip_text("[]")));
  }

  // A session of this morning: it lasts until the broker's next 03:30 reset.
  void logged_in() {
    // Writes the session directly, so no login request reaches the fakes. The time and the IST day
    // are taken at run time, which keeps the tests independent of the date they run on. The
    // goldens expect this tok-1 in the Authorization header.
    env.add("U1", "upstox", {{"api_key", "key-1"}, {"api_secret", "sec-1"}}, {{"access_token", "tok-1"}, {"_at", iso()}},
            {{"session_day", now_ist().date_str()}});
  }
  brokers::Send order_send() {
    // The lambda holds a pointer to the fixture, so it must not outlive the test that asked for
    // it.
    return [this](Request r) { return env.gateway.send("U1", std::move(r), true); };
  }

  test::TempDir tmp;
  FakeBroker api{made(tmp.path() / "api")}, hft{made(tmp.path() / "hft")}, files{made(tmp.path() / "files")};
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", hosts_table()};
  test::AccountsEnv env{bundle()};
  const Instrument call{"NFO", "NIFTY", "CE", "2024-02-01", "21500", 50};
  const Instrument put{"NFO", "NIFTY", "PE", "2024-02-01", "21500", 50};
  // The wire form differs in three places: tag "ent-01" goes out as "ent01", product "NRML" as
  // "D", and the price 101.50 as the number 101.5.
  const Order order{"o-1", call, Side::buy, 50, Decimal("101.50"), "NRML", "ent-01"};
};

TEST_F(UpstoxAccounts, TheBrowserLoginKeepsTheTokenAndTheProfile) {
  api.on("POST", "/v2/login/authorization/token",
         Reply::text(test::read_file(test::source_dir() / "tests/brokers/upstox/fixtures/get_token.json")));
  api.on("GET", "/v2/user/profile",
         Reply::json({{"status", "success"}, {"data", {{"user_id", "AB1234"}, {"user_name", "Test Trader"}}}}));
  env.add("U1", "upstox", {{"api_key", "key-1"}, {"api_secret", "sec-1"}, {"login_method", "browser"}});

  const std::string url = env.login.login_url("U1", "https://exec.test/callback/upstox").value();
  // The state is not known beforehand, so it is cut from the address: 7 is the length of
  // "&state=", and everything after it is taken. That works because state is the last parameter.
  const std::string state = url.substr(url.find("&state=") + 7);
  EXPECT_EQ(url, "https://api.upstox.com/v2/login/authorization/dialog?response_type=code&client_id=key-1&redirect_uri="
                 "https%3A%2F%2Fexec.test%2Fcallback%2Fupstox&state=" + state);
  const Json callback = {{"code", "c-1"}, {"state", state}, {"redirect_uri", "https://exec.test/callback/upstox"}};
  // The callback names no account, so U1 has to be found from what it does carry. A wrong owner
  // would make the rest of the test meaningless, hence the ASSERT.
  ASSERT_EQ(env.login.callback_account("upstox", callback), "U1");
  EXPECT_EQ(env.run(env.login.complete_login("U1", callback)),
            (Json{{"client_code", "AB1234"}, {"name", "Test Trader"}}));

  Json session = env.session("U1");
  // The time of saving changes from run to run. With it removed the whole session can be compared,
  // which also shows that neither the profile nor the app's secret was kept in it.
  session.erase("_at");
  EXPECT_EQ(session, (Json{{"access_token", "tok-browser-1"}}));
  auto token = test::requests_to(api, "POST", "/v2/login/authorization/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_TRUE(test::matches_golden(
      token[0], GoldenRequest{"POST", "https://api.upstox.com/v2/login/authorization/token",
                              {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}},
                              "code=c-1&client_id=key-1&client_secret=sec-1&redirect_uri=https%3A%2F%2Fexec.test%2F"
                              "callback%2Fupstox&grant_type=authorization_code"}));
  // The profile call carries the token just received. No session was stored before, so the
  // exchange of the code has to come first.
  auto profile = test::requests_to(api, "GET", "/v2/user/profile");
  ASSERT_EQ(profile.size(), 1u);
  EXPECT_EQ(find_header(profile[0].headers, "Authorization"), "Bearer tok-browser-1");
}

TEST_F(UpstoxAccounts, TheApprovalLoginWaitsForTheBrokerAndSavesNoSession) {
  api.on("POST", "/v3/login/auth/token/request/key-1",
         Reply::json({{"status", "success"},
                      {"data", {{"authorization_expiry", "1732226400000"},
                                {"notifier_url", "https://exec.example/notifier/upstox/hidden-part"}}}}));
  // The spaces around the key must be trimmed: the fake answers at ".../request/key-1", and "
  // key-1 " would miss that path. The redirect address is set to show that this login leaves it
  // out of the body checked below.
  env.add("U1", "upstox", {{"api_key", " key-1 "}, {"api_secret", "sec-1"}, {"login_method", "approve"},
                           {"redirect_uri", "https://not-sent.test"}});
  std::string said;
  try {
    env.run(env.login.complete_login("U1", Json::object()));
  } catch (const brokers::Pending& e) {
    // If no Pending is thrown, the text stays empty and the comparison below fails.
    said = e.what();
  }
  // The last path part of the notifier address is replaced by an ellipsis, so "hidden-part" does
  // not reach the user's screen or a log of this message.
  EXPECT_EQ(said,
            "Approve the login in your Upstox app or on WhatsApp. The executor is logged in as soon as you approve. "
            "Upstox sends it to https://exec.example/notifier/upstox/\u2026.");
  // Waiting is a state of its own: the account is marked as expecting a notification while it
  // still has no session. The next check takes null or an empty object for "none".
  EXPECT_TRUE(env.login.awaiting_notify("U1"));
  EXPECT_TRUE(env.session("U1").is_null() || env.session("U1").empty());
  auto sent = test::requests_to(api, "POST", "/v3/login/auth/token/request/key-1");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"client_secret":"sec-1"})");
}

TEST_F(UpstoxAccounts, AnOrderGoesToTheOrderHostAndTheBookComesFromTheApiHost) {
  logged_in();
  // Placing and cancelling are scripted on the order host alone and the book on the API host
  // alone, so a request sent to the wrong one finds no scripted reply.
  hft.on("POST", "/v3/order/place",
         Reply::json({{"status", "success"},
                      {"data", {{"order_ids", Json::array({"240201000123"})}}},
                      {"metadata", {{"latency", 40}}}}));
  hft.on("DELETE", "/v3/order/cancel", Reply::json({{"status", "success"}, {"data", {{"order_id", "240201000123"}}}}));
  api.on("GET", "/v2/order/retrieve-all",
         Reply::json({{"status", "success"},
                      {"data", Json::array({{{"order_id", "240201000123"}, {"status", "open"}, {"quantity", 50},
                                             {"filled_quantity", 0}, {"price", 101.5}, {"transaction_type", "BUY"},
                                             {"tag", "ent01"}, {"instrument_token", "NSE_FO|35001"},
                                             {"trading_symbol", "NIFTY 21500 CE 1 FEB 24"}}})}}));

  const brokers::BrokerDriver& drv = env.drivers.order_driver("U1");
  // No master was loaded in this test, so the lookup itself has to bring in the instrument files.
  const MasterRow sym = env.run(env.reads.symbol("U1", call));
  EXPECT_EQ(sym.broker_token, "NSE_FO|35001");
  EXPECT_EQ(env.run(drv.fetch_place(env.drivers.account("U1"), order, sym, order_send())),
            (OrderAck{true, "240201000123", "", false}));
  auto placed = test::requests_to(hft, "POST", "/v3/order/place");
  ASSERT_EQ(placed.size(), 1u);
  // The order names the instrument by the master's key, not by its trading symbol, and the price
  // is a JSON number. A limit order still sends the trigger price, as 0.
  EXPECT_TRUE(test::matches_golden(
      placed[0],
      GoldenRequest{
          "POST",
          "https://api-hft.upstox.com/v3/order/place",
          {{"Accept", "application/json"}, {"Authorization", "Bearer tok-1"}, {"Content-Type", "application/json"}},
          R"({"quantity":50,"product":"D","validity":"DAY","price":101.5,"tag":"ent01",)"
          R"("instrument_token":"NSE_FO|35001","order_type":"LIMIT","transaction_type":"BUY",)"
          R"("disclosed_quantity":0,"trigger_price":0,"is_amo":false})"}));

  const auto states = env.run(drv.fetch_order_book(env.drivers.account("U1"), env.gateway.read_send("U1")));
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].broker_order_id, "240201000123");
  // The book returns the tag as it was sent, without the hyphen, so a search for the order has to
  // use "ent01". The exchange token is the part of "NSE_FO|35001" after the bar.
  EXPECT_EQ(states[0].tag, "ent01");
  EXPECT_EQ(states[0].exch_token, "35001");
  EXPECT_TRUE(test::requests_to(hft, "GET", "/v2/order/retrieve-all").empty());

  EXPECT_TRUE(env.run(drv.fetch_cancel(env.drivers.account("U1"), "240201000123", order, sym, order_send())).ok);
  auto cancel = test::requests_to(hft, "DELETE", "/v3/order/cancel");
  ASSERT_EQ(cancel.size(), 1u);
  // The id travels in the query and the body is empty, so no Content-Type may be sent either.
  EXPECT_EQ(cancel[0].target, "/v3/order/cancel?order_id=240201000123");
  EXPECT_EQ(cancel[0].body, "");
  EXPECT_EQ(find_header(cancel[0].headers, "Content-Type"), std::nullopt);

  // A session the broker no longer takes is no empty book.
  api.then("GET", "/v2/order/retrieve-all",
           Reply::text(test::read_file(test::source_dir() / "tests/brokers/upstox/fixtures/invalid_token.json"), 401));
  EXPECT_EQ(test::refusal_of(env, drv.fetch_order_book(env.drivers.account("U1"), env.gateway.read_send("U1"))),
            "Upstox: order book refused (HTTP 401): log in again");
}

TEST_F(UpstoxAccounts, QuotesForTwoRowsComeFromOneCall) {
  logged_in();
  EXPECT_EQ(env.run(env.masters.load("upstox")), 2u);
  // The reply's keys use a colon and the trading symbol, the request a bar and the token. The
  // instrument_token inside an entry is what repeats the key that was asked for.
  api.on("GET", "/v2/market-quote/quotes",
         Reply::json({{"status", "success"},
                      {"data", {{"NSE_FO:NIFTY 21500 CE 1 FEB 24",
                                 {{"instrument_token", "NSE_FO|35001"}, {"last_price", 101.5},
                                  {"depth", {{"buy", Json::array({{{"price", 101.45}}})},
                                             {"sell", Json::array({{{"price", 101.55}}})}}}}},
                                {"NSE_FO:NIFTY 21500 PE 1 FEB 24",
                                 {{"instrument_token", "NSE_FO|35002"}, {"last_price", 88}}}}}}));
  auto prices = env.run(env.reads.quotes({call, put}, {"U1"}));
  auto sent = test::requests_to(api, "GET", "/v2/market-quote/quotes");
  ASSERT_EQ(sent.size(), 1u);
  // %7C is the bar and %2C the comma, so both keys share one parameter:
  // "NSE_FO|35001,NSE_FO|35002".
  EXPECT_EQ(sent[0].target, "/v2/market-quote/quotes?instrument_key=NSE_FO%7C35001%2CNSE_FO%7C35002");
  ASSERT_EQ(prices.size(), 2u);
  // The bid is the price of the first buy level, 101.45, and not the last price of 101.5. The
  // put's entry has no depth and must still give its last price.
  EXPECT_EQ(prices.at(call.key()).bid, Decimal("101.45"));
  EXPECT_EQ(prices.at(put.key()).ltp, Decimal("88"));
}

TEST_F(UpstoxAccounts, GzippedFilesLoadAndADamagedOneKeepsTheMaster) {
  logged_in();
  EXPECT_EQ(env.run(env.masters.load("upstox")), 2u);
  ASSERT_EQ(test::requests_to(files, "GET", NSE_PATH).size(), 1u);
  ASSERT_EQ(test::requests_to(files, "GET", BSE_PATH).size(), 1u);

  // The damaged file holds another token and strike, so if its rows were taken over, the 21500
  // call would no longer be found.
  std::string damaged = test::gzip_text(Json::array({file_row("35009", "CE", 22000, "NIFTY 22000 CE 1 FEB 24")}).dump());
  // Flips bits in the middle and leaves the length as it was, so the size gives nothing away; the
  // damage has to show while unpacking or in gzip's checksum.
  damaged[damaged.size() / 2] ^= 0x55;
  files.on("GET", NSE_PATH, Reply::text(damaged));
  // Without today's cached copy the next load downloads again.
  fs::remove(env.masters.path("upstox", now_ist().date_str()));
  EXPECT_THROW(env.run(env.masters.load("upstox")), std::exception);
  // The failed load must leave the earlier rows in use: the call still resolves to 35001 although
  // the day's cached file was removed above.
  EXPECT_EQ(env.run(env.reads.symbol("U1", call)).broker_token, "NSE_FO|35001");
}

}  // namespace test_upstox_accounts
}  // namespace executor
