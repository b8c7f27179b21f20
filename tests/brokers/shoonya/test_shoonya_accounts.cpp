// The Shoonya driver end to end through the accounts layer, against the
// fake broker over TLS on 127.0.0.1: the checksum login with its exact token
// call and the profile read through Limits, an order and the book after it,
// empty and refused books, and the day's masters served as ZIP files made by
// the zip tool. Shoonya is offered only with the phase-2 switch, and the
// driver table is built once per process, so each case runs in a child of
// this program with the switch on.
#include <gtest/gtest.h>

#include "executor/accounts/accounts.h"
#include "executor/brokers/registry.h"
#include "executor/brokers/shoonya/shoonya.h"
#include "executor/core/util.h"
#include "tests/support/accounts_env.h"
#include "tests/support/broker_replies.h"
#include "tests/support/child_run.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace executor {
namespace test_shoonya_accounts {

using test::FakeBroker;
using test::GoldenRequest;
using test::Received;
using test::Reply;
namespace shoonya = brokers::shoonya;

// Path prefix shared by the replies set on the fake broker and by seen(). The golden request uses
// shoonya::API, the driver's own constant, so the two must be kept apart.
const std::string API = "/NorenWClientAPI";

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/shoonya/fixtures" / name);
}

// A true result ends the case at once, so this call has to stay the first statement of each test;
// the rest of the body counts on the switch being on.
bool ran_in_child() { return test::ran_in_child("SHOONYA_CHILD", "phase2_brokers"); }

// Member order matters, as members are built from top to bottom: the fake works in tmp, hosts
// needs the fake's origin, and env needs its CA file. Moving one above what it reads would use an
// object not yet built.
class ShoonyaAccounts : public ::testing::Test {
 protected:
  // Set in the body rather than in an initializer, because env.dir exists only once all members
  // are built.
  ShoonyaAccounts() { vars.set("EXECUTOR_DATA", env.dir.str()); }

  std::vector<Received> seen(const std::string& path) const { return test::requests_to(fake, "POST", API + path); }
  // Stores the account together with a finished session, so a case can start after the login. The
  // values are those the login test ends with: client_id stays as typed, while uid and actid are
  // in capitals.
  void logged_in() {
    env.add("F1", "shoonya", {{"client_id", "ab123"}, {"secret_code", "SeC"}},
            {{"access_token", "acc-1"}, {"susertoken", "tok-1"}, {"uid", "AB123"}, {"actid", "AB123"}});
  }
  // `text` as the broker serves it: a ZIP archive with one member.
  std::string zipped(const std::string& name, const std::string& text) {
    test::write_file(tmp.path() / name, text);
    // The cd keeps directories out of the archive, so the member is called just `name`. The name
    // goes into single quotes for the shell and must not hold one itself.
    const auto r = test::sh("cd '" + tmp.path().string() + "' && zip -q -X '" + name + ".zip' '" + name + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    return test::read_file(tmp.path() / (name + ".zip"));
  }

  test::TempDir tmp;
  FakeBroker fake{tmp.path()};
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  // Sends traffic for the broker's host to the fake, while the driver goes on building its
  // published URLs; that is why the golden request below can name shoonya::API.
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", std::string(shoonya::HOST) + "=" + fake.origin()};
  test::ScopedEnv vars;
  test::AccountsEnv env{fake.ca_file().string()};
  const Instrument call{"NFO", "NIFTY", "CE", "2025-06-26", "24000", 75};
  // The tag has a hyphen on purpose: it goes out as "ent01", and the book must bring it back in
  // that form.
  const Order order{"o-1", call, Side::buy, 75, Decimal("101.50"), "NRML", "ent-01"};
};

TEST_F(ShoonyaAccounts, TheChecksumLoginAndTheProfileThroughLimits) {
  if (ran_in_child()) return;
  ASSERT_NE(brokers::drivers().find("shoonya"), nullptr);
  // The ids come back in small letters, yet the session and the Limits body below hold AB123, so
  // the login has to put them in capitals.
  fake.on("POST", API + "/GenAcsTok",
          Reply::json({{"stat", "Ok"}, {"access_token", "acc-1"}, {"susertoken", "tok-1"}, {"uid", "ab123"},
                       {"actid", "ab123"}}));
  fake.on("POST", API + "/Limits", Reply::text(fixture("limits.json")));
  env.add("F1", "shoonya", {{"client_id", "ab123"}, {"secret_code", "SeC"}});
  const std::string url = env.login.login_url("F1", "https://exec.test/callback/shoonya").value();
  const std::string marker = "?client_id=ab123&state=";
  // Must stop the test: with no marker, npos plus its 23 characters wraps round to 22, and the
  // state would be cut from the wrong place without an error.
  ASSERT_NE(url.find(marker), std::string::npos) << url;
  const Json callback = {{"code", "c0de"}, {"state", url.substr(url.find(marker) + marker.size())}};
  // The callback names no account; it is found again through the state that login_url put into the
  // page's address.
  ASSERT_EQ(env.login.callback_account("shoonya", callback), "F1");
  EXPECT_EQ(env.run(env.login.complete_login("F1", callback)), (Json{{"client_code", "AB123"}, {"name", ""}}));

  const auto token = seen("/GenAcsTok");
  ASSERT_EQ(token.size(), 1u);
  // The checksum hashes client id, secret and code joined with no separator, here ab123 + SeC +
  // c0de. The id goes in as typed, so putting it in capitals before hashing would break the login.
  EXPECT_TRUE(test::matches_golden(
      token[0], GoldenRequest{"POST", shoonya::API + "/GenAcsTok", {{"Content-Type", "text/plain"}},
                              R"(jData={"code":"c0de","checksum":")" + sha256_hex("ab123SeCc0de") + R"("})"}));
  const auto limits = seen("/Limits");
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0].body, R"(jData={"uid":"AB123","actid":"AB123"}&jKey=tok-1)");
  // The OAuth access token is the Bearer, the session token the jKey.
  EXPECT_EQ(find_header(limits[0].headers, "Authorization"), "Bearer acc-1");
  // The stored session carries an _at entry besides the broker's values; it is taken out so that
  // the rest can be compared exactly.
  Json session = env.session("F1");
  session.erase("_at");
  EXPECT_EQ(session, (Json{{"access_token", "acc-1"}, {"susertoken", "tok-1"}, {"uid", "AB123"}, {"actid", "AB123"}}));
}

