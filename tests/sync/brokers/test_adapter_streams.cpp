// The Alice Blue and Angel One order streams through the order sync, against
// the fake broker on 127.0.0.1: Alice Blue's token call, opening frame and an
// order frame that leads to a book read; Angel One's bearer header and its
// refusal frame, which ends the session.
#include <gtest/gtest.h>

#include "executor/brokers/aliceblue/aliceblue.h"
#include "executor/brokers/angelone/angelone.h"
#include "tests/support/book_sync_peer.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"
#include "tests/sync/sync_env.h"

namespace executor::test {
namespace test_adapter_streams {

// Runs two brokers' order streams against a fake broker and compares the frames and headers it
// received with the state the sync reports. The fixture gives the sync a stream task that runs the
// real stream code, and maps the brokers' hosts to the fake. Each test sets up the fake's replies
// first, then adds an account and calls step(), and until() waits for the stream's status to
// change. Book reads are counted through the engine, after further calls of step().
class AdapterStreams : public ::testing::Test, public SyncEnv {
 protected:
  AdapterStreams() { BookSyncTestPeer(sync).set_stream_task([this](std::string ref) { return BookSyncTestPeer(sync).stream(std::move(ref)); }); }

  void add(const std::string& ref, const std::string& broker, const std::string& token) {
    env.add(ref, broker, Json::object(), {{"access_token", token}, {"_at", "2025-01-31T09:15:00.000+05:30"}},
            {{"session_day", "2025-01-31"}, {"client_code", "AB123"}});
  }
  // Gives an empty string while the sync has no entry for `ref`, so until() can ask before the
  // stream has begun.
  std::string status(const std::string& ref) {
    return BookSyncTestPeer(sync).streams().contains(ref) ? BookSyncTestPeer(sync).streams()[ref].value("status", "") : "";
  }
  std::vector<Received> upgrades(const std::string& path) const {
    std::vector<Received> out;
    for (const Received& r : fake.requests())
      if (r.path() == path) out.push_back(r);
    return out;
  }

  TempDir dir;
  FakeBroker fake{dir.path(), false};
  // Declared after `fake`, since members are built in order and the value needs the fake's
  // origins.
  ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS",
                  "https://ant.aliceblueonline.com=" + fake.origin() + ",wss://ant.aliceblueonline.com=" +
                      fake.ws_origin() + ",wss://tns.angelone.in=" + fake.ws_origin()};
};

TEST_F(AdapterStreams, AliceBlueOpensWithTheTokenFrameAndAnOrderFrameReadsTheBook) {
  fake.on("GET", "/order-notify/ws/createWsToken",
          Reply::json({{"stat", "Ok"}, {"result", Json::array({{{"orderToken", "ot-1"}}})}}));
  fake.on_ws("/order-notify/websocket");
  add("A", "aliceblue", "sess-1");
  step();
  ASSERT_TRUE(until([&] { return status("A") == "connected"; })) << BookSyncTestPeer(sync).streams()["A"].dump();
  // The sync's status and the fake's record are separate, so the frame is awaited before element 0
  // is read.
  ASSERT_TRUE(fake.wait_ws_received(1));
  EXPECT_EQ(fake.ws_received()[0], R"({"orderToken": "ot-1", "userId": "AB123"})");

  // The token call came first, with the session's bearer token.
  const std::vector<Received> all = fake.requests();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].path(), "/order-notify/ws/createWsToken");
  EXPECT_EQ(find_header(all[0].headers, "Authorization"), "Bearer sess-1");
  EXPECT_EQ(all[1].path(), "/order-notify/websocket");

  step();  // serves the connection's nudge
  // Taken after the nudge is served; otherwise that read would be counted too and the result would
  // be before + 2.
  const int before = engine.polls_of("A");
  fake.ws_push(R"({"NorenOrdNo":"25032700001","Status":"COMPLETE","t":"om"})");
  ASSERT_TRUE(until([&] { return BookSyncTestPeer(sync).streams()["A"].value("events", 0) == 1; }));
  step();
  // A second step with no new frame: one event must cost one poll, not one per step.
  step();
  EXPECT_EQ(engine.polls_of("A"), before + 1);
}

TEST_F(AdapterStreams, AngelOneSendsTheBearerTokenAndARefusalFrameEndsTheSession) {
  // The refusal is a text frame on the websocket route, so the 401 is read from the message and
  // not from an HTTP status.
  fake.on_ws("/smart-order-update", {R"({"status-code": 401, "error-message": "Invalid token"})"});
  add("G", "angelone", "jwt-1");
  step();
  ASSERT_TRUE(until([&] { return status("G") == "refused"; })) << BookSyncTestPeer(sync).streams()["G"].dump();
  EXPECT_EQ(BookSyncTestPeer(sync).streams()["G"]["reason"], "the broker refused this login; log in again");
  EXPECT_EQ(env.sessions.session_info(*env.rows.get("G"))["status"], "expired");
  auto opened = upgrades("/smart-order-update");
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(find_header(opened[0].headers, "Authorization"), "Bearer jwt-1");
}

}  // namespace test_adapter_streams
}  // namespace executor::test
