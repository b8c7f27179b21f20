// The Nuvama driver end to end through the accounts layer, against the fake
// broker over TLS on 127.0.0.1: the broker's return with its request id
// completed by the source-token and login-data calls (the application id key
// taken from the settings document), the profile from the stored session,
// and order-book reads, the broker's no-orders code among them.
#include <gtest/gtest.h>

#include "executor/accounts/accounts.h"
#include "executor/brokers/nuvama/nuvama.h"
#include "tests/support/accounts_env.h"
#include "tests/support/broker_replies.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"

namespace executor {
namespace test_nuvama_accounts {

using test::FakeBroker;
using test::GoldenRequest;
using test::Received;
using test::Reply;

// Stored as the settings document's application id key; the login test expects it in the AppIdKey
// header of the first call only.
const std::string SDK_KEY = "eyJhbGciOiJIUzI1NiJ9.eyJhcHAiOiJzZGsifQ.c2ln";
const std::string TRADE = "/edelmw-eq/eq";

// Returns the raw text of a canned reply; callers parse it with loads before handing it to the
// fake.
std::string fixture(const std::string& name) {
  return test::read_file(test::source_dir() / "tests/brokers/nuvama/fixtures" / name);
}

// Every test gets its own fake broker, temporary folder and accounts environment, so replies
// queued or sessions stored by one test do not reach another.
class NuvamaAccounts : public ::testing::Test {
 protected:
  // The body runs once all members are built, so env is ready to be filled. The public address set
  // here is the value that the golden requests expect in X-Forwarded-For.
  NuvamaAccounts() {
    env.store.kv().put("settings", {{"brokers", {{"nuvama", {{"sdk_app_id_key", SDK_KEY}}}}}});
    env.drivers.set_detected({{"public_ip", "203.0.113.7"}, {"mac", ""}});
  }
  // Requests as the fake received them, filtered by method and path.
  std::vector<Received> seen(const std::string& method, const std::string& path) const {
    return test::requests_to(fake, method, path);
  }

