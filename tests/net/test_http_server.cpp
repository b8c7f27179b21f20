#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <list>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "executor/net/http_server.h"
#include "executor/net/loop.h"
#include "executor/net/wakeup.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

using namespace executor;
using namespace executor::net;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Coroutine lambdas take what they use as parameters: captures live in the
// lambda object, which is gone once the coroutine first suspends. Handlers
// and middleware are kept by the server, so their captures stay valid.

namespace test_http_server {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Reply {
  int status = 0;
  Headers headers;
  std::string body;
  std::string header(std::string_view name) const {
    for (auto& [k, v] : headers) {
      if (beast::iequals(k, name)) return v;
    }
    return "";
  }
  Json json() const { return Json::parse(body); }
};

// A keep-alive HTTP/1.1 client over plain TCP or TLS.
template <typename Stream>
class BasicClient {
 public:
  explicit BasicClient(Stream s) : stream_(std::move(s)) {}

  awaitable<Reply> send(std::string method, std::string target, std::string body = "", Headers headers = {}) {
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    for (auto& [k, v] : headers) req.insert(k, v);
    req.body() = std::move(body);
    req.prepare_payload();
    co_await http::async_write(stream_, req, asio::use_awaitable);
    co_return co_await read();
  }

  // Writes bytes as they are and reads one answer.
  awaitable<Reply> raw(std::string bytes) {
    co_await asio::async_write(stream_, asio::buffer(bytes), asio::use_awaitable);
    co_return co_await read();
  }

  // True when the server has closed the connection (the next read ends).
  awaitable<bool> closed_by_server() {
    char c;
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(&c, 1), use_tuple);
    co_return ec.failed();
  }

  Stream& stream() { return stream_; }

 private:
  awaitable<Reply> read() {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    co_await http::async_read(stream_, buf_, parser, asio::use_awaitable);
    Reply r{static_cast<int>(parser.get().result_int()), {}, parser.get().body()};
    for (auto& f : parser.get()) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    co_return r;
  }

  Stream stream_;
  beast::flat_buffer buf_;
};

using Client = BasicClient<beast::tcp_stream>;
using TlsClient = BasicClient<beast::ssl_stream<beast::tcp_stream>>;

awaitable<Client> connect(int port) {
  beast::tcp_stream s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_return Client(std::move(s));
}

awaitable<TlsClient> connect_tls(int port, ssl::context& ctx) {
  beast::ssl_stream<beast::tcp_stream> s(co_await asio::this_coro::executor, ctx);
  co_await beast::get_lowest_layer(s).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                    asio::use_awaitable);
  co_await s.async_handshake(ssl::stream_base::client, asio::use_awaitable);
  co_return TlsClient(std::move(s));
}

// A connection from another loopback address (127.0.0.2, ...).
awaitable<Client> connect_from(int port, std::string from) {
  tcp::socket sock(co_await asio::this_coro::executor);
  sock.open(tcp::v4());
  sock.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  co_return Client(beast::tcp_stream(std::move(sock)));
}

// One request on a fresh connection.
awaitable<Reply> fetch(int port, std::string method, std::string target, std::string body = "", Headers h = {}) {
  auto c = co_await connect(port);
  co_return co_await c.send(std::move(method), std::move(target), std::move(body), std::move(h));
}

// Runs a shell command off the loop, so that the server keeps answering.
awaitable<test::CommandResult> shell(std::string command) {
  // Built apart from the co_await: GCC 12 destroys temporaries of a
  // co_await expression twice.
  auto op = Blocking::shared().run([command] { return test::sh(command); });
  co_return co_await std::move(op);
}

// Resolves waiters once `count` calls have arrived.
class Gate {
 public:
  Gate(asio::any_io_executor ex, int count) : timer_(ex, asio::steady_timer::time_point::max()), left_(count) {}
  awaitable<void> arrive() {
    if (--left_ <= 0) timer_.cancel();
    while (left_ > 0) co_await timer_.async_wait(use_tuple);
  }
  void open() {
    left_ = 0;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  int left_;
};

// A server on a free port, served by a task on `io`.
struct Harness {
  explicit Harness(ServerOptions opt = {}) : server(io.get_executor(), opt) {}
  ~Harness() {
    if (serving.valid() && !serving.done()) finish();
  }
  void start() {
    server.listen();
    serving = spawn(io.get_executor(), server.serve());
  }
  // Stops the server and waits until serve() has returned.
  void finish() {
    server.stop();
    test::run(io, serving.wait());
  }
  template <typename T>
  T run(awaitable<T> op) {
    return test::run(io, with_timeout(std::move(op), 120));
  }
  int port() const { return server.port(); }

