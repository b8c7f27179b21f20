// The outbound HTTP(S) client: libcurl's multi interface driven by the event
// loop. Connections are reused per host; redirects are followed only when a
// call asks; gzip, deflate and zstd replies are decoded here, not by curl, so
// that a compressed body cut short fails the call. A request goes out as
// `wire(req)` (executor/core/wire.h) gives it: that method, address, headers
// in their order and case, and body bytes, plus only Host, Content-Length
// and Accept-Encoding.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/net/stream.h"  // the transport errors
#include "executor/net/tls_client.h"

namespace executor::net {

// The reply's body could not be decoded: its compressed stream was cut off or
// damaged, its content-encoding is unknown, or it names more than
// MAX_CODINGS of them. No short body is returned.
class DecodeError : public TransportError {
 public:
  explicit DecodeError(const std::string& m) : TransportError("DecodeError", m) {}
};

// The reply's body, decoded, is larger than the call takes, or it grew from
// its compressed form past MAX_DECODE_RATIO; each layer of stacked codings is
// held to both bounds as the final body is. The connection is dropped.
class BodyTooLarge : public TransportError {
 public:
  explicit BodyTooLarge(const std::string& m) : TransportError("BodyTooLarge", m) {}
};

// The decoded body a call takes unless it says otherwise: far above any JSON
// reply a broker, the signal service or the cloud sends, far below what
// would strain the machine's memory.
inline constexpr std::size_t DEFAULT_MAX_BODY = 8u << 20;
// A compressed body may not grow more than this many times over once it is
// past DECODE_RATIO_FREE decoded bytes: JSON and CSV reach about 20, a
// decompression bomb a thousand and more.
inline constexpr std::size_t MAX_DECODE_RATIO = 200;
inline constexpr std::size_t DECODE_RATIO_FREE = 1u << 20;
// Content-encodings one reply may stack: servers send one, a proxy may add a
// second; more only multiplies the decoding work.
inline constexpr std::size_t MAX_CODINGS = 2;

struct HttpReply {
  int status = 0;
  Headers headers;   // names in lower case, in arrival order, repeats kept
  std::string body;  // content-encoding undone
  // The DER bytes of the certificate the server presented on the connection
  // that carried this reply; only when the call asked for it, and empty for
  // plain HTTP.
  std::string peer_certificate;

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

struct HttpClientOptions {
  // How servers are checked; fixed for the client's life, since pooled
  // connections are shared between its calls.
  TlsOptions tls;
  // Off: every call opens (and afterwards closes) its own connection.
  bool reuse_connections = true;
};

struct CallOptions {
  bool follow_redirects = false;
  // When above zero: the limit for connecting and for every wait for data,
  // in seconds, on top of the request's whole-call limit (which a request
  // switches off with a timeout of zero).
  double phase_timeout = 0;
  // Receives the body in pieces (decoded) instead of HttpReply::body. Runs
  // inside the transfer: it must not call the client. An error it throws
  // ends the call. A DecodeError can still end the call after pieces came.
  std::function<void(std::string_view)> on_data;
  // On: the call gets a connection of its own, opened for it and closed
  // after it. curl sends a request again by itself when a reused connection
  // dies before any reply; a call that must never go out twice (an order)
  // cannot allow that.
  bool never_resend = false;
  // On: the reply carries the server's certificate. The call then gets a
  // connection of its own, so the certificate is the one of the handshake
  // that carried it.
  bool peer_certificate = false;
  // The most body bytes, decoded, the call takes (through on_data too);
  // past it the call fails with BodyTooLarge while the body is still coming.
  std::size_t max_body = DEFAULT_MAX_BODY;
};

// Gives up every call in flight of every client on `ex`'s event loop, and
// refuses the calls asked of them later, with a TransportError of type
// "Stopping": a process that stops must not wait on a peer that never
// answers. A call that was given up may still have reached its peer, as with
// a time-out.
void end_outside_calls(const boost::asio::any_io_executor& ex);

class HttpClient {
 public:
  explicit HttpClient(boost::asio::any_io_executor ex, HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange. Every status comes back as a reply; a failure without a
  // reply raises a TransportError (TransportTimeout when req.timeout runs
  // out). Bad input (method, header, URL) raises std::invalid_argument
  // before anything is sent. Cancelling the awaiting coroutine abandons the
  // call and drops its connection.
  boost::asio::awaitable<HttpReply> request(Request req, CallOptions options = {});

  // Ends the pooled connections; calls still in flight fail with a
  // TransportError and later calls are refused.
  void close();
  bool closed() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace executor::net