  // The order of these members matters: tmp gives fake its folder, fake gives the host override
  // its origin and env its CA file. Moving one up would use a member that is not built yet.
  test::TempDir tmp;
  FakeBroker fake{tmp.path()};
  test::ScopedEnv live{LIVE_ENV, std::nullopt};
  // Both broker hosts lead to the one fake origin, while the golden requests still name the real
  // host.
  test::ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS",
                        "https://nc.nuvamawealth.com=" + fake.origin() + ",https://www.nuvamawealth.com=" + fake.origin()};
  test::AccountsEnv env{fake.ca_file().string()};
};

TEST_F(NuvamaAccounts, TheReturnIsCompletedByTwoCallsAndTheProfileComesFromTheSession) {
  Reply first = Reply::json({{"success", true}, {"msg", "src-9"}});
  // The reply names a key other than SDK_KEY, so the test can tell which one the second call and
  // the session use.
  first.headers = {{"AppIdKey", "named-key"}};
  fake.on("POST", "/edelmw-login/login/accounts/loginvendor/key-1/", first);
  fake.on("POST", "/edelmw-login/login/accounts/logindata/", Reply::json(loads(fixture("login_data.json"))));
  env.add("N1", "nuvama", {{"api_key", "key-1"}, {"api_secret", "sec-1"}});

  // The page returns to the app's own redirect address, with the state the
  // accounts layer keeps to match the return.
  const std::string page = env.login.login_url("N1", "https://127.0.0.1:8770/cb/nuvama").value_or("");
  // Searching backwards from position 0 makes this a prefix check; the value of state is left
  // open.
  EXPECT_EQ(page.rfind("https://www.nuvamawealth.com/api-connect/login?api_key=key-1&state=", 0), 0u) << page;
  // Only the request id comes in with the return. The source token "src-9" must come from the msg
  // of the first reply.
  EXPECT_EQ(env.run(env.login.complete_login("N1", {{"request_id", "req-1"}})),
            (Json{{"client_code", "55007"}, {"name", "A TRADER"}}));

  const std::vector<Received> vendor = seen("POST", "/edelmw-login/login/accounts/loginvendor/key-1/");
  ASSERT_EQ(vendor.size(), 1u);
  EXPECT_TRUE(test::matches_golden(
      vendor[0], GoldenRequest{"POST", "https://nc.nuvamawealth.com/edelmw-login/login/accounts/loginvendor/key-1/",
                               {{"Content-Type", "application/json"}, {"Source", "key-1"}, {"AppIdKey", SDK_KEY},
                                {"X-Forwarded-For", "203.0.113.7"}},
                               R"({"pwd":"sec-1"})"}));
  const std::vector<Received> data = seen("POST", "/edelmw-login/login/accounts/logindata/");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_TRUE(test::matches_golden(
      data[0], GoldenRequest{"POST", "https://nc.nuvamawealth.com/edelmw-login/login/accounts/logindata/",
                             {{"Content-Type", "application/json"}, {"SourceToken", "src-9"}, {"AppIdKey", "named-key"},
                              {"X-Forwarded-For", "203.0.113.7"}},
                             R"({"reqId":"req-1"})"}));
  // The stored session must hold the key named by the reply header, not the one from the settings.
  const Json session = env.session("N1");
  EXPECT_EQ(session["session_id"], "9876543210");
  EXPECT_EQ(session["app_id_key"], "named-key");
  EXPECT_EQ(session["client_code"], "55007");
  // The account's product codes of each exchange, for the order calls.
  EXPECT_EQ(loads(session["product_codes"].get<std::string>())["NRML"], (Json{{"NFO", "M"}, {"BFO", "NRML"}}));
}

TEST_F(NuvamaAccounts, TheBookIsReadByPollingAndTheNoOrdersCodeIsAnEmptyBook) {
  // The session is given directly, so this test makes no login calls.
  env.add("N1", "nuvama", {{"api_key", "key-1"}, {"api_secret", "sec-1"}},
          {{"session_id", "sess-1"}, {"access_token", "sess-1"}, {"source_token", "src-1"}, {"app_id_key", "aik"},
           {"client_code", "55007"}});
  const brokers::BrokerDriver& drv = env.drivers.order_driver("N1");
  // An empty stream spec means that there is no stream to open, which leaves polling.
  EXPECT_EQ(env.run(drv.fetch_stream_spec(env.drivers.account("N1"), env.gateway.read_send("N1"))), std::nullopt);

  const std::string book = TRADE + "/order/book/55007/v1/";
  // A reply queued with then is used up before the standing one from on, so the first read gets
  // the 400 and the second the fixture. Swapping the reads below would break the test.
  fake.then("GET", book, Reply::json({{"error", {{"errCd", "ETRD0007"}, {"errMsg", "No orders"}}}}, 400));
  fake.on("GET", book, Reply::json(loads(fixture("order_book.json"))));
  // Status 400 with ETRD0007 comes back as an empty list and does not throw.
  EXPECT_TRUE(env.run(drv.fetch_order_book(env.drivers.account("N1"), env.gateway.read_send("N1"))).empty());
  const auto rows = env.run(drv.fetch_order_book(env.drivers.account("N1"), env.gateway.read_send("N1")));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].tag, "S12024x");
  const std::vector<Received> reads = seen("GET", book);
  ASSERT_EQ(reads.size(), 2u);
  // Account credentials and session values meet in the headers: Source is the API key,
  // Authorization the session's token.
  EXPECT_TRUE(test::matches_golden(
      reads[0], GoldenRequest{"GET", "https://nc.nuvamawealth.com" + book,
                              {{"Content-Type", "application/json"}, {"Authorization", "sess-1"}, {"Source", "key-1"},
                               {"SourceToken", "src-1"}, {"AppIdKey", "aik"}, {"X-Forwarded-For", "203.0.113.7"}},
                              ""}));
  // "ETRD0004" is the positions' code: in the book it is a failure.
  fake.then("GET", book, Reply::json({{"error", {{"errCd", "ETRD0004"}, {"errMsg", "No positions"}}}}, 400));
  // The refusal text is the broker's errMsg behind the driver's label.
  EXPECT_EQ(
      test::refusal([&] { env.run(drv.fetch_order_book(env.drivers.account("N1"), env.gateway.read_send("N1"))); }),
      "Nuvama: No positions");
}

}  // namespace test_nuvama_accounts
}  // namespace executor
