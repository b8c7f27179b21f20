#include "executor/net/websocket.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <algorithm>
#include <deque>
#include <optional>
#include <functional>

#include "executor/core/text.h"
#include "executor/net/async_mutex.h"
#include "executor/net/loop.h"

namespace executor::net {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

WebSocketRefused::WebSocketRefused(int status, std::string body)
    : WebSocketError(fmt::format("The server refused the websocket upgrade with HTTP {}{}{}", status,
                                 body.empty() ? "" : ": ", body.empty() ? "." : body)),
      status_(status),
      body_(std::move(body)) {}

namespace {

std::string closed_text(std::optional<int> code, const std::string& reason, bool by_peer) {
  std::string who = by_peer ? "The server closed the websocket" : "The websocket was closed";
  if (!code) return who + " without a close code.";
  return fmt::format("{} with code {}{}.", who, *code, reason.empty() ? "" : " (" + reason + ")");
}

}  // namespace

WebSocketClosed::WebSocketClosed(std::optional<int> code, std::string reason, bool by_peer)
    : WebSocketError(closed_text(code, reason, by_peer)), code_(code), reason_(std::move(reason)), by_peer_(by_peer) {}

namespace {

std::string seconds_text(double s) { return fmt::format("{:g}", s); }

// Runs `on_expiry` once the time is up, unless this has gone away first.
class Deadline {
 public:
  Deadline(asio::any_io_executor ex, double seconds, std::function<void()> on_expiry)
      : timer_(ex, seconds_to_duration(seconds)), state_(std::make_shared<State>()) {
    state_->fire = std::move(on_expiry);
    timer_.async_wait([s = state_](error_code ec) {
      if (ec || !s->armed) return;
      s->expired = true;
      s->fire();
    });
  }
  ~Deadline() {
    state_->armed = false;
    timer_.cancel();
  }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool armed = true, expired = false;
    std::function<void()> fire;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// Waits until `t` (never due) is cancelled by whoever has news; a
// cancellation of the waiting coroutine itself still ends it.
awaitable<void> wait_signal(asio::steady_timer& t) {
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
}

struct Target {
  bool tls = false;
  std::string host;         // for resolving, SNI and the certificate check
  std::string port;
  std::string host_header;  // as the Host header carries it
  std::string path;         // path and query, exactly as given
};

// Addresses often carry access tokens, so errors never repeat them. The
// query goes out exactly as given, read apart from the rest: some brokers
// take characters there that RFC 3986 leaves out (5paisa's token and client
// code joined by "|", unencoded). It may hold visible ASCII only, so nothing
// in it can break the request line.
Target parse_target(const std::string& url) {
  std::string_view rest = std::string_view(url).substr(0, url.find('#'));
  std::optional<std::string_view> query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto visible = [](char c) { return c > 0x20 && c < 0x7f; };
  if (query && !std::all_of(query->begin(), query->end(), visible))
    throw WebSocketError("The websocket address is not a valid URL.");
  auto u = boost::urls::parse_uri(rest);
  if (!u) throw WebSocketError("The websocket address is not a valid URL.");
  const std::string scheme = to_lower(u->scheme());
  if (scheme != "ws" && scheme != "wss") throw WebSocketError("The websocket address must begin with ws:// or wss://.");
  if (u->encoded_host().empty()) throw WebSocketError("The websocket address names no host.");
  Target t;
  t.tls = scheme == "wss";
  t.host = u->host_address();
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  if (u->has_port() && u->port_number() == 0) throw WebSocketError("The websocket address has no valid port.");
  t.host_header = std::string(u->encoded_host()) + (u->has_port() ? ":" + t.port : "");
  t.path = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (query) t.path += "?" + std::string(*query);
  return t;
}


// Header values from brokers must not be able to add lines of their own.
void check_headers(const WebSocketOptions& o) {
  auto bad_value = [](std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) != v.npos; };
  for (auto& [name, value] : o.headers) {
    if (!is_http_token(name) || bad_value(value))
      throw WebSocketError("The websocket header \"" + (is_http_token(name) ? name : std::string("?")) +
                           "\" cannot be sent: its name or value holds characters that headers may not carry.");
  }
  if (bad_value(o.user_agent)) throw WebSocketError("The websocket User-Agent holds characters that headers may not carry.");
}

// One open websocket over a plain or a TLS stream.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual awaitable<error_code> read(beast::flat_buffer& buf, bool& binary) = 0;
  virtual awaitable<error_code> write(bool binary, std::string_view data) = 0;
  virtual awaitable<error_code> ping(std::string_view payload) = 0;
  virtual awaitable<error_code> close(websocket::close_reason cr) = 0;
  virtual websocket::close_reason reason() const = 0;
  virtual void on_pong(std::function<void(std::string_view)> fn) = 0;
  virtual void drop() = 0;
};

template <class Next>
class ConnOf final : public Conn {
 public:
  static constexpr bool tls = !std::is_same_v<Next, beast::tcp_stream>;

