// The HDFC drivers end to end through the accounts layer, against the fake
// broker over TLS on 127.0.0.1: the redirect login with its request token,
// the profile and funds, an order placed by the security master's row and
// the book read that tracks it by its numeric reference, a refused book
// read, and HDFC Sky, which loads only with
// its feature switch and stops its two-book read at a refused pending book.
#include <gtest/gtest.h>

#include <filesystem>

#include "executor/accounts/accounts.h"
#include "executor/brokers/hdfc/hdfc.h"
#include "executor/brokers/hdfcsky/hdfcsky.h"
#include "executor/brokers/registry.h"
#include "tests/support/accounts_env.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_hdfc_accounts {

using test::FakeBroker;
using test::GoldenRequest;
using test::Reply;

std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/hdfc/fixtures" / name);
}

// HDFC Sky uses this prefix too, in the switched-on case at the end. The profile path is written
// out in full where it is used because it sits under /oapi/v3.
const std::string API = "/oapi/v1";

// Members are built in the order they are declared, and that order matters: the fake needs the
// temporary directory, the host map needs the fake's origin, and env needs the fake's CA file,
// with the environment variables already in place. Each test gets its own set, destroyed in
// reverse order.
class HdfcAccounts : public ::testing::Test {
 protected:
  // Seeds account H1 with keys, a session token and a client code directly, so tests that are not
  // about login skip the redirect exchange. The tok-1 and AB1234 given here are what the later
  // wire checks expect.
  void logged_in(const std::string& broker = "hdfc") {
    env.add("H1", broker, {{"api_key", "key-1"}, {"api_secret", "sec-1"}}, {{"access_token", "tok-1"}},
            {{"client_code", "AB1234"}});
  }
  // Runs the operation on this fixture's env and gives back its error text. A test that builds its
  // own environment has to call test::refusal_of with that one instead.
  template <typename T>
  std::string refusal(boost::asio::awaitable<T> op) {
    return test::refusal_of(env, std::move(op));
  }

  test::TempDir tmp;
  FakeBroker fake{tmp.path()};
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  // Pairs of broker origin and fake origin, separated by commas. The drivers go on building their
  // real https addresses, so the assertions can name the broker's own host while the connection
  // goes to the fake.
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", "https://developer.hdfcsec.com=" + fake.origin() +
                                                     ",https://developer.hdfcsky.com=" + fake.origin()};
  test::AccountsEnv env{fake.ca_file().string()};
  // Its token 43210 ties the pieces together: it is the broker_token expected from the master, the
  // security_id in the order body and the security_id in the book row.
  const Instrument call{"NFO", "NIFTY", "CE", "2025-12-30", "24000", 75, "43210"};
};

