// The HTTP(S) server of the web interface: HTTP/1.1 with keep-alive on the
// one event loop, an ordered route table, middleware around every request,
// cookies, file answers, per-route body limits, a TLS certificate that can be
// replaced while serving, start and stop hooks and a graceful stop.
//
// Handlers and middleware are coroutines. An HttpError raised by either is
// answered as {"detail": ...} with its status; any other error is logged and
// answered 500 "Internal Server Error" without passing back through the
// middleware. The server keeps handlers, middleware and hooks for its whole
// life, so what their lambdas capture stays valid while they run.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/net/http_error.h"
#include "executor/net/router.h"

namespace boost::asio {
class io_context;
}

namespace executor::net {

// Values that belong to one request (the signed-in user, for one) and to the
// tasks started while handling it. Each request has its own; a task started
// from a handler takes a copy by value, so what it sees can't be changed by
// any other request.
class RequestContext {
 public:
  std::string get(std::string_view key, std::string_view fallback = "") const;
  void set(std::string key, std::string value);
  bool has(std::string_view key) const { return values_.find(key) != values_.end(); }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// The name=value pairs of a query or form text ("&" between pairs), percent-
// decoded with "+" as a space, in order; empty parts are skipped and a part
// without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view text);

struct HttpRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // as sent, with the query
  std::string path;    // percent-decoded, without the query
  std::string query;   // raw text after "?"
  Headers headers;     // in the order and letter case sent
  std::string body;
  // On a route whose handler answers over-long bodies: the size of a body
  // that passed the route's limit (its declared length, or for a chunked
  // body what had arrived when the read stopped); `body` is then empty.
  std::optional<size_t> over_limit;
  // Set by a route's head check to give the body less time to arrive than
  // the server's read time-out: a body a stranger may never send holds its
  // connection no longer than this.
  std::optional<double> body_within_s;
  // The body's length as the head declares it (Content-Length): 0 without a
  // body, nullopt for a chunked one. What a head check may size a request by.
  std::optional<size_t> declared_length;
  std::string client;  // the TCP peer's IP address; forwarding headers are not trusted
  uint16_t client_port = 0;
  bool secure = false;  // arrived over TLS
  PathParams params;    // from the matched route's pattern
  RequestContext ctx;

  // Header names match without regard to case; the first value wins.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> cookie(std::string_view name) const;
  std::map<std::string, std::string, std::less<>> cookies() const;
  // Percent-decoded query values ("+" is a space); the first value wins.
  std::optional<std::string> query_param(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> query_params() const;
  std::string param(std::string_view name) const;
  // The body parsed as JSON; a body that does not parse raises JsonError.
  Json json() const;
};

struct Cookie {
  std::string name;
  std::string value;
  std::optional<long long> max_age;
  std::string path = "/";
  std::string domain;      // empty: no Domain attribute
  std::string same_site = "lax";  // "lax", "strict", "none", or empty for none sent
  bool http_only = false;
  bool secure = false;

  // The Set-Cookie value; throws std::invalid_argument when the name or a
  // value holds characters a cookie cannot carry.
  std::string header_value() const;
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body instead of `body`: one copy that many answers point
  // at (a file's, see shared_file), never changed once shared.
  std::shared_ptr<const std::string> shared_body;

  // The bytes that go out: the shared copy when there is one, else `body`.
  std::string_view content() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
  // Makes `text` the body, dropping a shared copy.
  void replace_body(std::string text);

  static HttpResponse json(const Json& value, int status = 200);
  static HttpResponse text(std::string body, int status = 200, std::string_view media_type = "text/plain");
  static HttpResponse html(std::string body, int status = 200);
  static HttpResponse bytes(std::string body, std::string_view media_type, int status = 200);
  static HttpResponse redirect(std::string_view location, int status = 303);
  // The file's bytes as they are on disk now; the media type is guessed from
  // the name when empty. Throws when the file cannot be read.
  static HttpResponse file(const std::filesystem::path& path, std::string_view media_type = "",
                           const Headers& extra = {});
  // As file(), with the bytes from the process's one copy of the file,
  // which every answer of it shares: read again only when the file's time
  // or size has changed, so a file changed on disk is served as it now is.
  static HttpResponse shared_file(const std::filesystem::path& path, std::string_view media_type = "",
                                  const Headers& extra = {});
  // {"detail": ...} with the error's status and headers.
  static HttpResponse error(const HttpError& e);