  asio::io_context io;
  HttpServer server;
  Task serving;
};

awaitable<HttpResponse> ok_text(HttpRequest&) { co_return HttpResponse::text("ok"); }

// ---- route table -------------------------------------------------------------

TEST(Router, PatternsMatchSegmentsAndTails) {
  struct Case {
    const char* pattern;
    const char* path;
    std::optional<PathParams> want;
  };
  const Case cases[] = {
      {"/api/users/{name}", "/api/users/bob", PathParams{{"name", "bob"}}},
      {"/api/users/{name}", "/api/users/", std::nullopt},
      {"/api/users/{name}", "/api/users/a/b", std::nullopt},
      {"/postback/{ref}/{secret}", "/postback/r1/s2", PathParams{{"ref", "r1"}, {"secret", "s2"}}},
      {"/postback/{rest:path}", "/postback/a/b/c", PathParams{{"rest", "a/b/c"}}},
      {"/postback/{rest:path}", "/postback/", PathParams{{"rest", ""}}},
      {"/postback/{rest:path}", "/postback", std::nullopt},
      {"/files/{name}.json", "/files/a.b.json", PathParams{{"name", "a.b"}}},
      {"/api", "/api/", std::nullopt},
      {"/", "/", PathParams{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathPattern(c.pattern).match(c.path), c.want) << c.pattern << " vs " << c.path;
  }
  for (const char* bad : {"api", "/a/{", "/a/{x:int}", "/a/{rest:path}/b", "/a/{x}{y}", "/a/{}", "/a}"}) {
    EXPECT_THROW(PathPattern{bad}, std::invalid_argument) << bad;
  }
}

TEST(Router, FirstMatchWinsAndAllowNamesTheFirstPathMatch) {
  RouteTable<int> t;
  t.add({"post"}, "/postback/{ref}/{secret}", 1);
  t.add({"GET", "POST", "PUT"}, "/postback/{rest:path}", 2);
  t.add({"GET", "POST", "PUT"}, "/postback", 3);
  t.add({"DELETE"}, "/api/users/{name}", 4);
  t.add({"GET"}, "/api/users/{name}/x", 5);
  // Paths without parameters, before and after patterns that match them too.
  t.add({"GET"}, "/api/users/me", 6);
  t.add({"GET"}, "/files/a", 7);
  t.add({"GET", "PUT"}, "/files/{name}", 8);
  t.add({"GET"}, "/api/users/me", 9);
  using M = RouteTable<int>::Match;
  struct Case {
    const char* method;
    const char* path;
    M::Kind kind;
    int target;  // of the route found, or the one the 405 names
  };
  const Case cases[] = {
      {"POST", "/postback/a/b", M::Found, 1},   {"PUT", "/postback/a/b", M::Found, 2},
      {"POST", "/postback/a/b/c", M::Found, 2}, {"GET", "/postback", M::Found, 3},
      {"DELETE", "/postback/a/b", M::MethodNotAllowed, 1}, {"GET", "/api/users/x", M::MethodNotAllowed, 4},
      {"GET", "/nowhere", M::NotFound, 0},
      {"GET", "/api/users/me", M::Found, 6},    {"DELETE", "/api/users/me", M::Found, 4},
      {"PUT", "/api/users/me", M::MethodNotAllowed, 4},
      {"GET", "/files/a", M::Found, 7},         {"PUT", "/files/a", M::Found, 8},
      {"POST", "/files/a", M::MethodNotAllowed, 7}, {"GET", "/files/b", M::Found, 8},
      {"GET", "/files/a/", M::NotFound, 0},
  };
  for (const auto& c : cases) {
    auto m = t.match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.path;
    EXPECT_EQ(m.route ? m.route->target : 0, c.target) << c.method << " " << c.path;
  }
  EXPECT_EQ(t.match("DELETE", "/postback/a/b").allow(), "POST");
  EXPECT_EQ(t.match("PATCH", "/postback/a").allow(), "GET, POST, PUT");
}

// ---- default answers, errors, parameters -------------------------------------

TEST(HttpServer, DefaultAnswersAndErrors) {
  Harness h;
  h.server.route({"DELETE"}, "/api/users/{name}", ok_text);
  h.server.route({"GET"}, "/refuse", [](HttpRequest&) -> awaitable<HttpResponse> {
    throw HttpError(409, "Close the open positions first.");
  });
  h.server.route({"GET"}, "/refuse-list", [](HttpRequest&) -> awaitable<HttpResponse> {
    HttpError e(422, Json::array({{{"loc", {"query", "limit"}}, {"msg", "not an integer"}}}));
    e.headers.emplace_back("X-Why", "limit");
    throw e;
  });
  h.server.route({"GET"}, "/boom", [](HttpRequest&) -> awaitable<HttpResponse> {
    throw std::runtime_error("secret-free failure");
  });
  h.start();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/nothing/here", 404, R"({"detail":"Not Found"})"},
      {"GET", "/api/users/bob", 405, R"({"detail":"Method Not Allowed"})"},
      {"GET", "/refuse", 409, R"({"detail":"Close the open positions first."})"},
      {"GET", "/refuse-list", 422, R"({"detail":[{"loc":["query","limit"],"msg":"not an integer"}]})"},
      {"GET", "/boom", 500, "Internal Server Error"},
      {"DELETE", "/api/users/bob", 200, "ok"},
  };
  for (const auto& c : cases) {
    Reply r = h.run(fetch(h.port(), c.method, c.target));
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    if (c.status == 405) { EXPECT_EQ(r.header("Allow"), "DELETE"); }
    if (c.status == 500) { EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8"); }
    if (c.status == 422) { EXPECT_EQ(r.header("X-Why"), "limit"); }
  }
  // A request that is not HTTP gets 400 and the connection ends.
  Reply bad = h.run([](int port) -> awaitable<Reply> {
    auto c = co_await connect(port);
    co_return co_await c.raw("GARBAGE\r\n\r\n");
  }(h.port()));
  EXPECT_EQ(bad.status, 400);
}

// The bytes of the answers on one connection, as sent: the status line, the
// handler's headers in their order but for the connection's and the length's,
// which the server writes itself; a HEAD answer without its body; the
// connection kept or closed as each protocol version and request ask.
TEST(HttpServer, AnswersGoOutAsTheirHeadsAndBodiesAsk) {
  Harness h;
  h.server.route({"GET", "HEAD"}, "/h", [](HttpRequest&) -> awaitable<HttpResponse> {
    HttpResponse res = HttpResponse::text("ok");
    res.set_header("X-One", "1");
    res.set_header("Content-Length", "99");
    res.set_header("X-Two", "2");
    co_return res;
  });
  h.server.route({"GET"}, "/same", [](HttpRequest&) -> awaitable<HttpResponse> {
    HttpResponse res;
    res.status = 304;
    res.set_header("ETag", "\"t1\"");
    co_return res;
  });
  h.start();
  const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nX-One: 1\r\nX-Two: 2\r\n";
  const std::string ok_10 = "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nX-One: 1\r\nX-Two: 2\r\n";
  const std::string close_it = "GET /h HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  const std::string closed_ok = ok_head + "Connection: close\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    const char* what;
    std::string sent;
    std::string answered;  // everything until the server closes
  };
  const Case cases[] = {
      {"kept, then closed", "GET /h HTTP/1.1\r\nHost: a\r\n\r\n" + close_it,
       ok_head + "Content-Length: 2\r\n\r\nok" + closed_ok},
      {"HEAD: the length without the body", "HEAD /h HTTP/1.1\r\nHost: a\r\n\r\n" + close_it,
       ok_head + "Content-Length: 2\r\n\r\n" + closed_ok},
      {"HTTP/1.0 asking to keep, then not",
       "GET /h HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /h HTTP/1.0\r\n\r\n",
       ok_10 + "Connection: keep-alive\r\nContent-Length: 2\r\n\r\nok" + ok_10 + "Content-Length: 2\r\n\r\nok"},
      {"304", "GET /same HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\nETag: \"t1\"\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    const std::string got = h.run([](int port, std::string sent) -> awaitable<std::string> {
      auto client = co_await connect(port);
      co_await asio::async_write(client.stream(), asio::buffer(sent), asio::use_awaitable);
      std::string all;
      co_await asio::async_read(client.stream(), asio::dynamic_buffer(all), use_tuple);
      co_return all;
    }(h.port(), c.sent));
    EXPECT_EQ(got, c.answered) << c.what;
  }
}

TEST(HttpServer, PathQueryAndClientAddress) {
  Harness h;
  h.server.route({"GET"}, "/files/{owner}/{rest:path}", [](HttpRequest& req) -> awaitable<HttpResponse> {
    co_return HttpResponse::json({{"owner", req.param("owner")},
                                  {"rest", req.param("rest")},
                                  {"q", req.query_param("q").value_or("<none>")},
                                  {"client", req.client},
                                  {"path", req.path}});
  });
  h.start();
  Json got = h.run(fetch(h.port(), "GET", "/files/a%20b/x/y%2Fz.txt?q=1+2%26&q=second")).json();
  EXPECT_EQ(got["owner"], "a b");
  EXPECT_EQ(got["rest"], "x/y/z.txt");
  EXPECT_EQ(got["q"], "1 2&");
  EXPECT_EQ(got["client"], "127.0.0.1");
  EXPECT_EQ(got["path"], "/files/a b/x/y/z.txt");
}

// ---- middleware and the request context --------------------------------------

TEST(HttpServer, MiddlewareSeesEveryRequestAndShapesTheAnswer) {
  Harness h;
  std::vector<std::string> seen;
  h.server.use([&seen](HttpRequest& req, Next next) -> awaitable<HttpResponse> {
    seen.push_back(req.method + " " + req.path);
    if (req.path.starts_with("/api/") && !req.cookie("xs"))
      co_return HttpResponse::json({{"error", "login required"}}, 401);
    req.ctx.set("executor_user", req.cookie("xs").value_or(""));
    auto res = co_await next(req);
    res.set_header("X-Guard", "1");
    co_return res;
  });
  h.server.route({"GET"}, "/api/me", [](HttpRequest& req) -> awaitable<HttpResponse> {
    co_return HttpResponse::json({{"user", req.ctx.get("executor_user")}});
  });
  h.server.route({"GET"}, "/boom", [](HttpRequest&) -> awaitable<HttpResponse> { throw std::logic_error("x"); });
  h.start();

  Reply refused = h.run(fetch(h.port(), "GET", "/api/me"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"login required"})");
  Reply unknown_api = h.run(fetch(h.port(), "GET", "/api/unknown"));
  EXPECT_EQ(unknown_api.status, 401);  // the guard comes before routing

  Reply me = h.run(fetch(h.port(), "GET", "/api/me", "", {{"Cookie", "other=1; xs=alice"}}));
  EXPECT_EQ(me.json()["user"], "alice");
  EXPECT_EQ(me.header("X-Guard"), "1");
  Reply missing = h.run(fetch(h.port(), "GET", "/no/route"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("X-Guard"), "1");
  Reply boom = h.run(fetch(h.port(), "GET", "/boom"));
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.header("X-Guard"), "");  // a crash does not pass back through

  EXPECT_EQ(seen, (std::vector<std::string>{"GET /api/me", "GET /api/unknown", "GET /api/me", "GET /no/route",
                                            "GET /boom"}));
}