TEST_F(HdfcAccounts, RedirectLoginKeepsTheSessionAndReadsProfileAndFunds) {
  fake.on("POST", API + "/access-token", Reply::text(fixture("access_token.json")));
  fake.on("POST", "/oapi/v3/user/profile", Reply::text(fixture("profile.json")));
  fake.on("GET", API + "/user/margins", Reply::text(fixture("margins.json")));
  env.add("H1", "hdfc", {{"api_key", "key-1"}, {"api_secret", "sec-1"}});

  const std::string url = env.login.login_url("H1", "https://exec.test/callback/hdfc").value();
  // The state is made at run time, so the test pins the address only up to "state=" and takes
  // whatever follows as the state to hand back.
  const std::string prefix = "https://developer.hdfcsec.com/oapi/v1/login?api_key=key-1&state=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  // The callback names the token requestToken, while the exchange below sends it on as
  // request_token. callback_account gets no account id, only the broker and this callback, and
  // still has to arrive at H1.
  const Json callback = {{"requestToken", "rt-1"}, {"state", url.substr(prefix.size())}};
  ASSERT_EQ(env.login.callback_account("hdfc", callback), "H1");
  Json profile = env.run(env.login.complete_login("H1", callback));

  // The broker's token is opaque: the client code comes from the profile.
  EXPECT_EQ(env.session("H1")["access_token"], "3f1c9a0e5b7d4c2a9e8f6b1d0c7a5e3f.b2d4f6a8c0e1");
  EXPECT_EQ(profile["client_code"], "AB1234");
  // The key and request token travel in the query and the secret only in the JSON body. There is
  // no session yet, so this request must carry no Authorization header.
  auto exchange = test::requests_to(fake, "POST", API + "/access-token");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_TRUE(test::matches_golden(
      exchange[0], GoldenRequest{"POST", "https://developer.hdfcsec.com/oapi/v1/access-token?api_key=key-1&request_token=rt-1",
                                 {{"Content-Type", "application/json"}}, R"({"apiSecret":"sec-1"})"}));
  EXPECT_FALSE(find_header(exchange[0].headers, "Authorization"));
  // The profile read is part of complete_login and already uses the new token. The header is the
  // bare token, with no "Bearer" in front.
  auto reads = test::requests_to(fake, "POST", "/oapi/v3/user/profile");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(find_header(reads[0].headers, "Authorization"), "3f1c9a0e5b7d4c2a9e8f6b1d0c7a5e3f.b2d4f6a8c0e1");
  EXPECT_EQ(find_header(reads[0].headers, "User-Agent"), brokers::hdfc::UA);

  Json funds = env.run(env.reads.funds("H1"));
  EXPECT_FALSE(funds.contains("error")) << funds.dump();
  EXPECT_EQ(dec(funds["funds"]["available"]), Decimal("152340.75")) << funds.dump();
}

TEST_F(HdfcAccounts, AnOrderGoesByTheMastersRowAndIsReadBackFromTheBookByItsReference) {
  logged_in();
  fake.on("GET", API + "/security-master", Reply::text(fixture("security_master.csv")));
  fake.on("POST", API + "/orders/regular", Reply::json({{"status", "success"}, {"data", {{"order_id", "20211103-50"}}}}));
  // This row reports the order as filled: TRADED must come out as BrokerStatus::complete. Its
  // reference is a string here, though the order sends the same digits as a bare JSON number.
  Json row = {{"order_id", "20211103-50"}, {"exchange", "NSE"},       {"security_id", "43210"},
              {"status", "TRADED"},        {"transaction_type", "BUY"}, {"quantity", 75},
              {"filled_quantity", 75},     {"price", 101.05},         {"average_price", 101.0},
              {"external_reference_number", "57309191471105"}};
  fake.on("GET", API + "/orders", Reply::json({{"status", "success"}, {"data", Json::array({row})}}));

  const brokers::BrokerDriver& drv = env.drivers.order_driver("H1");
  // The symbol lookup is what downloads the security master: one GET, counted on the next line.
  // The row it returns supplies both security_id and underlying_symbol in the order body.
  MasterRow sym = env.run(env.reads.symbol("H1", call));
  EXPECT_EQ(test::requests_to(fake, "GET", API + "/security-master").size(), 1u);
  EXPECT_EQ(sym.broker_token, "43210");
  EXPECT_EQ(sym.broker_symbol, "NIFTYEQEQNR");
  Order order{"o-1", call, Side::buy, 75, Decimal("101.05"), "NRML", "M3XB00001"};
  // The driver builds and reads messages but is handed the function that sends them, here bound to
  // H1. The lambda captures the fixture, so it must not outlive the test body.
  brokers::Send send = [this](Request r) { return env.gateway.send("H1", std::move(r), true); };
  EXPECT_EQ(env.run(drv.fetch_place(env.drivers.account("H1"), order, sym, send)),
            (OrderAck{true, "20211103-50", "", false}));
  auto placed = test::requests_to(fake, "POST", API + "/orders/regular");
  ASSERT_EQ(placed.size(), 1u);
  // The golden body pins the translations: NFO goes out as NSE with segment OPTIDX, NRML as
  // OVERNIGHT, and 2025-12-30 as 20251230. The tag M3XB00001 becomes the number 57309191471105.
  EXPECT_TRUE(test::matches_golden(
      placed[0],
      GoldenRequest{"POST", "https://developer.hdfcsec.com/oapi/v1/orders/regular?api_key=key-1",
                    {{"Authorization", "tok-1"}, {"Content-Type", "application/json"}},
                    R"({"exchange":"NSE","security_id":"43210","underlying_symbol":"NIFTYEQEQNR",)"
                    R"("instrument_segment":"OPTIDX","transaction_type":"BUY","product":"OVERNIGHT","order_type":"LIMIT",)"
                    R"("price":101.05,"trigger_price":0.0,"quantity":75,"disclosed_quantity":0,"option_type":"CE",)"
                    R"("strike_price":24000.0,"expiry_date":"20251230","validity":"DAY","amo":false,)"
                    R"("external_reference_number":57309191471105})"}));

  auto book = env.run(drv.fetch_order_book(env.drivers.account("H1"), env.gateway.read_send("H1")));
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].broker_order_id, "20211103-50");
  EXPECT_EQ(book[0].status, BrokerStatus::complete);
  EXPECT_EQ(book[0].avg_price, Decimal("101"));
  // The tag read from the book must equal make_tag of the order's own tag. This equality is what
  // lets an order be found again by its reference, so sending and reading have to agree on the
  // form.
  EXPECT_EQ(book[0].tag, drv.make_tag(order.tag));
}