  std::optional<std::string> header(std::string_view name) const;
  // Replaces every header of that name; throws std::invalid_argument for a
  // name or value that would break the header block.
  void set_header(std::string_view name, std::string_view value);
  void add_header(std::string_view name, std::string_view value);
  void set_cookie(const Cookie& cookie);
  void delete_cookie(std::string_view name, std::string_view path = "/");
};

// The media type for a file name ("text/html; charset=utf-8" for .html).
std::string guess_media_type(const std::filesystem::path& path);

using Handler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;
using Next = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&)>;
// Sees every request, routed or not; calls next(req) to go on (or answers
// itself) and may change the answer on its way out.
using Middleware = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest&, Next)>;
using Hook = std::function<boost::asio::awaitable<void>()>;
// Answers a request from its head alone (method, path, headers, client and
// the route's parameters; the body not read yet), or gives nullopt to read
// the body and run the handler. It runs before the middleware, between the
// head and the body read, so it can't wait. Its answer, or the error it
// raises, then goes out through the middleware like a handler's, the body is
// never read, and a connection
// with body bytes left unread closes after it: they can't be told apart from
// the next request.
using HeadCheck = std::function<std::optional<HttpResponse>(HttpRequest&)>;

// What the route table carries for each route.
struct Endpoint {
  Handler handler;
  HeadCheck head;  // empty: every request's body is read
};

using Router = RouteTable<Endpoint>;

// A TLS server context whose certificate can be replaced while serving: each
// new connection takes the pair loaded last, open ones keep theirs.
class ServerTls {
 public:
  // Throws std::runtime_error when the pair cannot be loaded.
  ServerTls(const std::filesystem::path& cert_chain_file, const std::filesystem::path& key_file);
  ~ServerTls();
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;

  // Loads a new pair for the connections that start from now on. A pair that
  // does not load (unreadable, not PEM, key not matching) raises
  // std::runtime_error and the pair in use stays.
  void load(const std::filesystem::path& cert_chain_file, const std::filesystem::path& key_file);

  // The context new connections take (an asio::ssl::context behind it).
  struct Context;
  std::shared_ptr<Context> current() const { return current_; }

