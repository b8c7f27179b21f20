// The Paytm Money driver end to end through the accounts layer, against the
// fake broker over TLS on 127.0.0.1: the browser login with its token call
// and stored profile, an order and the book read that follows it, a cancel
// that finds the serial number and group id in the book (both calls paced as
// order calls), books that must not be taken at face value, the security
// master and prices for several rows in one call.
#include <gtest/gtest.h>

#include <mutex>

#include "executor/accounts/accounts.h"
#include "executor/brokers/paytm/paytm.h"
#include "executor/core/json_reader.h"
#include "tests/support/accounts_env.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_paytm_accounts {

using test::FakeBroker;
using test::GoldenRequest;
using test::Received;
using test::Reply;
namespace paytm = brokers::paytm;

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/paytm/fixtures" / name);
}

// Wraps rows in the success envelope. A book that must be refused is written out by its test,
// since there the envelope itself is the point.
Json book_of(const Json& rows) { return {{"status", "success"}, {"message", "ok"}, {"data", rows}}; }

// Declaration order matters here. fake is built on tmp's path, hosts needs the fake's origin and
// env needs its CA file, so each must come after what it reads. Members are destroyed in reverse,
// so env is gone before the fake broker it talks to.
class PaytmAccounts : public ::testing::Test {
 protected:
  // The body runs after every member is built, so env.dir already exists. The security master is
  // served for all tests because symbol lookups depend on it.
  PaytmAccounts() {
    vars.set("EXECUTOR_DATA", env.dir.str());
    fake.on("GET", "/data/v1/scrips/security_master.csv", Reply::text(fixture("security_master.csv")));
  }

  std::vector<Received> seen(const std::string& method, const std::string& path) const {
    return test::requests_to(fake, method, path);
  }
  // Stores a session directly, so order and price tests skip the browser login. The jwt-1 given
  // here is the value the golden order request expects in x-jwt-token.
  void logged_in() {
    env.add("P1", "paytm", {{"api_key", "key-1"}, {"api_secret", "sec-1"}}, {{"access_token", "jwt-1"}});
  }
  // The true makes these sends count against the login's order pace. The driver uses the same
  // sender for the book read inside a cancel, so that read is paced too. The lambda holds this and
  // must not outlive the fixture.
  brokers::Send order_send() {
    return [this](Request r) { return env.gateway.send("P1", std::move(r), true); };
  }
  // An awaitable does nothing until it is run, so the error appears inside env.run and not where
  // the driver method is called. It is moved in and can be run once.
  template <typename T>
  std::string refusal(boost::asio::awaitable<T> op) {
    return test::refusal([&] { env.run(std::move(op)); });
  }

  test::TempDir tmp;
  FakeBroker fake{tmp.path()};
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  // Points the broker's API host at the fake's origin. The driver keeps its real URLs, and the
  // golden requests below name the real host.
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", std::string(paytm::API) + "=" + fake.origin()};
  test::ScopedEnv vars;
  test::AccountsEnv env{fake.ca_file().string()};
  const Instrument call{"NFO", "NIFTY", "CE", "2024-06-27", "23000", 25};
  const Order order{"o-1", call, Side::buy, 50, Decimal("101.50"), "NRML", "ent-01"};
};

