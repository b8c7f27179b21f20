// The order stream of a broker whose order updates arrive over MQTT: one
// session per connection, with its own heartbeat of MQTT pings.
#include <boost/url/parse.hpp>

#include <cmath>
#include <stdexcept>

#include "executor/accounts/accounts.h"
#include "executor/accounts/gateway.h"
#include "executor/brokers/base.h"
#include "executor/brokers/kit/request.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/net/stream.h"
#include "executor/sync/mqtt.h"
#include "executor/sync/sync.h"

namespace executor {

namespace {

constexpr std::int64_t DEFAULT_KEEP_S = 20;
constexpr std::int64_t MIN_KEEP_S = 5;
constexpr int DEFAULT_PORT = 8883;

struct Target {
  std::string host;
  int port = DEFAULT_PORT;
  bool tls = true;
};

Target target_of(const std::string& url) {
  const auto u = boost::urls::parse_uri(url);
  if (!u) throw std::invalid_argument("the MQTT stream address cannot be read");
  Target t;
  t.host = to_lower(u->host());
  if (u->port_number() != 0) t.port = u->port_number();
  t.tls = to_lower(u->scheme()) != "mqtt";
  return t;
}

// The keep-alive: whole seconds, at least MIN_KEEP_S; absent, 0 or "" is the default.
std::int64_t keep_of(const Json* v) {
  if (reader::blank(v) || (v->is_number() && v->get<double>() == 0)) return DEFAULT_KEEP_S;
  std::optional<std::int64_t> keep;
  if (!v->is_boolean()) {
    try {
      keep = reader::to_int_strict(v);
    } catch (const std::invalid_argument&) {
    }
  }
  if (!keep) throw std::invalid_argument("the MQTT keepalive is not a number: " + reader::text(*v));
  return std::max(MIN_KEEP_S, *keep);
}

std::string required(const Json& settings, std::string_view key) {
  const Json* v = reader::member(settings, key);
  if (!v || v->is_null()) throw std::invalid_argument("the MQTT settings have no " + std::string(key));
  return reader::text(*v);
}

// Errors that mean the connection is gone, wherever in the receive loop
// they were raised.
bool is_lost(const std::exception& e) {
  if (net::is_cancellation(e)) return false;
  return dynamic_cast<const net::TransportError*>(&e) || dynamic_cast<const net::ConnectionError*>(&e) ||
         dynamic_cast<const boost::system::system_error*>(&e);
}

}  // namespace

boost::asio::awaitable<bool> BookSync::_mqtt_stream(std::string ref, const brokers::BrokerDriver& d, StreamSpec spec) {
  const Json settings = spec.mqtt && spec.mqtt->is_object() ? *spec.mqtt : Json::object();
  const Target where = target_of(brokers::kit::apply_host_override(spec.url));
  const std::int64_t keep = keep_of(reader::member(settings, "keepalive"));
  const std::string client_id = required(settings, "client_id");
  const std::string username = required(settings, "username");
  const std::string password = required(settings, "password");
  std::vector<std::string> topics;
  for (const Json& t : reader::list_at(settings, "topics")) topics.push_back(reader::text(t));

  // Awaitables are built apart from their co_await: GCC 12 destroys the
  // temporaries of a co_await expression twice.
  auto opening = mqtt::Mqtt::connect(where.host, where.port, client_id, username, password, keep,
                                     {where.tls, mqtt::CONNECT_TIMEOUT_S, accounts_.client.extra_ca_file()});
  std::shared_ptr<mqtt::Mqtt> conn = co_await std::move(opening);
  // However the session ends: the heartbeat first, then the client.
  struct End {
    std::shared_ptr<mqtt::Mqtt> conn;
    net::Task beat;
    ~End() {
      beat.cancel();
      conn->close();
    }
  } end{conn, {}};
  co_await conn->subscribe(topics);
  _rx[ref] = mono();
  _connected(ref);
  end.beat = tasks_.spawn(_mqtt_beat(ref, conn, static_cast<double>(keep)));

  std::exception_ptr lost;
  try {
    co_await mqtt_receive(ref, d, *conn);
    co_return true;
  } catch (const std::exception& e) {
    if (!is_lost(e)) throw;
    lost = std::current_exception();
  }
  if (auto why = _stale_why.find(ref); why != _stale_why.end()) {
    const std::string text = why->second;
    _stale_why.erase(why);
    throw sync::Stale(text);
  }
  try {
    std::rethrow_exception(lost);
  } catch (const mqtt::MqttError&) {
    throw;
  } catch (const std::exception&) {
    throw net::ConnectionError("closed by the broker");
  }
}

// Reads until the broker refuses the login through a message (then returns)
// or the connection fails.
boost::asio::awaitable<void> BookSync::mqtt_receive(const std::string& ref, const brokers::BrokerDriver& d,
                                                   mqtt::Mqtt& conn) {
  for (;;) {
    mqtt::Received r = co_await conn.recv();
    _rx[ref] = mono();
    if (r.t == mqtt::PUBLISH) {
      const brokers::StreamMessage raw = std::vector<std::uint8_t>(r.payload.begin(), r.payload.end());
      const std::string k = _count(ref, d.stream_event(raw, r.topic));
      if (CallRecorder* rec = accounts_.gateway.recorder(); rec && rec->on()) rec->ws(ref, raw, k, r.topic);
      if (k == "auth_failed") {
        _refused(ref);
        co_return;
      }
    } else if (r.t == mqtt::SUBACK && r.payload.size() > 2 && r.payload.find('\x80', 2) != std::string::npos) {
      throw mqtt::MqttError("the broker refused the order-update subscription (not authorized)");
    }
  }
}

// Pings every keep / 2 seconds whatever arrives; closes the client once the
// broker has been silent for more than 1.5 keep-alives.
boost::asio::awaitable<void> BookSync::_mqtt_beat(std::string ref, std::shared_ptr<mqtt::Mqtt> conn, double keep) {
  for (;;) {
    co_await sleep_(keep / 2);
    const auto rx = _rx.find(ref);
    const double quiet = rx == _rx.end() ? 0 : mono() - rx->second;
    if (quiet > 1.5 * keep) {
      _stale_why[ref] = "no reply to MQTT pings for " + std::to_string(std::llround(quiet)) + " s";
      conn->close();
      co_return;
    }
    co_await conn->ping();
  }
}

}  // namespace executor
