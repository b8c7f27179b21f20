// A minimal MQTT 3.1.1 client for the brokers whose order updates arrive as
// MQTT messages: connect with a user name and password, subscribe at QoS 0,
// ping, read packets one at a time, disconnect. It never publishes, never
// acknowledges and never reconnects: every session is a new client.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/net/connection_error.h"

namespace executor::mqtt {

// The broker answered but refused (the connection, a subscription), or sent
// something no MQTT broker may send.
class MqttError : public net::ConnectionError {
 public:
  using net::ConnectionError::ConnectionError;
};

// CONNACK return codes and their texts.
extern const std::map<int, std::string> CONNACK_TEXT;
inline constexpr std::string_view PINGREQ{"\xC0\x00", 2};
inline constexpr std::string_view DISCONNECT{"\xE0\x00", 2};
// The packet types the client reads.
inline constexpr int CONNACK = 2;
inline constexpr int PUBLISH = 3;
inline constexpr int SUBACK = 9;
inline constexpr int PINGRESP = 13;
// Largest packet body taken from a broker, as for the websocket streams: a
// broken or hostile broker must not make the client allocate 256 MiB.
inline constexpr std::size_t MAX_BODY = 4 * 1024 * 1024;
inline constexpr double CONNECT_TIMEOUT_S = 15.0;

// ---- packet builders (byte strings in std::string)

// The variable-length "remaining length" of n.
std::string _remaining(std::size_t n);
// A length-prefixed UTF-8 text field; std::invalid_argument over 65,535 bytes.
std::string _str(std::string_view s);
// CONNECT with user name, password and a clean session; std::invalid_argument
// for a keep-alive outside 0 to 65,535 or an over-long field.
std::string connect_packet(std::string_view client_id, std::string_view username, std::string_view password,
                           std::int64_t keepalive);
// SUBSCRIBE of every topic at QoS 0.
std::string subscribe_packet(const std::vector<std::string>& topics, std::uint16_t pid = 1);

// What the client needs of its connection. `read_some` returns the next
// bytes, or nothing once the connection has ended (closed by either side).
class Link {
 public:
  virtual ~Link() = default;
  virtual boost::asio::awaitable<std::string> read_some() = 0;
  // Hands all of `data` to the connection; each call carries whole packets.
  virtual boost::asio::awaitable<void> write(std::string data) = 0;
  // Sends `last` if it still can, without waiting for it, and closes; a
  // pending read_some then returns nothing. Never fails.
  virtual void close(std::string last) = 0;
};

struct Packet {
  int first = 0;  // type (high four bits) and flags
  std::string body;
};

struct Received {
  int t = 0;                         // packet type
  std::optional<std::string> topic;  // PUBLISH only
  std::string payload;               // the message, or the whole body of other packets
};

// One open MQTT connection. Everything but close() is a coroutine on the
// event loop; one task reads while another may ping and close.
class Mqtt {
 public:
  struct Options {
    bool tls = true;
    double timeout = CONNECT_TIMEOUT_S;  // opening (TLS included), then the CONNACK
    std::string ca_file;                 // extra trusted CAs
  };
  // Opens the connection, sends CONNECT and waits for an accepting CONNACK.
  static boost::asio::awaitable<std::unique_ptr<Mqtt>> connect(std::string host, int port, std::string client_id,
                                                               std::string username, std::string password,
                                                               std::int64_t keepalive, Options options);
  explicit Mqtt(std::unique_ptr<Link> link);
  ~Mqtt();
  Mqtt(const Mqtt&) = delete;
  Mqtt& operator=(const Mqtt&) = delete;

  // Sends one SUBSCRIBE (identifier 1, QoS 0); the SUBACK comes through recv().
  boost::asio::awaitable<void> subscribe(const std::vector<std::string>& topics);
  boost::asio::awaitable<void> ping();
  // The next packet, whole; net::ShortRead when the connection ends first.
  boost::asio::awaitable<Packet> read();
  // The next packet, a PUBLISH decoded into topic and payload.
  boost::asio::awaitable<Received> recv();
  static Received decode(Packet p);
  // Sends DISCONNECT if it still can and closes; never fails, harmless twice.
  void close();

 private:
  // Makes sure at least n unread bytes are buffered.
  boost::asio::awaitable<void> fill(std::size_t n);
  std::unique_ptr<Link> link_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace executor::mqtt
