// ICICI Direct's order stream through the order sync, against the npm
// socket.io server on 127.0.0.1 that lets in only the user and token the
// session token carries: an "order" event leads to a book read, and the
// server's "invalid token" parks the stream refused and ends the session.
#include <gtest/gtest.h>

#include "executor/brokers/icici/icici.h"
#include "tests/support/book_sync_peer.h"
#include "tests/support/node_peer.h"
#include "tests/support/scoped_env.h"
#include "tests/sync/sync_env.h"

namespace executor::test {
namespace test_icici_stream {

class IciciStream : public ::testing::Test, public SyncEnv {
 protected:
  IciciStream() {
    BookSyncTestPeer(sync).set_stream_task(
        [this](std::string ref) { return BookSyncTestPeer(sync).stream(std::move(ref)); });
  }
  // `token`: the session token; Base64 of "user:stream token".
  void add(const std::string& token) {
    env.add("I", "icici", {{"api_key", "ak"}, {"api_secret", "sec-1"}},
            {{"access_token", token}, {"api_session", "1"}, {"_at", "2025-01-31T09:15:00.000+05:30"}},
            {{"session_day", "2025-01-31"}});
  }
  Json stream() { return BookSyncTestPeer(sync).streams().contains("I") ? BookSyncTestPeer(sync).streams()["I"] : Json::object(); }
  std::string status() { return stream().value("status", ""); }

  // The peer lets in the user "u1" with the token "good" only.
  NodePeer peer{"sio_peer.js", {"1000", "1000", "u1"}};
  ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS",
                  "wss://livefeeds.icicidirect.com=ws://127.0.0.1:" + std::to_string(peer.port())};
};

TEST_F(IciciStream, AnOrderEventReadsTheBook) {
  add("dTE6Z29vZA==");  // u1:good
  step();
  ASSERT_TRUE(until([&] { return status() == "connected"; })) << stream().dump() << "\n" << peer.output();
  step();
  const int before = engine.polls_of("I");
  ASSERT_TRUE(until([&] { return stream().value("events", 0) == 1; })) << stream().dump() << "\n" << peer.output();
  step();
  step();
  EXPECT_EQ(engine.polls_of("I"), before + 1);
  EXPECT_EQ(stream().dump().find("good"), std::string::npos) << "the stream token stays hidden";
}

TEST_F(IciciStream, AnotherUsersTokenIsRefusedAndEndsTheSession) {
  add("dTI6Z29vZA==");  // u2:good
  step();
  ASSERT_TRUE(until([&] { return status() == "refused"; })) << stream().dump() << "\n" << peer.output();
  EXPECT_EQ(stream()["reason"], "the broker refused this login; log in again");
  EXPECT_EQ(env.sessions.session_info(*env.rows.get("I"))["status"], "expired");
}

}  // namespace test_icici_stream
}  // namespace executor::test
