// The Sharekhan and Shoonya order streams through the order sync as Core
// builds it, against the fake broker on 127.0.0.1: each opening frame first,
// an order message has the book read, and the broker's refusal ends the
// session. Shoonya is offered only with the phase-2 switch, and the driver
// table is built once per process, so its case runs in a child of this
// program with the switch on.
#include <gtest/gtest.h>

#include "tests/support/book_sync_peer.h"
#include "tests/support/child_run.h"
#include "tests/sync/core_env.h"

namespace executor::test {
namespace test_sharekhan_shoonya_streams {

// Drives two brokers' streams through a whole Core, from the opening frame to a refusal that
// expires the session. Each test redirects the broker's websocket and HTTP hosts to the fake, sets
// the replies, stores the account and only then starts Core, so the first connection already finds
// everything in place. Book reads are counted as HTTP requests at the fake, by GET or by POST as
// the broker's book call requires. The stream's own state comes from the sync, and the session's
// from the account row.
class SharekhanShoonyaStreams : public ::testing::Test, public CoreEnv {
 protected:
  // Each comparison adds 0 or 1. This is the POST counterpart of reads_of(), which counts GET
  // requests only and would stay at 0 for Shoonya's order book.
  int posts_to(const std::string& path) {
    int n = 0;
    for (const auto& r : fake.requests()) n += r.method == "POST" && r.path() == path;
    return n;
  }
  Json stream(const std::string& ref) { return BookSyncTestPeer(core.sync()).streams()[ref]; }
  // The account must have been added before, as the row looked up is dereferenced. It is fetched
  // anew on each call, so a change of session shows.
  std::string session_status(const std::string& ref) {
    return core.account_sessions().session_info(*core.account_rows().get(ref))["status"];
  }
};

TEST_F(SharekhanShoonyaStreams, SharekhanAcksFirstReadsTheBookOnAnUpdateAndEndsOnABadKey) {
  // Both overrides last until CoreEnv's destructor clears them.
  brokers::kit::override_host("wss://stream.sharekhan.com", fake.ws_origin());
  brokers::kit::override_host("https://api.sharekhan.com", fake.origin());
  fake.on("GET", "/skapi/services/reports/42", Reply::json({{"data", "no_records"}}));
  fake.on_ws("/skstream/api/stream");
  add_account("S1", "sharekhan", "42", Json{{"api_key", "key-1"}, {"api_secret", std::string(32, 's')}},
              Json{{"access_token", "sk-token/1"}, {"customer_id", "42"}});
  run(io, core.start());
  ASSERT_TRUE(until([&] { return status("S1") == "connected"; })) << stream("S1").dump();
  ASSERT_TRUE(until([&] { return !fake.ws_received().empty(); }));
  EXPECT_EQ(fake.ws_received()[0], R"({"action": "ack", "key": [""], "value": ["42"]})");
  // Without this flag the loop would pass silently if no request had the stream's path.
  bool upgraded = false;
  for (const Received& r : fake.requests())
    if (r.path() == "/skstream/api/stream") {
      upgraded = true;
      // The slash in the token must be escaped in the query: sk-token/1 becomes sk-token%2F1.
      EXPECT_EQ(r.target, "/skstream/api/stream?ACCESS_TOKEN=sk-token%2F1");
    }
  EXPECT_TRUE(upgraded);

  // Connecting causes a read of its own. It has to be over before the baseline is taken, or it
  // could be mistaken for the one the order update causes.
  ASSERT_TRUE(until([&] { return reads_of("/skapi/services/reports/42") >= 1; })) << "the connection's own read";
  const int before = reads_of("/skapi/services/reports/42");
  fake.ws_push(R"({"orderId":"250130000123","orderStatus":"Fully Executed"})");
  ASSERT_TRUE(until([&] { return reads_of("/skapi/services/reports/42") == before + 1; }));

  fake.ws_push("Invalid API Key");
  ASSERT_TRUE(until([&] { return status("S1") == "refused"; })) << stream("S1").dump();
  EXPECT_EQ(stream("S1")["reason"], "the broker refused this login; log in again");
  EXPECT_EQ(session_status("S1"), "expired");
  // The search is for the part before the slash, so it finds the plain and the escaped form of the
  // token alike.
  EXPECT_EQ(stream("S1").dump().find("sk-token"), std::string::npos) << stream("S1").dump();
}

TEST_F(SharekhanShoonyaStreams, ShoonyaConnectsFirstReadsTheBookOnAnOrderAndEndsOnARefusedConnect) {
  // A true result ends the test here in the parent; the rest runs in the child, where the call
  // gives false.
  if (ran_in_child("SHOONYA_CHILD", "phase2_brokers")) return;
  brokers::kit::override_host("wss://api.shoonya.com", fake.ws_origin());
  brokers::kit::override_host("https://api.shoonya.com", fake.origin());
  // A Not_Ok answer to the book request must not end the session: the stream is still expected to
  // be connected after two such reads.
  fake.on("POST", "/NorenWClientAPI/OrderBook", Reply::json({{"stat", "Not_Ok"}, {"emsg", "Error Occurred : 5 \"no data\""}}));
  fake.on_ws("/NorenWSAPI/");
  add_account("F1", "shoonya", "AB123", Json{{"client_id", "ab123"}, {"secret_code", "s"}},
              Json{{"access_token", "sh-token-1"}, {"uid", "AB123"}});
  run(io, core.start());
  ASSERT_TRUE(until([&] { return status("F1") == "connected"; })) << stream("F1").dump();
  ASSERT_TRUE(until([&] { return !fake.ws_received().empty(); }));
  // The user id is in upper case as in `uid` and the client code, not in lower case as in the
  // credentials' client_id.
  EXPECT_EQ(fake.ws_received()[0],
            R"({"t": "a", "uid": "AB123", "actid": "AB123", "source": "API", "accesstoken": "sh-token-1"})");

  fake.ws_push(R"({"t":"ck","s":"OK","uid":"AB123"})");
  ASSERT_TRUE(until([&] { return posts_to("/NorenWClientAPI/OrderBook") >= 1; })) << "the connection's own read";
  const int before = posts_to("/NorenWClientAPI/OrderBook");
  fake.ws_push(R"({"t":"om","norenordno":"25061200000042","status":"COMPLETE"})");
  ASSERT_TRUE(until([&] { return posts_to("/NorenWClientAPI/OrderBook") == before + 1; }));
  EXPECT_EQ(status("F1"), "connected");

  // The same frame type as the earlier OK, so the outcome hangs on `s`: Not_Ok here means the
  // login is refused.
  fake.ws_push(R"({"t":"ck","s":"Not_Ok","emsg":"Invalid session"})");
  ASSERT_TRUE(until([&] { return status("F1") == "refused"; })) << stream("F1").dump();
  EXPECT_EQ(stream("F1")["reason"], "the broker refused this login; log in again");
  EXPECT_EQ(session_status("F1"), "expired");
  EXPECT_EQ(stream("F1").dump().find("sh-token-1"), std::string::npos) << stream("F1").dump();
}

}  // namespace test_sharekhan_shoonya_streams
}  // namespace executor::test
