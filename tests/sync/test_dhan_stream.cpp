// The order sync as Core builds it, with the Dhan driver's order websocket
// against the fake broker: the login message goes first, a JSON order
// update has the book read, and Dhan's binary refusal ends the session.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "executor/accounts/accounts.h"
#include "executor/brokers/kit/request.h"
#include "executor/net/loop.h"
#include "executor/server/core.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/sync/sync.h"
#include "tests/support/fake_broker.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_dhan_stream {

class DhanStream : public ::testing::Test {
 protected:
  DhanStream() {
    brokers::kit::override_host("wss://api-order-update.dhan.co", fake.ws_origin());
    brokers::kit::override_host("https://api.dhan.co", fake.origin());
    fake.on("GET", "/v2/orders", Reply::json(Json::array()));
    fake.on_ws("/");
    core.settings->update(Json{{"timing", {{"stream_test_until", "2099-01-01T00:00:00+05:30"}}}});
    core.store->upsert("accounts",
                       Json{{"account_ref", "D1"},
                            {"broker", "dhan"},
                            {"label", "D1"},
                            {"client_code", "1000000001"},
                            {"multiplier", 1.0},
                            {"enabled", 1},
                            {"mode", "live"},
                            {"creds", core.vault->seal(Json{{"pin", "4321"}})},
                            {"session", core.vault->seal(Json{{"access_token", "dhan-token-1"},
                                                              {"client_id", "1000000001"},
                                                              {"_at", iso()}})},
                            {"session_day", core.accounts->today()},
                            {"kill", 0},
                            {"risk", "{}"},
                            {"draft", 0},
                            {"profile", nullptr},
                            {"created_at", iso()}},
                       "account_ref");
  }
  ~DhanStream() override {
    run(io, core.stop());
    brokers::kit::clear_host_overrides();
  }
  bool until(const std::function<bool()>& done, double seconds = 15) {
    for (int i = 0; i < seconds * 100 && !done(); ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  int book_reads() {
    int n = 0;
    for (const auto& r : fake.requests()) n += r.method == "GET" && r.path() == "/v2/orders";
    return n;
  }
  std::string status() { return core.sync->streams["D1"].value("status", ""); }

  ScopedEnv no_lookups{"EXECUTOR_METADATA_URL", ""};
  ScopedEnv no_echo{"EXECUTOR_IP_ECHO_URL", ""};
  TempDir dir;
  TempDir data;
  FakeBroker fake{dir.path(), false};
  boost::asio::io_context io;
  Core core{io.get_executor(), data.str()};
};

TEST_F(DhanStream, LoginFrameFirstThenUpdatesReadTheBookAndTheBinaryRefusalEndsTheSession) {
  run(io, core.start());
  ASSERT_TRUE(until([&] { return status() == "connected"; })) << core.sync->streams["D1"].dump();
  ASSERT_TRUE(fake.wait_ws_received(1));
  EXPECT_EQ(fake.ws_received()[0],
            R"({"LoginReq": {"MsgCode": 42, "ClientId": "1000000001", "Token": "dhan-token-1"}, "UserType": "SELF"})");

  ASSERT_TRUE(until([&] { return book_reads() >= 1; })) << "the connection's own read";
  const int before = book_reads();
  fake.ws_push(R"({"Type": "order_alert", "Data": {"orderNo": "112111182198", "status": "TRADED"}})");
  ASSERT_TRUE(until([&] { return book_reads() == before + 1; }));
  EXPECT_EQ(core.sync->streams["D1"]["events"], 1);

  // Code "2" and reason 808, little-endian, then bytes the reader ignores.
  fake.ws_push_binary(std::string("\x32\x00\x00\x28\x03\x01", 6));
  ASSERT_TRUE(until([&] { return status() == "refused"; })) << core.sync->streams["D1"].dump();
  EXPECT_EQ(core.sync->streams["D1"]["reason"], "the broker refused this login; log in again");
  EXPECT_EQ(core.accounts->session_info(*core.accounts->get_row("D1"))["status"], "expired");
  EXPECT_EQ(core.sync->streams["D1"].dump().find("dhan-token-1"), std::string::npos);
}

}  // namespace test_dhan_stream
}  // namespace executor::test
