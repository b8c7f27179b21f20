// The MQTT client: packet bytes, reading through its buffer, the CONNACK
// answers of a scripted broker.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>


#include "executor/core/text.h"
#include "executor/net/loop.h"
#include "executor/net/stream.h"
#include "executor/sync/mqtt.h"
#include "tests/support/bytes_link.h"
#include "tests/support/support.h"
#include "tests/sync/scripted_broker.h"

namespace executor::test {
namespace test_mqtt {

using mqtt::Mqtt;


std::string hex(std::string_view b) { return to_hex(b, HexCase::upper); }

TEST(MqttPackets, RemainingLengthTable) {
  const std::pair<std::size_t, std::string> cases[] = {
      {0, "00"},         {127, "7F"},         {128, "8001"},       {16383, "FF7F"},
      {16384, "808001"}, {2097151, "FFFF7F"}, {268435455, "FFFFFF7F"}};
  for (const auto& [n, want] : cases) EXPECT_EQ(hex(mqtt::_remaining(n)), want) << n;
}

TEST(MqttPackets, ConnectAndSubscribeBytes) {
  EXPECT_EQ(hex(mqtt::connect_packet("c", "u", "", 20)), "101200044D51545404C2001400016300017500" "00");
  EXPECT_EQ(hex(mqtt::subscribe_packet({"a/b"})), "82080001000361" "2F6200");
  EXPECT_EQ(hex(mqtt::subscribe_packet({})), "82020001");
  // Lengths count UTF-8 bytes: "é" is two.
  EXPECT_EQ(hex(mqtt::_str("\xC3\xA9")), "0002C3A9");
  EXPECT_EQ(hex(mqtt::subscribe_packet({"\xC3\xA9"})), "8207000100" "02C3A900");
}

TEST(MqttPackets, BuildersRefuseWhatCannotBeEncoded) {
  EXPECT_THROW(mqtt::_str(std::string(65536, 'x')), std::invalid_argument);
  EXPECT_NO_THROW(mqtt::_str(std::string(65535, 'x')));
  EXPECT_THROW(mqtt::connect_packet("c", "u", "p", -1), std::invalid_argument);
  EXPECT_THROW(mqtt::connect_packet("c", "u", "p", 65536), std::invalid_argument);
  EXPECT_THROW(mqtt::connect_packet("c", std::string(70000, 'u'), "p", 20), std::invalid_argument);
}

class MqttRead : public ::testing::Test {
 protected:
  // Reads one packet from `in`, handed over `chunk` bytes at a time.
  mqtt::Received recv(const std::string& in, std::size_t chunk = 65536) {
    Mqtt client(std::make_unique<BytesLink>(in, chunk));
    return run(io, client.recv());
  }
  boost::asio::io_context io;
};

TEST_F(MqttRead, PacketsDecodeTheSameWhateverTheChunks) {
  struct Case {
    const char* in;
    int t;
    std::optional<std::string> topic;
    std::string payload;
  };
  const Case cases[] = {
      {"30 0A 00 03 61 2F 62 68 65 6C 6C 6F", 3, "a/b", "hello"},
      {"32 0C 00 03 61 2F 62 00 07 68 65 6C 6C 6F", 3, "a/b", "hello"},  // QoS 1: the id is skipped
      {"36 0C 00 03 61 2F 62 00 07 68 65 6C 6C 6F", 3, "a/b", "hello"},  // QoS 3 reads as 1
      {"D0 00", 13, std::nullopt, ""},
      {"90 03 00 01 00", 9, std::nullopt, bytes("00 01 00")},
      {"30 06 00 02 FF 61 68 69", 3, "\xEF\xBF\xBD" "a", "hi"},  // invalid UTF-8 topic
      {"30 03 00 09 61", 3, "a", ""},                             // topic length beyond the body
      {"30 00", 3, "", ""},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{65536}}) {
      const auto r = recv(bytes(c.in), chunk);
      EXPECT_EQ(r.t, c.t) << c.in;
      EXPECT_EQ(r.topic, c.topic) << c.in;
      EXPECT_EQ(r.payload, c.payload) << c.in;
    }
  }
}

TEST_F(MqttRead, ConsecutivePacketsAcrossOneBuffer) {
  std::string in = bytes("D0 00 30 0A 00 03 61 2F 62 68 65 6C 6C 6F D0 00");
  std::string written;
  auto link = std::make_unique<BytesLink>(in, 3);
  link->written = &written;
  Mqtt client(std::move(link));
  EXPECT_EQ(run(io, client.recv()).t, 13);
  EXPECT_EQ(run(io, client.recv()).payload, "hello");
  EXPECT_EQ(run(io, client.recv()).t, 13);
  EXPECT_THROW(run(io, client.recv()), net::ShortRead);
  EXPECT_EQ(written, "") << "nothing is acknowledged";
  run(io, client.ping());
  client.close();
  client.close();
  EXPECT_EQ(hex(written), "C000E000");
}

TEST_F(MqttRead, AnEndMidPacketIsAShortReadNeverAPartialPacket) {
  for (const char* in : {"30", "30 0A 00 03 61", "30 80"}) EXPECT_THROW(recv(bytes(in), 2), net::ShortRead) << in;
}

TEST_F(MqttRead, OversizedOrMalformedLengthsAreRefusedBeforeTheBody) {
  // 4 MiB + 1 announced, no body sent: refused without waiting for it.
  EXPECT_THROW(recv("\x30" + mqtt::_remaining(mqtt::MAX_BODY + 1)), mqtt::MqttError);
  EXPECT_THROW(recv(bytes("30 FF FF FF FF 01")), mqtt::MqttError);
  const std::string body(mqtt::MAX_BODY, 'x');
  EXPECT_EQ(recv("\xD0" + mqtt::_remaining(body.size()) + body).payload.size(), mqtt::MAX_BODY);
}

TEST(MqttConnect, ConnackAnswers) {
  struct Case {
    const char* reply;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"20 02 00 00", ""},
      {"20 02 01 00", ""},
      {"20 02 00 05", "MQTT connect refused: not authorized (401)"},
      {"20 02 00 04", "MQTT connect refused: bad user name or password (unauthorized)"},
      {"20 02 00 06", "MQTT connect refused: 6"},
      {"20 01 00", "the broker did not accept the MQTT connection"},
      {"30 02 00 00", "the broker did not accept the MQTT connection"},
  };
  for (const auto& c : cases) {
    boost::asio::io_context io;
    ScriptedBroker broker(io);
    auto server = boost::asio::co_spawn(io, broker.serve(bytes(c.reply)), boost::asio::use_future);
    std::string error;
    try {
      auto client = run(io, Mqtt::connect("127.0.0.1", broker.port(), "c", "u", "p", 20, {.tls = false}));
      client->close();
    } catch (const mqtt::MqttError& e) {
      error = e.what();
    }
    while (server.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    EXPECT_EQ(error, c.error) << c.reply;
    EXPECT_EQ(hex(broker.received), hex(mqtt::connect_packet("c", "u", "p", 20)));
    EXPECT_EQ(hex(broker.received_after), "E000") << "a DISCONNECT follows, accepted or not";
  }
}

TEST(MqttConnect, NoConnackInTimeIsATimeout) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor quiet(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket held(io);
  quiet.async_accept(held, [](boost::system::error_code) {});
  EXPECT_THROW(run(io, Mqtt::connect("127.0.0.1", quiet.local_endpoint().port(), "c", "u", "p", 20,
                                     {.tls = false, .timeout = 0.3})),
               net::TimeoutError);
}

}  // namespace
}  // namespace executor::test
