// The order sync as Core builds it: the real engine behind it and the
// Zerodha driver's order websocket, against the fake broker.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/accounts/accounts.h"
#include "executor/brokers/kit/request.h"
#include "executor/core/json_reader.h"
#include "executor/net/loop.h"
#include "executor/server/core.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/sync/sync.h"
#include "tests/support/book_sync_peer.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace executor::test {
namespace sync_test_core {

class CoreSync : public ::testing::Test {
 protected:
  CoreSync() {
    brokers::kit::override_host("wss://ws.kite.trade", fake.ws_origin());
    brokers::kit::override_host("https://api.kite.trade", fake.origin());
    fake.on("GET", "/orders", Reply::json({{"status", "success"}, {"data", Json::array()}}));
    // The stream window is open for the test whatever the hour.
    core.settings->update(Json{{"timing", {{"stream_test_until", "2099-01-01T00:00:00+05:30"}}}});
    core.store->upsert("accounts",
                       Json{{"account_ref", "Z1"},
                            {"broker", "zerodha"},
                            {"label", "Z1"},
                            {"client_code", "AB1234"},
                            {"multiplier", 1.0},
                            {"enabled", 1},
                            {"mode", "live"},
                            {"creds", core.vault->seal(Json{{"api_key", "kite-key-1"}, {"api_secret", "s3cret-x"}})},
                            {"session", core.vault->seal(Json{{"access_token", "kite-token-1"}, {"_at", iso()}})},
                            {"session_day", core.accounts->today()},
                            {"kill", 0},
                            {"risk", "{}"},
                            {"draft", 0},
                            {"profile", nullptr},
                            {"created_at", iso()}},
                       "account_ref");
  }
  ~CoreSync() override {
    run(io, core.stop());
    brokers::kit::clear_host_overrides();
  }
  bool until(const std::function<bool()>& done, double seconds = 15) {
    for (int i = 0; i < seconds * 100 && !done(); ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  int book_reads() {
    int n = 0;
    for (const auto& r : fake.requests()) n += r.method == "GET" && r.path() == "/orders";
    return n;
  }
  std::string status() { return BookSyncTestPeer(*core.sync).streams()["Z1"].value("status", ""); }

  ScopedEnv no_lookups{"EXECUTOR_METADATA_URL", ""};
  ScopedEnv no_echo{"EXECUTOR_IP_ECHO_URL", ""};
  TempDir dir;
  TempDir data;
  FakeBroker fake{dir.path(), false};
  boost::asio::io_context io;
  Core core{io.get_executor(), data.str()};
};

TEST_F(CoreSync, AKiteOrderMessageHasTheBookReadAtTheBroker) {
  fake.on_ws("/");
  run(io, core.start());
  ASSERT_TRUE(until([&] { return status() == "connected"; })) << BookSyncTestPeer(*core.sync).streams()["Z1"].dump();
  ASSERT_TRUE(until([&] { return book_reads() >= 1; })) << "the connection's own read";
  const int before = book_reads();
  fake.ws_push(R"({"type": "order", "data": {"order_id": "250131000000001", "status": "COMPLETE"}})");
  ASSERT_TRUE(until([&] { return book_reads() == before + 1; }));
  EXPECT_EQ(BookSyncTestPeer(*core.sync).streams()["Z1"]["events"], 1);
  for (const auto& r : fake.requests()) {
    if (r.path() != "/") continue;
    EXPECT_EQ(r.target, "/?api_key=kite-key-1&access_token=kite-token-1");
  }
  EXPECT_EQ(BookSyncTestPeer(*core.sync).streams()["Z1"].dump().find("kite-token-1"), std::string::npos);
}

TEST_F(CoreSync, KiteRefusingItsWebsocketWhileRestWorksParksOnPollingWithTheHint) {
  fake.on("GET", "/",
          Reply::json({{"status", "error"}, {"message", "Websocket is not enabled for kite-token-1."}}, 403));
  run(io, core.start());
  ASSERT_TRUE(until([&] { return status() == "unavailable"; })) << BookSyncTestPeer(*core.sync).streams()["Z1"].dump();
  EXPECT_EQ(BookSyncTestPeer(*core.sync).streams()["Z1"]["reason"],
            "the broker didn't allow its websocket for this login (Websocket is not enabled for ***). Kite allows "
            "its websocket only for paid Kite Connect apps, not the free Personal one; polling instead");
  EXPECT_TRUE(reader::counts(core.store->get("nows:Z1")));
  // The login is kept: "expiring" in the hour before the broker's daily
  // expiry, "valid" at any other time of day.
  const Json session = core.accounts->session_info(*core.accounts->get_row("Z1"));
  EXPECT_TRUE(session["status"] == "valid" || session["status"] == "expiring") << session.dump();
}

}  // namespace
}  // namespace executor::test
