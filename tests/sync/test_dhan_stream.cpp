// The order sync as Core builds it, with the Dhan driver's order websocket
// against the fake broker: the login message goes first, a JSON order
// update has the book read, and Dhan's binary refusal ends the session.
#include <gtest/gtest.h>

#include "tests/support/book_sync_peer.h"
#include "tests/sync/core_env.h"

namespace executor::test {
namespace test_dhan_stream {

class DhanStream : public ::testing::Test, public CoreEnv {
 protected:
  DhanStream() {
    brokers::kit::override_host("wss://api-order-update.dhan.co", fake.ws_origin());
    brokers::kit::override_host("https://api.dhan.co", fake.origin());
    fake.on("GET", "/v2/orders", Reply::json(Json::array()));
    fake.on_ws("/");
    add_account("D1", "dhan", "1000000001", Json{{"pin", "4321"}},
                Json{{"access_token", "dhan-token-1"}, {"client_id", "1000000001"}});
  }
  int book_reads() { return reads_of("/v2/orders"); }
  std::string status() { return CoreEnv::status("D1"); }
};

TEST_F(DhanStream, LoginFrameFirstThenUpdatesReadTheBookAndTheBinaryRefusalEndsTheSession) {
  run(io, core.start());
  ASSERT_TRUE(until([&] { return status() == "connected"; })) << BookSyncTestPeer(core.sync()).streams()["D1"].dump();
  ASSERT_TRUE(fake.wait_ws_received(1));
  EXPECT_EQ(fake.ws_received()[0],
            R"({"LoginReq": {"MsgCode": 42, "ClientId": "1000000001", "Token": "dhan-token-1"}, "UserType": "SELF"})");

  ASSERT_TRUE(until([&] { return book_reads() >= 1; })) << "the connection's own read";
  const int before = book_reads();
  fake.ws_push(R"({"Type": "order_alert", "Data": {"orderNo": "112111182198", "status": "TRADED"}})");
  ASSERT_TRUE(until([&] { return book_reads() == before + 1; }));
  EXPECT_EQ(BookSyncTestPeer(core.sync()).streams()["D1"]["events"], 1);

  // Code "2" and reason 808, little-endian, then bytes the reader ignores.
  fake.ws_push_binary(std::string("\x32\x00\x00\x28\x03\x01", 6));
  ASSERT_TRUE(until([&] { return status() == "refused"; })) << BookSyncTestPeer(core.sync()).streams()["D1"].dump();
  EXPECT_EQ(BookSyncTestPeer(core.sync()).streams()["D1"]["reason"], "the broker refused this login; log in again");
  EXPECT_EQ(core.account_sessions().session_info(*core.account_rows().get("D1"))["status"], "expired");
  EXPECT_EQ(BookSyncTestPeer(core.sync()).streams()["D1"].dump().find("dhan-token-1"), std::string::npos);
}

}  // namespace test_dhan_stream
}  // namespace executor::test
