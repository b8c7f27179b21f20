#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cstring>
#include <zlib.h>
#include <zstd.h>

#include "executor/core/wire.h"
#include "executor/net/http_client.h"
#include "executor/net/loop.h"
#include "tests/support/scoped_env.h"
#include "tests/support/support.h"
#include "tests/support/fake_broker.h"
#include "tests/support/nginx.h"

using namespace executor;
using namespace executor::net;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace test_http_client {

// A bare HTTP/1.1 peer on 127.0.0.1 that keeps every request's bytes exactly
// as they arrived. It answers 200 "ok", stays silent, hangs up, or answers
// only the first request of each connection and hangs up on the next.
class RawPeer {
 public:
  enum class Mode { reply, silent, hang_up, reply_once };

  explicit RawPeer(asio::io_context& io, Mode mode = Mode::reply)
      : io_(io), acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), mode_(mode),
        group_(io.get_executor()) {
    group_.spawn(accept_loop(this));
  }
  ~RawPeer() {
    acceptor_.close();
    test::run(io_, group_.stop());
  }

  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  int port() const { return acceptor_.local_endpoint().port(); }

  std::vector<std::string> requests;
  int hangups = 0;  // connections the client closed

 private:
  static size_t content_length(std::string head) {
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = head.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
  }

  static awaitable<void> accept_loop(RawPeer* self) {
    for (;;) {
      tcp::socket s = co_await self->acceptor_.async_accept(asio::use_awaitable);
      self->group_.spawn(serve(self, std::move(s)));
    }
  }

  static awaitable<void> serve(RawPeer* self, tcp::socket s) {
    std::string buf;
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    bool answered = false;
    for (;;) {
      size_t head = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", token);
      if (ec) {
        if (ec != asio::error::operation_aborted) ++self->hangups;
        co_return;
      }
      size_t total = head + content_length(buf.substr(0, head));
      if (buf.size() < total)
        co_await asio::async_read(s, asio::dynamic_buffer(buf), asio::transfer_exactly(total - buf.size()), token);
      if (ec) co_return;
      self->requests.push_back(buf.substr(0, total));
      buf.erase(0, total);
      if (self->mode_ == Mode::hang_up || (self->mode_ == Mode::reply_once && answered)) co_return;
      answered = true;
      if (self->mode_ == Mode::silent) continue;
      co_await asio::async_write(s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")),
                                 token);
    }
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  Mode mode_;
  TaskGroup group_;
};

// A peer that answers each request with `head`, then writes `body` `times`
// times (0: without end) as fast as the client takes it. It counts the bytes
// it wrote and notes when the client dropped the connection under it.
class FloodPeer {
 public:
  FloodPeer(asio::io_context& io, std::string head, std::string body, size_t times = 0)
      : io_(io), acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), head_(std::move(head)),
        body_(std::move(body)), times_(times), group_(io.get_executor()) {
    group_.spawn(accept_loop(this));
  }
  ~FloodPeer() {
    acceptor_.close();
    test::run(io_, group_.stop());
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

  size_t written = 0;
  bool dropped = false;

 private:
  static awaitable<void> accept_loop(FloodPeer* self) {
    for (;;) {
      tcp::socket s = co_await self->acceptor_.async_accept(asio::use_awaitable);
      self->group_.spawn(serve(self, std::move(s)));
    }
  }
  static awaitable<void> serve(FloodPeer* self, tcp::socket s) {
    std::string buf;
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", token);
    if (ec) co_return;
    co_await asio::async_write(s, asio::buffer(self->head_), token);
    for (size_t i = 0; !ec && (self->times_ == 0 || i < self->times_); ++i) {
      const size_t n = co_await asio::async_write(s, asio::buffer(self->body_), token);
      self->written += n;
    }
    if (ec && ec != asio::error::operation_aborted) self->dropped = true;
    if (!ec) co_await asio::async_read(s, asio::dynamic_buffer(buf), token);  // until the client hangs up
    if (ec && ec != asio::error::operation_aborted) self->dropped = true;
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::string head_, body_;
  size_t times_;
  TaskGroup group_;
};

// Compressed forms of a text, made here so that tests can cut or spoil them.
std::string zlib_compress(std::string_view text, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
std::string gzip_of(std::string_view text) { return zlib_compress(text, 16 + MAX_WBITS); }

std::string zstd_of(std::string_view text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
  return out;
}

std::string cut(const std::string& s, size_t drop) { return s.substr(0, s.size() - drop); }

// Runs the loop until pred() holds (or a generous while has passed).
template <typename Pred>
void run_until(asio::io_context& io, Pred pred) {
  test::run(io, [](Pred pred) -> awaitable<void> {
    for (int i = 0; i < 500 && !pred(); ++i) co_await sleep_for(0.02);
  }(pred));
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpReply fetch(HttpClient& c, Request r, CallOptions o = {}) { return test::run(io, c.request(std::move(r), std::move(o))); }
  HttpReply fetch(Request r, CallOptions o = {}) { return fetch(client, std::move(r), std::move(o)); }

  // The type name of the transport error a call raises, "none" without one.
  std::string failure_of(HttpClient& c, Request r) {
    try {
      fetch(c, std::move(r));
    } catch (const TransportError& e) {
      return e.type_name();
    }
    return "none";
  }

  static Request get(const std::string& url) { return Request{.method = "GET", .url = url}; }

  asio::io_context io;
  test::TempDir tmp;
  HttpClient client{io.get_executor()};
};

// ------------------------------------------------------------------ requests

TEST_F(HttpClientTest, RequestGoesOutExactlyAsWritten) {
  RawPeer peer(io);
  Request req{.method = "DELETE",
              .url = peer.url("/orders/7"),
              .headers = {{"X-Zeta", "1"}, {"x-api-KEY", "abc"}, {"X-Empty", ""}},
              .params = Json{{"b", "x y"}, {"a", "₹"}},
              .json = Json{{"qty", 5}, {"sym", "₹"}}};
  auto reply = fetch(req);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "ok");
  ASSERT_EQ(peer.requests.size(), 1u);
  std::string body = R"({"qty":5,"sym":"₹"})";
  EXPECT_EQ(peer.requests[0],
            "DELETE /orders/7?b=x+y&a=%E2%82%B9 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"
            "Accept-Encoding: gzip, deflate, zstd\r\n"
            "X-Zeta: 1\r\n"
            "x-api-KEY: abc\r\n"
            "X-Empty:\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n"
            "\r\n" + body);
}

TEST_F(HttpClientTest, EachBodyKindGetsItsOwnFraming) {
  RawPeer peer(io);
  struct Case {
    const char* name;
    Request req;
    std::string expected;  // the request after the request line, Host and Accept-Encoding
  } cases[] = {
      {"GET with a JSON body", {.method = "GET", .json = Json{{"a", 1}}},
       "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}"},
      {"form", {.method = "POST", .form = Json{{"jData", "{\"x\": 1}"}}},
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 24\r\n\r\njData=%7B%22x%22%3A+1%7D"},
      {"raw content has no type", {.method = "PUT", .content = "raw bytes"}, "Content-Length: 9\r\n\r\nraw bytes"},
      {"empty POST", {.method = "POST"}, "Content-Length: 0\r\n\r\n"},
      {"plain DELETE", {.method = "DELETE"}, "\r\n"},
      {"caller's own type and accept",
       {.method = "PATCH", .headers = {{"content-type", "text/plain"}, {"Accept", "*/*"}}, .json = Json::array()},
       "content-type: text/plain\r\nAccept: */*\r\nContent-Length: 2\r\n\r\n[]"},
  };
  std::string host = "Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\nAccept-Encoding: gzip, deflate, zstd\r\n";
  for (auto& c : cases) {
    c.req.url = peer.url("/x");
    fetch(c.req);
    ASSERT_FALSE(peer.requests.empty());
    EXPECT_EQ(peer.requests.back(), c.req.method + " /x HTTP/1.1\r\n" + host + c.expected) << c.name;
  }
}

TEST_F(HttpClientTest, BadInputIsRefusedBeforeAnythingIsSent) {
  RawPeer peer(io);
  Request line_break = get(peer.url());
  line_break.headers = {{"X-Token", "a\r\nX-Injected: 1"}};
  Request bad_name = get(peer.url());
  bad_name.headers = {{"X Bad", "1"}};
  Request bad_method = get(peer.url());
  bad_method.method = "GET /evil";
  Request two_bodies{.method = "POST", .url = peer.url(), .json = Json::object(), .content = "x"};
  for (auto& r : {line_break, bad_name, bad_method, two_bodies, get("ftp://127.0.0.1/x"), get("not a url")})
    EXPECT_THROW(fetch(r), std::invalid_argument) << r.method << " " << r.url;
  EXPECT_TRUE(peer.requests.empty());
  EXPECT_EQ(fetch(get(peer.url())).status, 200);  // the client still works
}

// Golden-request tests compare wire(req); a broker must receive those very
// bytes. The fake broker logs each request as it arrived, over TLS as broker
// calls go.
TEST_F(HttpClientTest, BrokerReceivesExactlyTheWireForm) {
  test::FakeBroker broker(tmp.path() / "broker");
  broker.on("POST", "/orders", test::Reply::json({{"ok", true}}));
  broker.on("PUT", "/session", test::Reply::text("ok"));
  HttpClient tls_client(io.get_executor(), {.tls = {.ca_file = broker.ca_file().string()}});
  Request json_req{.method = "POST",
                   .url = broker.origin() + "/orders?v=3",
                   .headers = {{"X-Kite-Version", "3"}, {"authorization", "token k:t"}},
                   .params = Json{{"q", "a b&c/d"}, {"ids", Json::array({1, 2.5})}},
                   .json = Json{{"sym", "\u20b9 NIFTY \U0001F600"},
                                {"qty", 75},
                                {"price", 100.0},
                                {"leg", {{"strike", 23500.5}, {"type", "CE"}, {"tags", Json::array({"a", nullptr})}}}}};
  Request form_req{.method = "PUT",
                   .url = broker.origin() + "/session",
                   .headers = {{"content-type", "application/x-www-form-urlencoded; charset=UTF-8"}},
                   .params = Json{{"k", "v"}},
                   .form = Json{{"user id", "a b"}, {"jData", dumps(Json{{"name", "caf\u00e9"}})}}};
  for (const Request& req : {json_req, form_req}) fetch(tls_client, req);

  auto received = broker.requests();
  ASSERT_EQ(received.size(), 2u);
  // The compact body, its text outside ASCII as UTF-8, byte for byte.
  EXPECT_EQ(received[0].body,
            "{\"sym\":\"\xe2\x82\xb9 NIFTY \xf0\x9f\x98\x80\",\"qty\":75,\"price\":100.0,"
            "\"leg\":{\"strike\":23500.5,\"type\":\"CE\",\"tags\":[\"a\",null]}}");
  const std::string transport_own[] = {"Host", "Accept-Encoding", "Content-Length"};  // as curl writes them
  for (std::size_t i = 0; i < received.size(); ++i) {
    const Wire w = wire(i == 0 ? json_req : form_req);
    const auto& got = received[i];
    EXPECT_EQ(got.method, w.method);
    EXPECT_EQ(broker.origin() + got.target, w.url);
    EXPECT_EQ(got.body, w.body);
    Headers callers;  // what is left after the headers the transport adds itself
    for (const auto& h : got.headers)
      if (std::ranges::find(transport_own, h.first) == std::end(transport_own)) callers.push_back(h);
    EXPECT_EQ(callers, w.headers) << got.target;
  }
}

// ------------------------------------------------------------------ replies (real servers)

TEST_F(HttpClientTest, RedirectIsReturnedUnlessTheCallFollowsIt) {
  test::Nginx web(tmp.path() / "nginx", {.server = R"(
    location = /old { return 302 /new; }
    location = /new { add_header X-Where "New Place"; return 200 "arrived"; }
    location = /gone { return 404 "no"; })"});
  auto reply = fetch(get(web.url("/old")));
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.header("location"), web.url("/new"));
  EXPECT_EQ(reply.header("Location"), web.url("/new"));
  for (const auto& [name, value] : reply.headers)
    EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << name;

  auto followed = fetch(get(web.url("/old")), {.follow_redirects = true});
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "arrived");
  EXPECT_EQ(followed.header("x-where"), "New Place");
  EXPECT_FALSE(followed.header("location"));  // the headers are the last reply's only

  EXPECT_EQ(fetch(get(web.url("/gone"))).status, 404);  // a status is a reply, not an error
  auto log = web.requests(4);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].uri, "/old");
  EXPECT_EQ(log[2].uri, "/new");
}

