// Motilal Oswal's order websocket through the order sync, against the fake
// broker's websocket route: the three opening frames in order, an order
// message that leads to a book read while acknowledgements do not, and an
// acknowledgement that refuses the session token, which ends the login.
#include <gtest/gtest.h>

#include "executor/brokers/motilal/motilal.h"
#include "tests/support/book_sync_peer.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"
#include "tests/sync/sync_env.h"

namespace executor::test {
namespace test_motilal_stream {

class MotilalStream : public ::testing::Test, public SyncEnv {
 protected:
  MotilalStream() {
    BookSyncTestPeer(sync).set_stream_task([this](std::string ref) { return BookSyncTestPeer(sync).stream(std::move(ref)); });
    env.add("M", "motilal", {{"api_key", "key-1"}},
            {{"access_token", "auth-secret-1"}, {"_at", "2025-01-31T09:15:00.000+05:30"}},
            {{"session_day", "2025-01-31"}, {"client_code", "ab123"}});
  }
  std::string status() {
    return BookSyncTestPeer(sync).streams().contains("M") ? BookSyncTestPeer(sync).streams()["M"].value("status", "") : "";
  }
  int events() { return BookSyncTestPeer(sync).streams()["M"].value("events", 0); }

  TempDir dir;
  FakeBroker fake{dir.path(), false};
  ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", "wss://openapi.motilaloswal.com=" + fake.ws_origin()};
};

TEST_F(MotilalStream, OpensWithThreeFramesAndAnOrderMessageReadsTheBook) {
  fake.on_ws("/ws");
  step();
  ASSERT_TRUE(until([&] { return status() == "connected"; })) << BookSyncTestPeer(sync).streams()["M"].dump();
  ASSERT_TRUE(fake.wait_ws_received(3));
  const std::vector<std::string> frames = fake.ws_received();
  EXPECT_EQ(std::vector<std::string>(frames.begin(), frames.begin() + 3),
            (std::vector<std::string>{R"({"clientid": "AB123", "authtoken": "auth-secret-1", "apikey": "key-1"})",
                                      R"({"clientid": "AB123", "action": "OrderSubscribe"})",
                                      R"({"clientid": "AB123", "action": "TradeSubscribe"})"}));
  EXPECT_EQ(BookSyncTestPeer(sync).streams()["M"].dump().find("auth-secret-1"), std::string::npos);
  step();

  // The acknowledgement is no order news; the message after it is.
  const int before = engine.polls_of("M");
  fake.ws_push(R"({"status":"SUCCESS","message":"Order subscribed","clientid":"AB123"})");
  fake.ws_push(R"({"clientid":"AB123","uniqueorderid":"1500006T024312","orderstatus":"Traded"})");
  ASSERT_TRUE(until([&] { return events() == 1; }));
  until([] { return false; }, 0.3);
  step();
  step();
  EXPECT_EQ(events(), 1);
  EXPECT_EQ(engine.polls_of("M"), before + 1);
}

TEST_F(MotilalStream, AnAcknowledgementRefusingTheTokenEndsTheSession) {
  fake.on_ws("/ws", {R"({"status":"FAILED","message":"Invalid session token","errorcode":"MO1001"})"});
  step();
  ASSERT_TRUE(until([&] { return status() == "refused"; })) << BookSyncTestPeer(sync).streams()["M"].dump();
  EXPECT_EQ(env.sessions.session_info(*env.rows.get("M"))["status"], "expired");
}

}  // namespace test_motilal_stream
}  // namespace executor::test
