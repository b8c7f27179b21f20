// MQTT order streams against mosquitto on loopback: a TLS listener with a
// test CA, a password file and an ACL.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "executor/accounts/recorder.h"
#include "executor/brokers/registry.h"
#include "executor/core/util.h"
#include "tests/support/mosquitto.h"
#include "tests/support/test_driver.h"
#include "tests/sync/scripted_broker.h"
#include "tests/sync/sync_env.h"

namespace executor::test {
namespace test_mqtt_stream {

class MqttDriver : public TestDriver {
 public:
  MqttDriver() : TestDriver("mqttish", "Mqttish", "http://127.0.0.1:9") { has_stream = true; }
  StreamSpec spec;
  boost::asio::awaitable<std::optional<StreamSpec>> fetch_stream_spec(brokers::Account, brokers::Send) const override {
    co_return spec;
  }
  std::string stream_event(const brokers::StreamMessage& m, const std::optional<std::string>& topic) const override {
    const auto* b = m ? std::get_if<std::vector<std::uint8_t>>(&*m) : nullptr;
    const std::string text = b ? std::string(b->begin(), b->end()) : "";
    if (!topic || !topic->starts_with("orders/")) return "other";
    if (text.find("auth_failed") != std::string::npos) return "auth_failed";
    return text.starts_with("order") ? "order" : "heartbeat";
  }
};

// Started before the accounts, whose broker client trusts its CA.
struct MosquittoRun {
  TempDir dir;
  Mosquitto broker{dir.path()};
};

class MqttStream : public ::testing::Test, public MosquittoRun, public SyncEnv {
 protected:
  MqttStream() : SyncEnv(broker.ca.ca_cert.string()) {
    driver = streaming("M", std::make_unique<MqttDriver>());
    driver->spec.protocol = "mqtt";
    driver->spec.url = "mqtts://127.0.0.1:" + std::to_string(broker.tls_port);
    driver->spec.mqtt = Json{{"client_id", "zvexec-test"}, {"username", "u1"}, {"password", "pw1"},
                             {"keepalive", 3}, {"topics", {"orders/u1"}}};
  }
  Json stream() { return inside.streams().contains("M") ? inside.streams()["M"] : Json::object(); }
  std::string status() { return stream().value("status", ""); }
  std::string reason() { return stream().value("reason", ""); }
  int events() { return stream().value("events", 0); }
  bool connect() {
    step();
    return until([&] { return status() == "connected"; });
  }

