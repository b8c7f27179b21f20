// The order sync as Core builds it: the real engine behind it and the
// Zerodha driver's order websocket, against the fake broker.
#include <gtest/gtest.h>

#include "executor/core/json_reader.h"
#include "tests/support/book_sync_peer.h"
#include "tests/sync/core_env.h"

namespace executor::test {
namespace sync_test_core {

// The account's REST and websocket hosts both lead to one fake broker, so book reads arrive at
// "/orders" and websocket upgrades at "/", and a test can tell them apart by path.
class CoreSync : public ::testing::Test, public CoreEnv {
 protected:
  CoreSync() {
    brokers::kit::override_host("wss://ws.kite.trade", fake.ws_origin());
    brokers::kit::override_host("https://api.kite.trade", fake.origin());
    // An empty book is a good answer, so a read succeeds without any order in it.
    fake.on("GET", "/orders", Reply::json({{"status", "success"}, {"data", Json::array()}}));
    add_account("Z1", "zerodha", "AB1234", Json{{"api_key", "kite-key-1"}, {"api_secret", "s3cret-x"}},
                Json{{"access_token", "kite-token-1"}});
  }
  int book_reads() { return reads_of("/orders"); }
  std::string status() { return CoreEnv::status("Z1"); }
};

TEST_F(CoreSync, AKiteOrderMessageHasTheBookReadAtTheBroker) {
  fake.on_ws("/");
  run(io, core.start());
  ASSERT_TRUE(until([&] { return status() == "connected"; })) << BookSyncTestPeer(core.sync()).streams()["Z1"].dump();
  // Connecting causes a read of its own. Waiting for it here puts it into `before`, so the later
  // rise by one belongs to the pushed message.
  ASSERT_TRUE(until([&] { return book_reads() >= 1; })) << "the connection's own read";
  const int before = book_reads();
  fake.ws_push(R"({"type": "order", "data": {"order_id": "250131000000001", "status": "COMPLETE"}})");
  ASSERT_TRUE(until([&] { return book_reads() == before + 1; }));
  EXPECT_EQ(BookSyncTestPeer(core.sync()).streams()["Z1"]["events"], 1);
  for (const auto& r : fake.requests()) {
    // Book reads are in the same request list and are skipped. The upgrade must be there, since
    // the stream has already reported "connected".
    if (r.path() != "/") continue;
    EXPECT_EQ(r.target, "/?api_key=kite-key-1&access_token=kite-token-1");
  }
  EXPECT_EQ(BookSyncTestPeer(core.sync()).streams()["Z1"].dump().find("kite-token-1"), std::string::npos);
}

TEST_F(CoreSync, KiteRefusingItsWebsocketWhileRestWorksParksOnPollingWithTheHint) {
  // The upgrade gets a plain 403 instead of a websocket, while "/orders" goes on answering, so the
  // login itself still works.
  fake.on("GET", "/",
          Reply::json({{"status", "error"}, {"message", "Websocket is not enabled for kite-token-1."}}, 403));
  run(io, core.start());
  ASSERT_TRUE(until([&] { return status() == "unavailable"; })) << BookSyncTestPeer(core.sync()).streams()["Z1"].dump();
  // The broker's message quotes the access token; the reason shows *** in its place and drops the
  // message's final full stop before adding the hint.
  EXPECT_EQ(BookSyncTestPeer(core.sync()).streams()["Z1"]["reason"],
            "the broker didn't allow its websocket for this login (Websocket is not enabled for ***). Kite allows "
            "its websocket only for paid Kite Connect apps, not the free Personal one; polling instead");
  // The refusal is also kept in the store under the account's own key, not just in the stream's
  // state record.
  EXPECT_TRUE(reader::counts(core.store().kv().get("nows:Z1")));
  // The login is kept: "expiring" in the hour before the broker's daily
  // expiry, "valid" at any other time of day.
  const Json session = core.account_sessions().session_info(*core.account_rows().get("Z1"));
  EXPECT_TRUE(session["status"] == "valid" || session["status"] == "expiring") << session.dump();
}

}  // namespace
}  // namespace executor::test
