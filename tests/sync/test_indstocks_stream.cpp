// The order sync as Core builds it, with the INDstocks driver's order
// websocket against the fake broker: the subscribe frame after every
// connection, an order update has the book read, and the broker's
// "Unauthorized access" ends the session.
#include <gtest/gtest.h>

#include "tests/support/book_sync_peer.h"
#include "tests/sync/core_env.h"

namespace executor::test {
namespace test_indstocks_stream {

const std::string SUBSCRIBE = R"({"action": "subscribe", "mode": "order_updates"})";

class IndStocksStream : public ::testing::Test, public CoreEnv {
 protected:
  IndStocksStream() {
    brokers::kit::override_host("wss://ws-order-updates.indstocks.com", fake.ws_origin());
    brokers::kit::override_host("https://api.indstocks.com", fake.origin());
    fake.on("GET", "/order-book", Reply::json({{"status", "success"}, {"data", Json::array()}}));
    fake.on_ws("/api/v1/ws/trades");
    add_account("I1", "indstocks", "5960668", Json{{"login_method", "token"}},
                Json{{"access_token", "ind-token-1"}, {"client_id", "5960668"}});
  }
  int book_reads() { return reads_of("/order-book"); }
  std::string status() { return CoreEnv::status("I1"); }
  Json stream() { return BookSyncTestPeer(core.sync()).streams()["I1"]; }
};

TEST_F(IndStocksStream, SubscribesOnEveryConnectionReadsTheBookOnUpdatesAndEndsOnRefusal) {
  run(io, core.start());
  ASSERT_TRUE(until([&] { return status() == "connected"; })) << stream().dump();
  ASSERT_TRUE(until([&] { return fake.ws_received().size() == 1; }));
  EXPECT_EQ(fake.ws_received()[0], SUBSCRIBE);
  int upgrades = 0;
  for (const Received& r : fake.requests())
    if (r.path() == "/api/v1/ws/trades") {
      ++upgrades;
      EXPECT_EQ(find_header(r.headers, "Authorization"), "ind-token-1");
    }
  EXPECT_EQ(upgrades, 1);

  ASSERT_TRUE(until([&] { return book_reads() >= 1; })) << "the connection's own read";
  const int before = book_reads();
  fake.ws_push(R"({"type": "order", "order_id": "250130000012345", "status": "SUCCESS"})");
  ASSERT_TRUE(until([&] { return book_reads() == before + 1; }));

  // A lost connection is opened again, and subscribes again.
  fake.ws_drop();
  ASSERT_TRUE(until([&] { return fake.ws_received().size() == 2; })) << stream().dump();
  EXPECT_EQ(fake.ws_received()[1], SUBSCRIBE);
  ASSERT_TRUE(until([&] { return status() == "connected"; })) << stream().dump();

  fake.ws_push("Unauthorized access");
  ASSERT_TRUE(until([&] { return status() == "refused"; })) << stream().dump();
  EXPECT_EQ(stream()["reason"], "the broker refused this login; log in again");
  EXPECT_EQ(core.account_sessions().session_info(*core.account_rows().get("I1"))["status"], "expired");
  EXPECT_EQ(stream().dump().find("ind-token-1"), std::string::npos);
}

}  // namespace test_indstocks_stream
}  // namespace executor::test