 private:
  std::shared_ptr<Context> current_;
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;                        // 0: any free port (see HttpServer::port)
  size_t max_body = 64u << 20;         // routes without a limit of their own
  size_t max_header = 64u << 10;       // request line and headers
  double keep_alive_s = 5;             // an idle connection is closed after this
  double read_timeout_s = 60;          // a request body must arrive within this
  // And it must keep coming: a body that has brought n bytes (chunk framing
  // counted) is dropped once body_grace_s + n / body_min_rate seconds have
  // passed since its read began, so it averages body_min_rate after its
  // first seconds. A declared length L so has body_grace_s + L / rate at
  // most, and a chunked body, which declares none, is held to the same pace.
  double body_grace_s = BODY_GRACE_S;
  double body_min_rate = BODY_MIN_RATE;
  // An answer is held to a pace as a body is: once answer_grace_s +
  // n / answer_min_rate seconds have passed since its write began with n
  // bytes taken by the connection, it is given up and the connection
  // closed; read_timeout_s bounds the whole write. A client that does not
  // read holds its slot that long, not the read time-out.
  double answer_grace_s = ANSWER_GRACE_S;
  double answer_min_rate = ANSWER_MIN_RATE;
  // A TLS handshake must end within this: a client takes well under a
  // second, and a slot held for the read time-out is one a flood can fill.
  double handshake_timeout_s = 10;
  double graceful_s = 30;              // open requests may finish within this at stop
  int backlog = 1024;
  // Connections open at once, in all and from one client address; past
  // either the connection is answered 503 or 429 and closed. 0 for the total:
  // what the open-file limit leaves room for, after a reserve for the rest of
  // the process (at most MAX_CONNECTIONS).
  //
  // When the slots a client may take are full, a newcomer takes the slot of
  // an idle keep-alive connection from outside loopback instead: the longest
  // idle of the address that holds the most. Once half the slots outside
  // the loopback reserve are taken, one address may hold no more than half
  // of those still free (and always one): an address that fills its share
  // leaves the other half to the next, so a few addresses cannot take every
  // slot and a new one always finds room. max_per_client stays the cap
  // below that: 40 addresses stop at about 236 each of 10,000 slots by the
  // share, under its 256, with about 470 slots left free.
  size_t max_connections = 0;
  size_t max_per_client = 256;
  // Of the total, the slots that only clients at a LOOPBACK address take
  // (127.0.0.2 and the rest of 127/8 count as any other address), at most
  // half the total: the app window, the tray and local programs (a tunnel's
  // end, too) stay served while strangers hold every other slot.
  size_t local_reserve = LOCAL_RESERVE;
  // Over TLS a refusal waits for the handshake, so that the client reads its
  // sentence; past this many refusals at once the rest are closed unanswered.
  size_t max_refusing = 64;
  static constexpr size_t MAX_CONNECTIONS = 10000;
  static constexpr size_t FILES_RESERVED = 256;
  // Latency and a TLS record or two: what a client on a slow link needs
  // before its body's first bytes, and about what a head already has.
  static constexpr double BODY_GRACE_S = 2;
  // 128 kbit/s, below any link a browser or a signal service posts from:
  // a 64 KiB body has 6 s, 1 MiB 66 s (so read_timeout_s bounds it), and a
  // stranger keeps a slot only by sending that much every second.
  static constexpr double BODY_MIN_RATE = 16 * 1024;
  // A phone's round trips and slow start before the first bytes move.
  static constexpr double ANSWER_GRACE_S = 2;
  // 32 kbit/s, the pace of a phone on GPRS and below any EDGE or 3G link
  // in a poor signal: the page's largest script, 36 KB compressed, has 11 s
  // and 108 KB plain 29 s (what the connection's buffers take at once
  // comes free), where a client that stops reading gives its slot up in a
  // few seconds rather than the read time-out's minute. Answers go out to
  // the slowest links a trader uses, so the floor is a quarter of a body's.
  static constexpr double ANSWER_MIN_RATE = 4 * 1024;
  // A browser opens six connections a host; a few windows and the local
  // programs fit in this with room to spare.
  static constexpr size_t LOCAL_RESERVE = 64;
};

class HttpServer {
 public:
  HttpServer(boost::asio::any_io_executor ex, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  Router& router();
  void route(std::vector<std::string> methods, std::string_view pattern, Handler handler, RouteLimits limits = {},
             HeadCheck head = {});
  // Middleware runs in the order added, the first added outermost.
  void use(Middleware middleware);
  // A head check every request passes, matched to a route or not, before its
  // route's own, in the order added; the first answer wins. For refusals
  // middleware makes from the head alone, so that they need not wait for a
  // body: the middleware still runs on the request as on any other.
  void use_head(HeadCheck check);
  void on_startup(Hook hook);
  void on_shutdown(Hook hook);
  // Runs once on the loop when a stop is asked, before the open requests are
  // let finish: what they wait on outside the process can be ended there, so
  // that a silent peer does not hold the stop.
  void on_stopping(std::function<void()> hook);
  // Serve HTTPS with this context (set before serve()).
  void set_tls(std::shared_ptr<ServerTls> tls);
  std::shared_ptr<ServerTls> tls() const;

  // Opens the listening socket (at most once); throws std::runtime_error when
  // the address cannot be bound. serve() calls it when it has not been called.
  void listen();
  // The port listened on, once listening; else 0.
  int port() const;

  // Runs the start hooks, then serves until stop(); then lets open requests
  // finish (idle connections are closed at once), ends the connections and
  // runs the stop hooks. A start hook that fails ends serve() with its error;
  // nothing is served and the stop hooks don't run.
  boost::asio::awaitable<void> serve();
  // Runs serve() on io and returns when it has ended (errors are rethrown).
  void run(boost::asio::io_context& io);
  // The exit flag: makes serve() stop gracefully. Safe from any thread.
  void stop();
  bool stopping() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace executor::net
