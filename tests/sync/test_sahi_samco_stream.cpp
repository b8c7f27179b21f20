// The order sync as Core builds it, with the Sahi and Samco drivers against
// the fake broker: Sahi's websocket opens with the session's bearer token on
// the upgrade, an order message has the book read once, and an upgrade the
// broker answers 403 parks the stream while the book is still polled;
// Samco has no stream at all: its account is followed by book reads only.
#include <gtest/gtest.h>

#include "executor/sync/sync.h"
#include "tests/support/book_sync_peer.h"
#include "tests/support/scoped_driver.h"
#include "tests/sync/core_env.h"

namespace executor::test {
namespace test_sahi_samco_stream {

const std::string TOKEN = "sahi-token-1";

// The drivers outlive Core, which holds on to them until it stops.
struct SahiDriver {
  ScopedDriver sahi{"sahi", "sahi", "Sahi"};
};
struct SamcoDriver {
  ScopedDriver samco{"samco", "samco", "Samco"};
};

class SahiStream : public ::testing::Test, public SahiDriver, public CoreEnv {
 protected:
  SahiStream() {
    brokers::kit::override_host("wss://direct.sahi.com", fake.ws_origin());
    brokers::kit::override_host("https://direct.sahi.com", fake.origin());
    fake.on("GET", "/v1/orders", Reply::json({{"orders", Json::array()}}));
    add_account("S1", "sahi", "AB12CD", Json{{"key_id", "kid-1"}, {"secret", "sec-1"}}, Json{{"access_token", TOKEN}});
  }
  int book_reads() { return reads_of("/v1/orders"); }
  Json stream() { return BookSyncTestPeer(core.sync()).streams()["S1"]; }
  std::vector<Received> upgrades() {
    std::vector<Received> out;
    for (const Received& r : fake.requests())
      if (r.path() == "/v1/stream/orders") out.push_back(r);
    return out;
  }
};

TEST_F(SahiStream, TheBearerTokenOpensItAndAnOrderMessageReadsTheBookOnce) {
  fake.on_ws("/v1/stream/orders");
  run(io, core.start());
  ASSERT_TRUE(until([&] { return status("S1") == "connected"; })) << stream().dump();
  ASSERT_EQ(upgrades().size(), 1u);
  EXPECT_EQ(find_header(upgrades()[0].headers, "Authorization"), "Bearer " + TOKEN);

  ASSERT_TRUE(until([&] { return book_reads() >= 1; })) << "the connection's own read";
  until([] { return false; }, 0.3);
  const int before = book_reads();
  // The heartbeat goes first: had it counted, the count would pass 1.
  fake.ws_push(R"({"type":"heartbeat"})");
  fake.ws_push(R"({"order_id":"2406250001","status":"completed"})");
  auto events = [&] { return stream().value("events", 0); };
  ASSERT_TRUE(until([&] { return events() >= 1; })) << stream().dump();
  until([&] { return events() >= 2; }, 1);
  EXPECT_EQ(events(), 1) << "a heartbeat counted as order news";
  ASSERT_TRUE(until([&] { return book_reads() > before; })) << "no book read after the order message";
  until([] { return false; }, 0.5);
  EXPECT_EQ(book_reads(), before + 1);
  EXPECT_EQ(stream().dump().find(TOKEN), std::string::npos);
}

TEST_F(SahiStream, AnUpgradeAnswered403ParksTheStreamAndTheBookIsPolled) {
  fake.on("GET", "/v1/stream/orders", Reply::json({{"code", "FORBIDDEN"}, {"message", "Stream not enabled"}}, 403));
  run(io, core.start());
  ASSERT_TRUE(until([&] { return status("S1") == "unavailable"; })) << stream().dump();
  EXPECT_EQ(stream()["reason"],
            "the broker didn't allow its websocket for this login (Stream not enabled); polling instead");
  EXPECT_EQ(core.account_sessions().session_info(*core.account_rows().get("S1"))["status"], "valid");
  EXPECT_GE(book_reads(), 1);
}

class SamcoPolled : public ::testing::Test, public SamcoDriver, public CoreEnv {};

TEST_F(SamcoPolled, NoStreamIsOpenedSoTheAccountIsPolled) {
  brokers::kit::override_host("https://tradeapi.samco.in", fake.origin());
  fake.on("GET", "/order/orderBook", Reply::json({{"status", "Failure"}, {"statusMessage", "No orders found"}}, 400));
  add_account("M1", "samco", "DV999", Json{{"api_key", "k"}, {"api_secret", "s"}}, Json{{"access_token", "sess-1"}});
  run(io, core.start());
  EXPECT_TRUE(until([&] { return reads_of("/order/orderBook") >= 1; })) << "the book is never read";
  const Json st = core.sync().status("M1");
  EXPECT_EQ(st["websocket"], false) << st.dump();
  EXPECT_EQ(st["status"], "none") << st.dump();
  EXPECT_FALSE(BookSyncTestPeer(core.sync()).streams().contains("M1"));
  for (const Received& r : fake.requests()) EXPECT_EQ(find_header(r.headers, "Upgrade"), std::nullopt) << r.target;
}

}  // namespace test_sahi_samco_stream
}  // namespace executor::test
