// NATS order streams: user keys, cutting frames into operations, the
// opening and the frame decoding against the fake broker's websocket.
#include <gtest/gtest.h>

#include <ctime>

#include "executor/brokers/registry.h"
#include "executor/core/natskey.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/sync/nats.h"
#include "tests/support/fake_broker.h"
#include "tests/support/nats_server.h"
#include "tests/support/test_driver.h"
#include "tests/sync/sync_env.h"

namespace executor::test {
namespace test_nats {

TEST(NatsKeys, PublishedCheckValuesAndTheZeroKey) {
  EXPECT_EQ(nats::_crc16("123456789"), 0x31C3);
  EXPECT_EQ(nats::_crc16(""), 0);
  EXPECT_EQ(nats::encode_public(nats::PREFIX_USER, std::string(32, '\0')),
            "UAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAABET7");
  EXPECT_THROW(nats::encode_public(256, std::string(32, '\0')), std::invalid_argument);
}

TEST(NatsKeys, NewKeysSignNoncesThatTheirPublicKeyVerifies) {
  const auto a = nats::new_user_key();
  const auto b = nats::new_user_key();
  EXPECT_EQ(a.seed.size(), 32u);
  EXPECT_NE(a.seed, b.seed);
  EXPECT_NE(a.public_key, b.public_key);
  for (const auto& k : {a, b}) {
    EXPECT_EQ(k.public_key.size(), 56u);
    EXPECT_EQ(k.public_key[0], 'U');
    EXPECT_EQ(k.public_key.find('='), std::string::npos);
  }
  const std::string sig = nats::nats_sign(a.seed, "bm9uY2U-x_");
  EXPECT_EQ(sig, nats::nats_sign(a.seed, "bm9uY2U-x_"));
  EXPECT_EQ(sig.size(), 86u);
  EXPECT_EQ(sig.find_first_of("+/="), std::string::npos);
  const Ed25519Key key = Ed25519Key::from_private_raw(a.seed);
  EXPECT_EQ(nats::encode_public(nats::PREFIX_USER, key.public_raw()), a.public_key);
  EXPECT_TRUE(key.verify("bm9uY2U-x_", b64u_dec(sig)));
  EXPECT_THROW(nats::nats_sign(a.seed.substr(1), "n"), InvalidValueError);
}

using Triple = std::tuple<std::string, std::string, std::string>;

std::vector<Triple> ops_of(std::string_view data) {
  std::vector<Triple> out;
  auto ops = nats::_nats_ops(data);
  while (auto op = ops.next()) out.emplace_back(op->op, std::string(op->arg), std::string(op->payload));
  return out;
}

TEST(NatsOps, Table) {
  const std::pair<std::string, std::vector<Triple>> cases[] = {
      {"MSG a.b 1 5\r\nhello\r\nPING\r\n", {{"MSG", "a.b", "hello"}, {"PING", "", ""}}},
      {"HMSG a.b 1 12 17\r\nNATS/1.0\r\n\r\nhello\r\n", {{"HMSG", "a.b", "NATS/1.0\r\n\r\nhello"}}},
      {"MSG a.b 1 reply.x 2\r\nhi\r\n", {{"MSG", "a.b", "hi"}}},
      {"msg a 1 2\r\nhi\r\n\r\n   \r\nping", {{"MSG", "a", "hi"}, {"PING", "", ""}}},
      {"MSG a.b 1\r\n", {{"MSG", "a.b 1", ""}}},
      {"-ERR 'Authorization Violation'\r\n", {{"-ERR", "'Authorization Violation'", ""}}},
      {"MSG a 1 10\r\nshort", {{"MSG", "a", "short"}}},
      // Sizes that are not plain non-negative numbers count as 0; the scan
      // never moves back and never runs past the end.
      {"MSG a 1 x\r\n\r\nPONG\r\n", {{"MSG", "a", ""}, {"PONG", "", ""}}},
      {"MSG a 1 -15\r\nPING\r\n", {{"MSG", "a", ""}, {"NG", "", ""}}},
      {"MSG a 1 99999999999999999999999999\r\nab", {{"MSG", "a", "ab"}}},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(ops_of(data), want) << data;
}

class NatsDriver : public TestDriver {
 public:
  NatsDriver() : TestDriver("natsish", "Natsish", "http://127.0.0.1:9") { has_stream = true; }
  StreamSpec spec;
  mutable std::vector<std::pair<std::string, std::string>> seen;  // (subject, payload)
  boost::asio::awaitable<std::optional<StreamSpec>> fetch_stream_spec(brokers::Account, brokers::Send) const override {
    co_return spec;
  }
  std::string stream_event(const brokers::StreamMessage& m, const std::optional<std::string>& subject) const override {
    const auto* b = m ? std::get_if<std::vector<std::uint8_t>>(&*m) : nullptr;
    const std::string payload = b ? std::string(b->begin(), b->end()) : "";
    seen.emplace_back(subject.value_or("-"), payload);
    return payload.starts_with("order") ? "order" : "other";
  }
};

class NatsStream : public ::testing::Test, public SyncEnv {
 protected:
  NatsStream() {
    driver = streaming("N", std::make_unique<NatsDriver>());
    driver->spec.protocol = "nats";
    driver->spec.url = fake.ws_origin() + "/nats";
    driver->spec.ping_text = "custom";
    driver->spec.nats = Json{{"jwt", "eyJ.jwt"}, {"subjects", {"orders.u1", "trades.u1"}}};
    driver->spec.nats_seed = key.seed;
  }
  Json stream() { return inside.streams().contains("N") ? inside.streams()["N"] : Json::object(); }
  std::string status() { return stream().value("status", ""); }
  // Opens the stream after `greeting`; the first frame the client sent.
  std::string open(std::vector<std::string> greeting) {
    fake.on_ws("/nats", std::move(greeting));
    step();
    EXPECT_TRUE(until([&] { return status() == "connected"; })) << stream().dump();
    EXPECT_TRUE(fake.wait_ws_received(1));
    return fake.ws_received().at(0);
  }
  std::string connect_json(std::string_view frame) {
    const auto end = frame.find("\r\n");
    return std::string(frame.substr(8, end - 8));
  }

  TempDir dir;
  FakeBroker fake{dir.path(), false};
  NatsDriver* driver = nullptr;
  nats::UserKey key = nats::new_user_key();
};

TEST_F(NatsStream, OpeningSignsTheNonceAndSubscribesInOrder) {
  const std::string frame = open({"+OK", "hello", "INFO {\"server_id\": \"x\", \"nonce\": \"n0nce-A\"}\r\n"});
  const std::string sig = nats::nats_sign(key.seed, "n0nce-A");
  EXPECT_EQ(frame, "CONNECT {\"verbose\": false, \"pedantic\": false, \"lang\": \"cpp\", \"version\": \"1\", "
                   "\"protocol\": 1, \"headers\": true, \"no_responders\": true, \"jwt\": \"eyJ.jwt\", \"sig\": \"" +
                       sig + "\"}\r\nSUB orders.u1 1\r\nSUB trades.u1 2\r\nPING\r\n");
}

TEST_F(NatsStream, OpeningWithoutANonceNeedsNoSeed) {
  driver->spec.nats_seed.clear();
  driver->spec.nats->erase("subjects");
  const std::vector<std::string> greetings[] = {
      {"INFO {\"nonce\": \"\"}"}, {"INFO {\"nonce\": null}"}, {"INFO not json"}, {"a", "b", "c", "INFO {}"}};
  std::size_t i = 0;
  for (const auto& greeting : greetings) {
    fake.on_ws("/nats", greeting);
    sync.reopen("N");
    step();
    ASSERT_TRUE(until([&] { return status() == "connected" && fake.ws_received().size() > i; })) << stream().dump();
    const std::string frame = fake.ws_received()[i++];
    EXPECT_EQ(connect_json(frame).find("sig"), std::string::npos) << frame;
    EXPECT_TRUE(frame.ends_with("\"jwt\": \"eyJ.jwt\"}\r\nPING\r\n")) << frame;
  }
}

TEST_F(NatsStream, InfoThatIsNotAnObjectFailsTheOpening) {
  fake.on_ws("/nats", {"INFO [1]"});
  step();
  ASSERT_TRUE(until([&] { return status() == "down"; })) << stream().dump();
  EXPECT_EQ(stream()["reason"], "the NATS server's INFO is not a JSON object; retrying in 1 s");
}

TEST_F(NatsStream, ANonceWithoutASeedFailsTheOpening) {
  driver->spec.nats_seed.clear();
  fake.on_ws("/nats", {"INFO {\"nonce\": 42}"});
  step();
  ASSERT_TRUE(until([&] { return status() == "down"; })) << stream().dump();
  EXPECT_EQ(stream()["reason"], "the NATS server asks for a signed nonce, but this login has no user key; retrying in 1 s");
}

TEST_F(NatsStream, FramesArePongedDecodedAndCounted) {
  open({"INFO {}"});
  fake.ws_push("PING\r\nMSG orders.u1 1 7\r\norder-1\r\nMSG trades.u1 2 5\r\nother\r\nPING\r\n");
  ASSERT_TRUE(until([&] { return fake.ws_received().size() >= 3 && driver->seen.size() == 2; }));
  EXPECT_EQ(fake.ws_received()[1], "PONG\r\n");
  EXPECT_EQ(fake.ws_received()[2], "PONG\r\n");
  EXPECT_EQ(driver->seen, (std::vector<std::pair<std::string, std::string>>{{"orders.u1", "order-1"},
                                                                           {"trades.u1", "other"}}));
  EXPECT_EQ(stream().value("events", 0), 1);
  EXPECT_EQ(inside.rx().count("N"), 1u);
}

TEST_F(NatsStream, AnAuthorizationErrorRefusesTheLogin) {
  open({"INFO {}"});
  fake.ws_push("-ERR 'Unknown Protocol Operation'\r\n");
  fake.ws_push("-ERR 'Authorization Violation'\r\nMSG orders.u1 1 7\r\norder-1\r\n");
  ASSERT_TRUE(until([&] { return status() == "refused"; })) << stream().dump();
  EXPECT_TRUE(driver->seen.empty()) << "the rest of the frame is left unread";
  EXPECT_EQ(env.sessions.session_info(*env.rows.get("N"))["status"], "expired");
}


// ---- against nats-server in operator mode, with a websocket listener

class NatsServerStream : public NatsStream {
 protected:
  NatsServerStream() {
    driver->spec.url = "ws://127.0.0.1:" + std::to_string(server.ws_port);
    driver->spec.nats = Json{{"jwt", server.user_jwt(key.public_key)}, {"subjects", {"orders.u1"}}};
  }
  NatsServer server{dir.path()};
};

TEST_F(NatsServerStream, SignedOpeningSubscribesAndMessagesCount) {
  step();
  ASSERT_TRUE(until([&] { return status() == "connected"; })) << stream().dump();
  // The server has the subscription once it answered the opening's PING.
  until([] { return false; }, 0.5);
  server.publish("orders.u1", "order-7");
  ASSERT_TRUE(until([&] { return stream().value("events", 0) == 1; })) << stream().dump();
  EXPECT_EQ(driver->seen.back(), (std::pair<std::string, std::string>{"orders.u1", "order-7"}));
  EXPECT_EQ(status(), "connected");
}

TEST_F(NatsServerStream, ExpiredUserJwtIsRefused) {
  driver->spec.nats->at("jwt") = server.user_jwt(key.public_key, std::time(nullptr) - 10);
  step();
  ASSERT_TRUE(until([&] { return status() == "refused"; })) << stream().dump();
  EXPECT_EQ(env.sessions.session_info(*env.rows.get("N"))["status"], "expired");
}

TEST_F(NatsServerStream, UserJwtIssuedForAnotherKeyIsRefused) {
  driver->spec.nats->at("jwt") = server.user_jwt(nats::new_user_key().public_key);
  step();
  ASSERT_TRUE(until([&] { return status() == "refused"; })) << stream().dump();
  EXPECT_EQ(env.sessions.session_info(*env.rows.get("N"))["status"], "expired");
}

}  // namespace
}  // namespace executor::test
