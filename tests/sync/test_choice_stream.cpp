// Choice's order-update websocket through the order sync, against the fake
// broker's websocket route: an order update leads to a book read, the
// broker's "session expired" ends the login, and an update about one order
// with its own "Invalid ... Token" words does not.
#include <gtest/gtest.h>

#include "executor/brokers/choice/choice.h"
#include "tests/support/book_sync_peer.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"
#include "tests/sync/sync_env.h"

namespace executor::test {
namespace test_choice_stream {

// Each test registers its websocket route before the first step, because that step starts the
// stream task that dials it.
class ChoiceStream : public ::testing::Test, public SyncEnv {
 protected:
  ChoiceStream() {
    // SyncEnv installs a stream task that just sleeps; this puts the real one in its place, so a
    // scheduler step opens a connection.
    BookSyncTestPeer(sync).set_stream_task([this](std::string ref) { return BookSyncTestPeer(sync).stream(std::move(ref)); });
    env.add("C", "choice", {{"api_key", "key-1"}, {"mobile", "9876543210"}},
            {{"session_id", "sid-1"}, {"access_token", "tok-secret-1"}, {"_at", "2025-01-31T09:15:00.000+05:30"}},
            {{"session_day", "2025-01-31"}});
  }
  std::string status() { return BookSyncTestPeer(sync).streams().contains("C") ? BookSyncTestPeer(sync).streams()["C"].value("status", "") : ""; }
  std::string session_status() { return env.sessions.session_info(*env.rows.get("C"))["status"]; }
  // The first step starts the stream and the second, after the connection is up, serves the read
  // that connecting itself asks for. Without the second, that read would be counted with the one a
  // test expects from its own push.
  void connected() {
    step();
    ASSERT_TRUE(until([&] { return status() == "connected"; })) << BookSyncTestPeer(sync).streams()["C"].dump();
    step();
  }

  TempDir dir;
  FakeBroker fake{dir.path(), false};
  // Declared after `fake`, whose address it needs, and set before the constructor body runs.
  ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", std::string(brokers::choice::STREAM_HOST) + "=" + fake.ws_origin()};
};

TEST_F(ChoiceStream, AnOrderUpdateReadsTheBookAndTheTokenStaysHidden) {
  fake.on_ws("/ws/");
  connected();
  auto upgrades = fake.requests();
  ASSERT_FALSE(upgrades.empty());
  // The token travels in the query string, so the next check makes sure the address was not copied
  // into the stream's state record with it.
  EXPECT_EQ(upgrades.back().target, "/ws/?token=tok-secret-1");
  EXPECT_EQ(BookSyncTestPeer(sync).streams()["C"].dump().find("tok-secret-1"), std::string::npos);

  const int before = engine.polls_of("C");
  fake.ws_push(R"({"OrderNo":"250130000123","Token":"45678","Status":"EXECUTED"})");
  ASSERT_TRUE(until([&] { return BookSyncTestPeer(sync).streams()["C"].value("events", 0) == 1; }));
  step();
  step();
  // Exactly one more read: the push must neither be missed nor be read twice over the two steps.
  EXPECT_EQ(engine.polls_of("C"), before + 1);
}

TEST_F(ChoiceStream, TheBrokersSessionExpiredEndsTheLogin) {
  // The route is given the refusal text up front, so the test pushes nothing and waits for
  // "refused" rather than calling connected().
  fake.on_ws("/ws/", {"Session Expired"});
  step();
  ASSERT_TRUE(until([&] { return status() == "refused"; })) << BookSyncTestPeer(sync).streams()["C"].dump();
  EXPECT_EQ(session_status(), "expired");
}

TEST_F(ChoiceStream, AnOrdersOwnInvalidTokenWordsDoNotEndTheLogin) {
  fake.on_ws("/ws/");
  connected();
  fake.ws_push(R"({"OrderNo":"250130000124","Token":"45678","Reason":"Invalid price for the token"})");
  // The message is counted as an order event although its text has both "Invalid" and "token";
  // waiting for the count proves it was handled before the login is checked.
  ASSERT_TRUE(until([&] { return BookSyncTestPeer(sync).streams()["C"].value("events", 0) == 1; }));
  step();
  EXPECT_EQ(status(), "connected");
  EXPECT_EQ(session_status(), "valid");
}

}  // namespace test_choice_stream
}  // namespace executor::test