TEST(HttpServer, TasksStartedFromARequestKeepItsContext) {
  Harness h;
  TaskGroup tasks(h.io.get_executor());
  Gate all_in(h.io.get_executor(), 3);
  std::map<std::string, std::string> task_saw;  // request id -> user seen by its task
  h.server.use([](HttpRequest& req, Next next) -> awaitable<HttpResponse> {
    req.ctx.set("executor_user", req.header("X-User").value_or(""));
    co_return co_await next(req);
  });
  h.server.route({"GET"}, "/work/{id}", [&](HttpRequest& req) -> awaitable<HttpResponse> {
    co_await all_in.arrive();  // all three requests are in flight together
    tasks.spawn([](RequestContext ctx, std::string id, std::map<std::string, std::string>& out) -> awaitable<void> {
      co_await sleep_for(0);
      out[id] = ctx.get("executor_user", "<unset>");
    }(req.ctx, req.param("id"), task_saw));
    co_return HttpResponse::text(req.ctx.get("executor_user", "<unset>"));
  });
  h.start();
  // Header lists come in as parameters: braced lists inside a co_await trip GCC 12.
  auto replies = h.run([](int port, Headers alice, Headers bob) -> awaitable<std::vector<std::string>> {
    using namespace asio::experimental::awaitable_operators;
    auto t = co_await (fetch(port, "GET", "/work/1", "", alice) &&
                       fetch(port, "GET", "/work/2", "", bob) &&
                       fetch(port, "GET", "/work/3"));
    co_return std::vector<std::string>{std::get<0>(t).body, std::get<1>(t).body, std::get<2>(t).body};
  }(h.port(), {{"X-User", "alice"}}, {{"X-User", "bob"}}));
  h.run(tasks.join());
  EXPECT_EQ(replies, (std::vector<std::string>{"alice", "bob", ""}));
  EXPECT_EQ(task_saw, (std::map<std::string, std::string>{{"1", "alice"}, {"2", "bob"}, {"3", ""}}));
}

// ---- keep-alive under load ------------------------------------------------------

TEST(HttpServer, ServesTwoHundredConcurrentKeepAliveConnections) {
  constexpr int kClients = 200;
  Harness h;
  Gate all_in(h.io.get_executor(), kClients);
  h.server.route({"GET"}, "/gate", [&all_in](HttpRequest& req) -> awaitable<HttpResponse> {
    co_await all_in.arrive();  // answers only once every client has a request in flight
    co_return HttpResponse::json({{"port", req.client_port}});
  });
  h.server.route({"GET"}, "/again", [](HttpRequest& req) -> awaitable<HttpResponse> {
    co_return HttpResponse::json({{"port", req.client_port}});
  });
  h.start();
  int same_connection = h.run([](int port) -> awaitable<int> {
    TaskGroup group(co_await asio::this_coro::executor);
    int same = 0;
    for (int i = 0; i < kClients; ++i) {
      group.spawn([](int port, int& same) -> awaitable<void> {
        auto c = co_await connect(port);
        Reply first = co_await c.send("GET", "/gate");
        Reply second = co_await c.send("GET", "/again");
        Reply third = co_await c.send("GET", "/again");
        if (first.status == 200 && first.json() == second.json() && second.json() == third.json()) ++same;
      }(port, same));
    }
    co_await group.join();
    co_return same;
  }(h.port()));
  EXPECT_EQ(same_connection, kClients);
}

TEST(HttpServer, ConnectionsPastTheCapsAreRefusedWithAnAnswerAndOneWarning) {
  ServerOptions opt;
  opt.max_connections = 6;
  opt.max_per_client = 4;
  Harness h(opt);
  h.server.route({"GET"}, "/", ok_text);
  h.start();
  test::LogCapture logs;
  h.run([](int port) -> awaitable<void> {
    // Open connections, each known to the server by its answered request.
    std::list<Client> open;
    auto keep = [&open](Client c) -> awaitable<void> {
      Reply r = co_await c.send("GET", "/");
      EXPECT_EQ(r.status, 200);
      open.push_back(std::move(c));
    };
    // The refused connection is answered before anything is sent, then closed.
    auto refused = [](Client c) -> awaitable<Reply> {
      Reply r = co_await c.raw("");
      EXPECT_TRUE(co_await c.closed_by_server());
      co_return r;
    };
    for (int i = 0; i < 4; ++i) co_await keep(co_await connect(port));
    for (int i = 0; i < 3; ++i) {
      Reply r = co_await refused(co_await connect(port));
      EXPECT_EQ(r.status, 429);
      EXPECT_EQ(r.json()["detail"], "Too many connections from this address; close some and try again.");
    }
    // Strangers with a request on its way: a slot in use gives no way.
    std::list<Client> sending;
    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
      sending.push_back(co_await connect_from(port, from));
      co_await asio::async_write(sending.back().stream(), asio::buffer(std::string_view("GET / HTTP/1.1\r\n")),
                                 asio::use_awaitable);
    }
    Reply full = co_await refused(co_await connect_from(port, "127.0.0.4"));
    EXPECT_EQ(full.status, 503);
    EXPECT_EQ(full.json()["detail"], "The server has too many connections open; try again shortly.");
    // A closed connection makes room again, once the server has seen it go.
    open.front().stream().close();
    open.pop_front();
    int status = 0;
    for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
      Client c = co_await connect(port);
      try {
        status = (co_await c.send("GET", "/")).status;
      } catch (const boost::system::system_error&) {
        status = 0;  // refused while the request was on its way
      }
      if (status != 200) co_await sleep_for(0.02);
    }
    EXPECT_EQ(status, 200);
  }(h.port()));
  // Four refusals, one warning within the period.
  const auto warnings = logs.messages("WARNING", "executor.http");
  ASSERT_EQ(warnings.size(), 1u) << logs.text();
  EXPECT_EQ(warnings[0], "refusing connections from 127.0.0.1: it has 4 open, the most one client may");
}

// What one more request on an open connection meets: its status, "closed"
// when the server had closed it cleanly (FIN, the request read and dropped),
// else the error, such as a reset that destroyed the request unseen.
awaitable<std::string> one_more(Client& c) {
  try {
    co_return std::to_string((co_await c.send("GET", "/")).status);
  } catch (const boost::system::system_error& e) {
    co_return e.code() == http::error::end_of_stream ? "closed" : e.code().message();
  }
}

// Strangers fill the 8 slots outside the loopback reserve with idle keep-alive
// connections, none from more than a fair share: a newcomer from another
// address takes the slot of the address that holds the most, its longest
// idle, which ends with FIN; a request on its way, the loopback clients'
// connections and the rest are kept.
TEST(HttpServer, AnIdleConnectionGivesItsSlotToANewcomerAndNoAddressTakesMoreThanItsShare) {
  ServerOptions opt;
  opt.max_connections = 12;
  opt.local_reserve = 4;
  opt.keep_alive_s = 10;  // idle ones stay until something makes them go
  Harness h(opt);
  h.server.route({"GET"}, "/", ok_text);
  h.start();
  h.run([](int port) -> awaitable<void> {
    struct Open {
      std::string from;
      Client client;
    };
    std::list<Open> open;
    auto keep = [&open, port](std::string from) -> awaitable<int> {
      Client c = co_await connect_from(port, from);
      int status = 0;
      try {
        status = (co_await c.send("GET", "/")).status;
      } catch (const boost::system::system_error&) {
      }
      if (status == 200) open.push_back({from, std::move(c)});
      co_return status;
    };
    for (int i = 0; i < 2; ++i) EXPECT_EQ(co_await keep("127.0.0.1"), 200);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(co_await keep("127.0.0.2"), 200);
    EXPECT_EQ(co_await keep("127.0.0.3"), 200);
    // Half the 8 are taken: an address holds at most half of what is left.
    Client past_share = co_await connect_from(port, "127.0.0.2");
    EXPECT_EQ((co_await past_share.raw("")).status, 429) << "3 of the 4 left is past its share";
    EXPECT_EQ(co_await keep("127.0.0.3"), 200);
    Client sending = co_await connect_from(port, "127.0.0.4");
    co_await asio::async_write(sending.stream(), asio::buffer(std::string_view("GET / HTTP/1.1\r\n")),
                               asio::use_awaitable);
    EXPECT_EQ(co_await keep("127.0.0.5"), 200);
    EXPECT_EQ(co_await keep("127.0.0.6"), 200);
    // All 8 are taken; two newcomers each take the slot of 127.0.0.2's
    // longest idle connection.
    const size_t before = open.size();
    for (const char* from : {"127.0.0.7", "127.0.0.8"}) EXPECT_EQ(co_await keep(from), 200) << from;
    std::vector<std::string> met;
    for (auto it = open.begin(); it != open.end() && met.size() < before; ++it) {
      const std::string got = co_await one_more(it->client);
      met.push_back(it->from + " " + got);
    }
    EXPECT_EQ(met, (std::vector<std::string>{"127.0.0.1 200", "127.0.0.1 200", "127.0.0.2 closed", "127.0.0.2 closed",
                                             "127.0.0.2 200", "127.0.0.3 200", "127.0.0.3 200", "127.0.0.5 200",
                                             "127.0.0.6 200"}));
    // The request on its way was not cut.
    co_await asio::async_write(sending.stream(), asio::buffer(std::string_view("Host: x\r\n\r\n")),
                               asio::use_awaitable);
    std::string answer(64, '\0');
    const size_t n = co_await sending.stream().async_read_some(asio::buffer(answer), asio::use_awaitable);
    EXPECT_EQ(answer.substr(0, std::min<size_t>(n, 15)), "HTTP/1.1 200 OK");
  }(h.port()));
}

