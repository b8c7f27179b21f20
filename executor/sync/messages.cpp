// Decoding of the frames an order stream receives: the Engine.IO framing
// with its pings and handshake, and plain frames, which go to the driver as
// they came. Decoding never fails on a frame it cannot read; only a
// heartbeat value of the wrong type fails the connection.
#include <cmath>
#include <variant>

#include "executor/accounts/gateway.h"
#include "executor/brokers/base.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/net/connection_error.h"
#include "executor/sync/sync.h"

namespace executor {

namespace sync {

int _eio(std::string_view protocol) {
  if (protocol == "engineio3") return 3;
  if (protocol == "engineio4") return 4;
  return 0;
}

bool _captured(const brokers::StreamMessage& raw) {
  if (!raw) return false;
  if (const auto* text = std::get_if<std::string>(&*raw); text && (*text == "2" || *text == "3")) return false;
  const std::string_view bytes = std::visit(
      [](const auto& m) { return std::string_view(reinterpret_cast<const char*>(m.data()), m.size()); }, *raw);
  if (bytes.empty()) return false;
  const std::string_view word = trim_view(bytes);
  return word != "PING" && word != "PONG";
}

}  // namespace sync

namespace {

// The open packet's value stops being read.
struct Unreadable {};

// Seconds from an open packet's milliseconds: `fallback_ms` when absent.
// Text that holds no number stops the reading; null, a list or a map fail
// the connection. Held within 0 and EIO_MAX_S so that no timer overflows.
double eio_seconds(const Json& open, std::string_view key, double fallback_ms) {
  const Json* v = reader::member(open, key);
  double ms = fallback_ms;
  if (v) {
    const std::optional<double> n = sync::_number(*v);
    if (!n && v->is_string()) throw Unreadable{};
    if (!n)
      throw net::ConnectionError("the broker's Engine.IO open packet has an unusable " + std::string(key) + ": " +
                                 cut_utf8(v->dump(), 40));
    ms = *n;
  }
  const double s = ms / 1000.0;
  if (std::isnan(s) || s < 0) return 0;
  return std::min(s, sync::EIO_MAX_S);
}

// Takes the server's heartbeat timing into `spec`; a value read before an
// unreadable one stays set.
void take_timing(const std::string& body, StreamSpec& spec) {
  const Json open = loads_or_discarded(body);
  if (open.is_discarded() || !open.is_object()) return;
  try {
    spec.ping_every = eio_seconds(open, "pingInterval", sync::EIO_PING_INTERVAL_MS);
    spec.ping_timeout = eio_seconds(open, "pingTimeout", sync::EIO_PING_TIMEOUT_MS);
  } catch (const Unreadable&) {
    // the values read so far are kept
  }
}

// The socket.io connect frame of Engine.IO 4, with the login's auth data.
std::string connect_frame(const StreamSpec& spec) {
  if (!spec.sio_auth || spec.sio_auth->is_null() || spec.sio_auth->empty()) return "40";
  return "40" + dumps(*spec.sio_auth);
}

// A socket.io event's payload as the driver takes it: a text as it is,
// any other value as its JSON text.
brokers::StreamMessage payload_of(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return dumps(v);
}

}  // namespace

boost::asio::awaitable<std::string> BookSync::_message_kind(const std::string& ref, const brokers::BrokerDriver& d,
                                                            const SendText& send, StreamSpec& spec, int eio,
                                                            const brokers::StreamMessage& raw) {
  if (eio == 3 || eio == 4) {
    const auto* text = raw ? std::get_if<std::string>(&*raw) : nullptr;
    if (!text) co_return "heartbeat";
    co_return co_await engineio_kind(ref, d, send, spec, eio, *text);
  }
  co_return _count(ref, d.stream_event(raw));
}

boost::asio::awaitable<std::string> BookSync::engineio_kind(const std::string& ref, const brokers::BrokerDriver& d,
                                                            const SendText& send, StreamSpec& spec, int eio,
                                                            const std::string& text) {
  if (text.starts_with('0')) {
    take_timing(text.substr(1), spec);
    if (eio == 4) co_await send(connect_frame(spec));
    co_return "heartbeat";
  }
  if (text == "2") {
    co_await send("3");
    co_return "heartbeat";
  }
  if (text.starts_with("44")) co_return _count(ref, d.stream_event(text.substr(2), "connect_error"));
  if (!text.starts_with("42")) co_return "heartbeat";
  const Json event = loads_or_discarded(text.substr(2));
  if (event.is_discarded() || !event.is_array() || event.empty()) co_return "heartbeat";
  const brokers::StreamMessage payload = event.size() > 1 ? payload_of(event[1]) : brokers::StreamMessage{};
  co_return _count(ref, d.stream_event(payload, reader::text(event[0])));
}

boost::asio::awaitable<std::string> BookSync::_message(const std::string& ref, const brokers::BrokerDriver& d,
                                                       const SendText& send, StreamSpec& spec, int eio,
                                                       const brokers::StreamMessage& raw) {
  const std::string kind = co_await _message_kind(ref, d, send, spec, eio, raw);
  if (CallRecorder* rec = accounts_.gateway.recorder(); rec && rec->on() && sync::_captured(raw))
    rec->ws(ref, raw, kind, std::nullopt);
  co_return kind;
}

}  // namespace executor
