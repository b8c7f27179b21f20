// Websocket client (ws:// and wss://) for the signal-service link and the
// brokers' order streams. Whole messages only, no compression, and no pings
// of its own: the callers run their own heartbeats.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "executor/net/tls_client.h"

namespace executor::net {

constexpr size_t WS_MAX_MESSAGE = 4 * 1024 * 1024;
constexpr double WS_OPEN_TIMEOUT_S = 10.0;
constexpr double WS_CLOSE_TIMEOUT_S = 5.0;
constexpr size_t WS_INBOX_MESSAGES = 64;
constexpr const char* WS_USER_AGENT = "Zentrovia-Executor";
// Redirects an upgrade may follow (some brokers answer the first request
// with the socket's own address); each goes to a wss:// address, with the
// same TLS checks and the same headers.
constexpr int WS_MAX_REDIRECTS = 3;

struct WebSocketOptions {
  // Extra headers of the opening request, in order. An entry named
  // "User-Agent" in any letter case takes the place of `user_agent`.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user_agent = WS_USER_AGENT;
  // Connection, TLS and upgrade together.
  double open_timeout = WS_OPEN_TIMEOUT_S;
  // Largest inbound message; a larger one ends the connection.
  size_t max_message = WS_MAX_MESSAGE;
  // How long close() waits for the server's close frame before it drops
  // the connection.
  double close_timeout = WS_CLOSE_TIMEOUT_S;
  // Messages read ahead while the caller is busy; reading pauses beyond.
  size_t inbox_messages = WS_INBOX_MESSAGES;
  TlsOptions tls;
};

struct WsMessage {
  bool binary = false;
  std::string data;
};

// The connection failed, broke, or got something it cannot take (a message
// over the limit, a protocol error). Timeouts raise net::TimeoutError.
class WebSocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server answered the opening request with something other than an
// upgrade.
class WebSocketRefused : public WebSocketError {
 public:
  WebSocketRefused(int status, std::string body);
  int status() const { return status_; }
  // The first 300 bytes of the reply's body.
  const std::string& body() const { return body_; }

 private:
  int status_;
  std::string body_;
};

// The connection ended with a closing handshake: by the server (by_peer) or
// by close() on this side.
class WebSocketClosed : public WebSocketError {
 public:
  WebSocketClosed(std::optional<int> code, std::string reason, bool by_peer);
  // Absent when the close frame carried no code.
  std::optional<int> code() const { return code_; }
  const std::string& reason() const { return reason_; }
  bool by_peer() const { return by_peer_; }

 private:
  std::optional<int> code_;
  std::string reason_;
  bool by_peer_;
};

class WebSocket {
 public:
  // Opens a connection on the calling coroutine's executor. Raises
  // WebSocketRefused, TimeoutError or WebSocketError.
  static boost::asio::awaitable<std::unique_ptr<WebSocket>> open(std::string url, WebSocketOptions options = {});

  // Drops the connection at once (no closing handshake).
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Each sends one whole message as one frame; safe from several tasks at
  // once. A send that fails or is cancelled drops the connection, since
  // a half-written frame leaves nothing usable behind.
  boost::asio::awaitable<void> send_text(std::string text);
  boost::asio::awaitable<void> send_binary(std::string data);

  // The next whole message, in order of arrival. Once the connection has
  // ended (after the messages read before that), raises why it ended:
  // WebSocketClosed or WebSocketError. With a time limit, raises
  // TimeoutError when none arrives in time (the connection stays usable).
  boost::asio::awaitable<WsMessage> receive(std::optional<double> timeout = std::nullopt);

  // Sends a ping frame and waits for its pong; TimeoutError when none
  // arrives within the limit.
  boost::asio::awaitable<void> ping(std::optional<double> timeout = std::nullopt);

  // Closing handshake with this code and reason; drops the connection when
  // the server has not answered within `close_timeout`. Returns once the
  // connection is gone. Codes that may not be sent raise WebSocketError.
  boost::asio::awaitable<void> close(int code = 1000, std::string reason = {});

  // Drops the connection at once.
  void abort();

  // False once the connection has ended or a close has begun.
  bool is_open() const;

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace executor::net