TEST_F(PaytmAccounts, BrowserLoginExchangesTheRequestTokenAndKeepsTheProfile) {
  // The empty read_access_token is there on purpose: the session check below expects it to be left
  // out, not stored as an empty string.
  fake.on("POST", "/accounts/v2/gettoken",
          Reply::json({{"access_token", "jwt-1"}, {"public_access_token", "pub-1"}, {"read_access_token", ""}}));
  // The odd case and spacing feed the profile check: ab1234 comes back as AB1234, and the padded
  // name comes back trimmed.
  fake.on("GET", "/accounts/v1/user/details",
          Reply::json({{"status", "success"}, {"data", {{"userId", "ab1234"}, {"kycName", " Test User "}}}}));
  env.add("P1", "paytm", {{"api_key", "key-1"}, {"api_secret", "sec-1"}});

  const std::string url = env.login.login_url("P1", "https://exec.test/callback/paytm").value();
  const std::string marker = "?apiKey=key-1&state=";
  ASSERT_NE(url.find(marker), std::string::npos) << url;
  // The state differs from run to run, so it is read back from the URL. Taking all that follows
  // the marker works only while state is the last parameter.
  const std::string state = url.substr(url.find(marker) + marker.size());
  // The search above would accept the marker anywhere. This comparison pins what stands before it
  // to exactly LOGIN_PAGE.
  EXPECT_EQ(url, std::string(paytm::LOGIN_PAGE) + marker + state);

  const Json callback = {{"success", "true"}, {"requestToken", "rt-1"}, {"state", state}};
  // The callback names no account. Its state, issued by login_url for P1, is what links the reply
  // to that login.
  ASSERT_EQ(env.login.callback_account("paytm", callback), "P1");
  const Json profile = env.run(env.login.complete_login("P1", callback));
  EXPECT_EQ(profile, (Json{{"client_code", "AB1234"}, {"name", "Test User"}}));

  Json session = env.session("P1");
  // _at is not one of the tokens, so it is removed before the exact comparison.
  session.erase("_at");
  EXPECT_EQ(session, (Json{{"access_token", "jwt-1"}, {"public_access_token", "pub-1"}}));
  auto token = seen("POST", "/accounts/v2/gettoken");
  ASSERT_EQ(token.size(), 1u);
  // The names change on the way out: api_secret is sent as api_secret_key, and the callback's
  // requestToken as request_token.
  EXPECT_TRUE(test::matches_golden(
      token[0], GoldenRequest{"POST", "https://developer.paytmmoney.com/accounts/v2/gettoken",
                              {{"Content-Type", "application/json"}},
                              R"({"api_key":"key-1","api_secret_key":"sec-1","request_token":"rt-1"})"}));
  auto details = seen("GET", "/accounts/v1/user/details");
  ASSERT_EQ(details.size(), 1u);
  // P1 was added without a session, so jwt-1 here can only come from the token reply. The exchange
  // has to finish before the profile is read.
  EXPECT_EQ(find_header(details[0].headers, "x-jwt-token"), "jwt-1");
  EXPECT_EQ(find_header(details[0].headers, "Accept-Type"), "application/json");
}

TEST_F(PaytmAccounts, PlacedOrderIsFollowedInTheBookAndCancelledWithItsSerialAndGroup) {
  logged_in();
  // The order number is a JSON number here and a string in the cancel reply. Both must end up as
  // the same text in the ack.
  fake.on("POST", "/orders/v1/place/regular",
          Reply::json({{"status", "success"}, {"data", Json::array({{{"order_no", 240627000123}}})}}));
  std::mutex mu;
  // Both handlers append under mu, so the entries stand in the order the requests arrived.
  std::vector<int> inflight;  // order calls in flight as each call arrived
  // Serial 2 and group 7 appear nowhere else in this test's input, so finding them in the cancel
  // body proves that they were read from the book.
  Json book = book_of(Json::array({{{"order_no", 240627000123}, {"serial_no", 2}, {"group_id", 7},
                                    {"display_status", "Pending"}, {"quantity", 50}, {"traded_qty", 0},
                                    {"price", 101.5}, {"txn_type", "B"}, {"security_id", 43219}}}));
  fake.on("GET", "/orders/v1/user/orders", [&](const Received&) {
    std::lock_guard lock(mu);
    inflight.push_back(env.gateway.limiter("P1").inflight());
    return Reply::json(book);
  });
  fake.on("POST", "/orders/v1/cancel/regular", [&](const Received&) {
    std::lock_guard lock(mu);
    inflight.push_back(env.gateway.limiter("P1").inflight());
    return Reply::json({{"status", "success"}, {"data", Json::array({{{"order_no", "240627000123"}}})}});
  });

  const brokers::BrokerDriver& drv = env.drivers.order_driver("P1");
  const MasterRow sym = env.run(env.reads.symbol("P1", call));
  EXPECT_EQ(sym.broker_token, "43219");
  const OrderAck ack = env.run(drv.fetch_place(env.drivers.account("P1"), order, sym, order_send()));
  EXPECT_EQ(ack, (OrderAck{true, "240627000123", "", false}));
  auto placed = seen("POST", "/orders/v1/place/regular");
  ASSERT_EQ(placed.size(), 1u);
  // NFO becomes exchange NSE with segment D, and NRML becomes product M. The quantity stays 50
  // units, not two lots of 25, and the Decimal 101.50 goes out as the number 101.5.
  EXPECT_TRUE(test::matches_golden(
      placed[0], GoldenRequest{"POST", paytm::PLACE, {{"Content-Type", "application/json"}, {"x-jwt-token", "jwt-1"}},
                               R"({"txn_type":"B","exchange":"NSE","segment":"D","product":"M","security_id":"43219",)"
                               R"("quantity":50,"validity":"DAY","order_type":"LMT","price":101.5,"source":"W",)"
                               R"("off_mkt_flag":"false"})"}));

  // Uses read_send instead of order_send, which is why the first recorded count is 0.
  const auto states = env.run(drv.fetch_order_book(env.drivers.account("P1"), env.gateway.read_send("P1")));
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].broker_order_id, *ack.broker_order_id);
  EXPECT_EQ(states[0].status, BrokerStatus::open);

  // The caller passes only the order number. The driver fetches the book again to find the
  // matching row, so one cancel makes two requests.
  const OrderAck cancelled =
      env.run(drv.fetch_cancel(env.drivers.account("P1"), *ack.broker_order_id, order, sym, order_send()));
  EXPECT_EQ(cancelled, (OrderAck{true, "240627000123", "", false}));
  auto sent = seen("POST", "/orders/v1/cancel/regular");
  ASSERT_EQ(sent.size(), 1u);
  const Json cancel = loads(sent[0].body);
  EXPECT_EQ(cancel["order_no"], "240627000123");
  EXPECT_EQ(cancel["serial_no"], 2);
  EXPECT_EQ(cancel["group_id"], 7);
  EXPECT_EQ(cancel["price"], 101.5);
  // The book read for the plain read above went out unpaced; both calls of
  // the cancel counted against the login's order pace.
  EXPECT_EQ(inflight, (std::vector<int>{0, 1, 1}));
}