TEST_F(ShoonyaAccounts, AnOrderIsFollowedInTheBookAndEmptyBooksAreToldFromRefusals) {
  if (ran_in_child()) return;
  logged_in();
  fake.on("POST", API + "/PlaceOrder", Reply::text(fixture("place_ok.json")));
  fake.on("POST", API + "/OrderBook",
          Reply::json(Json::array({{{"stat", "Ok"}, {"norenordno", "20052000000017"}, {"status", "OPEN"},
                                    {"qty", "75"}, {"prc", "101.50"}, {"trantype", "B"}, {"remarks", "ent01"},
                                    {"tsym", "NIFTY26JUN25C24000"}}})));
  const brokers::BrokerDriver& drv = env.drivers.order_driver("F1");
  const MasterRow sym = env.run(env.reads.symbol("F1", call));
  EXPECT_EQ(sym.broker_symbol, "NIFTY26JUN25C24000") << "by the rule, the master not loaded";
  const OrderAck ack = env.run(drv.fetch_place(
      env.drivers.account("F1"), order, sym, [this](Request r) { return env.gateway.send("F1", std::move(r), true); }));
  EXPECT_EQ(ack, (OrderAck{true, "20052000000017", "", false}));
  const auto placed = seen("/PlaceOrder");
  ASSERT_EQ(placed.size(), 1u);
  // Shows the translations at once: NRML becomes M, buy becomes B, the price 101.50 loses its last
  // zero, and the tag loses its hyphen. Numbers travel as strings, and jKey follows the JSON
  // unencoded.
  EXPECT_EQ(placed[0].body,
            R"(jData={"uid":"AB123","actid":"AB123","exch":"NFO","tsym":"NIFTY26JUN25C24000","qty":"75","prc":"101.5",)"
            R"("dscqty":"0","prd":"M","trantype":"B","prctyp":"LMT","ret":"DAY","ordersource":"API","remarks":"ent01"})"
            "&jKey=tok-1");

  const auto book = env.run(drv.fetch_order_book(env.drivers.account("F1"), env.gateway.read_send("F1")));
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].broker_order_id, "20052000000017");
  EXPECT_EQ(book[0].tag, "ent01");

  // Setting a path again replaces its reply. A no-data answer must give an empty book, whereas the
  // refusals below must throw: reading a refusal as empty would make open orders seem gone.
  fake.on("POST", API + "/OrderBook", Reply::text(fixture("no_data.json")));
  EXPECT_TRUE(env.run(drv.fetch_order_book(env.drivers.account("F1"), env.gateway.read_send("F1"))).empty());
  // The broker's text is passed on unchanged, down to its trailing spaces.
  fake.on("POST", API + "/OrderBook", Reply::json({{"stat", "Not_Ok"}, {"emsg", "Server Timeout :  "}}));
  EXPECT_EQ(
      test::refusal([&] { env.run(drv.fetch_order_book(env.drivers.account("F1"), env.gateway.read_send("F1"))); }),
      "Shoonya: could not read the order book: Server Timeout :  ");
  fake.on("POST", API + "/OrderBook", Reply::text(fixture("session_expired.json")));
  EXPECT_EQ(
      test::refusal([&] { env.run(drv.fetch_order_book(env.drivers.account("F1"), env.gateway.read_send("F1"))); }),
      "Shoonya: order book refused (session expired): log in again");
}

TEST_F(ShoonyaAccounts, TheZippedMastersServeTheDaysSymbols) {
  if (ran_in_child()) return;
  logged_in();
  fake.on("GET", "/NFO_symbols.txt.zip", Reply::text(zipped("NFO_symbols.txt", fixture("NFO_symbols.txt"))));
  fake.on("GET", "/BFO_symbols.txt.zip", Reply::text(zipped("BFO_symbols.txt", fixture("BFO_symbols.txt"))));
  // The count takes in the rows of both archives.
  EXPECT_EQ(env.run(env.masters.load("shoonya")), 8u);
  EXPECT_EQ(env.run(env.reads.symbol("F1", call)).broker_token, "43650");
  const Instrument weekly{"BFO", "SENSEX", "PE", "2025-06-10", "78000", 20};
  // This contract's name is built differently from the one above: 2025-06-10 is written 25, 6, 10,
  // with the month as one digit, and the strike and PE follow.
  EXPECT_EQ(env.run(env.reads.symbol("F1", weekly)).broker_symbol, "SENSEX2561078000PE");
}

}  // namespace test_shoonya_accounts
}  // namespace executor