// What a client reading an answer at its own pace got before the server
// closed the connection (it closes after the answer, or on giving it up).
struct PacedRead {
  size_t got = 0;
  bool closed = false;
};

// Asks `target` from `from` with a receive buffer of `buffer` bytes, reads
// about `rate` bytes a second (none at all for 0) for `slow_s`, then as fast
// as it can until the server closes the connection or `for_s` has passed:
// an answer given up ends short, one kept comes whole.
awaitable<PacedRead> read_at(int port, std::string from, std::string target, int buffer, double rate, double slow_s,
                             double for_s) {
  tcp::socket sock(co_await asio::this_coro::executor);
  sock.open(tcp::v4());
  sock.set_option(asio::socket_base::receive_buffer_size(buffer));
  sock.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  const std::string ask = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(sock, asio::buffer(ask), asio::use_awaitable);
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [start] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  PacedRead r;
  std::vector<char> buf(1 << 16);
  while (elapsed() < for_s) {
    const bool slow = elapsed() < slow_s;
    if (slow && rate <= 0) {
      co_await sleep_for(0.05);
      continue;
    }
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), use_tuple);
    r.got += n;
    if (ec) {
      r.closed = ec == asio::error::eof;
      break;
    }
    if (slow) co_await sleep_for(static_cast<double>(r.got) / rate - elapsed());
  }
  co_return r;
}

// Strangers ask a large file and never read it, and fill the slots outside
// the loopback reserve with another that reads just above the answers'
// floor and one below it. The answers that do not keep the pace are given
// up well before the read time-out, their slots go to a newcomer, and every
// answer of the file points at the one copy the server keeps of it.
TEST(HttpServer, AnAnswerThatStopsMovingIsGivenUpAndEveryAnswerOfAFileSharesOneCopy) {
  test::TempDir dir;
  const auto big = dir.path() / "big.js";
  // Past what the connection's buffers take at once (4 MiB at most here).
  constexpr size_t kSize = 8u << 20;
  constexpr double kFloor = 1 << 20;
  test::write_file(big, std::string(kSize, 'j'));
  ServerOptions opt;
  opt.max_connections = 8;
  opt.local_reserve = 2;
  opt.answer_grace_s = 0.5;
  opt.answer_min_rate = kFloor;
  opt.read_timeout_s = 60;
  Harness h(opt);
  h.server.route({"GET"}, "/big.js", [big](HttpRequest&) -> awaitable<HttpResponse> {
    co_return HttpResponse::shared_file(big);
  });
  h.server.route({"GET"}, "/", ok_text);
  h.start();
  const auto copy = HttpResponse::shared_file(big).shared_body;
  ASSERT_TRUE(copy);
  EXPECT_EQ(HttpResponse::shared_file(big).shared_body.get(), copy.get()) << "read once while the file stays as it is";
  struct Seen {
    std::vector<PacedRead> idle;
    PacedRead above, below;
    long held_while_stuck = 0;
    int newcomer = 0;
  };
  const Seen seen = h.run([](int port, std::shared_ptr<const std::string> copy) -> awaitable<Seen> {
    Seen seen;
    seen.idle.resize(4);
    TaskGroup group(co_await asio::this_coro::executor);
    auto into = [](awaitable<PacedRead> op, PacedRead& out) -> awaitable<void> { out = co_await std::move(op); };
    constexpr double kSlow = 8, kFor = 20;
    for (size_t i = 0; i < seen.idle.size(); ++i)
      group.spawn(
          into(read_at(port, "127.0.0." + std::to_string(2 + i), "/big.js", 4096, 0, kSlow, kFor), seen.idle[i]));
    group.spawn(into(read_at(port, "127.0.0.20", "/big.js", 1 << 16, 1.25 * kFloor, kSlow, kFor), seen.above));
    group.spawn(into(read_at(port, "127.0.0.21", "/big.js", 1 << 16, kFloor / 4, kSlow, kFor), seen.below));
    for (int i = 0; i < 100 && copy.use_count() < 9; ++i) co_await sleep_for(0.02);
    seen.held_while_stuck = copy.use_count();
    for (int attempt = 0; attempt < 300 && seen.newcomer != 200; ++attempt) {
      try {
        Client c = co_await connect_from(port, "127.0.0.30");
        seen.newcomer = (co_await c.send("GET", "/")).status;
      } catch (const boost::system::system_error&) {
      }
      if (seen.newcomer != 200) co_await sleep_for(0.05);
    }
    co_await group.join();
    co_return seen;
  }(h.port(), copy));
  // The test's two handles and the server's, and one for each of the six
  // answers going out: none has bytes of its own.
  EXPECT_EQ(seen.held_while_stuck, 9);
  EXPECT_EQ(seen.newcomer, 200) << "the given-up answers' slots came free";
  EXPECT_TRUE(seen.above.closed && seen.above.got > kSize) << seen.above.got;
  for (const PacedRead& r : seen.idle) EXPECT_TRUE(r.closed && r.got < kSize) << r.got << " read of a stuck answer";
  EXPECT_TRUE(seen.below.closed && seen.below.got < kSize) << seen.below.got << " read below the floor";
}

// What a client sending a body piece by piece met: the server's answer, if
// any, and when the server ended the connection.
struct Trickled {
  std::string answer;
  std::optional<double> closed_after_s;  // nullopt: still open when the client gave up
};

// Sends the head of a `size`-byte body (chunked or with its length), then
// `piece` bytes of it (a chunk each when chunked) every `every_s`, while
// reading what the server sends until it closes the connection or `for_s`
// has passed.
awaitable<Trickled> trickle(Client c, bool chunked, size_t size, size_t piece, double every_s, double for_s) {
  using namespace asio::experimental::awaitable_operators;
  const auto start = std::chrono::steady_clock::now();
  const std::string head = std::string("POST /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n") +
                           (chunked ? "Transfer-Encoding: chunked" : "Content-Length: " + std::to_string(size)) +
                           "\r\n\r\n";
  auto sending = [](Client& c, std::string head, bool chunked, size_t size, size_t piece, double every_s,
                    double for_s) -> awaitable<void> {
    const auto until = std::chrono::steady_clock::now() + seconds_to_duration(for_s);
    std::string out = std::move(head);
    for (size_t sent = 0; sent < size && std::chrono::steady_clock::now() < until; sent += piece) {
      const std::string bytes(std::min(piece, size - sent), 'b');
      out += chunked ? fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes) : bytes;
      if (chunked && sent + piece >= size) out += "0\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(c.stream().socket(), asio::buffer(out), use_tuple);
      if (ec) break;
      out.clear();
      co_await sleep_for(every_s);
    }
    // Then the answer, or the close, decides.
    co_await sleep_for(std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count());
  };
  auto reading = [](Client& c, Trickled& got, std::chrono::steady_clock::time_point start) -> awaitable<void> {
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] = co_await c.stream().socket().async_read_some(asio::buffer(buf), use_tuple);
      got.answer.append(buf.data(), n);
      if (ec == asio::error::operation_aborted) co_return;  // the client gave up first
      if (ec) break;
    }
    got.closed_after_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  Trickled got;
  co_await (sending(c, head, chunked, size, piece, every_s, for_s) || reading(c, got, start));
  co_return got;
}

