#include "tests/fuzz/entries.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "executor/core/json.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/net/http_client.h"
#include "executor/net/http_server.h"
#include "executor/net/loop.h"
#include "executor/net/stream.h"
#include "executor/net/websocket.h"
#include "tests/fuzz/loopback.h"

namespace executor::fuzz {
namespace {

// Answers with what the request carried: its route's parameter, query,
// cookies, form and JSON body, each read by the server's own readers.
boost::asio::awaitable<net::HttpResponse> echo(net::HttpRequest& req) {
  Json out = Json::object();
  out["id"] = req.param("id");
  out["q"] = Json::array();
  for (const auto& [k, v] : req.query_params()) out["q"].push_back(k + "=" + v);
  for (const auto& [k, v] : req.cookies()) out[k] = v;
  out["form"] = req.body.size();
  for (const auto& [k, v] : net::form_pairs(req.body)) out["form_" + k] = v;
  try {
    out["body"] = req.json();
  } catch (const JsonError&) {
  }
  co_return net::HttpResponse::json(out);
}

struct Served {
  boost::asio::io_context io;
  net::HttpServer server;
  std::thread thread;

  explicit Served(net::ServerOptions options = {.max_body = 1u << 20, .read_timeout_s = 2},
                  std::shared_ptr<net::ServerTls> tls = nullptr)
      : server(io.get_executor(), std::move(options)) {
    server.route({"GET", "POST", "PUT", "DELETE"}, "/r/{id}", echo);
    // Refused from its head unless it holds the key: the body is never read,
    // and a connection with body bytes left unread closes after the answer.
    server.route({"POST", "PUT"}, "/guarded", echo, {}, [](net::HttpRequest& req) -> std::optional<net::HttpResponse> {
      if (req.header("X-Key") == "open") return std::nullopt;
      return net::HttpResponse::json({{"detail", "sign in"}}, 401);
    });
    if (tls) server.set_tls(std::move(tls));
    server.listen();
    thread = std::thread([this] { server.run(io); });
  }
  ~Served() {
    server.stop();
    thread.join();
  }
};

// A websocket server that takes the opening handshake as it should and then
// sends the fuzz bytes as they are, for the client to read as frames.
struct RawPeer {
  int listener = -1;
  int port = 0;

  RawPeer() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      throw std::runtime_error("no loopback port for the websocket peer");
    port = ntohs(at.sin_port);
  }

