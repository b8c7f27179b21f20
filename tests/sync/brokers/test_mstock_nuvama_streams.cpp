// The m.Stock order stream and Nuvama's want of one, through the order sync
// against the fake broker on 127.0.0.1: m.Stock's address with the encoded
// token and key, its "LOGIN:" frame, an order frame that leads to a book
// read, and no form of the token in the stream's status or journal; Nuvama
// declares a stream, hears none and polls.
#include <gtest/gtest.h>

#include "executor/brokers/mstock/mstock.h"
#include "executor/brokers/nuvama/nuvama.h"
#include "tests/support/book_sync_peer.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"
#include "tests/sync/sync_env.h"

namespace executor::test {
namespace test_mstock_nuvama_streams {

const std::string TOKEN = "eyJ+a/b=";
const std::string TOKEN_FORM = "eyJ%2Ba%2Fb%3D";

class MStockNuvamaStreams : public ::testing::Test, public SyncEnv {
 protected:
  MStockNuvamaStreams() {
    inside.set_stream_task([this](std::string ref) { return inside.stream(std::move(ref)); });
  }
  void add(const std::string& ref, const std::string& broker, const Json& creds, const Json& session) {
    Json s = session;
    s["_at"] = "2025-01-31T09:15:00.000+05:30";
    env.add(ref, broker, creds, s, {{"session_day", "2025-01-31"}, {"client_code", "AB123"}});
  }
  Json stream(const std::string& ref) { return inside.streams().contains(ref) ? inside.streams()[ref] : Json(); }

  TempDir dir;
  FakeBroker fake{dir.path(), false};
  ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS", "wss://ws.mstock.trade=" + fake.ws_origin()};
};

TEST_F(MStockNuvamaStreams, MStockLogsInOnTheSocketAndAnOrderFrameReadsTheBook) {
  fake.on_ws("/");
  add("M", "mstock", {{"api_key", " key 1 "}}, {{"access_token", TOKEN}});
  step();
  ASSERT_TRUE(until([&] { return stream("M").value("status", "") == "connected"; })) << stream("M").dump();
  ASSERT_TRUE(fake.wait_ws_received(1));
  EXPECT_EQ(fake.ws_received()[0], "LOGIN:" + TOKEN);
  const std::vector<Received> all = fake.requests();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0].target, "/?ACCESS_TOKEN=" + TOKEN_FORM + "&API_KEY=key+1");

  step();  // serves the connection's nudge
  const int before = engine.polls_of("M");
  fake.ws_push(R"({"orderid":"24122000001","status":"traded"})");
  ASSERT_TRUE(until([&] { return stream("M").value("events", 0) >= 1; })) << stream("M").dump();
  step();
  step();
  EXPECT_EQ(engine.polls_of("M"), before + 1);

  // Neither the token nor its encoded form shows where the stream is told.
  std::string told = stream("M").dump();
  const std::vector<Row> rows = journal("M");
  EXPECT_FALSE(rows.empty());
  for (const Row& r : rows) told += r.dump();
  EXPECT_EQ(told.find("a/b"), std::string::npos) << told;
  EXPECT_EQ(told.find(TOKEN_FORM), std::string::npos) << told;
}

TEST_F(MStockNuvamaStreams, NuvamaIsPolled) {
  add("N", "nuvama", {{"api_key", "k"}}, {{"session_id", "s"}, {"client_code", "55007"}});
  step();
  ASSERT_TRUE(until([&] { return stream("N").value("status", "") == "unavailable"; })) << stream("N").dump();
  EXPECT_EQ(stream("N")["reason"], "this login has no websocket details; polling instead");
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace test_mstock_nuvama_streams
}  // namespace executor::test