// Strangers (127.0.0.2 and on) fill every slot they may take with bodies that
// come a byte at a time: the slots kept for loopback still serve 127.0.0.1,
// and the server ends the slow bodies by the pace though they keep coming,
// in a second or so here, where the read time-out would give them a minute.
TEST(HttpServer, SlowBodiesAreEndedByThePaceAndTheLoopbackReserveStaysServed) {
  ServerOptions opt;
  opt.max_connections = 12;
  opt.local_reserve = 4;
  opt.body_grace_s = 1;
  opt.body_min_rate = 200;  // bytes a second; the slow ones send 10 (60 chunked)
  Harness h(opt);
  h.server.route({"GET"}, "/", ok_text);
  h.server.route({"POST"}, "/slow", [](HttpRequest& req) -> awaitable<HttpResponse> {
    co_return HttpResponse::text(std::to_string(req.body.size()));
  });
  h.start();
  constexpr double kGiveUp = 10;
  struct Seen {
    std::vector<Trickled> slow;
    Trickled paced;
    int local = 0;
  };
  const Seen seen = h.run([](int port) -> awaitable<Seen> {
    Seen seen;
    seen.slow.resize(11);
    TaskGroup group(co_await asio::this_coro::executor);
    auto keep = [](awaitable<Trickled> op, Trickled& into) -> awaitable<void> { into = co_await std::move(op); };
    // One that keeps the pace (500 bytes a second, past the grace), in first.
    Client first = co_await connect_from(port, "127.0.0.2");
    group.spawn(keep(trickle(std::move(first), false, 1000, 50, 0.1, kGiveUp), seen.paced));
    co_await sleep_for(0.1);
    for (size_t i = 0; i < seen.slow.size(); ++i) {
      // Each from an address of its own: none is past its share of the slots.
      Client c = co_await connect_from(port, "127.0.0." + std::to_string(2 + i));
      group.spawn(keep(trickle(std::move(c), i % 2 == 1, 60000, 1, 0.1, kGiveUp), seen.slow[i]));
    }
    co_await sleep_for(0.3);
    Client local = co_await connect(port);
    const Reply answered = co_await local.send("GET", "/");
    seen.local = answered.status;
    co_await group.join();
    co_return seen;
  }(h.port()));
  EXPECT_EQ(seen.local, 200) << "a loopback client finds a kept slot";
  EXPECT_NE(seen.paced.answer.find("\r\n\r\n1000"), std::string::npos) << seen.paced.answer;
  int refused = 0, ended = 0;
  for (const Trickled& t : seen.slow) {
    if (t.answer.starts_with("HTTP/1.1 503")) {
      ++refused;
      continue;
    }
    EXPECT_EQ(t.answer, "") << "a body given up is not answered";
    ASSERT_TRUE(t.closed_after_s) << "a slow body kept its slot for " << kGiveUp << " s";
    EXPECT_LT(*t.closed_after_s, 5.0);
    ++ended;
  }
  EXPECT_EQ(refused, 4) << "strangers take 8 of the 12 slots";
  EXPECT_EQ(ended, 7);
  // Their slots free again, strangers are served as before.
  EXPECT_EQ(h.run([](int port) -> awaitable<int> {
              Client c = co_await connect_from(port, "127.0.0.9");
              const Reply r = co_await c.send("GET", "/");
              co_return r.status;
            }(h.port())),
            200);
}