  MqttDriver* driver = nullptr;
};

TEST_F(MqttStream, OrderMessagesOverTlsCountAndKeepAlivePingsHoldTheSession) {
  ASSERT_TRUE(connect()) << stream().dump();
  broker.publish("orders/u1", "-m hello");
  broker.publish("orders/u1", "-m order-1");
  broker.publish("orders/u1", "-m order-2", 1);
  ASSERT_TRUE(until([&] { return events() == 2; })) << stream().dump();
  step();
  EXPECT_GE(engine.polls_of("M"), 1);
  // keep is 5 s: without a ping every 2.5 s mosquitto would drop the client
  // after 7.5 s of silence.
  until([] { return false; }, 9);
  broker.publish("orders/u1", "-m order-3");
  ASSERT_TRUE(until([&] { return events() == 3; }));
  EXPECT_EQ(status(), "connected");
  EXPECT_EQ(stream().value("reconnects", 0), 0) << "the first session held";
}

TEST_F(MqttStream, PublishedMessagesAreCapturedWithTheirTopic) {
  Recorder rec(env.settings, env.dir.str(), &env.rows);
  env.gateway.set_recorder(&rec);
  rec.set(1);
  ASSERT_TRUE(connect()) << stream().dump();
  broker.publish("orders/u1", "-m order-1");
  ASSERT_TRUE(until([&] { return events() == 1; })) << stream().dump();
  env.gateway.set_recorder(nullptr);
  const std::filesystem::path file = std::filesystem::path(rec.dir) / now_ist().date_str() / "mqttish-M.jsonl";
  std::ifstream in(file);
  Json got;
  for (std::string line; std::getline(in, line);)  // the book reads are captured beside it
    if (const Json rec_line = loads(line); rec_line["type"] == "ws") got = rec_line;
  ASSERT_TRUE(got.is_object()) << file;
  EXPECT_EQ(got["event"], "orders/u1");
  EXPECT_EQ(got["kind"], "order");
  EXPECT_EQ(got["msg"], "order-1");
}

TEST_F(MqttStream, PlainSchemeConnectsWithoutTls) {
  driver->spec.url = "mqtt://127.0.0.1:" + std::to_string(broker.plain_port);
  ASSERT_TRUE(connect()) << stream().dump();
  // The same scheme against the TLS listener cannot work, and TLS against the plain one neither.
  driver->spec.url = "mqtts://127.0.0.1:" + std::to_string(broker.plain_port);
  sync.reopen("M");
  step();
  ASSERT_TRUE(until([&] { return status() == "down"; })) << stream().dump();
}

TEST_F(MqttStream, RefusedSubscriptionEndsTheSessionAndRetries) {
  // mosquitto grants every subscription of MQTT 3.1.1 and filters by its ACL
  // later, so the refusal comes from a scripted broker.
  ScriptedBroker scripted(env.io);
  boost::asio::co_spawn(env.io, scripted.serve(bytes("20 02 00 00 90 04 00 01 00 80")), boost::asio::detached);
  driver->spec.url = "mqtt://127.0.0.1:" + std::to_string(scripted.port());
  driver->spec.mqtt->at("topics") = {"orders/u1", "secret/x"};
  step();
  ASSERT_TRUE(until([&] { return status() == "down"; })) << stream().dump();
  EXPECT_EQ(reason(), "the broker refused the order-update subscription (not authorized); retrying in 1 s");
  until([&] { return !scripted.received_after.empty(); }, 2);
  EXPECT_EQ(scripted.received_after, bytes("82 19")) << "the stream was connected once SUBSCRIBE went out";
}

TEST_F(MqttStream, WrongPasswordIsRefusedAtConnackAndParks) {
  driver->spec.mqtt->at("password") = "wrong";
  step();
  ASSERT_TRUE(until([&] { return status() == "refused"; })) << stream().dump();
  EXPECT_EQ(env.sessions.session_info(*env.rows.get("M"))["status"], "expired");
  const auto rows = journal("M");
  EXPECT_NE(rows.back()["detail"].get<std::string>().find("MQTT connect refused"), std::string::npos);
}

TEST_F(MqttStream, AuthFailedMessageParksWithoutReconnecting) {
  ASSERT_TRUE(connect());
  broker.publish("orders/u1", "-m auth_failed");
  ASSERT_TRUE(until([&] { return status() == "refused"; })) << stream().dump();
  EXPECT_EQ(events(), 0);
  EXPECT_EQ(env.sessions.session_info(*env.rows.get("M"))["status"], "expired");
  step();
  until([] { return false; }, 1.5);
  EXPECT_EQ(status(), "refused") << "no new session after a refusal";
}

TEST_F(MqttStream, PacketOverTheLimitIsDroppedAsAConnectionError) {
  ASSERT_TRUE(connect());
  write_file(dir.path() / "big", std::string(5 * 1024 * 1024, 'o'));
  broker.publish("orders/u1", "-f '" + (dir.path() / "big").string() + "'");
  ASSERT_TRUE(until([&] { return status() == "down"; })) << stream().dump();
  EXPECT_NE(reason().find("over the limit of 4194304"), std::string::npos) << reason();
}

TEST_F(MqttStream, SilentBrokerIsClosedAsStale) {
  ASSERT_TRUE(connect());
  broker.pause();
  // A PINGRESP already on its way still counts as a sign of life.
  until([] { return false; }, 0.3);
  now += 100;
  ASSERT_TRUE(until([&] { return status() == "down"; })) << stream().dump();
  EXPECT_EQ(reason(), "no reply to MQTT pings for 100 s; retrying in 1 s");
  EXPECT_EQ(stream().value("stale", 0), 1);
  EXPECT_FALSE(inside.stale_why().contains("M"));
  EXPECT_EQ(journal("M").back()["status"], "stale");
}

TEST_F(MqttStream, BrokerGoingAwayIsClosedByTheBroker) {
  ASSERT_TRUE(connect());
  broker.stop();
  ASSERT_TRUE(until([&] { return status() == "down"; })) << stream().dump();
  EXPECT_EQ(reason(), "closed by the broker; retrying in 1 s");
}

TEST_F(MqttStream, BadSettingsFailBeforeConnecting) {
  const std::pair<Json, std::string> cases[] = {
      {{{"username", "u1"}, {"password", "pw1"}}, "the MQTT settings have no client_id"},
      {{{"client_id", "c"}, {"password", "pw1"}}, "the MQTT settings have no username"},
      {{{"client_id", "c"}, {"username", "u1"}}, "the MQTT settings have no password"},
      {{{"client_id", "c"}, {"username", "u1"}, {"password", "p"}, {"keepalive", "soon"}},
       "the MQTT keepalive is not a number: soon"},
      {{{"client_id", "c"}, {"username", "u1"}, {"password", "p"}, {"keepalive", 70000}},
       "the MQTT keep-alive must be 0 to 65535 seconds, not 70000"},
  };
  for (const auto& [settings, error] : cases) {
    driver->spec.mqtt = settings;
    sync.reopen("M");
    step();
    ASSERT_TRUE(until([&] { return status() == "down"; })) << settings.dump();
    EXPECT_EQ(reason(), error + "; retrying in 1 s");
  }
}

}  // namespace
}  // namespace executor::test
