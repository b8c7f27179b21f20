// The order streams of two real drivers through the order sync: Fyers' plain
// websocket against the fake broker over TLS (its header, its subscription
// frame, the broker's raw order frame), and Groww's NATS stream against
// nats-server, with a token endpoint that mints a user JWT for the key the
// driver posts. Each order message leads to a book read.
#include <gtest/gtest.h>

#include "executor/core/json_reader.h"
#include "tests/support/book_sync_peer.h"
#include "tests/support/fake_broker.h"
#include "tests/support/nats_server.h"
#include "tests/sync/sync_env.h"

namespace executor::test {
namespace test_broker_streams {

struct BrokerStreams : ::testing::Test {
  TempDir dir;
  FakeBroker fake{dir.path()};
  SyncEnv s{fake.ca_file().string()};

  // Account `ref` of `broker`, logged in today with `creds` and token "tok".
  void logged_in(const std::string& ref, const std::string& broker, const Json& creds) {
    BookSyncTestPeer(s.sync).set_stream_task([this](std::string r) { return BookSyncTestPeer(s.sync).stream(std::move(r)); });
    s.env.add(ref, broker, creds, {{"access_token", "tok"}, {"_at", "2025-01-31T09:15:00.000+05:30"}},
              {{"session_day", "2025-01-31"}});
  }
  Json stream(const std::string& ref) { return BookSyncTestPeer(s.sync).streams().contains(ref) ? BookSyncTestPeer(s.sync).streams()[ref] : Json::object(); }
  std::string status(const std::string& ref) { return stream(ref).value("status", ""); }
  // An order message arrived: the next steps read the book.
  void expect_book_read_after(const std::string& ref, const std::function<void()>& push) {
    s.step();  // serves the connection's nudge
    const int before = s.engine.polls_of(ref);
    push();
    ASSERT_TRUE(s.until([&] { return stream(ref).value("events", 0) == 1; })) << stream(ref).dump();
    s.step();
    s.step();
    EXPECT_EQ(s.engine.polls_of(ref), before + 1);
  }
};

TEST_F(BrokerStreams, FyersSendsItsHeaderAndFrameAndAnOrderFrameReadsTheBook) {
  ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", "wss://socket.fyers.in=" + fake.ws_origin()};
  fake.on_ws("/trade/v3");
  logged_in("F1", "fyers", {{"app_id", "APP-100"}, {"secret_key", "sec"}});
  s.step();
  ASSERT_TRUE(s.until([&] { return status("F1") == "connected"; })) << stream("F1").dump();
  ASSERT_TRUE(fake.wait_ws_received(1));
  EXPECT_EQ(fake.ws_received()[0], R"({"T": "SUB_ORD", "SLIST": ["trades", "orders", "positions"], "SUB_T": 1})");
  bool upgraded = false;
  for (const Received& r : fake.requests())
    if (r.path() == "/trade/v3") upgraded = find_header(r.headers, "authorization") == "APP-100:tok";
  EXPECT_TRUE(upgraded);

  expect_book_read_after("F1", [&] {
    fake.ws_push(R"({"s":"ok","orders":{"clientId":"XV20986","id":"23080400089344","exchOrdId":"1100000009596016",)"
                 R"("qty":1,"filledQty":1,"limitPrice":6.95,"type":2,"fyToken":"101000000014366","exchange":10,)"
                 R"("segment":10,"symbol":"NSE:IDEA-EQ","offlineOrder":false,"side":-1,"status":2,)"
                 R"("orderNumStatus":"23080400089344:2"}})");
  });
}

TEST_F(BrokerStreams, GrowwMintsAUserJwtPerAttemptAndAnOrderMessageReadsTheBook) {
  NatsServer server{dir.path()};
  ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", "https://api.groww.in=" + fake.origin() +
                                               ",wss://socket-api.groww.in=ws://127.0.0.1:" +
                                               std::to_string(server.ws_port)};
  std::vector<std::string> keys;
  fake.on("POST", "/v1/api/apex/v1/socket/token/create", [&](const Received& r) {
    const std::string key = loads(r.body).value("socketKey", "");
    keys.push_back(key);
    return Reply::json({{"status", "SUCCESS"}, {"payload", {{"token", server.user_jwt(key)}, {"subscriptionId", "u1"}}}});
  });
  logged_in("G1", "groww", {{"api_key", "key-1"}});
  s.step();
  ASSERT_TRUE(s.until([&] { return status("G1") == "connected"; })) << stream("G1").dump();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys[0].starts_with("U"));
  s.until([] { return false; }, 0.5);  // the server has the subscriptions once it answered the PING

  expect_book_read_after("G1", [&] {
    server.publish("stocks_fo/order/updates.apex.u1", R"({"orderId":"GMK39038RDT490CCVRO","orderStatus":"EXECUTED"})");
  });

  s.sync.reopen("G1");
  s.step();
  ASSERT_TRUE(s.until([&] { return keys.size() == 2 && status("G1") == "connected"; })) << stream("G1").dump();
  EXPECT_NE(keys[1], keys[0]) << "a new attempt registers a new key";
}

TEST_F(BrokerStreams, GrowwTokenWithoutASubscriptionPolls) {
  fake.on("POST", "/v1/api/apex/v1/socket/token/create", Reply::json({{"payload", {{"token", "t"}}}}));
  ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", "https://api.groww.in=" + fake.origin()};
  logged_in("G1", "groww", {{"api_key", "key-1"}});
  s.step();
  ASSERT_TRUE(s.until([&] { return status("G1") == "unavailable"; })) << stream("G1").dump();
  EXPECT_EQ(stream("G1")["reason"], "this login has no websocket details; polling instead");
}

}  // namespace test_broker_streams
}  // namespace executor::test
