// The order sync as Core builds it, with the Kotak Neo driver's order
// websocket against the fake broker standing in for the account server the
// login named: the raw connect frame goes first, an order message has the
// book read, and a refused connection acknowledgement ends the session.
#include <gtest/gtest.h>

#include "tests/support/book_sync_peer.h"
#include "tests/sync/core_env.h"

namespace executor::test {
namespace test_kotak_stream {

class KotakStream : public ::testing::Test, public CoreEnv {
 protected:
  KotakStream() {
    brokers::kit::override_host("wss://e21.kotaksecurities.com", fake.ws_origin());
    brokers::kit::override_host("https://e21.kotaksecurities.com", fake.origin());
    fake.on("GET", "/quick/user/orders", Reply::json({{"stat", "Ok"}, {"data", Json::array()}}));
    fake.on_ws("/realtime");
    add_account("K1", "kotak", "AB123", Json{{"api_key", "neo-token"}, {"ucc", "AB123"}},
                Json{{"access_token", "kotak-token-1"}, {"session_id", "kotak-sid-1"},
                     {"base_url", "https://e21.kotaksecurities.com"}});
  }
  int book_reads() { return reads_of("/quick/user/orders"); }
  std::string status() { return CoreEnv::status("K1"); }
};

TEST_F(KotakStream, ConnectFrameFirstThenOrdersReadTheBookAndARefusedAckEndsTheSession) {
  run(io, core.start());
  ASSERT_TRUE(until([&] { return status() == "connected"; })) << BookSyncTestPeer(core.sync()).streams()["K1"].dump();
  ASSERT_TRUE(fake.wait_ws_received(1));
  EXPECT_EQ(fake.ws_received()[0], "{type:cn,Authorization:kotak-token-1,Sid:kotak-sid-1,src:WEB}");

  ASSERT_TRUE(until([&] { return book_reads() >= 1; })) << "the connection's own read";
  const int before = book_reads();
  fake.ws_push(R"({"type":"order"})");
  ASSERT_TRUE(until([&] { return book_reads() == before + 1; }));

  fake.ws_push(R"({"type":"cn","ak":"nok"})");
  ASSERT_TRUE(until([&] { return status() == "refused"; })) << BookSyncTestPeer(core.sync()).streams()["K1"].dump();
  EXPECT_EQ(BookSyncTestPeer(core.sync()).streams()["K1"]["reason"], "the broker refused this login; log in again");
  EXPECT_EQ(core.account_sessions().session_info(*core.account_rows().get("K1"))["status"], "expired");
  EXPECT_EQ(BookSyncTestPeer(core.sync()).streams()["K1"].dump().find("kotak-token-1"), std::string::npos);
}

}  // namespace test_kotak_stream
}  // namespace executor::test
