// Paytm Money's order updates as the broker delivers them: an order placed
// through the real driver, then the broker's call to the one Paytm Money
// postback address of the executor (served by a real Core on loopback),
// which makes the order sync read that account's order book at the broker.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/accounts/accounts.h"
#include "executor/brokers/paytm/paytm.h"
#include "executor/core/json.h"
#include "executor/server/core.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/store/sql/sql.h"
#include "tests/support/app_server.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_webhook_paytm {

namespace paytm = brokers::paytm;

// Member order carries the setup: the environment overrides and the fake broker exist before the
// Core that runs under them, and the Core before the server that wraps it. Destruction runs in
// reverse, so the overrides outlast both.
class PaytmPostback : public ::testing::Test {
 protected:
  // The overrides are made in a constructor so that they are in force before any later member is
  // built.
  struct Env : ScopedEnv {
    Env() { set("EXECUTOR_METADATA_URL", "").set("EXECUTOR_IP_ECHO_URL", "").set(LIVE_ENV, std::nullopt); }
  } env;
  TempDir dir;
  TempDir data;
  FakeBroker fake{dir.path(), false};
  // Sends calls meant for the Paytm API host to the fake broker. It reads the fake's origin, so it
  // must follow fake.
  ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", std::string(paytm::API) + "=" + fake.origin()};
  boost::asio::io_context io;
  Core core{io.get_executor(), data.str()};
  AppServer app{io, core, dir.path() / "admin.jar", "correct horse"};

  // Runs the loop in slices of 10 ms until done() holds, at most 1500 slices for the default 15
  // seconds. The final call to done() also counts what the last slice brought about.
  bool until(const std::function<bool()>& done, double seconds = 15) {
    for (int i = 0; i < seconds * 100 && !done(); ++i) {
      // An io_context that ran out of work stays stopped, and run_for would then return at once
      // without this.
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  int book_reads() {
    int n = 0;
    for (const Received& q : fake.requests()) n += q.method == "GET" && q.path() == "/orders/v1/user/orders";
    return n;
  }
  // Writes the row straight to the store, with the credentials sealed by this Core's own vault.
  // The session is saved separately, with a token built from the account's ref, so a request at
  // the broker shows which account made it.
  void add_account(const std::string& ref, const std::string& code) {
    core.store().sql().upsert("accounts",
                             Json{{"account_ref", ref},
                                  {"broker", "paytm"},
                                  {"label", ref},
                                  {"client_code", code},
                                  {"multiplier", 1.0},
                                  {"enabled", 1},
                                  {"mode", "live"},
                                  {"creds", core.vault().seal(Json{{"api_key", "key-1"}, {"api_secret", "sec-1"}})},
                                  {"session", nullptr},
                                  {"session_day", nullptr},
                                  {"kill", 0},
                                  {"risk", "{}"},
                                  {"draft", 0},
                                  {"profile", nullptr},
                                  {"created_at", "2026-01-01T00:00:00"}},
                             "account_ref");
    core.account_sessions().save_session(ref, Json{{"access_token", "jwt-" + ref}});
  }
};

TEST_F(PaytmPostback, APostbackToTheBrokerAddressReadsThatAccountsBook) {
  ASSERT_TRUE(app.signed_up);
  fake.on("POST", "/orders/v1/place/regular",
          Reply::json({{"status", "success"}, {"data", Json::array({{{"order_no", "240627000123"}}})}}));
  // The book holds the same order number that the placement returns, filled 25 of 25.
  fake.on("GET", "/orders/v1/user/orders",
          Reply::json({{"status", "success"},
                       {"data", Json::array({{{"order_no", "240627000123"}, {"display_status", "Successful"},
                                              {"quantity", 25}, {"traded_qty", 25}, {"avg_traded_price", 101.5},
                                              {"txn_type", "B"}, {"security_id", "43219"}}})}}));
  fake.on("GET", "/orders/v1/position", Reply::json({{"status", "success"}, {"data", Json::array()}}));
  add_account("P1", "AB1234");

  const Instrument call{"NFO", "NIFTY", "CE", "2024-06-27", "23000", 25, "43219"};
  const MasterRow sym{call.key(), "NIFTY 27 JUN 23000 CE", "43219", "43219", 25};
  const Order order{"o-1", call, Side::buy, 25, Decimal("101.5"), "NRML", "ent-01"};
  // The driver only builds requests; this hands each one to the gateway under account P1.
  brokers::Send send = [this](Request r) { return core.gateway().send("P1", std::move(r), true); };
  const OrderAck ack = run(
      io, core.driver_accounts().order_driver("P1").fetch_place(core.driver_accounts().account("P1"), order, sym, send));
  ASSERT_EQ(ack, (OrderAck{true, "240627000123", "", false}));

  const HttpReply addr = app.as_admin("GET", "/api/accounts/P1/postback");
  ASSERT_EQ(addr.status, 200) << addr.body;
  const std::string path = loads(addr.body)["path"];
  // rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(path.rfind("/postback/paytm/", 0), 0u) << "one address for every Paytm Money account";
  // The condition never holds, so this just keeps the loop running, letting reads already under
  // way land before the baseline is counted.
  until([] { return false; }, 1);
  const int before = book_reads();
  // The body names P1 by its client code and the order by the number from the placement.
  const HttpReply r = app.send(HttpCall{"POST", path, {},
                                        R"({"order_no": "240627000123", "user_id": "AB1234", "status": "Successful"})"});
  ASSERT_EQ(r.status, 200) << r.body;
  // Equality, not "at least": two reads arriving within one slice would jump past the value and
  // fail the test.
  EXPECT_TRUE(until([&] { return book_reads() == before + 1; })) << "the postback's prompt read";
  // Checks every book read, including those before the postback.
  for (const Received& q : fake.requests()) {
    if (q.path() == "/orders/v1/user/orders") {
      EXPECT_EQ(find_header(q.headers, "x-jwt-token"), "jwt-P1");
    }
  }
  EXPECT_FALSE(core.store().kv().get("postback_seen:P1").is_null());
}

}  // namespace test_webhook_paytm
}  // namespace executor::test
