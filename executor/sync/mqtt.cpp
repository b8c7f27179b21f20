// The MQTT client: packet builders, a buffered packet reader, and the link
// over a TCP or TLS stream.
#include "executor/sync/mqtt.h"

#include <boost/asio/this_coro.hpp>

#include <limits>
#include <stdexcept>
#include <utility>

#include "executor/core/text.h"
#include "executor/net/loop.h"
#include "executor/net/stream.h"

namespace executor::mqtt {

const std::map<int, std::string> CONNACK_TEXT{
    {1, "unacceptable protocol version"},
    {2, "client id rejected"},
    {3, "server unavailable"},
    {4, "bad user name or password (unauthorized)"},
    {5, "not authorized (401)"},
};

namespace {

constexpr std::size_t MAX_FIELD = 65535;
constexpr std::size_t MAX_LENGTH_BYTES = 4;
// How long a closing client keeps trying to hand DISCONNECT to a broker
// that no longer reads.
constexpr double GOODBYE_S = 1.0;
// Consumed bytes are dropped from the front of the buffer once this many
// have gathered, so a long session's buffer stays small without a copy per
// packet.
constexpr std::size_t COMPACT_AT = 64 * 1024;

void put_u16(std::string& out, std::size_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

std::size_t u16_at(std::string_view s, std::size_t at) {
  return (static_cast<std::size_t>(static_cast<unsigned char>(s[at])) << 8) |
         static_cast<unsigned char>(s[at + 1]);
}

// A packet: its first byte, the remaining length, the body.
std::string packet(int first, const std::string& body) {
  std::string out(1, static_cast<char>(first));
  out += _remaining(body.size());
  out += body;
  return out;
}

// The connection to the broker: one net::Stream, shared with the task that
// says goodbye so that a closing client never waits on a stalled broker.
class StreamLink : public Link {
 public:
  StreamLink(boost::asio::any_io_executor ex, std::unique_ptr<net::Stream> s) : ex_(std::move(ex)), s_(std::move(s)) {}
  ~StreamLink() override {
    if (!closed_) s_->close();
  }

  boost::asio::awaitable<std::string> read_some() override {
    std::string got;
    try {
      got = co_await s_->read_some();
    } catch (const net::ConnectionLost&) {
      // Our own close ends a pending read as the end of the stream.
      if (!closed_) throw;
    }
    co_return got;
  }
  boost::asio::awaitable<void> write(std::string data) override { co_await s_->write(std::move(data)); }
  void close(std::string last) override {
    if (closed_) return;
    closed_ = true;
    net::spawn(ex_, goodbye(s_, std::move(last)));
  }

 private:
  static boost::asio::awaitable<void> goodbye(std::shared_ptr<net::Stream> s, std::string last) {
    auto sending = net::error_as_value(net::with_timeout(s->write(std::move(last)), GOODBYE_S));
    co_await std::move(sending);
    s->close();
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<net::Stream> s_;
  bool closed_ = false;
};

}  // namespace

std::string _remaining(std::size_t n) {
  std::string out;
  do {
    unsigned char b = n % 128;
    n /= 128;
    if (n > 0) b |= 128;
    out += static_cast<char>(b);
  } while (n > 0);
  return out;
}

std::string _str(std::string_view s) {
  if (s.size() > MAX_FIELD)
    throw std::invalid_argument("an MQTT text field holds at most 65535 bytes, not " + std::to_string(s.size()));
  std::string out;
  put_u16(out, s.size());
  out += s;
  return out;
}

std::string connect_packet(std::string_view client_id, std::string_view username, std::string_view password,
                           std::int64_t keepalive) {
  if (keepalive < 0 || keepalive > static_cast<std::int64_t>(MAX_FIELD))
    throw std::invalid_argument("the MQTT keep-alive must be 0 to 65535 seconds, not " + std::to_string(keepalive));
  std::string body = _str("MQTT");
  body += '\x04';
  body += '\xC2';  // user name, password, clean session
  put_u16(body, static_cast<std::size_t>(keepalive));
  body += _str(client_id);
  body += _str(username);
  body += _str(password);
  return packet(0x10, body);
}

std::string subscribe_packet(const std::vector<std::string>& topics, std::uint16_t pid) {
  std::string body;
  put_u16(body, pid);
  for (const auto& t : topics) {
    body += _str(t);
    body += '\x00';
  }
  return packet(0x82, body);
}

Mqtt::Mqtt(std::unique_ptr<Link> link) : link_(std::move(link)) {}
Mqtt::~Mqtt() = default;

boost::asio::awaitable<std::unique_ptr<Mqtt>> Mqtt::connect(std::string host, int port, std::string client_id,
                                                           std::string username, std::string password,
                                                           std::int64_t keepalive, Options options) {
  // Built first: a packet that cannot be encoded costs no connection.
  std::string hello = connect_packet(client_id, username, password, keepalive);
  net::StreamOptions so;
  so.tls = options.tls;
  so.tls_options.ca_file = options.ca_file;
  so.connect_timeout = options.timeout;
  auto stream = co_await net::Stream::connect(host, port, so);
  auto client = std::make_unique<Mqtt>(
      std::make_unique<StreamLink>(co_await boost::asio::this_coro::executor, std::move(stream)));
  // Awaitables are built apart from their co_await: GCC 12 destroys the
  // temporaries of a co_await expression twice.
  auto sending = client->link_->write(std::move(hello));
  co_await std::move(sending);
  auto answer = net::with_timeout(client->read(), options.timeout);
  const Packet ack = co_await std::move(answer);
  if (ack.first >> 4 != CONNACK || ack.body.size() < 2) {
    client->close();
    throw MqttError("the broker did not accept the MQTT connection");
  }
  if (const int code = static_cast<unsigned char>(ack.body[1]); code != 0) {
    client->close();
    const auto text = CONNACK_TEXT.find(code);
    throw MqttError("MQTT connect refused: " + (text == CONNACK_TEXT.end() ? std::to_string(code) : text->second));
  }
  co_return client;
}

boost::asio::awaitable<void> Mqtt::subscribe(const std::vector<std::string>& topics) {
  auto sending = link_->write(subscribe_packet(topics, 1));
  co_await std::move(sending);
}

boost::asio::awaitable<void> Mqtt::ping() {
  auto sending = link_->write(std::string(PINGREQ));
  co_await std::move(sending);
}

boost::asio::awaitable<void> Mqtt::fill(std::size_t n) {
  while (buf_.size() - pos_ < n) {
    std::string more = co_await link_->read_some();
    if (more.empty()) throw net::ShortRead(buf_.size() - pos_, n);
    buf_ += more;
  }
}

boost::asio::awaitable<Packet> Mqtt::read() {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ >= COMPACT_AT) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  auto at = [this](std::size_t i) { return static_cast<unsigned char>(buf_[pos_ + i]); };
  std::size_t length = 0;
  std::size_t head = 1;
  for (int shift = 0;; shift += 7) {
    if (buf_.size() - pos_ < head + 1) co_await fill(head + 1);
    const unsigned char b = at(head++);
    length += static_cast<std::size_t>(b & 127) << shift;
    if (!(b & 128)) break;
    if (head > MAX_LENGTH_BYTES) throw MqttError("the MQTT broker sent a malformed packet length");
  }
  if (length > MAX_BODY)
    throw MqttError("the MQTT broker sent a packet of " + std::to_string(length) + " bytes, over the limit of " +
                    std::to_string(MAX_BODY));
  if (buf_.size() - pos_ < head + length) co_await fill(head + length);
  Packet p{at(0), buf_.substr(pos_ + head, length)};
  pos_ += head + length;
  co_return p;
}

Received Mqtt::decode(Packet p) {
  const int t = p.first >> 4;
  if (t != PUBLISH) return {t, std::nullopt, std::move(p.body)};
  const std::string_view body = p.body;
  const std::size_t n = body.size() >= 2 ? u16_at(body, 0) : 0;
  const std::size_t topic_end = std::min(body.size(), 2 + n);
  std::string topic(body.substr(std::min<std::size_t>(2, body.size()), topic_end - std::min<std::size_t>(2, body.size())));
  replace_invalid_utf8(topic);
  const bool qos = ((p.first >> 1) & 3) != 0;  // QoS 3, which is forbidden, reads as 1 and 2
  const std::size_t start = 2 + n + (qos ? 2 : 0);
  return {t, std::move(topic), start < body.size() ? std::string(body.substr(start)) : std::string()};
}

boost::asio::awaitable<Received> Mqtt::recv() { co_return decode(co_await read()); }

void Mqtt::close() {
  if (closed_) return;
  closed_ = true;
  try {
    link_->close(std::string(DISCONNECT));
  } catch (const std::exception&) {
    // closing never fails
  }
}

}  // namespace executor::mqtt