// The security master's address redirects to the file, as the broker's own
// download (curl -L) follows: up to three hops, each to an https address.
TEST_F(HdfcAccounts, TheSecurityMasterFollowsUpToThreeHttpsRedirects) {
  // A redirect is a status, a Location header and an empty body.
  auto moved = [](int status, const std::string& to) { return Reply{status, {{"Location", to}}, ""}; };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Reply>> hops;  // each path's reply, from the master's address on
    std::string error;                                // "" for a load
  };
  const std::string master = API + "/security-master";
  // The first case chains an absolute address, a bare path and a "//host" form, so each must be
  // resolved against the address before it. In the second, the master, /r1 and /r2 use up the
  // three hops and the redirect from /r3 is the fourth. /r4 still has a good file, so only the
  // limit can cause that failure.
  const Case cases[] = {
      {"three hops of every form",
       {{master, moved(302, "https://developer.hdfcsec.com/files/a")},
        {"/files/a", moved(301, "/files/b")},
        {"/files/b", moved(307, "//developer.hdfcsec.com/files/c")},
        {"/files/c", Reply::text(fixture("security_master.csv"))}},
       ""},
      {"a fourth hop",
       {{master, moved(302, "/r1")}, {"/r1", moved(302, "/r2")}, {"/r2", moved(303, "/r3")}, {"/r3", moved(308, "/r4")},
        {"/r4", Reply::text(fixture("security_master.csv"))}},
       "HDFC Securities: the symbol list could not be downloaded (more than 3 redirects)."},
      {"plain http",
       {{master, moved(302, "http://developer.hdfcsec.com/files/a")}},
       "HDFC Securities: the symbol list could not be downloaded (a redirect to "
       "\"http://developer.hdfcsec.com/files/a\", not an https address)."},
      {"a relative path", {{master, moved(302, "files/a")}}, "(a redirect to \"files/a\", not an https address)"},
      {"no address", {{master, Reply{302, {}, ""}}}, "(a redirect to \"\", not an https address)"},
      {"no redirect", {{master, Reply::text("gone", 404)}}, "could not be downloaded (HTTP 404)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [path, reply] : c.hops) fake.then("GET", path, reply);
    // A new environment per case keeps a master loaded in one case from answering for the next. No
    // account is added, since masters.load goes by the broker's name.
    test::AccountsEnv fresh{fake.ca_file().string()};
    if (c.error.empty()) {
      EXPECT_GT(fresh.run(fresh.masters.load("hdfc")), 0u);
      // The fake and its request log are shared by all cases, but only the first case uses
      // /files/c, so the count stays exact.
      EXPECT_EQ(test::requests_to(fake, "GET", "/files/c").size(), 1u);
    } else {
      const std::string why = test::refusal_of(fresh, fresh.masters.load("hdfc"));
      // A substring match, because some cases give only the tail of the message.
      EXPECT_NE(why.find(c.error), std::string::npos) << why;
    }
  }
}