TEST_F(HttpClientTest, CompressedRepliesAreDecoded) {
  test::Caddy web(tmp.path() / "caddy", {.site = "encode zstd gzip\nfile_server"});
  Json doc = Json::array();
  for (int i = 0; i < 200; ++i) doc.push_back({{"symbol", "NIFTY"}, {"strike", 20000 + 50 * i}, {"type", "CE"}});
  std::string text = doc.dump();
  test::write_file(web.www() / "master.json", text);

  for (std::string encoding : {"gzip", "zstd"}) {
    auto reply = fetch(Request{.method = "GET", .url = web.url("/master.json"), .headers = {{"Accept-Encoding", encoding}}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-encoding"), encoding);
    EXPECT_EQ(reply.body, text) << encoding;
  }
  auto plain = fetch(get(web.url("/master.json")));  // our own Accept-Encoding announces all three
  EXPECT_TRUE(plain.header("content-encoding").has_value());
  EXPECT_EQ(plain.body, text);

  std::string streamed;
  auto piecewise = fetch(get(web.url("/master.json")), {.on_data = [&](std::string_view piece) { streamed += piece; }});
  EXPECT_EQ(streamed, text);
  EXPECT_TRUE(piecewise.body.empty());
}

// A reply without end, a gzip bomb and a zstd bomb each fail the call with
// BodyTooLarge once the decoded body passes the call's bound (or outgrows
// its compressed form by far, for a call that takes a large body); nothing
// past the bound reaches the caller, the connection is dropped, and the
// decoding goes on in turns between the loop's other work.
TEST_F(HttpClientTest, ARepliesBodyPastItsBoundFailsAndTheConnectionIsDropped) {
  const std::string endless_head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  const std::string zeros(64u << 20, '\0');
  auto encoded = [](const char* coding, size_t size) {
    return "HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(coding) + "\r\nContent-Length: " +
           std::to_string(size) + "\r\n\r\n";
  };
  const std::string gzip_bomb = gzip_of(zeros), zstd_bomb = zstd_of(zeros);
  // Stacked codings whose inner layer is a long run of empty gzip members:
  // the body stays empty while the inner layers grow without end.
  std::string empties;
  for (const std::string empty = gzip_of(""); empties.size() < (64u << 20);) empties += empty;
  const std::string stacked_bomb = gzip_of(gzip_of(empties));
  struct Case {
    const char* name;
    std::string head, body;
    size_t times;
    size_t max_body;
  };
  const std::vector<Case> cases = {
      {"an endless plain body", endless_head, std::string(64u << 10, 'x'), 0, DEFAULT_MAX_BODY},
      {"an endless body under a bound of its call", endless_head, std::string(64u << 10, 'x'), 0, 1u << 20},
      {"a gzip bomb", encoded("gzip", gzip_bomb.size()), gzip_bomb, 1, DEFAULT_MAX_BODY},
      {"a zstd bomb", encoded("zstd", zstd_bomb.size()), zstd_bomb, 1, DEFAULT_MAX_BODY},
      {"a gzip bomb under a large bound", encoded("gzip", gzip_bomb.size()), gzip_bomb, 1, 1u << 30},
      {"a zstd bomb under a large bound", encoded("zstd", zstd_bomb.size()), zstd_bomb, 1, 1u << 30},
      {"stacked codings with an empty body", encoded("gzip, gzip", stacked_bomb.size()), stacked_bomb, 1,
       DEFAULT_MAX_BODY},
      {"stacked codings under a large bound", encoded("gzip, gzip", stacked_bomb.size()), stacked_bomb, 1, 1u << 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloodPeer peer(io, c.head, c.body, c.times);
    size_t taken = 0, since_turn = 0, most = 0;
    bool done = false;
    std::string error;
    CallOptions options{.on_data =
                            [&](std::string_view piece) {
                              taken += piece.size();
                              since_turn += piece.size();
                              most = std::max(most, since_turn);
                            },
                        .max_body = c.max_body};
    auto call = [&]() -> awaitable<void> {
      try {
        co_await client.request(get(peer.url()), options);
      } catch (const BodyTooLarge& e) {
        error = e.what();
      }
      done = true;
    };
    auto other_work = [&]() -> awaitable<void> {
      while (!done) {
        since_turn = 0;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    };
    TaskGroup group(io.get_executor());
    group.spawn(other_work());
    group.spawn(call());
    test::run(io, group.join());
    EXPECT_FALSE(error.empty()) << "no BodyTooLarge";
    EXPECT_TRUE(error.ends_with(".")) << error;
    EXPECT_LE(taken, c.max_body);
    EXPECT_LE(most, size_t{4} << 20) << "decoded at once, the loop waiting";
    if (c.times == 0) {
      run_until(io, [&] { return peer.dropped; });
      EXPECT_TRUE(peer.dropped) << "the connection was kept";
      EXPECT_LT(peer.written, c.max_body + (32u << 20));
    }
  }
  // A large reply within its bound still comes whole; the bomb's message
  // names the call's bound.
  std::string text;
  for (int i = 0; text.size() < (3u << 20); ++i) text += "{\"row\": " + std::to_string(i * 7919 % 100003) + "}, ";
  const std::string gz = gzip_of(text);
  FloodPeer fine(io, encoded("gzip", gz.size()), gz, 1);
  EXPECT_TRUE(fetch(get(fine.url())).body == text);
  FloodPeer over(io, endless_head, std::string(64u << 10, 'x'));
  try {
    fetch(get(over.url()));
    FAIL() << "no error";
  } catch (const BodyTooLarge& e) {
    EXPECT_STREQ(e.what(), "The reply's body is larger than the 8 MiB this call takes.");
  }
}

// Precompressed files served with their Content-Encoding and the right
// Content-Length, so that only the compressed stream tells a cut-off body.
TEST_F(HttpClientTest, CompressedBodyMustEndProperly) {
  test::Nginx web(tmp.path() / "nginx", {.server = R"(
    location ~ [.]gz$ { add_header Content-Encoding gzip; }
    location ~ [.]zz$ { add_header Content-Encoding deflate; }
    location ~ [.]zst$ { add_header Content-Encoding zstd; }
    location ~ [.]br$ { add_header Content-Encoding br; }
    location ~ [.]gz2$ { add_header Content-Encoding "gzip, zstd"; }
    location ~ [.]gz3$ { add_header Content-Encoding "gzip, gzip, gzip"; })"});
  Json doc = Json::array();
  for (int i = 0; i < 3000; ++i) doc.push_back({{"token", 1000 + i}, {"symbol", "NIFTY"}, {"strike", 20000 + 50 * i}});
  const std::string text = doc.dump();  // several times curl's buffer once decoded
  const std::string gz = gzip_of(text), zst = zstd_of(text);
  struct Case {
    const char* name;
    std::string file, bytes;
    bool complete;
  } cases[] = {
      {"gzip", "a.gz", gz, true},
      {"two gzip members", "b.gz", gzip_of(text.substr(0, 1000)) + gzip_of(text.substr(1000)), true},
      {"zlib-wrapped deflate", "a.zz", zlib_compress(text, MAX_WBITS), true},
      {"raw deflate", "b.zz", zlib_compress(text, -MAX_WBITS), true},
      {"zstd", "a.zst", zst, true},
      {"gzip, then zstd", "a.gz2", zstd_of(gz), true},
      {"zstd of something else than gzip", "b.gz2", zst, false},
      {"three codings", "a.gz3", gzip_of(gzip_of(gz)), false},
      {"gzip cut in half", "c.gz", gz.substr(0, gz.size() / 2), false},
      {"gzip without its trailer", "d.gz", cut(gz, 8), false},
      {"gzip with garbage after it", "e.gz", gz + "junk", false},
      {"gzip spoilt inside", "f.gz", gz.substr(0, 40) + std::string(64, '\x55') + gz.substr(104), false},
      {"not gzip at all", "g.gz", text, false},
      {"deflate cut short", "c.zz", cut(zlib_compress(text, -MAX_WBITS), 20), false},
      {"zstd cut in half", "b.zst", zst.substr(0, zst.size() / 2), false},
      {"zstd without its last byte", "c.zst", cut(zst, 1), false},
      {"unknown encoding", "a.br", text, false},
  };
  for (const auto& c : cases) {
    test::write_file(web.www() / c.file, c.bytes);
    std::string streamed;
    CallOptions piecewise{.on_data = [&](std::string_view piece) { streamed += piece; }};
    if (c.complete) {
      try {
        EXPECT_EQ(fetch(get(web.url("/" + c.file))).body, text) << c.name;
        fetch(get(web.url("/" + c.file)), piecewise);
        EXPECT_EQ(streamed, text) << c.name;
      } catch (const TransportError& e) {
        ADD_FAILURE() << c.name << ": " << e.describe();
      }
      continue;
    }
    for (const CallOptions& options : {CallOptions{}, piecewise}) {
      try {
        auto reply = fetch(get(web.url("/" + c.file)), options);
        ADD_FAILURE() << c.name << ": no error, " << reply.body.size() << " bytes";
      } catch (const TransportError& e) {
        EXPECT_TRUE(dynamic_cast<const DecodeError*>(&e)) << c.name << ": " << e.describe();
        EXPECT_EQ(e.type_name(), "DecodeError");
      }
    }
  }
  // The reply headers are intact and the connection is still good for the next call.
  auto reply = fetch(get(web.url("/a.gz")));
  EXPECT_EQ(reply.header("content-encoding"), "gzip");
  EXPECT_EQ(reply.header("content-length"), std::to_string(gz.size()));
  EXPECT_EQ(fetch(Request{.method = "HEAD", .url = web.url("/a.gz")}).status, 200);
}

TEST_F(HttpClientTest, SinkErrorEndsTheCall) {
  test::Nginx web(tmp.path() / "nginx", {});
  test::write_file(web.www() / "big.txt", std::string(100000, 'x'));
  CallOptions failing{.on_data = [](std::string_view) { throw std::runtime_error("disk full"); }};
  try {
    fetch(get(web.url("/big.txt")), failing);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
  EXPECT_EQ(fetch(get(web.url("/big.txt"))).body.size(), 100000u);
}

// A fast peer's large reply is taken in over many turns of the loop, so the
// loop's other work goes on between them, and the pauses between turns lose
// and repeat nothing; a sink failing in any turn still ends the call.
TEST_F(HttpClientTest, ALargeFastReplyLeavesTheLoopTurning) {
  test::Nginx web(tmp.path() / "nginx", {.server = R"(location ~ [.]gz$ { add_header Content-Encoding gzip; })"});
  std::string big(32u << 20, '\0');
  for (size_t i = 0; i + 8 <= big.size(); i += 8) std::memcpy(&big[i], &i, 8);  // every block names its place
  test::write_file(web.www() / "big.bin", big);
  test::write_file(web.www() / "big.gz", gzip_of(big));

  std::string streamed;
  size_t since_turn = 0, most = 0;
  bool done = false;
  auto call = client.request(get(web.url("/big.bin")), {.on_data =
                                                            [&](std::string_view piece) {
                                                              streamed += piece;
                                                              since_turn += piece.size();
                                                              most = std::max(most, since_turn);
                                                            },
                                                        .max_body = big.size()});
  auto other_work = [&]() -> awaitable<void> {
    while (!done) {
      since_turn = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  };
  auto download = [&](awaitable<HttpReply> c) -> awaitable<void> {
    struct Done {
      bool& d;
      ~Done() { d = true; }
    } mark{done};
    co_await std::move(c);
  };
  TaskGroup group(io.get_executor());
  group.spawn(other_work());
  group.spawn(download(std::move(call)));
  test::run(io, group.join());
  EXPECT_EQ(streamed.size(), big.size());
  EXPECT_TRUE(streamed == big) << "the streamed body differs from the file";
  // curl alone reads a readable socket up to a hundred buffers at a time.
  EXPECT_LE(most, size_t{1} << 20);
  // A compressed reply is decoded across the pauses as if it came at once.
  std::string decoded;
  fetch(get(web.url("/big.gz")), {.on_data = [&](std::string_view piece) { decoded += piece; }, .max_body = big.size()});
  EXPECT_TRUE(decoded == big) << "the decoded body differs from the file, " << decoded.size() << " bytes";

  // The failing piece falls in a different place of a turn each time.
  for (size_t at = (1u << 20); at < (1u << 20) + (320u << 10); at += 8u << 10) {
    size_t taken = 0;
    CallOptions failing{.on_data =
                            [&](std::string_view piece) {
                              taken += piece.size();
                              if (taken > at) throw std::runtime_error("disk full");
                            },
                        .max_body = big.size()};
    try {
      fetch(get(web.url("/big.bin")), failing);
      ADD_FAILURE() << "no error failing after " << at << " bytes";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "disk full");
    }
  }
}

TEST_F(HttpClientTest, SequentialCallsReuseOneConnection) {
  test::Nginx web(tmp.path() / "nginx", {.server = "location / { return 200 \"ok\"; }"});
  for (int i = 0; i < 50; ++i) ASSERT_EQ(fetch(get(web.url("/n/" + std::to_string(i)))).status, 200);
  auto log = web.requests(50);
  ASSERT_EQ(log.size(), 50u);
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].connection, log[0].connection);
    EXPECT_EQ(log[i].connection_requests, static_cast<long>(i + 1));
  }

  HttpClient fresh(io.get_executor(), {.reuse_connections = false});
  for (int i = 0; i < 3; ++i) fetch(fresh, get(web.url("/f")));
  log = web.requests(53);
  ASSERT_EQ(log.size(), 53u);
  EXPECT_NE(log[50].connection, log[51].connection);
  EXPECT_NE(log[51].connection, log[52].connection);
}

TEST_F(HttpClientTest, ACallThatMustNeverBeResentGetsAConnectionOfItsOwn) {
  RawPeer peer(io, RawPeer::Mode::reply_once);
  auto order = [&] {
    Request r{.method = "POST", .url = peer.url("/orders")};
    r.json = Json{{"n", 1}};
    return r;
  };
  auto posts = [&] {
    return std::count_if(peer.requests.begin(), peer.requests.end(),
                         [](const std::string& r) { return r.starts_with("POST"); });
  };
  ASSERT_EQ(fetch(get(peer.url("/warm"))).status, 200);  // leaves a pooled connection
  // The pooled connection dies without a reply and curl sends the call again.
  EXPECT_EQ(fetch(order()).status, 200);
  EXPECT_EQ(posts(), 2);
  CallOptions once;
  once.never_resend = true;
  EXPECT_EQ(fetch(order(), once).status, 200);
  EXPECT_EQ(posts(), 3);
}

// ------------------------------------------------------------------ TLS

TEST_F(HttpClientTest, UntrustedCertificateFailsUnlessItsCaOrPinIsGiven) {
  auto ca = test::make_test_ca(tmp.path() / "ca");
  auto cert = ca.issue("server");
  test::Nginx web(tmp.path() / "nginx", {.server = "location / { return 200 \"secure\"; }", .tls = cert});
  // The fingerprint as openssl computes it, colons and all.
  auto fp = test::sh("openssl x509 -in '" + cert.first.string() + "' -noout -fingerprint -sha256 | cut -d= -f2");
  ASSERT_EQ(fp.status, 0);
  std::string pin = fp.output.substr(0, fp.output.find('\n'));

  EXPECT_EQ(failure_of(client, get(web.url())), "TlsError");

  HttpClient with_ca(io.get_executor(), {.tls = {.ca_file = ca.ca_cert.string()}});
  EXPECT_EQ(fetch(with_ca, get(web.url())).body, "secure");

  HttpClient pinned(io.get_executor(), {.tls = {.pin_sha256 = pin}});
  EXPECT_EQ(fetch(pinned, get(web.url())).body, "secure");

  std::string other = pin;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  HttpClient wrong_pin(io.get_executor(), {.tls = {.pin_sha256 = other}});
  EXPECT_EQ(failure_of(wrong_pin, get(web.url())), "TlsError");
  // Only the pin's own refusal is told apart by its type.
  EXPECT_THROW(fetch(wrong_pin, get(web.url())), PinMismatch);
  try {
    fetch(client, get(web.url()));
  } catch (const PinMismatch& e) {
    ADD_FAILURE() << "an untrusted certificate without a pin: " << e.what();
  } catch (const TlsError&) {
  }

  // The CA vouches for 127.0.0.1 and localhost only.
  auto wrong_name = ca.issue("elsewhere", "elsewhere.test");
  test::sh("openssl req -new -key '" + wrong_name.second.string() + "' -subj /CN=elsewhere.test -out '" +
           (tmp.path() / "w.csr").string() + "' && openssl x509 -req -in '" + (tmp.path() / "w.csr").string() +
           "' -CA '" + ca.ca_cert.string() + "' -CAkey '" + ca.ca_key.string() + "' -days 1 -out '" +
           wrong_name.first.string() + "'");
  test::Nginx other_web(tmp.path() / "nginx2", {.server = "location / { return 200 \"x\"; }", .tls = wrong_name});
  EXPECT_EQ(failure_of(with_ca, get(other_web.url())), "TlsError");

  EXPECT_THROW(HttpClient(io.get_executor(), {.tls = {.ca_file = (tmp.path() / "missing.pem").string()}}), TlsError);
}

TEST_F(HttpClientTest, TheSystemTrustIsReadAgainWhenItsFileChanges) {
  auto ca = test::make_test_ca(tmp.path() / "ca");
  auto other = test::make_test_ca(tmp.path() / "other");
  test::Nginx web(tmp.path() / "nginx", {.server = "location / { return 200 \"secure\"; }", .tls = ca.issue("server")});
  const std::filesystem::path bundle = tmp.path() / "bundle.pem";
  test::write_file(bundle, test::read_file(other.ca_cert));
  test::ScopedEnv env;
  env.set("SSL_CERT_FILE", bundle.string());
  HttpClient before(io.get_executor(), {.tls = {}, .reuse_connections = false});
  EXPECT_EQ(failure_of(before, get(web.url())), "TlsError");
  test::write_file(bundle, test::read_file(ca.ca_cert));
  HttpClient after(io.get_executor(), {.tls = {}, .reuse_connections = false});
  EXPECT_EQ(fetch(after, get(web.url())).body, "secure");
}

// ------------------------------------------------------------------ failures, time limits, cancellation

TEST_F(HttpClientTest, TransportFailuresAreTypedErrors) {
  RawPeer hangs_up(io, RawPeer::Mode::hang_up);
  RawPeer silent(io, RawPeer::Mode::silent);
  Request slow = get(silent.url("/slow"));
  slow.timeout = 0.3;
  struct Case {
    Request req;
    const char* type;
  } cases[] = {
      {get("http://127.0.0.1:" + std::to_string(test::free_port()) + "/"), "ConnectError"},
      {get(hangs_up.url()), "ConnectionLost"},
      {slow, "Timeout"},
  };
  for (auto& c : cases) EXPECT_EQ(failure_of(client, c.req), c.type) << c.req.url;
  try {
    fetch(slow);
  } catch (const TransportTimeout& e) {
    EXPECT_EQ(e.describe().rfind("Timeout: ", 0), 0u) << e.describe();
  }
  run_until(io, [&] { return silent.hangups == 2; });
  EXPECT_EQ(silent.hangups, 2);  // a timed-out call does not keep its connection
}

TEST_F(HttpClientTest, CancelledCallDropsItsConnectionAndTheClientCarriesOn) {
  RawPeer silent(io, RawPeer::Mode::silent);
  RawPeer answering(io);
  Request req = get(silent.url("/wait"));
  req.timeout = 60;

  // Cancelled by a time limit around the call.
  EXPECT_THROW(test::run(io, with_timeout(client.request(req), 0.2)), TimeoutError);
  // Cancelled as a task.
  Task task = spawn(io.get_executor(), [](HttpClient& c, Request r) -> awaitable<void> {
    co_await c.request(std::move(r));
  }(client, req));
  run_until(io, [&] { return silent.requests.size() == 2; });
  task.cancel();
  test::run(io, task.wait());
  ASSERT_TRUE(task.error());
  EXPECT_THROW(std::rethrow_exception(task.error()), boost::system::system_error);

  run_until(io, [&] { return silent.hangups == 2; });
  EXPECT_EQ(silent.hangups, 2);
  EXPECT_EQ(fetch(get(answering.url())).body, "ok");
}

TEST_F(HttpClientTest, ClosingFailsCallsInFlightAndRefusesNewOnes) {
  RawPeer silent(io, RawPeer::Mode::silent);
  Task task = spawn(io.get_executor(), [](HttpClient& c, Request r) -> awaitable<void> {
    co_await c.request(std::move(r));
  }(client, get(silent.url())));
  run_until(io, [&] { return silent.requests.size() == 1; });
  client.close();
  test::run(io, task.wait());
  ASSERT_TRUE(task.error());
  try {
    std::rethrow_exception(task.error());
  } catch (const TransportError& e) {
    EXPECT_EQ(e.type_name(), "ClientClosed");
  }
  EXPECT_EQ(failure_of(client, get(silent.url())), "ClientClosed");
  run_until(io, [&] { return silent.hangups == 1; });
  EXPECT_EQ(silent.hangups, 1);
}

TEST_F(HttpClientTest, ManyCallsInFlightAtOnce) {
  test::Nginx web(tmp.path() / "nginx", {.server = "location / { return 200 \"$uri\"; }"});
  TaskGroup group(io.get_executor());
  std::vector<std::string> bodies(20);
  for (int i = 0; i < 20; ++i)
    group.spawn([](HttpClient& c, std::string url, std::string& out) -> awaitable<void> {
      out = (co_await c.request(get(url))).body;
    }(client, web.url("/call/" + std::to_string(i)), bodies[i]));
  test::run(io, group.join());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(bodies[i], "/call/" + std::to_string(i));
}

}  // namespace