TEST(HttpServer, AConnectionQueuedBehindManyIsAnsweredWithinAFewTurnsOfABusyLoop) {
  Harness h;
  h.server.route({"GET"}, "/", ok_text);
  h.start();
  // Something else keeps the loop's queue full, as a burst of alerts does,
  // and counts the loop's turns.
  auto turns = std::make_shared<int>(0);
  auto busy = std::make_shared<bool>(true);
  spawn(h.io.get_executor(), [](std::shared_ptr<int> turns, std::shared_ptr<bool> busy) -> awaitable<void> {
    while (*busy) {
      ++*turns;
      co_await next_turn();
    }
  }(turns, busy));
  const int took = h.run([](int port, std::shared_ptr<int> turns) -> awaitable<int> {
    const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
    auto ex = co_await asio::this_coro::executor;
    // Connected while the loop is held here, so all of them wait in the
    // listening queue at once, the probe last.
    std::list<tcp::socket> queued;
    for (int i = 0; i < 40; ++i) queued.emplace_back(ex).connect(server);
    tcp::socket probe(ex);
    probe.connect(server);
    asio::write(probe, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    const int from = *turns;
    std::string answer(256, '\0');
    const std::size_t n = co_await probe.async_read_some(asio::buffer(answer), asio::use_awaitable);
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer.substr(0, n);
    co_return *turns - from;
  }(h.port(), turns));
  *busy = false;
  // Taken one a turn, the probe would wait 40 turns before its accept alone.
  EXPECT_LT(took, 10);
}

TEST(HttpServer, CurlReusesTheConnection) {
  Harness h;
  h.server.route({"GET"}, "/a", ok_text);
  h.start();
  auto port = std::to_string(h.port());
  auto r = h.run(shell("curl -sv http://127.0.0.1:" + port + "/a http://127.0.0.1:" + port + "/a 2>&1"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Re-using existing connection"), std::string::npos) << r.output;
}

// ---- body limits --------------------------------------------------------------

TEST(HttpServer, BodyLimitAnswers413BeforeReadingTheBody) {
  Harness h;
  h.server.route({"POST"}, "/peer", [](HttpRequest& req) -> awaitable<HttpResponse> {
    co_return HttpResponse::text(std::to_string(req.body.size()));
  }, RouteLimits{16, "too big"});
  h.server.route({"POST"}, "/open", [](HttpRequest& req) -> awaitable<HttpResponse> {
    co_return HttpResponse::text(std::to_string(req.body.size()));
  });
  h.start();
  struct Case {
    const char* target;
    size_t size;
    int status;
    const char* body;
  };
  const Case cases[] = {{"/peer", 16, 200, "16"},
                        {"/peer", 17, 413, R"({"detail":"too big"})"},
                        {"/open", 100000, 200, "100000"}};
  for (const auto& c : cases) {
    Reply r = h.run(fetch(h.port(), "POST", c.target, std::string(c.size, 'x')));
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.size;
    EXPECT_EQ(r.body, c.body);
  }
  // A declared 50 MB body is refused from the head alone: none of it is sent.
  Reply declared = h.run([](int port) -> awaitable<Reply> {
    auto c = co_await connect(port);
    co_return co_await c.raw("POST /peer HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n");
  }(h.port()));
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.header("Connection"), "close");
  // A chunked body is cut off once it passes the limit.
  Reply chunked = h.run([](int port) -> awaitable<Reply> {
    auto c = co_await connect(port);
    co_return co_await c.raw("POST /peer HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "10\r\n0123456789abcdef\r\n1\r\nX\r\n0\r\n\r\n");
  }(h.port()));
  EXPECT_EQ(chunked.status, 413);
}

TEST(HttpServer, ARouteThatAnswersOverLongBodiesItselfSeesTheirSizeNotTheirBytes) {
  Harness h;
  h.server.route({"POST"}, "/hook", [](HttpRequest& req) -> awaitable<HttpResponse> {
    const std::string over = req.over_limit ? std::to_string(*req.over_limit) : "-";
    co_return HttpResponse::text(std::to_string(req.body.size()) + "/" + over, 400);
  }, RouteLimits{16, "unused", true});
  h.start();
  for (auto [size, want] : {std::pair{16, "16/-"}, std::pair{17, "0/17"}}) {
    Reply r = h.run(fetch(h.port(), "POST", "/hook", std::string(size, 'x')));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, want) << size;
  }
  // Declared too long: answered from the head, the connection then closes.
  Reply declared = h.run([](int port) -> awaitable<Reply> {
    auto c = co_await connect(port);
    co_return co_await c.raw("POST /hook HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n");
  }(h.port()));
  EXPECT_EQ(declared.body, "0/50000000");
  EXPECT_EQ(declared.header("Connection"), "close");
  // Chunked: sized by what had arrived when the read stopped.
  Reply chunked = h.run([](int port) -> awaitable<Reply> {
    auto c = co_await connect(port);
    co_return co_await c.raw("POST /hook HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "10\r\n0123456789abcdef\r\n1\r\nX\r\n0\r\n\r\n");
  }(h.port()));
  EXPECT_EQ(chunked.body.substr(0, 2), "0/");
  EXPECT_GT(std::stoul(chunked.body.substr(2)), 16u) << chunked.body;
}

TEST(HttpServer, CurlUploadOverTheLimitGets413) {
  Harness h;
  h.server.route({"POST"}, "/peer/v1/sync", ok_text, RouteLimits{2u << 20, "too big"});
  h.start();
  test::TempDir dir;
  test::write_file(dir.path() / "big.bin", std::string((2u << 20) + 1, 'z'));
  test::write_file(dir.path() / "fits.bin", std::string(2u << 20, 'z'));
  auto url = "http://127.0.0.1:" + std::to_string(h.port()) + "/peer/v1/sync";
  for (auto [file, want] : {std::pair{"big.bin", "413 {\"detail\":\"too big\"}"}, std::pair{"fits.bin", "200 ok"}}) {
    auto r = h.run(shell("curl -s -w ' %{http_code}' --data-binary @" + (dir.path() / file).string() + " " + url));
    std::string out = r.output.substr(r.output.rfind(' ') + 1) + " " + r.output.substr(0, r.output.rfind(' '));
    EXPECT_EQ(out, want) << file;
  }
}

// ---- answers from the head alone ------------------------------------------------

// A route whose head check refuses /pb/refuse from the head and lets the
// rest through; the handler reports the body it saw. The middleware marks
// every answer.
struct HeadChecked : Harness {
  HeadChecked() {
    server.use([](HttpRequest& req, Next next) -> awaitable<HttpResponse> {
      auto res = co_await next(req);
      res.set_header("X-Guard", "1");
      co_return res;
    });
    server.route(
        {"POST"}, "/pb/{id}",
        [this](HttpRequest& req) -> awaitable<HttpResponse> {
          ++handled;
          co_return HttpResponse::text(std::to_string(req.body.size()));
        },
        {},
        [this](HttpRequest& req) -> std::optional<HttpResponse> {
          ++checked;
          if (req.param("id") == "refuse") return HttpResponse::json({{"detail", "not found"}}, 404);
          if (req.param("id") == "conflict") throw HttpError(409, "busy");
          if (req.param("id") == "brief") req.body_within_s = 0.3;
          return std::nullopt;
        });
    start();
  }
  int handled = 0;
  int checked = 0;
};

TEST(HttpServer, AHeadCheckAnswersBeforeTheBodyIsSentAndClosesTheConnection) {
  HeadChecked h;
  // Only the head of a 50 MB body is sent: the answer comes all the same.
  struct Got {
    Reply reply;
    bool closed = false;
  };
  Got refused = h.run([](int port) -> awaitable<Got> {
    auto c = co_await connect(port);
    Got g;
    g.reply = co_await c.raw("POST /pb/refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n");
    g.closed = co_await c.closed_by_server();
    co_return g;
  }(h.port()));
  EXPECT_EQ(refused.reply.status, 404);
  EXPECT_EQ(refused.reply.body, R"({"detail":"not found"})");
  EXPECT_EQ(refused.reply.header("X-Guard"), "1") << "the early answer passes the middleware";
  EXPECT_EQ(refused.reply.header("Connection"), "close");
  EXPECT_TRUE(refused.closed) << "the unread body can't be skipped, so the connection ends";
  EXPECT_EQ(h.handled, 0);

  Reply conflict = h.run(fetch(h.port(), "POST", "/pb/conflict", std::string(100, 'x')));
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, R"({"detail":"busy"})");
  EXPECT_EQ(h.handled, 0);

  // Nothing unread: the connection stays open; a passed check reads the body.
  std::vector<Reply> kept = h.run([](int port) -> awaitable<std::vector<Reply>> {
    auto c = co_await connect(port);
    std::vector<Reply> out;
    out.push_back(co_await c.send("POST", "/pb/refuse"));
    out.push_back(co_await c.send("POST", "/pb/take", std::string(70000, 'y')));
    // A small body that came with its head is dropped exactly.
    out.push_back(co_await c.send("POST", "/pb/refuse", "0123456789"));
    out.push_back(co_await c.send("POST", "/pb/take", "abc"));
    co_return out;
  }(h.port()));
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].status, 404);
  EXPECT_NE(kept[0].header("Connection"), "close");
  EXPECT_EQ(kept[1].body, "70000");
  EXPECT_EQ(kept[2].status, 404);
  EXPECT_EQ(kept[3].body, "3");
  EXPECT_EQ(h.handled, 2);
  EXPECT_EQ(h.checked, 6);
}

// A head check may give the body less time than the server's read time-out
// (60 s here): a body that never comes holds its connection that long only.
TEST(HttpServer, AHeadCheckShortensTheTimeABodyHasToArrive) {
  HeadChecked h;
  struct Got {
    bool closed = false;
    double after_s = 0;
  };
  const auto unsent_body = [](int port, std::string id) -> awaitable<Got> {
    auto c = co_await connect(port);
    const std::string head = "POST /pb/" + id + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
    co_await asio::async_write(c.stream(), asio::buffer(head), asio::use_awaitable);
    const auto start = std::chrono::steady_clock::now();
    Got g;
    g.closed = co_await c.closed_by_server();
    g.after_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    co_return g;
  };
  const Got brief = h.run(unsent_body(h.port(), "brief"));
  EXPECT_TRUE(brief.closed);
  EXPECT_LT(brief.after_s, 20.0) << "held for the server's read time-out instead";
  EXPECT_EQ(h.handled, 0);
  // Sent in time, the body is read and handled as any other.
  EXPECT_EQ(h.run(fetch(h.port(), "POST", "/pb/brief", "abc")).body, "3");
  // Without the check's word a request waits the server's time-out: still
  // open once the brief one would have been closed.
  const bool still_open = h.run([](int port) -> awaitable<bool> {
    auto c = co_await connect(port);
    const std::string head = "POST /pb/take HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
    co_await asio::async_write(c.stream(), asio::buffer(head), asio::use_awaitable);
    co_await sleep_for(1.0);
    co_await asio::async_write(c.stream(), asio::buffer(std::string(100, 'z')), asio::use_awaitable);
    co_return (co_await c.raw("")).body == "100";
  }(h.port()));
  EXPECT_TRUE(still_open) << "a body sent after 1 s is read on an ordinary route";
}

TEST(HttpServer, CurlUploadRefusedFromTheHeadStopsEarly) {
  HeadChecked h;
  test::TempDir dir;
  constexpr size_t kSize = 48u << 20;
  test::write_file(dir.path() / "big.bin", std::string(kSize, 'z'));
  const std::string base = "http://127.0.0.1:" + std::to_string(h.port());
  // No "Expect: 100-continue": curl starts sending the body at once.
  auto r = h.run(shell("curl -s -H 'Expect:' -w ' %{http_code} %{size_upload}' --data-binary @" +
                       (dir.path() / "big.bin").string() + " " + base + "/pb/refuse"));
  // "<body> <status> <bytes uploaded>"
  const size_t last = r.output.rfind(' '), middle = r.output.rfind(' ', last - 1);
  ASSERT_NE(middle, std::string::npos) << r.output;
  const std::string body = r.output.substr(0, middle), code = r.output.substr(middle + 1, last - middle - 1);
  const size_t uploaded = std::stoul(r.output.substr(last + 1));
  EXPECT_EQ(code, "404") << r.output;
  EXPECT_EQ(body, R"({"detail":"not found"})");
  EXPECT_LT(uploaded, kSize / 2) << "curl stopped sending once answered";
  EXPECT_EQ(h.handled, 0);
  // The server serves on.
  auto again = h.run(shell("curl -s --data-binary abc " + base + "/pb/take"));
  EXPECT_EQ(again.output, "3");
}

