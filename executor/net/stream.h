// A raw TCP or TLS byte stream for the message-protocol clients (MQTT, NATS),
// and the transport errors shared with the HTTP client.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "executor/net/tls_client.h"

namespace executor::net {

// A failure below HTTP: no usable reply arrived. type_name() tells the kind
// apart ("ConnectError", "Timeout", ...) for logs and captured error texts.
class TransportError : public std::runtime_error {
 public:
  TransportError(std::string type, const std::string& message)
      : std::runtime_error(message), type_(std::move(type)) {}
  const std::string& type_name() const { return type_; }
  // "<type>: <message>".
  std::string describe() const { return type_ + ": " + what(); }

 private:
  std::string type_;
};

// The peer could not be reached: refused, unreachable, unknown host.
class ConnectError : public TransportError {
 public:
  explicit ConnectError(const std::string& m) : TransportError("ConnectError", m) {}
};

// The connection broke during the exchange (reset, closed too early).
class ConnectionLost : public TransportError {
 public:
  explicit ConnectionLost(const std::string& m) : TransportError("ConnectionLost", m) {}
};

// The TLS handshake failed or the peer's certificate was refused.
class TlsError : public TransportError {
 public:
  explicit TlsError(const std::string& m) : TransportError("TlsError", m) {}
};

// The peer showed another certificate than the one the connection is pinned
// to (TlsOptions.pin_sha256): a TlsError, told apart by its type.
class PinMismatch : public TlsError {
 public:
  explicit PinMismatch(const std::string& m) : TlsError(m) {}
};

// A time limit ran out.
class TransportTimeout : public TransportError {
 public:
  explicit TransportTimeout(const std::string& m) : TransportError("Timeout", m) {}
};

// The peer's answer broke the protocol (malformed reply, bad encoding).
class ProtocolError : public TransportError {
 public:
  explicit ProtocolError(const std::string& m) : TransportError("ProtocolError", m) {}
};

// The stream ended before the bytes a read asked for.
class ShortRead : public TransportError {
 public:
  ShortRead(std::size_t got, std::size_t wanted);
  std::size_t got() const { return got_; }
  std::size_t wanted() const { return wanted_; }

 private:
  std::size_t got_, wanted_;
};

// True for a failure that means the peer was never reached or never
// answered (no address, no connection, a failed TLS handshake, a lost
// connection, a time-out), as opposed to a reply that could not be read.
bool never_reached(const std::exception& e);

struct StreamOptions {
  bool tls = false;
  TlsOptions tls_options;
  // Name sent in the TLS handshake (SNI) and checked against the certificate;
  // the host when empty.
  std::string server_name;
  // Limit for resolving, connecting and the TLS handshake together.
  double connect_timeout = 10.0;
};

// One connected stream. At most one read and one write may be in progress
// at a time (a reader loop and a writer may run side by side).
class Stream {
 public:
  static boost::asio::awaitable<std::unique_ptr<Stream>> connect(std::string host, int port,
                                                                 StreamOptions options = {});
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Exactly n bytes; ShortRead when the stream ends first.
  boost::asio::awaitable<std::string> read_exactly(std::size_t n);
  // Whatever arrives next, up to max bytes; empty when the stream has ended.
  boost::asio::awaitable<std::string> read_some(std::size_t max = 65536);
  // Writes all of data and returns once it has been handed to the system.
  boost::asio::awaitable<void> write(std::string data);
  // Closes at once, without a TLS goodbye; pending reads and writes fail.
  void close();
  bool is_open() const;

  struct Impl;

 private:
  explicit Stream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace executor::net