// An empty book would read as "no orders at the broker", so a failed read has to stay
// distinguishable from it. The driver call fails with the text, while the accounts layer's
// broker_book returns the same text under orders_error.
TEST_F(HdfcAccounts, ABookReplyOfHttp400IsAnErrorNeverAnEmptyBook) {
  logged_in();
  fake.on("GET", API + "/orders", Reply::json({{"status", "error"}, {"message", "Invalid request"}}, 400));
  const std::string why = "HDFC Securities: order book could not be read (HTTP 400): Invalid request";
  EXPECT_EQ(refusal(env.drivers.driver("H1").fetch_order_book(env.drivers.account("H1"), env.gateway.read_send("H1"))),
            why);
  EXPECT_EQ(env.run(env.reads.broker_book("H1"))["orders_error"], why);
}

// The driver table is built once per process: HDFC Sky's switched-on case
// runs in a child process of this same program.
TEST_F(HdfcAccounts, HdfcSkyLoadsOnlyWithItsSwitchAndARefusedPendingBookEndsTheRead) {
  // HDFCSKY_CHILD marks the child process. Without this test the child would start another copy of
  // itself, and so on without end.
  if (!std::getenv("HDFCSKY_CHILD")) {
    const char* f = std::getenv("EXECUTOR_FEATURES");
    // The driver's absence can be checked only when the feature is not already switched on in the
    // environment this run was started with.
    if (!f || std::string(f).find("phase2_brokers") == std::string::npos) {
      EXPECT_EQ(brokers::drivers().find("hdfcsky"), nullptr);
    }
    // The link is resolved here, before the shell starts, because /proc/self inside the command
    // would mean the shell's own process.
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto r = test::sh("HDFCSKY_CHILD=1 EXECUTOR_FEATURES=phase2_brokers '" + self +
                      "' --gtest_filter=HdfcAccounts.HdfcSkyLoadsOnlyWithItsSwitchAndARefusedPendingBookEndsTheRead");
    EXPECT_EQ(r.status, 0) << r.output;
    // Exit status 0 alone is not enough, since a filter that matches no test can also end that
    // way. The filter repeats this test's name, so a rename must change both, and this line
    // catches a mismatch.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
    return;
  }
  ASSERT_NE(dynamic_cast<const brokers::HdfcSky*>(brokers::drivers().find("hdfcsky")), nullptr);
  logged_in("hdfcsky");
  // The same 401 is set for the orders path whatever the query, so a second request would be
  // answered and show up in the count below.
  fake.on("GET", API + "/orders", Reply::json({{"status", "error"}, {"message", "Unauthorized"}}, 401));
  EXPECT_EQ(refusal(env.drivers.driver("H1").fetch_order_book(env.drivers.account("H1"), env.gateway.read_send("H1"))),
            "HDFC Sky: order book refused (HTTP 401): log in again");
  auto asked = test::requests_to(fake, "GET", API + "/orders");
  ASSERT_EQ(asked.size(), 1u) << "the completed book was asked for after a refused pending book";
  EXPECT_EQ(asked[0].target, API + "/orders?api_key=key-1&client_id=AB1234&type=pending");
}

}  // namespace test_hdfc_accounts
}  // namespace executor
