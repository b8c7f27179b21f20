// The IIFL Capital order stream through the order sync, against mosquitto
// on 127.0.0.1 with a TLS listener, a password file and an ACL: the login
// named by its session token, the password in the form the broker's bridge
// takes, an order update that leads to a book read, and a refused password.
#include <gtest/gtest.h>

#include "executor/brokers/kit/crypto.h"
#include "tests/support/mosquitto.h"
#include "tests/support/scoped_env.h"
#include "tests/sync/sync_env.h"

namespace executor::test {
namespace test_iifl_stream {

std::string session_token(const std::string& user, const std::string& nonce) {
  return brokers::kit::b64url_encode(R"({"alg":"RS256","typ":"JWT"})") + "." +
         brokers::kit::b64url_encode(R"({"preferred_username":")" + user + R"(","jti":")" + nonce + R"("})") +
         ".c2lnbmF0dXJl";
}

const std::string GOOD = session_token("AB1234", "n-1");

struct MosquittoRun {
  TempDir dir;
  Mosquitto broker{dir.path(),
                   {{"AB1234", "OPENID~~" + GOOD + "~", {"prod/updates/order/v1/AB1234", "prod/updates/trade/v1/AB1234"}}}};
};

class IiflStream : public ::testing::Test, public MosquittoRun, public SyncEnv {
 protected:
  IiflStream() : SyncEnv(broker.ca.ca_cert.string()) {
    inside.set_stream_task([this](std::string ref) { return inside.stream(std::move(ref)); });
  }
  void add(const std::string& ref, const std::string& token) {
    env.add(ref, "iifl", Json::object(), {{"access_token", token}, {"_at", "2025-01-31T09:15:00.000+05:30"}},
            {{"session_day", "2025-01-31"}});
  }
  Json stream(const std::string& ref) { return inside.streams().contains(ref) ? inside.streams()[ref] : Json::object(); }
  std::string status(const std::string& ref) { return stream(ref).value("status", ""); }

  ScopedEnv hosts{"EXECUTOR_BROKER_HOSTS",
                  "mqtts://bridge.iiflcapital.com:8883=mqtts://127.0.0.1:" + std::to_string(broker.tls_port)};
};

TEST_F(IiflStream, OrderAndTradeUpdatesLeadToBookReads) {
  add("I1", GOOD);
  step();
  ASSERT_TRUE(until([&] { return status("I1") == "connected"; })) << stream("I1").dump();
  step();  // serves the connection's nudge
  const int before = engine.polls_of("I1");
  broker.publish("prod/updates/order/v1/AB1234", R"(-m '{"brokerOrderId":"25032700000123","orderStatus":"OPEN"}')");
  broker.publish("prod/updates/trade/v1/AB1234", "-n");
  ASSERT_TRUE(until([&] { return stream("I1").value("events", 0) == 2; })) << stream("I1").dump();
  step();
  EXPECT_GT(engine.polls_of("I1"), before);
}

TEST_F(IiflStream, AWrongPasswordIsRefusedAtConnackAndParks) {
  add("I2", session_token("AB1234", "n-2"));
  step();
  ASSERT_TRUE(until([&] { return status("I2") == "refused"; })) << stream("I2").dump();
  EXPECT_EQ(env.sessions.session_info(*env.rows.get("I2"))["status"], "expired");
  const auto rows = journal("I2");
  ASSERT_FALSE(rows.empty());
  const std::string detail = rows.back()["detail"];
  EXPECT_NE(detail.find("MQTT connect refused: "), std::string::npos) << detail;
}

}  // namespace test_iifl_stream
}  // namespace executor::test