// ---- cookies and files --------------------------------------------------------

TEST(HttpServer, CookiesRoundTripThroughCurl) {
  Harness h;
  h.server.route({"POST"}, "/login", [](HttpRequest&) -> awaitable<HttpResponse> {
    auto res = HttpResponse::json({{"ok", true}});
    Cookie c;
    c.name = "xs";
    c.value = "tok-123_ABC";
    c.max_age = 2592000;
    c.http_only = true;
    c.secure = false;
    res.set_cookie(c);
    co_return res;
  });
  h.server.route({"GET"}, "/who", [](HttpRequest& req) -> awaitable<HttpResponse> {
    co_return HttpResponse::text(req.cookie("xs").value_or("<none>") + "|" + req.cookie("b").value_or("<none>"));
  });
  h.server.route({"POST"}, "/logout", [](HttpRequest&) -> awaitable<HttpResponse> {
    auto res = HttpResponse::json({{"ok", true}});
    res.delete_cookie("xs");
    co_return res;
  });
  h.server.route({"GET"}, "/bad-cookie", [](HttpRequest&) -> awaitable<HttpResponse> {
    HttpResponse res;
    Cookie c;
    c.name = "xs";
    c.value = "a;b";  // would inject an attribute
    res.set_cookie(c);
    co_return res;
  });
  h.start();
  Reply login = h.run(fetch(h.port(), "POST", "/login"));
  EXPECT_EQ(login.header("Set-Cookie"), "xs=tok-123_ABC; HttpOnly; Max-Age=2592000; Path=/; SameSite=lax");

  Cookie secure{"xs", "v", std::nullopt, "/", "", "strict", false, true};
  EXPECT_EQ(secure.header_value(), "xs=v; Path=/; SameSite=strict; Secure");

  test::TempDir dir;
  auto jar = (dir.path() / "jar").string();
  auto base = "http://127.0.0.1:" + std::to_string(h.port());
  auto r1 = h.run(shell("curl -s -c " + jar + " -X POST " + base + "/login"));
  ASSERT_EQ(r1.status, 0);
  EXPECT_NE(test::read_file(jar).find("#HttpOnly_127.0.0.1"), std::string::npos);
  auto r2 = h.run(shell("curl -s -b " + jar + " " + base + "/who"));
  EXPECT_EQ(r2.output, "tok-123_ABC|<none>");
  Reply quoted = h.run(fetch(h.port(), "GET", "/who", "", {{"Cookie", "b=\"quoted\";xs=1 ; junk"}}));
  EXPECT_EQ(quoted.body, "1|quoted");
  auto r3 = h.run(shell("curl -s -b " + jar + " -c " + jar + " -X POST " + base + "/logout >/dev/null && curl -s -b " +
                        jar + " " + base + "/who"));
  EXPECT_EQ(r3.output, "<none>|<none>");
  EXPECT_EQ(h.run(fetch(h.port(), "GET", "/bad-cookie")).status, 500);
}

TEST(HttpServer, FileAnswersAreReadAtEachRequest) {
  test::TempDir dir;
  auto page = dir.path() / "index.html";
  Harness h;
  h.server.route({"GET"}, "/", [page](HttpRequest&) -> awaitable<HttpResponse> {
    co_return HttpResponse::file(page, "", {{"Cache-Control", "no-cache"}});
  });
  h.server.route({"GET"}, "/icon.png", [page](HttpRequest&) -> awaitable<HttpResponse> {
    co_return HttpResponse::file(page.parent_path() / "icon.png", "image/png",
                                 {{"Cache-Control", "public, max-age=86400"}});
  });
  h.start();
  test::write_file(page, "<p>one</p>");
  test::write_file(dir.path() / "icon.png", std::string("\x89PNG\r\n\x1a\n\0\x01", 10));
  Reply first = h.run(fetch(h.port(), "GET", "/"));
  EXPECT_EQ(first.body, "<p>one</p>");
  EXPECT_EQ(first.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(first.header("Cache-Control"), "no-cache");
  test::write_file(page, "<p>two</p>");
  EXPECT_EQ(h.run(fetch(h.port(), "GET", "/")).body, "<p>two</p>");
  Reply icon = h.run(fetch(h.port(), "GET", "/icon.png"));
  EXPECT_EQ(icon.body, std::string("\x89PNG\r\n\x1a\n\0\x01", 10));
  EXPECT_EQ(icon.header("Content-Type"), "image/png");
  EXPECT_EQ(icon.header("Cache-Control"), "public, max-age=86400");
  std::filesystem::remove(page);
  Reply gone = h.run(fetch(h.port(), "GET", "/"));
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, "Internal Server Error");
}

// ---- TLS ------------------------------------------------------------------------

// The subject a fresh TLS connection sees, checked against the test CA.
awaitable<std::string> presented_subject(int port, std::string ca_file) {
  auto r = co_await shell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -CAfile " + ca_file +
                          " -verify_return_error </dev/null 2>&1");
  auto at = r.output.find("subject=");
  if (r.status != 0 || at == std::string::npos) co_return "<failed> " + r.output;
  co_return r.output.substr(at, r.output.find('\n', at) - at);
}

TEST(HttpServer, TlsCertificateSwappedWhileServingReachesNewConnections) {
  test::TempDir dir;
  auto ca = test::make_test_ca(dir.path());
  auto [cert1, key1] = ca.issue("first", "first.test");
  auto [cert2, key2] = ca.issue("second", "second.test");
  Harness h;
  auto tls = std::make_shared<ServerTls>(cert1, key1);
  h.server.set_tls(tls);
  h.server.route({"GET"}, "/secure", [](HttpRequest& req) -> awaitable<HttpResponse> {
    co_return HttpResponse::text(req.secure ? "tls" : "plain");
  });
  // Answers of every size around a record's 16 KiB, on one connection.
  h.server.route({"GET"}, "/sized/{n}", [](HttpRequest& req) -> awaitable<HttpResponse> {
    co_return HttpResponse::text(std::string(std::stoul(req.param("n")), 'x'));
  });
  h.start();
  EXPECT_EQ(h.run(presented_subject(h.port(), ca.ca_cert.string())), "subject=CN = first.test");
  {
    ssl::context ctx(ssl::context::tls_client);
    ctx.load_verify_file(ca.ca_cert.string());
    auto sized = h.run(connect_tls(h.port(), ctx));
    for (size_t n : {0u, 100u, 16200u, 16384u, 16500u, 40000u, 200000u}) {
      const Reply r = h.run(sized.send("GET", "/sized/" + std::to_string(n)));
      EXPECT_EQ(std::count(r.body.begin(), r.body.end(), 'x'), static_cast<std::ptrdiff_t>(n)) << r.body.size();
    }
  }

  ssl::context client_ctx(ssl::context::tls_client);
  client_ctx.load_verify_file(ca.ca_cert.string());
  client_ctx.set_verify_mode(ssl::verify_peer);
  auto open = h.run(connect_tls(h.port(), client_ctx));
  EXPECT_EQ(h.run(open.send("GET", "/secure")).body, "tls");

  tls->load(cert2, key2);
  EXPECT_EQ(h.run(presented_subject(h.port(), ca.ca_cert.string())), "subject=CN = second.test");
  EXPECT_EQ(h.run(open.send("GET", "/secure")).body, "tls");  // the open connection goes on

  // A pair that does not belong together is refused and the live one stays.
  EXPECT_THROW(tls->load(cert1, key2), std::runtime_error);
  EXPECT_THROW(tls->load(dir.path() / "missing.crt", key2), std::runtime_error);
  EXPECT_EQ(h.run(presented_subject(h.port(), ca.ca_cert.string())), "subject=CN = second.test");

  auto curl = h.run(shell("curl -s --cacert " + ca.ca_cert.string() + " https://127.0.0.1:" +
                          std::to_string(h.port()) + "/secure"));
  EXPECT_EQ(curl.output, "tls");
}