TEST_F(PaytmAccounts, BooksThatAreNoBooksChangeNothing) {
  logged_in();
  const MasterRow sym = env.run(env.reads.symbol("P1", call));
  const brokers::BrokerDriver& drv = env.drivers.order_driver("P1");

  fake.then("GET", "/orders/v1/user/orders", Reply::json({{"message", "Invalid Token"}}, 401));
  // A modify reads the book first. When that read fails, the broker's text is passed on and the
  // modify request must not go out, as the next check confirms.
  EXPECT_EQ(refusal(drv.fetch_modify(env.drivers.account("P1"), "1", order, sym, 50, Decimal("102"), order_send())),
            "Paytm Money: could not read the order book: Invalid Token");
  EXPECT_TRUE(seen("POST", "/orders/v1/modify/regular").empty());

  // The empty data array could pass for a book without orders. The failure status has to win, or a
  // failed read would look like an account with nothing open.
  fake.on("GET", "/orders/v1/user/orders",
          Reply::json({{"status", "failure"}, {"message", "Unable to fetch orders"}, {"data", Json::array()}}));
  EXPECT_EQ(refusal(drv.fetch_order_book(env.drivers.account("P1"), env.gateway.read_send("P1"))),
            "Paytm Money: could not read the order book: Unable to fetch orders");
  EXPECT_EQ(refusal(drv.fetch_cancel(env.drivers.account("P1"), "1", order, sym, order_send())),
            "Paytm Money: could not read the order book: Unable to fetch orders");
  EXPECT_TRUE(seen("POST", "/orders/v1/cancel/regular").empty());
}

TEST_F(PaytmAccounts, TheSecurityMasterAndItsPricesInOneCall) {
  logged_in();
  // The count is tied to the fixture file, so adding or removing a usable row there changes it.
  EXPECT_EQ(env.run(env.masters.load("paytm")), 8u);
  // The strike has a fraction, so this lookup also shows that 22500.5 finds its row without being
  // rounded.
  const Instrument put{"NFO", "NIFTY", "PE", "2024-06-27", "22500.5", 25};
  const Instrument share{"NSE", "RELIANCE", "EQ"};
  EXPECT_EQ(env.run(env.reads.symbol("P1", share)).broker_token, "2885");
  // The broker sends ids as numbers while the master holds them as text, and only the call has
  // depth. Rows with just a last price must still give a quote.
  fake.on("GET", "/data/v1/price/live",
          Reply::json({{"data", Json::array({{{"security_id", 43219}, {"last_price", 101.5},
                                              {"depth", {{"buy", Json::array({{{"price", 101.45}}})},
                                                         {"sell", Json::array({{{"price", 101.55}}})}}}},
                                             {{"security_id", 43220}, {"last_price", 88}},
                                             {{"security_id", 2885}, {"last_price", 2950.05}}})}}));

  auto prices = env.run(env.reads.quotes({call, put, share}, {"P1"}));
  auto sent = seen("GET", "/data/v1/price/live");
  ASSERT_EQ(sent.size(), 1u);
  // Decoded, pref is a comma-separated list of exchange:token:kind in the order asked for, such as
  // NSE:43219:OPTION. An NFO option is asked for under NSE, with the kind telling it apart from a
  // share.
  EXPECT_EQ(sent[0].target,
            "/data/v1/price/live?mode=FULL&pref=NSE%3A43219%3AOPTION%2CNSE%3A43220%3AOPTION%2CNSE%3A2885%3AEQUITY");
  // Results are keyed by instrument, so the put, which has no depth, still has its own entry
  // beside the other two.
  ASSERT_EQ(prices.size(), 3u);
  EXPECT_EQ(prices.at(call.key()).bid, Decimal("101.45"));
  EXPECT_EQ(prices.at(share.key()).ltp, Decimal("2950.05"));
}

}  // namespace test_paytm_accounts
}  // namespace executor
