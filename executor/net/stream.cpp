#include "executor/net/stream.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "executor/net/loop.h"

namespace executor::net {

namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

bool never_reached(const std::exception& e) {
  return dynamic_cast<const ConnectError*>(&e) || dynamic_cast<const TlsError*>(&e) ||
         dynamic_cast<const TransportTimeout*>(&e) || dynamic_cast<const ConnectionLost*>(&e) ||
         dynamic_cast<const TimeoutError*>(&e);
}

ShortRead::ShortRead(std::size_t got, std::size_t wanted)
    : TransportError("ShortRead", "The connection ended after " + std::to_string(got) + " of the " +
                                      std::to_string(wanted) + " bytes expected."),
      got_(got),
      wanted_(wanted) {}

namespace {

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

bool is_end_of_stream(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

std::string full_stop(std::string text) {
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

// Closes the socket when the connect time limit runs out, so that whichever
// step is under way fails at once; `live` guards against a late firing.
struct ConnectDeadline {
  bool live = true;
  bool fired = false;
};

}  // namespace

struct Stream::Impl {
  Impl(asio::any_io_executor ex, ssl::context ctx) : ctx(std::move(ctx)), tls_stream(ex, this->ctx), resolver(ex) {}

  tcp::socket& socket() { return tls_stream.next_layer(); }

  ssl::context ctx;
  ssl::stream<tcp::socket> tls_stream;
  tcp::resolver resolver;
  bool tls = false;
  bool closed = false;

  awaitable<void> handshake(const std::string& name, const StreamOptions& options);
  void fail_io(const error_code& ec, const char* doing);
};

namespace {

ssl::context make_context(const StreamOptions& options) {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                  ssl::context::no_tlsv1_1);
  try {
    apply_tls_options(ctx.native_handle(), options.tls_options);
  } catch (const std::exception& e) {
    throw TlsError(full_stop(e.what()));
  }
  return ctx;
}

std::string verify_failure(SSL* ssl) {
  long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return {};
  return X509_verify_cert_error_string(result);
}

}  // namespace

awaitable<void> Stream::Impl::handshake(const std::string& name, const StreamOptions& options) {
  SSL* ssl = tls_stream.native_handle();
  bool ip = is_ip_literal(name);
  if (!ip) SSL_set_tlsext_host_name(ssl, name.c_str());
  const auto& t = options.tls_options;
  if (!t.insecure && !t.pinned()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) : X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    if (ok != 1) throw TlsError("The server name " + name + " cannot be checked against a certificate.");
  }
  error_code ec;
  co_await tls_stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  std::string why = verify_failure(ssl);
  std::string said = full_stop("The TLS handshake with " + name + " failed: " + (why.empty() ? ec.message() : why));
  // With a pin the pin's callback is the only check, and it marks its
  // refusal as a rejected certificate.
  if (t.pinned() && SSL_get_verify_result(ssl) == X509_V_ERR_CERT_REJECTED) throw PinMismatch(said);
  throw TlsError(said);
}

void Stream::Impl::fail_io(const error_code& ec, const char* doing) {
  if (ec == asio::error::operation_aborted && !closed) throw boost::system::system_error(ec);
  if (closed) throw ConnectionLost(std::string("The stream was closed while ") + doing + ".");
  throw ConnectionLost(full_stop(std::string("The connection broke while ") + doing + ": " + ec.message()));
}

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::~Stream() { close(); }

awaitable<std::unique_ptr<Stream>> Stream::connect(std::string host, int port, StreamOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(ex, make_context(options));
  impl->tls = options.tls;
  Impl* raw = impl.get();
  const std::string where = host + ":" + std::to_string(port);

  auto deadline = std::make_shared<ConnectDeadline>();
  asio::steady_timer timer(ex, seconds_to_duration(options.connect_timeout));
  timer.async_wait([deadline, raw](error_code ec) {
    if (ec || !deadline->live) return;
    deadline->fired = true;
    raw->resolver.cancel();
    raw->socket().close(ec);
  });
  struct Disarm {
    std::shared_ptr<ConnectDeadline> d;
    asio::steady_timer& t;
    ~Disarm() {
      d->live = false;
      t.cancel();
    }
  } disarm{deadline, timer};

  auto timed_out = [&] {
    return TransportTimeout("Connecting to " + where + " took longer than the time limit of " +
                            fmt::format("{:g}", options.connect_timeout) + " s.");
  };
  error_code ec;
  auto endpoints = co_await impl->resolver.async_resolve(host, std::to_string(port),
                                                         asio::redirect_error(asio::use_awaitable, ec));
  if (deadline->fired) throw timed_out();
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) throw ConnectError(full_stop("Cannot find the address of " + host + ": " + ec.message()));

  co_await asio::async_connect(impl->socket(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (deadline->fired) throw timed_out();
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) throw ConnectError(full_stop("Cannot connect to " + where + ": " + ec.message()));
  impl->socket().set_option(tcp::no_delay(true), ec);

  if (options.tls) {
    try {
      co_await impl->handshake(options.server_name.empty() ? host : options.server_name, options);
    } catch (...) {
      if (deadline->fired) throw timed_out();
      throw;
    }
    if (deadline->fired) throw timed_out();
  }
  co_return std::unique_ptr<Stream>(new Stream(std::move(impl)));
}

awaitable<std::string> Stream::read_exactly(std::size_t n) {
  std::string buf(n, '\0');
  error_code ec;
  auto mb = asio::buffer(buf);
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  std::size_t got = impl_->tls ? co_await asio::async_read(impl_->tls_stream, mb, token)
                               : co_await asio::async_read(impl_->socket(), mb, token);
  if (ec && is_end_of_stream(ec)) throw ShortRead(got, n);
  if (ec) impl_->fail_io(ec, "reading");
  co_return buf;
}

awaitable<std::string> Stream::read_some(std::size_t max) {
  std::string buf(max, '\0');
  error_code ec;
  auto mb = asio::buffer(buf);
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  std::size_t got = impl_->tls ? co_await impl_->tls_stream.async_read_some(mb, token)
                               : co_await impl_->socket().async_read_some(mb, token);
  if (ec && is_end_of_stream(ec)) co_return std::string();
  if (ec) impl_->fail_io(ec, "reading");
  buf.resize(got);
  co_return buf;
}

awaitable<void> Stream::write(std::string data) {
  error_code ec;
  auto mb = asio::buffer(data);
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  if (impl_->tls) {
    co_await asio::async_write(impl_->tls_stream, mb, token);
  } else {
    co_await asio::async_write(impl_->socket(), mb, token);
  }
  if (ec) impl_->fail_io(ec, "sending");
}

void Stream::close() {
  if (!impl_ || impl_->closed) return;
  impl_->closed = true;
  error_code ec;
  impl_->socket().shutdown(tcp::socket::shutdown_both, ec);
  impl_->socket().close(ec);
}

bool Stream::is_open() const { return impl_ && !impl_->closed && impl_->socket().is_open(); }

}  // namespace executor::net