// Connections that never begin their TLS handshake hold their slots only for
// the handshake's own deadline, not the read time-out; a client refused at
// the cap meanwhile reads the 503 sentence over TLS. Only AEAD suites are
// offered to TLS 1.2 clients.
TEST(HttpServer, HandshakesHaveTheirOwnDeadlineAndRefusalsGoOutOverTls) {
  test::TempDir dir;
  auto ca = test::make_test_ca(dir.path());
  auto [cert, key] = ca.issue("server", "server.test");
  ServerOptions opt;
  opt.max_connections = 3;
  opt.handshake_timeout_s = 0.5;
  opt.read_timeout_s = 60;
  Harness h(opt);
  h.server.set_tls(std::make_shared<ServerTls>(cert, key));
  h.server.route({"GET"}, "/", ok_text);
  h.start();
  ssl::context client_ctx(ssl::context::tls_client);
  client_ctx.load_verify_file(ca.ca_cert.string());
  client_ctx.set_verify_mode(ssl::verify_peer);
  h.run([](int port, ssl::context& ctx) -> awaitable<void> {
    std::vector<Client> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(co_await connect(port));
    co_await sleep_for(0.1);  // all three taken in
    auto refused = co_await connect_tls(port, ctx);
    Reply r = co_await refused.send("GET", "/");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.json()["detail"], "The server has too many connections open; try again shortly.");
    // The silent three are let go after the handshake's deadline.
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
      auto c = co_await connect_tls(port, ctx);
      status = (co_await c.send("GET", "/")).status;
      if (status != 200) co_await sleep_for(0.05);
    }
    EXPECT_EQ(status, 200);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
    for (Client& c : idle) EXPECT_TRUE(co_await c.closed_by_server());
  }(h.port(), client_ctx));
  const std::string curl = "curl -s -o /dev/null -w '%{http_code}' --tls-max 1.2 --cacert " + ca.ca_cert.string() +
                           " https://127.0.0.1:" + std::to_string(h.port()) + "/ --ciphers ";
  struct Case {
    const char* suites;
    std::string code;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256", "200"},
      {"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305", "200"},
      {"ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA", "000"},
      {"AES128-SHA:AES256-SHA:AES128-SHA256:AES128-GCM-SHA256", "000"},
  };
  for (const Case& c : cases) EXPECT_EQ(h.run(shell(curl + c.suites)).output, c.code) << c.suites;
}

// A client that sends a body whole before it reads (as most do), over a
// link that takes its time, reads the answer its head was refused with: the
// server reads and drops the body it will not take before it closes, so the
// close does not reset the connection under the client's send.
TEST(HttpServer, ATlsClientSendingABodyRefusedFromItsHeadReadsTheRefusal) {
  test::TempDir dir;
  auto ca = test::make_test_ca(dir.path());
  auto [cert, key] = ca.issue("server", "server.test");
  Harness h;
  h.server.set_tls(std::make_shared<ServerTls>(cert, key));
  h.server.route(
      {"POST"}, "/guarded", ok_text, {},
      [](HttpRequest&) -> std::optional<HttpResponse> { return HttpResponse::json({{"detail", "sign in"}}, 401); });
  h.start();
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(ca.ca_cert.string());
  const std::vector<std::string> met = h.run([](int port, ssl::context& ctx) -> awaitable<std::vector<std::string>> {
    std::vector<std::string> met;
    constexpr int kPieces = 6;
    const std::string piece(10000, 'p');
    const std::string head = "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(kPieces * piece.size()) + "\r\n\r\n";
    for (int i = 0; i < 5; ++i) {
      auto c = co_await connect_tls(port, ctx);
      try {
        co_await asio::async_write(c.stream(), asio::buffer(head), asio::use_awaitable);
        for (int p = 0; p < kPieces; ++p) {
          co_await sleep_for(0.05);
          co_await asio::async_write(c.stream(), asio::buffer(piece), asio::use_awaitable);
        }
        const Reply r = co_await c.raw("");
        met.push_back(std::to_string(r.status));
      } catch (const boost::system::system_error& e) {
        met.push_back(e.code().message());
      }
    }
    co_return met;
  }(h.port(), ctx));
  EXPECT_EQ(met, std::vector<std::string>(5, "401"));
}

// ---- start, stop ---------------------------------------------------------------

TEST(HttpServer, GracefulStopLetsOpenRequestsFinish) {
  Harness h;
  std::vector<std::string> events;
  Gate release(h.io.get_executor(), 1000);
  Gate entered(h.io.get_executor(), 2);  // the handler and the test meet here
  h.server.on_startup([&events]() -> awaitable<void> {
    events.push_back("start");
    co_return;
  });
  h.server.on_shutdown([&events]() -> awaitable<void> {
    events.push_back("stop");
    co_return;
  });
  h.server.route({"GET"}, "/slow", [&](HttpRequest&) -> awaitable<HttpResponse> {
    events.push_back("request");
    co_await entered.arrive();
    co_await release.arrive();
    co_return HttpResponse::text("done");
  });
  h.server.route({"GET"}, "/fast", ok_text);
  h.start();

  auto result = h.run([](Harness& h, Gate& entered, Gate& release) -> awaitable<std::vector<std::string>> {
    auto idle = co_await connect(h.port());
    co_await idle.send("GET", "/fast");  // now an idle keep-alive connection
    auto busy = co_await connect(h.port());
    Reply slow;
    auto pending = spawn(co_await asio::this_coro::executor, [](Client& c, Reply& out) -> awaitable<void> {
      out = co_await c.send("GET", "/slow");
    }(busy, slow));
    co_await entered.arrive();
    h.server.stop();
    std::vector<std::string> out;
    out.push_back((co_await idle.closed_by_server()) ? "idle closed" : "idle open");
    release.open();
    co_await pending.wait();
    out.push_back(slow.body);
    co_return out;
  }(h, entered, release));
  EXPECT_EQ(result, (std::vector<std::string>{"idle closed", "done"}));
  test::run(h.io, h.serving.wait());
  EXPECT_EQ(h.serving.error(), nullptr);
  EXPECT_EQ(events, (std::vector<std::string>{"start", "request", "stop"}));
  EXPECT_FALSE(test::wait_for_port(h.port(), 0.2));
}

TEST(HttpServer, InFlightAnswerArrivesWithConnectionClose) {
  Harness h;
  Gate release(h.io.get_executor(), 1000);
  Gate entered(h.io.get_executor(), 2);  // the handler and the test meet here
  h.server.route({"GET"}, "/slow", [&](HttpRequest&) -> awaitable<HttpResponse> {
    co_await entered.arrive();
    co_await release.arrive();
    co_return HttpResponse::text("done");
  });
  h.start();
  Reply r = h.run([](Harness& h, Gate& entered, Gate& release) -> awaitable<Reply> {
    auto c = co_await connect(h.port());
    using namespace asio::experimental::awaitable_operators;
    auto stopper = [](Harness& h, Gate& entered, Gate& release) -> awaitable<void> {
      co_await entered.arrive();
      h.server.stop();
      co_await sleep_for(0);
      release.open();
    };
    co_return co_await (c.send("GET", "/slow") && stopper(h, entered, release));
  }(h, entered, release));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.header("Connection"), "close");
  test::run(h.io, h.serving.wait());
}

TEST(HttpServer, FailedStartServesNothingAndSkipsStopHooks) {
  Harness h;
  bool stopped = false;
  h.server.on_startup([]() -> awaitable<void> { throw std::runtime_error("database is locked"); });
  h.server.on_shutdown([&stopped]() -> awaitable<void> {
    stopped = true;
    co_return;
  });
  h.start();
  test::run(h.io, h.serving.wait());
  ASSERT_NE(h.serving.error(), nullptr);
  EXPECT_THROW(std::rethrow_exception(h.serving.error()), std::runtime_error);
  EXPECT_FALSE(stopped);
  EXPECT_FALSE(test::wait_for_port(h.port(), 0.2));
}

TEST(HttpServer, BusyPortIsAClearError) {
  asio::io_context io;
  HttpServer first(io.get_executor(), {});
  first.listen();
  ServerOptions opt;
  opt.port = first.port();
  HttpServer second(io.get_executor(), opt);
  try {
    second.listen();
    FAIL() << "listen on a busy port succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot listen on 127.0.0.1 port " + std::to_string(opt.port)),
              std::string::npos);
  }
}

}  // namespace test_http_server