  void serve_one(std::string data) const {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    timeval wait{.tv_sec = 3, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const std::string head = read_until_closed(fd, "\r\n\r\n");
    std::string key;
    for (std::string_view rest = head; !rest.empty();) {
      const std::size_t end = rest.find("\r\n");
      const std::string line = to_lower(std::string(rest.substr(0, end)));
      if (line.starts_with("sec-websocket-key:")) key = trim(std::string(rest.substr(18, end - 18)));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
    }
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    write_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " +
                      b64_std(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + "\r\n\r\n");
    write_all(fd, data);
    ::shutdown(fd, SHUT_WR);
    (void)read_until_closed(fd);
    ::close(fd);
  }

  // Reads one request's head and answers it with the bytes as they are.
  void answer_one(std::string_view data) const {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    timeval wait{.tv_sec = 3, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    (void)read_until_closed(fd, "\r\n\r\n");
    write_all(fd, data);
    ::shutdown(fd, SHUT_WR);
    (void)read_until_closed(fd);
    ::close(fd);
  }
};

// A certificate and key made by openssl for the HTTPS server, loaded and
// their files removed.
std::shared_ptr<net::ServerTls> made_tls() {
  char dir[] = "/tmp/fuzz-tls-XXXXXX";
  if (!::mkdtemp(dir)) throw std::runtime_error("no folder for the fuzz server's certificate");
  const std::string cert = std::string(dir) + "/cert.pem", key = std::string(dir) + "/key.pem";
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                           "-subj /CN=localhost -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  std::shared_ptr<net::ServerTls> tls;
  std::exception_ptr failed;
  try {
    if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl made no certificate for the fuzz server");
    tls = std::make_shared<net::ServerTls>(cert, key);
  } catch (...) {
    failed = std::current_exception();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (failed) std::rethrow_exception(failed);
  return tls;
}

// How the HTTPS client of https_request comes, from its input's first line.
enum class TlsClient {
  Raw,      // the bytes as they are from the connect on: the client's handshake
  Notify,   // a handshake, the bytes inside TLS, then close_notify and FIN
  Cut,      // the same, ending with FIN alone
  Refused,  // as Notify, to a server whose only slot is taken
};

TlsClient tls_client_of(std::string_view word) {
  if (word == "request") return TlsClient::Notify;
  if (word == "cut") return TlsClient::Cut;
  if (word == "refused") return TlsClient::Refused;
  return TlsClient::Raw;
}

SSL_CTX* client_context() {
  // The client trusts the server the harness made. A peer's close turns a
  // write on the TLS socket into SIGPIPE, which must not end the run.
  static SSL_CTX* ctx = [] {
    std::signal(SIGPIPE, SIG_IGN);
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

using Ssl = std::unique_ptr<SSL, decltype(&SSL_free)>;

// A TLS session on `fd` once its handshake has ended; null when the server
// ended it first.
Ssl shake_hands(int fd) {
  Ssl ssl(SSL_new(client_context()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) != 1) ssl.reset();
  return ssl;
}

// Sends `bytes` inside TLS on a new connection, ends as `how` says, and
// reads the answer until the server closes.
void over_tls(int port, std::string_view bytes, TlsClient how) {
  const int fd = loopback(port);
  // The close_notify goes out behind the bytes at once, not after the
  // server's delayed acknowledgement of them.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (Ssl ssl = shake_hands(fd)) {
    for (int n = 0; !bytes.empty(); bytes.remove_prefix(static_cast<std::size_t>(n)))
      if ((n = SSL_write(ssl.get(), bytes.data(), static_cast<int>(bytes.size()))) <= 0) break;
    if (how != TlsClient::Cut) (void)SSL_shutdown(ssl.get());
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    while (SSL_read(ssl.get(), buf, sizeof buf) > 0) {
    }
  }
  ::close(fd);
}

// The HTTPS server whose one slot a silent client holds: every other
// connection is refused over TLS.
struct FullServer {
  Served served{{.max_body = 1u << 20, .keep_alive_s = 86400, .read_timeout_s = 2, .max_connections = 1}, made_tls()};
  int holder = loopback(served.server.port());

  FullServer() {
    // Taken in once its handshake is done; it then waits for a first request.
    if (!shake_hands(holder)) throw std::runtime_error("the full fuzz server took no first connection");
  }
  ~FullServer() { ::close(holder); }
};

// Runs `op` on `io` to its end while `serve` answers on another thread.
void against_peer(boost::asio::io_context& io, const std::function<void()>& serve, boost::asio::awaitable<void> op) {
  std::thread serving(serve);
  std::exception_ptr failed;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) { failed = e; });
  io.run();
  serving.join();
  if (failed) std::rethrow_exception(failed);
}

// Opens a websocket to `url` and reads its messages (the first one only,
// with `first_only`) until it fails in its own words.
boost::asio::awaitable<void> read_websocket(std::string url, bool first_only) {
  net::WebSocketOptions options;
  options.open_timeout = 3;
  options.max_message = 1u << 16;
  options.close_timeout = 0.5;
  try {
    // Awaitables are built apart from their co_await: GCC 12 destroys
    // the temporaries of a co_await expression twice.
    auto opening = net::WebSocket::open(url, options);
    auto ws = co_await std::move(opening);
    do {
      auto receiving = ws->receive(first_only ? 0.5 : 1.0);
      (void)co_await std::move(receiving);
    } while (!first_only);
  } catch (const net::WebSocketError&) {
  } catch (const net::TimeoutError&) {
  } catch (const net::TransportError&) {
  }
}

}  // namespace

void http_request(std::string_view data) {
  static Served served;
  (void)exchange(served.server.port(), data);
}

void https_request(std::string_view data) {
  const std::size_t cut = data.find('\n');
  const TlsClient how = tls_client_of(data.substr(0, cut));
  const std::string_view rest = cut == std::string_view::npos ? std::string_view() : data.substr(cut + 1);
  if (how == TlsClient::Refused) {
    static FullServer full;
    return over_tls(full.served.server.port(), rest, how);
  }
  static Served served({.max_body = 1u << 20, .read_timeout_s = 2}, made_tls());
  if (how == TlsClient::Raw) return (void)exchange(served.server.port(), rest);
  over_tls(served.server.port(), rest, how);
}

void http_reply(std::string_view data) {
  static RawPeer peer;
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port) + "/reply";
  // The client lives outside the coroutine's frame: GCC 12 frees a frame
  // holding an over-aligned object with the wrong operator delete.
  boost::asio::io_context io;
  net::HttpClient client(io.get_executor());
  auto fetching = [&client](std::string url) -> boost::asio::awaitable<void> {
    Request req;
    req.method = "GET";
    req.url = url;
    req.timeout = 3;
    std::size_t streamed = 0;
    net::CallOptions options;
    options.max_body = 1u << 20;
    options.on_data = [&](std::string_view piece) { streamed += piece.size(); };
    try {
      auto call = client.request(std::move(req), std::move(options));
      (void)co_await std::move(call);
    } catch (const net::TransportError&) {
    }
    client.close();
    if (streamed > (1u << 20)) throw std::logic_error("the body passed the call's bound");
  };
  against_peer(io, [&, bytes = std::string(data)] { peer.answer_one(bytes); }, fetching(url));
}

void websocket_upgrade(std::string_view data) {
  static RawPeer peer;
  const std::string url = "ws://127.0.0.1:" + std::to_string(peer.port) + "/stream";
  boost::asio::io_context io;
  against_peer(io, [&, bytes = std::string(data)] { peer.answer_one(bytes); }, read_websocket(url, true));
}

void websocket(std::string_view data) {
  static RawPeer peer;
  const std::string url = "ws://127.0.0.1:" + std::to_string(peer.port) + "/stream";
  boost::asio::io_context io;
  against_peer(io, [&, bytes = std::string(data)] { peer.serve_one(bytes); }, read_websocket(url, false));
}

}  // namespace executor::fuzz