  explicit ConnOf(asio::any_io_executor ex)
    requires(!tls)
      : ws(ex) {}
  ConnOf(asio::any_io_executor ex, std::unique_ptr<ssl::context> c)
    requires(tls)
      : ctx(std::move(c)), ws(ex, *ctx) {}

  awaitable<error_code> read(beast::flat_buffer& buf, bool& binary) override {
    error_code ec;
    co_await ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    binary = ws.got_binary();
    co_return ec;
  }
  awaitable<error_code> write(bool binary, std::string_view data) override {
    error_code ec;
    ws.binary(binary);
    co_await ws.async_write(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  awaitable<error_code> ping(std::string_view payload) override {
    error_code ec;
    co_await ws.async_ping(websocket::ping_data(payload.data(), payload.size()), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  awaitable<error_code> close(websocket::close_reason cr) override {
    error_code ec;
    co_await ws.async_close(cr, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  websocket::close_reason reason() const override { return ws.reason(); }
  void on_pong(std::function<void(std::string_view)> fn) override {
    ws.control_callback([fn = std::move(fn)](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) fn(std::string_view(payload.data(), payload.size()));
    });
  }
  void drop() override {
    error_code ec;
    auto& sock = beast::get_lowest_layer(ws).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  std::unique_ptr<ssl::context> ctx;  // outlives the stream that uses it
  websocket::stream<Next> ws;
};

using PlainConn = ConnOf<beast::tcp_stream>;
using TlsConn = ConnOf<ssl::stream<beast::tcp_stream>>;

std::unique_ptr<ssl::context> tls_context(const TlsOptions& tls) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  try {
    apply_tls_options(ctx->native_handle(), tls);
  } catch (const std::exception& e) {
    throw WebSocketError(std::string("The websocket TLS set-up failed: ") + e.what() + ".");
  }
  return ctx;
}

// SNI for names, and the certificate must be for this host unless a pin
// (or an explicit opt-out) decides alone.
void prepare_tls(SSL* ssl, const std::string& host, const TlsOptions& tls) {
  error_code ec;
  asio::ip::make_address(host, ec);
  bool ip = !ec, ok = true;
  if (!ip) ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  if (ok && !tls.pinned() && !tls.insecure) {
    ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1 : SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!ok) throw WebSocketError("The websocket TLS set-up failed for host " + host + ".");
}

void set_stream_options(auto& ws, const WebSocketOptions& o) {
  websocket::permessage_deflate pmd;
  pmd.client_enable = false;
  ws.set_option(pmd);
  websocket::stream_base::timeout to{};
  to.handshake_timeout = websocket::stream_base::none();
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  ws.set_option(to);
  ws.auto_fragment(false);
  ws.read_message_max(o.max_message);
  ws.set_option(websocket::stream_base::decorator([headers = o.headers, ua = o.user_agent](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, ua);
    for (auto& [name, value] : headers) {
      if (iequals(name, "User-Agent"))
        req.set(beast::http::field::user_agent, value);
      else
        req.set(name, value);
    }
  }));
}

// An upgrade answered with a redirect: where to, exactly as the server put it.
struct Redirected {
  std::string location;
};

bool redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The target a redirect names: an absolute wss:// address, or a path on the
// same wss:// host. Anything else (plain ws://, another scheme) is refused,
// so that the caller's headers never leave over an unencrypted connection.
Target redirect_target(const Target& from, const std::string& location) {
  if (location.starts_with("/") && !location.starts_with("//")) {
    if (!from.tls)
      throw WebSocketError("The websocket to " + from.host + " was redirected to an address that is not wss://.");
    Target t = from;
    t.path = location.substr(0, location.find('#'));
    if (!std::all_of(t.path.begin(), t.path.end(), [](char c) { return c > 0x20 && c < 0x7f; }))
      throw WebSocketError("The websocket to " + from.host + " was redirected to an address that is not a valid URL.");
    return t;
  }
  if (location.size() < 6 || !iequals(std::string_view(location).substr(0, 6), "wss://"))
    throw WebSocketError("The websocket to " + from.host + " was redirected to an address that is not wss://.");
  try {
    return parse_target(location);
  } catch (const WebSocketError&) {
    throw WebSocketError("The websocket to " + from.host + " was redirected to an address that is not a valid URL.");
  }
}

template <class C>
awaitable<void> connect_and_upgrade(C& c, const Target& t, const WebSocketOptions& o, tcp::resolver::results_type eps) {
  co_await beast::get_lowest_layer(c.ws).async_connect(eps, asio::use_awaitable);
  if constexpr (C::tls) {
    prepare_tls(c.ws.next_layer().native_handle(), t.host, o.tls);
    co_await c.ws.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
  }
  set_stream_options(c.ws, o);
  websocket::response_type res;
  error_code ec;
  co_await c.ws.async_handshake(res, t.host_header, t.path, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == websocket::error::upgrade_declined) {
    const auto location = res.find(beast::http::field::location);
    if (redirect_status(res.result_int()) && location != res.end() && !location->value().empty())
      throw Redirected{std::string(location->value())};
    throw WebSocketRefused(res.result_int(), res.body().substr(0, 300));
  }
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace

struct WebSocket::Impl {
  Impl(asio::any_io_executor ex, std::unique_ptr<Conn> c, const WebSocketOptions& o)
      : conn(std::move(c)),
        write_mu(ex),
        inbox_cap(std::max<size_t>(o.inbox_messages, 1)),
        close_timeout(o.close_timeout),
        inbox_wake(ex, asio::steady_timer::time_point::max()),
        space_wake(ex, asio::steady_timer::time_point::max()),
        pong_wake(ex, asio::steady_timer::time_point::max()) {}

  std::unique_ptr<Conn> conn;
  AsyncMutex write_mu;
  std::deque<WsMessage> inbox;
  size_t inbox_cap;
  double close_timeout;
  // Each wakes its waiters by being cancelled; none is ever due.
  asio::steady_timer inbox_wake, space_wake, pong_wake;
  std::exception_ptr ended;  // why reading stopped, once it has
  bool dropped = false, closing = false;
  int close_code = 0;
  std::string close_reason;
  uint64_t pings_sent = 0, pong_seen = 0;
  Task reader;

  bool usable() const { return !ended && !dropped && !closing; }

  void throw_if_unusable() const {
    if (ended) std::rethrow_exception(ended);
    if (closing) throw WebSocketClosed(close_code, close_reason, false);
    if (dropped) throw WebSocketError("The websocket connection was dropped.");
  }

  void drop() {
    dropped = true;
    conn->drop();
    space_wake.cancel();
  }

  void finish(std::exception_ptr why) {
    if (!ended) ended = std::move(why);
    dropped = true;
    conn->drop();
    inbox_wake.cancel();
    pong_wake.cancel();
  }

  // Pongs carry the number of the ping they answer; one answers all before it.
  void got_pong(std::string_view payload) {
    uint64_t n = 0;
    for (char c : payload) {
      if (c < '0' || c > '9') return;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (n <= pong_seen || n > pings_sent) return;
    pong_seen = n;
    pong_wake.cancel();
  }

  std::exception_ptr why_ended(error_code ec) const {
    if (closing) return std::make_exception_ptr(WebSocketClosed(close_code, close_reason, false));
    if (ec == websocket::error::closed) {
      auto cr = conn->reason();
      std::optional<int> code;
      if (cr.code != websocket::close_code::none) code = cr.code;
      return std::make_exception_ptr(WebSocketClosed(code, std::string(cr.reason.data(), cr.reason.size()), true));
    }
    if (ec == websocket::error::message_too_big)
      return std::make_exception_ptr(WebSocketError("The server sent a websocket message over the size limit."));
    if (dropped) return std::make_exception_ptr(WebSocketError("The websocket connection was dropped."));
    return std::make_exception_ptr(WebSocketError("The websocket connection was lost: " + ec.message() + "."));
  }
};

namespace {

using Impl = WebSocket::Impl;

awaitable<void> read_loop(std::shared_ptr<Impl> self) {
  for (;;) {
    while (self->inbox.size() >= self->inbox_cap && !self->dropped && !self->closing)
      co_await wait_signal(self->space_wake);
    beast::flat_buffer buf;
    bool binary = false;
    error_code ec = asio::error::operation_aborted;
    if (!self->dropped) ec = co_await self->conn->read(buf, binary);
    if (ec) {
      self->finish(self->why_ended(ec));
      co_return;
    }
    self->inbox.push_back({binary, beast::buffers_to_string(buf.data())});
    self->inbox_wake.cancel();
  }
}

enum class Frame { text, binary, ping };

awaitable<void> write_frame(std::shared_ptr<Impl> self, Frame kind, std::string data) {
  self->throw_if_unusable();
  auto guard = co_await self->write_mu.scoped();
  self->throw_if_unusable();
  error_code ec;
  try {
    // Plain if/else: GCC 12 mis-evaluates co_await inside ?: operands.
    if (kind == Frame::ping)
      ec = co_await self->conn->ping(data);
    else
      ec = co_await self->conn->write(kind == Frame::binary, data);
  } catch (...) {
    self->drop();
    throw;
  }
  if (!ec) co_return;
  self->drop();
  if (self->ended) std::rethrow_exception(self->ended);
  throw WebSocketError("The websocket connection was lost: " + ec.message() + ".");
}

awaitable<WsMessage> next_message(std::shared_ptr<Impl> self) {
  while (self->inbox.empty()) {
    if (self->ended) std::rethrow_exception(self->ended);
    co_await wait_signal(self->inbox_wake);
  }
  WsMessage m = std::move(self->inbox.front());
  self->inbox.pop_front();
  self->space_wake.cancel();
  co_return m;
}

awaitable<void> ping_pong(std::shared_ptr<Impl> self) {
  uint64_t n = ++self->pings_sent;
  co_await write_frame(self, Frame::ping, std::to_string(n));
  while (self->pong_seen < n) {
    if (self->ended) std::rethrow_exception(self->ended);
    co_await wait_signal(self->pong_wake);
  }
}

// Errors are carried out of with_timeout as values (error_as_value) and
// raised again outside it.
awaitable<std::exception_ptr> next_message_into(std::shared_ptr<Impl> self, WsMessage& out) {
  co_return co_await error_as_value([](std::shared_ptr<Impl> self, WsMessage& out) -> awaitable<void> {
    out = co_await next_message(std::move(self));
  }(std::move(self), out));
}

bool sendable_close_code(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// A close frame holds at most 123 bytes of reason; cut at a character edge.
std::string fit_reason(const std::string& reason) { return cut_utf8(reason, std::string::npos, 123); }

awaitable<std::unique_ptr<Conn>> open_hop(const Target& t, const WebSocketOptions& o) {
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<Conn> conn;
  if (t.tls)
    conn = std::make_unique<TlsConn>(ex, tls_context(o.tls));
  else
    conn = std::make_unique<PlainConn>(ex);
  tcp::resolver resolver(ex);
  Deadline deadline(ex, o.open_timeout, [&resolver, c = conn.get()] {
    resolver.cancel();
    c->drop();
  });
  try {
    auto eps = co_await resolver.async_resolve(t.host, t.port, asio::use_awaitable);
    if (t.tls)
      co_await connect_and_upgrade(static_cast<TlsConn&>(*conn), t, o, std::move(eps));
    else
      co_await connect_and_upgrade(static_cast<PlainConn&>(*conn), t, o, std::move(eps));
  } catch (const WebSocketError&) {
    throw;
  } catch (const boost::system::system_error& e) {
    if (deadline.expired())
      throw TimeoutError("The websocket to " + t.host + " did not open within " + seconds_text(o.open_timeout) + " seconds.");
    throw WebSocketError("Could not open the websocket to " + t.host + ": " + e.code().message() + ".");
  }
  co_return conn;
}

// Opens the connection, following at most WS_MAX_REDIRECTS redirects of the
// upgrade; each hop has the whole open timeout of its own.
awaitable<std::unique_ptr<Conn>> open_conn(Target t, const WebSocketOptions& o) {
  const std::string first_host = t.host;
  for (int hop = 0;; ++hop) {
    std::optional<std::string> location;
    try {
      co_return co_await open_hop(t, o);
    } catch (const Redirected& r) {
      location = r.location;
    }
    if (hop == WS_MAX_REDIRECTS)
      throw WebSocketError(
          fmt::format("The websocket to {} was redirected more than {} times.", first_host, WS_MAX_REDIRECTS));
    t = redirect_target(t, *location);
  }
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  if (impl_) impl_->drop();
}

awaitable<std::unique_ptr<WebSocket>> WebSocket::open(std::string url, WebSocketOptions options) {
  Target t = parse_target(url);
  check_headers(options);
  auto conn = co_await open_conn(t, options);
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<Impl>(ex, std::move(conn), options);
  impl->conn->on_pong([raw = impl.get()](std::string_view payload) { raw->got_pong(payload); });
  impl->reader = spawn(ex, read_loop(impl));
  co_return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

awaitable<void> WebSocket::send_text(std::string text) { co_await write_frame(impl_, Frame::text, std::move(text)); }

awaitable<void> WebSocket::send_binary(std::string data) {
  co_await write_frame(impl_, Frame::binary, std::move(data));
}

awaitable<WsMessage> WebSocket::receive(std::optional<double> timeout) {
  if (!timeout) co_return co_await next_message(impl_);
  WsMessage m;
  std::exception_ptr error;
  try {
    error = co_await with_timeout(next_message_into(impl_, m), *timeout);
  } catch (const TimeoutError&) {
    throw TimeoutError("No websocket message arrived within " + seconds_text(*timeout) + " seconds.");
  }
  if (error) std::rethrow_exception(error);
  co_return m;
}

awaitable<void> WebSocket::ping(std::optional<double> timeout) {
  if (!timeout) co_return co_await ping_pong(impl_);
  std::exception_ptr error;
  try {
    error = co_await with_timeout(error_as_value(ping_pong(impl_)), *timeout);
  } catch (const TimeoutError&) {
    throw TimeoutError("No websocket pong came back within " + seconds_text(*timeout) + " seconds.");
  }
  if (error) std::rethrow_exception(error);
}

awaitable<void> WebSocket::close(int code, std::string reason) {
  if (!sendable_close_code(code)) throw WebSocketError(fmt::format("{} is not a websocket close code that may be sent.", code));
  auto self = impl_;
  if (self->usable()) {
    self->closing = true;
    self->close_code = code;
    self->close_reason = fit_reason(std::move(reason));
    self->space_wake.cancel();  // the reader must be reading to see the answer
    auto ex = co_await asio::this_coro::executor;
    Deadline deadline(ex, self->close_timeout, [w = std::weak_ptr<Impl>(self)] {
      if (auto s = w.lock()) s->drop();
    });
    auto guard = co_await self->write_mu.scoped();  // a frame being sent goes out whole first
    websocket::close_reason cr;
    cr.code = static_cast<std::uint16_t>(code);
    cr.reason.assign(self->close_reason.data(), self->close_reason.size());
    if (!self->dropped) co_await self->conn->close(cr);
    guard.release();
    co_await self->reader.wait();
  }
  self->drop();
  co_await self->reader.wait();
}

void WebSocket::abort() { impl_->drop(); }

bool WebSocket::is_open() const { return impl_->usable(); }

}  // namespace executor::net
