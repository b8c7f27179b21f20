// Upstox's portfolio websocket through the order sync, against the fake
// broker's websocket route: the upgrade carries the bearer token and then
// Accept, with nothing sent after it; an order update leads to a book read
// while position updates and pongs do not; the broker's invalid-token error
// ends the login.
#include <gtest/gtest.h>

#include <algorithm>

#include "executor/brokers/upstox/upstox.h"
#include "executor/core/text.h"
#include "tests/support/book_sync_peer.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"
#include "tests/sync/sync_env.h"

namespace executor::test {
namespace test_upstox_stream {

const std::string PATH = "/v2/feed/portfolio-stream-feed";

class UpstoxStream : public ::testing::Test, public SyncEnv {
 protected:
  UpstoxStream() {
    BookSyncTestPeer(sync).set_stream_task([this](std::string ref) { return BookSyncTestPeer(sync).stream(std::move(ref)); });
    env.add("U", "upstox", {{"api_key", "key-1"}},
            {{"access_token", "tok-secret-1"}, {"_at", "2025-01-31T09:15:00.000+05:30"}},
            {{"session_day", "2025-01-31"}, {"client_code", "AB1234"}});
  }
  Json state() { return BookSyncTestPeer(sync).streams()["U"]; }
  std::string status() {
    return BookSyncTestPeer(sync).streams().contains("U") ? state().value("status", "") : "";
  }
  int events() { return state().value("events", 0); }

  TempDir dir;
  FakeBroker fake{dir.path(), false};
  ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", "wss://api.upstox.com=" + fake.ws_origin()};
};

TEST_F(UpstoxStream, TheUpgradeCarriesTheTokenAndAnOrderUpdateReadsTheBook) {
  fake.on_ws(PATH);
  step();
  ASSERT_TRUE(until([&] { return status() == "connected"; })) << state().dump();
  std::vector<Received> upgrades;
  for (const Received& r : fake.requests())
    if (r.path() == PATH) upgrades.push_back(r);
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].target, PATH + "?update_types=order%2Cposition%2Cholding");
  const Headers& h = upgrades[0].headers;
  auto at = [&](const std::string& name) {
    return std::find_if(h.begin(), h.end(), [&](const auto& kv) { return iequals(kv.first, name); }) - h.begin();
  };
  ASSERT_LT(at("Authorization"), static_cast<long>(h.size()));
  EXPECT_EQ(h[at("Authorization")].second, "Bearer tok-secret-1");
  EXPECT_EQ(h[at("Accept")].second, "application/json");
  EXPECT_LT(at("Authorization"), at("Accept"));
  EXPECT_EQ(state().dump().find("tok-secret-1"), std::string::npos) << "the token is masked in the stream's state";
  step();

  const int before = engine.polls_of("U");
  fake.ws_push_binary("PONG");
  fake.ws_push(R"({"update_type":"position","instrument_token":"NSE_FO|35001","quantity":50})");
  fake.ws_push(R"({"update_type":"order","order_id":"240201000123","status":"complete"})");
  ASSERT_TRUE(until([&] { return events() == 1; }));
  until([] { return false; }, 0.3);
  step();
  step();
  EXPECT_EQ(events(), 1);
  EXPECT_EQ(engine.polls_of("U"), before + 1);
  EXPECT_TRUE(fake.ws_received().empty()) << "nothing is sent after the upgrade";
}

TEST_F(UpstoxStream, TheInvalidTokenErrorEndsTheSession) {
  fake.on_ws(PATH, {R"({"status":"error","errors":[{"errorCode":"UDAPI100050","message":"Invalid token used to access API"}]})"});
  step();
  ASSERT_TRUE(until([&] { return status() == "refused"; })) << state().dump();
  EXPECT_EQ(env.sessions.session_info(*env.rows.get("U"))["status"], "expired");
}

}  // namespace test_upstox_stream
}  // namespace executor::test
