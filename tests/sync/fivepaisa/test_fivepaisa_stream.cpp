// The 5paisa order-confirmation stream through the order sync, against the
// fake broker's websocket standing in for the server the access token names.
#include <gtest/gtest.h>

#include "executor/brokers/fivepaisa/fivepaisa.h"
#include "executor/brokers/kit/crypto.h"
#include "executor/brokers/kit/request.h"
#include "tests/support/book_sync_peer.h"
#include "tests/support/fake_broker.h"
#include "tests/sync/sync_env.h"

namespace executor::test {
namespace test_fivepaisa_stream {

// Checks that a stream finds its server from a claim in the access token, subscribes, has the book
// read after a confirmation and stops when the session is refused. The helper joins an encoded
// header, the encoded claims and a fixed third part, so the token has the shape of a JWT but no
// computed signature. The fixture stores that token in the account's session, and the test
// compares the address and frame the fake received with it.
std::string jwt(const Json& claims) {
  return brokers::kit::b64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." +
         brokers::kit::b64url_encode(claims.dump()) + ".c2ln";
}

class FivePaisaStream : public ::testing::Test, public SyncEnv {
 protected:
  // The body runs after all members are built, so `fake` and `token` can be used here although
  // they are declared further down.
  FivePaisaStream() {
    // Only the "A" server leads to the fake broker: a stream that opens went
    // where the token's claim sent it.
    brokers::kit::override_host("wss://aopenfeed.5paisa.com", fake.ws_origin());
    fake.on_ws("/feeds/api/chat");
    BookSyncTestPeer(sync).set_stream_task([this](std::string ref) { return BookSyncTestPeer(sync).stream(std::move(ref)); });
    // The session holds the client code in lower case and the account in upper case; the frame and
    // the address are both expected to carry AB123.
    env.add("F1", "fivepaisa", {{"user_key", "uk-1"}},
            {{"access_token", token}, {"client_code", "ab123"}, {"_at", "2025-01-31T09:15:00.000+05:30"}},
            {{"session_day", "2025-01-31"}, {"client_code", "AB123"}});
  }
  // The overrides are not members of the fixture, so they would outlive it and point later tests
  // at a fake that is gone.
  ~FivePaisaStream() override { brokers::kit::clear_host_overrides(); }
  std::string status() { return BookSyncTestPeer(sync).streams().contains("F1") ? BookSyncTestPeer(sync).streams()["F1"].value("status", "") : ""; }

  const std::string token = jwt({{"unique_name", "AB123"}, {"RedirectServer", "a"}, {"exp", 4102444800}});
  TempDir dir;
  FakeBroker fake{dir.path(), false};
};

TEST_F(FivePaisaStream, SubscribesThenReadsTheBookOnEachConfirmationUntilTheSessionIsRefused) {
  step();
  // Both conditions are awaited together because front() needs at least one frame to have arrived.
  ASSERT_TRUE(until([&] { return status() == "connected" && !fake.ws_received().empty(); }))
      << BookSyncTestPeer(sync).streams()["F1"].dump();
  EXPECT_EQ(fake.ws_received().front(),
            R"({"Method": "OrderTradeConfirmations", "Operation": "Subscribe", "ClientCode": "AB123"})");
  bool upgraded = false;
  for (const Received& r : fake.requests())
    if (r.path() == "/feeds/api/chat") {
      upgraded = true;
      // The token and client code share one parameter, parted by a bar that is sent unescaped.
      EXPECT_EQ(r.target, "/feeds/api/chat?Value1=" + token + "|AB123");
    }
  EXPECT_TRUE(upgraded);

  step();  // serves the connection's nudge
  const int before = engine.polls_of("F1");
  fake.ws_push(read_file(source_dir() / "tests/brokers/fivepaisa/fixtures/order_confirmation.json"));
  ASSERT_TRUE(until([&] { return BookSyncTestPeer(sync).streams()["F1"].value("events", 0) == 1; })) << BookSyncTestPeer(sync).streams()["F1"].dump();
  step();
  step();
  EXPECT_EQ(engine.polls_of("F1"), before + 1);

  // Plain text, not JSON: the stream must recognise the refusal without parsing an object.
  fake.ws_push("Invalid session token");
  ASSERT_TRUE(until([&] { return status() == "refused"; })) << BookSyncTestPeer(sync).streams()["F1"].dump();
  EXPECT_EQ(env.sessions.session_info(*env.rows.get("F1"))["status"], "expired");
  // The token is part of the stream's address, so a status that quoted the address would fail
  // here.
  EXPECT_EQ(BookSyncTestPeer(sync).streams()["F1"].dump().find(token), std::string::npos);
}

}  // namespace test_fivepaisa_stream
}  // namespace executor::test
