#include "executor/net/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <set>

#include "executor/net/loop.h"
#include "tests/support/support.h"
#include "tests/support/node_peer.h"

using namespace executor;
using namespace executor::net;
namespace asio = boost::asio;
using nlohmann::json;

namespace test_websocket {

// Runs `f` and hands back the error of type E it raised; any other outcome
// fails the test.
template <class E, class F>
E error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  throw std::runtime_error("the expected error was not raised");
}

class WebSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new test::NodePeer("ws_peer.js"); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  static std::string url(const std::string& path) { return "ws://127.0.0.1:" + std::to_string(peer_->port()) + path; }

  template <class T>
  T run(asio::awaitable<T> op) {
    return test::run(io_, std::move(op));
  }

  std::unique_ptr<WebSocket> open(const std::string& path, WebSocketOptions o = {}) {
    return run(WebSocket::open(url(path), std::move(o)));
  }

  json receive_json(WebSocket& ws) { return json::parse(run(ws.receive(20.0)).data); }

  asio::io_context io_;
  static test::NodePeer* peer_;
};

test::NodePeer* WebSocketTest::peer_ = nullptr;

TEST_F(WebSocketTest, EchoesTextAndBinaryMessagesWhole) {
  auto ws = open("/echo");
  const std::vector<WsMessage> sent{
      {false, "h\xc3\xa9llo"},
      {true, std::string("\x00\xff\x01 binary", 10)},
      {false, std::string(1 << 20, 'x')},
      {true, ""},
  };
  for (auto& m : sent) {
    run(m.binary ? ws->send_binary(m.data) : ws->send_text(m.data));
    auto got = run(ws->receive(20.0));
    EXPECT_EQ(got.binary, m.binary);
    EXPECT_EQ(got.data, m.data);
  }
  run(ws->close());
  EXPECT_FALSE(ws->is_open());
}

// Many tasks sending large messages at once must not interleave frames.
TEST_F(WebSocketTest, ConcurrentSendsArriveIntact) {
  auto ws = open("/echo");
  TaskGroup senders(io_.get_executor());
  constexpr int n = 12;
  for (int i = 0; i < n; ++i) {
    senders.spawn([](WebSocket& ws, int i) -> awaitable<void> {
      co_await ws.send_binary(std::string(200000 + i, static_cast<char>('a' + i)));
    }(*ws, i));
  }
  std::set<int> seen;
  for (int i = 0; i < n; ++i) {
    auto m = run(ws->receive(20.0));
    ASSERT_GE(m.data.size(), 200000u);
    int who = static_cast<int>(m.data.size()) - 200000;
    EXPECT_EQ(m.data, std::string(m.data.size(), static_cast<char>('a' + who)));
    seen.insert(who);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(n));
  run(senders.join());
  run(ws->close());
}

TEST_F(WebSocketTest, PingWaitsForThePong) {
  auto answering = open("/echo");
  run(answering->ping(20.0));
  run(answering->ping(20.0));
  EXPECT_TRUE(answering->is_open());

  auto silent = open("/silent");
  EXPECT_THROW(run(silent->ping(0.5)), TimeoutError);
  run(answering->close());
  run(silent->close());
}

TEST_F(WebSocketTest, ReceiveTimeoutLeavesTheConnectionUsable) {
  auto ws = open("/echo");
  EXPECT_THROW(run(ws->receive(0.2)), TimeoutError);
  run(ws->send_text("still here"));
  EXPECT_EQ(run(ws->receive(20.0)).data, "still here");
  run(ws->close());
}

TEST_F(WebSocketTest, RefusedUpgradeCarriesStatusAndBody) {
  auto e = error_of<WebSocketRefused>([&] { open("/refuse"); });
  EXPECT_EQ(e.status(), 403);
  ASSERT_EQ(e.body().size(), 300u);
  EXPECT_EQ(e.body().rfind("{\"detail\":\"not allowed here\"", 0), 0u) << e.body();
  EXPECT_NE(std::string(e.what()).find("403"), std::string::npos);
}

TEST_F(WebSocketTest, CloseFromThePeerCarriesCodeAndReason) {
  struct Case {
    std::string path;
    std::optional<int> code;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{{"/close?code=4009&reason=replaced", 4009, "replaced"},
                                         {"/close?code=1000", 1000, ""},
                                         {"/close", std::nullopt, ""}}) {
    SCOPED_TRACE(c.path);
    auto ws = open(c.path);
    for (int again = 0; again < 2; ++again) {  // the reason stays for later calls
      auto e = error_of<WebSocketClosed>([&] { run(ws->receive(20.0)); });
      EXPECT_TRUE(e.by_peer());
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.reason(), c.reason);
    }
    EXPECT_FALSE(ws->is_open());
    EXPECT_THROW(run(ws->send_text("late")), WebSocketClosed);
    EXPECT_THROW(run(ws->ping(20.0)), WebSocketClosed);  // at once, not as a timeout
    run(ws->close());
  }
}

TEST_F(WebSocketTest, CloseCodeAndReasonReachThePeer) {
  auto ws = open("/echo");
  EXPECT_THROW(run(ws->close(1005)), WebSocketError);  // reserved, never sent
  EXPECT_TRUE(ws->is_open());
  run(ws->close(4001, "going away now"));
  auto e = error_of<WebSocketClosed>([&] { run(ws->send_text("after close")); });
  EXPECT_FALSE(e.by_peer());

  auto probe = open("/last-close");
  EXPECT_EQ(receive_json(*probe), (json{{"code", 4001}, {"reason", "going away now"}}));
  run(probe->close());
}

TEST_F(WebSocketTest, InboundMessagesAreLimitedInSize) {
  constexpr size_t limit = WS_MAX_MESSAGE;
  auto at_limit = open("/big?bytes=" + std::to_string(limit));
  EXPECT_EQ(run(at_limit->receive(20.0)).data.size(), limit);
  run(at_limit->close());

  auto over = open("/big?bytes=" + std::to_string(limit + 1));
  try {
    run(over->receive(20.0));
    ADD_FAILURE() << "an oversized message was delivered";
  } catch (const WebSocketClosed& e) {
    ADD_FAILURE() << "reported as a close: " << e.what();
  } catch (const WebSocketError&) {
  }
  EXPECT_FALSE(over->is_open());
  run(over->close());
}

// rawHeaders is [name, value, name, value, ...] as the peer read them.
std::vector<std::string> header_values(const json& seen, const std::string& name) {
  std::vector<std::string> out;
  auto& raw = seen["headers"];
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    std::string n = raw[i];
    std::transform(n.begin(), n.end(), n.begin(), ::tolower);
    if (n == name) out.push_back(raw[i + 1]);
  }
  return out;
}

TEST_F(WebSocketTest, HeadersAndQueryArriveAsSent) {
  const std::string path = "/headers?executor_id=ab-12&odd=%2F%20x+y&flag&empty=";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string user_agent;
  };
  for (const auto& c : std::vector<Case>{
           {{{"X-Api-Key", "k-1"}, {"uSeR-aGeNt", "Broker/2.0 (test)"}}, "Broker/2.0 (test)"},
           {{{"X-Api-Key", "k-1"}}, WS_USER_AGENT},
       }) {
    WebSocketOptions o;
    o.headers = c.headers;
    auto ws = open(path, o);
    auto seen = receive_json(*ws);
    EXPECT_EQ(seen["url"], path);
    EXPECT_EQ(header_values(seen, "user-agent"), std::vector<std::string>{c.user_agent});
    EXPECT_EQ(header_values(seen, "x-api-key"), std::vector<std::string>{"k-1"});
    EXPECT_TRUE(header_values(seen, "sec-websocket-extensions").empty());  // no compression offered
    run(ws->close());
  }
}

TEST_F(WebSocketTest, HeaderThatWouldAddLinesIsRefusedUnsent) {
  WebSocketOptions o;
  o.headers = {{"X-Token", "secret-value\r\nX-Injected: 1"}};
  auto e = error_of<WebSocketError>([&] { open("/headers", o); });
  EXPECT_EQ(std::string(e.what()).find("secret-value"), std::string::npos);
}

// 5paisa reads its token and client code joined by a bare "|".
TEST_F(WebSocketTest, QueryGoesAsGivenButNothingCanBreakTheRequestLine) {
  const std::string path = "/headers?Value1=eyJ.eyJ-x_y|AB123";
  auto ws = open(path, {});
  EXPECT_EQ(receive_json(*ws)["url"], path);
  run(ws->close());
  for (const std::string bad : {"/headers?Value1=a b", "/headers?Value1=a\r\nX-Injected: 1"}) {
    auto e = error_of<WebSocketError>([&] { open(bad, {}); });
    EXPECT_EQ(std::string(e.what()), "The websocket address is not a valid URL.");
  }
}

TEST_F(WebSocketTest, OpeningFailuresAreClassified) {
  // Accepts connections (the kernel does) but never answers the upgrade.
  asio::ip::tcp::acceptor mute(io_, {asio::ip::make_address("127.0.0.1"), 0});
  WebSocketOptions quick;
  quick.open_timeout = 0.3;
  auto mute_url = "ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/";
  EXPECT_THROW(run(WebSocket::open(mute_url, quick)), TimeoutError);

  auto nobody = "ws://127.0.0.1:" + std::to_string(test::free_port()) + "/";
  EXPECT_THROW(run(WebSocket::open(nobody)), WebSocketError);
  for (auto bad : {"http://127.0.0.1/", "ws://", "not a url"}) {
    EXPECT_THROW(run(WebSocket::open(bad)), WebSocketError) << bad;
  }
}

TEST_F(WebSocketTest, DroppedConnectionEndsReceivers) {
  auto ws = open("/echo");
  auto waiting = spawn(io_.get_executor(), [](WebSocket& ws) -> awaitable<void> { co_await ws.receive(); }(*ws));
  ws->abort();
  run(waiting.wait());
  ASSERT_TRUE(waiting.error());
  EXPECT_THROW(std::rethrow_exception(waiting.error()), WebSocketError);
  ws.reset();  // nothing may be left that refers to it
  run(sleep_for(0.01));
}

// --- wss ---

TlsOptions trusting(const test::fs::path& ca_file) {
  TlsOptions o;
  o.ca_file = ca_file.string();
  return o;
}

TlsOptions pinned_to(const std::string& sha256) {
  TlsOptions o;
  o.pin_sha256 = sha256;
  return o;
}

std::string sha256_of_cert(const test::fs::path& crt) {
  auto r = test::sh("openssl x509 -in '" + crt.string() + "' -outform DER | openssl dgst -sha256 -r");
  return r.output.substr(0, 64);
}

// A certificate from the test CA for a name that is not this host.
std::pair<test::fs::path, test::fs::path> issue_for_other_host(const test::TestCa& ca) {
  auto d = ca.dir;
  test::write_file(d / "other.ext", "subjectAltName=DNS:elsewhere.test\n");
  auto r = test::sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=elsewhere.test -keyout '" +
                    (d / "other.key").string() + "' -out '" + (d / "other.csr").string() + "' && openssl x509 -req -in '" +
                    (d / "other.csr").string() + "' -CA '" + ca.ca_cert.string() + "' -CAkey '" + ca.ca_key.string() +
                    "' -CAcreateserial -days 2 -extfile '" + (d / "other.ext").string() + "' -out '" +
                    (d / "other.crt").string() + "'");
  if (r.status != 0) throw std::runtime_error(r.output);
  return {d / "other.crt", d / "other.key"};
}

// Two TLS peers from one test CA: `good` has a certificate for this host,
// `other` one for a name that is not this host.
struct TlsPeers {
  test::TempDir dir;
  test::TestCa ca = test::make_test_ca(dir.path());
  std::pair<test::fs::path, test::fs::path> good_pair = ca.issue("server");
  std::pair<test::fs::path, test::fs::path> other_pair = issue_for_other_host(ca);
  test::NodePeer good{"ws_peer.js", {"--tls", good_pair.first.string(), good_pair.second.string()}};
  test::NodePeer other{"ws_peer.js", {"--tls", other_pair.first.string(), other_pair.second.string()}};
};

TEST(WebSocketTls, VerifiesTheServerUnlessPinned) {
  TlsPeers peers;
  const auto& [ca, good, other] = std::tie(peers.ca, peers.good, peers.other);
  const test::fs::path& other_crt = peers.other_pair.first;

  struct Case {
    std::string name;
    std::string host;
    int port;
    TlsOptions tls;
    bool opens;
  };
  const std::vector<Case> cases{
      {"trusted CA, name", "localhost", good.port(), trusting(ca.ca_cert), true},
      {"trusted CA, IP", "127.0.0.1", good.port(), trusting(ca.ca_cert), true},
      {"unknown CA", "localhost", good.port(), {}, false},
      {"wrong host name", "localhost", other.port(), trusting(ca.ca_cert), false},
      {"pinned, name ignored", "localhost", other.port(), pinned_to(sha256_of_cert(other_crt)), true},
      {"pinned to another cert", "localhost", good.port(), pinned_to(sha256_of_cert(other_crt)), false},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebSocketOptions o;
    o.tls = c.tls;
    auto url = "wss://" + c.host + ":" + std::to_string(c.port) + "/echo";
    if (!c.opens) {
      EXPECT_THROW(test::run(io, WebSocket::open(url, o)), WebSocketError);
      continue;
    }
    auto ws = test::run(io, WebSocket::open(url, o));
    test::run(io, ws->send_text("over tls"));
    EXPECT_EQ(test::run(io, ws->receive(20.0)).data, "over tls");
    test::run(io, ws->close());
  }
}

}  // namespace

namespace test_websocket {

// A broker may answer the upgrade with a redirect to the socket's own
// address: followed up to three times, to wss:// only, with the same TLS
// checks and the caller's headers on every hop.
TEST(WebSocketTls, FollowsARedirectedUpgradeWithinItsLimits) {
  TlsPeers peers;
  const auto& [ca, good, other] = std::tie(peers.ca, peers.good, peers.other);
  test::NodePeer plain("ws_peer.js");
  const std::string origin = "wss://localhost:" + std::to_string(good.port());
  const auto to = [&](const std::string& where) { return origin + "/redirect?to=" + where; };

  WebSocketOptions o;
  o.tls = trusting(ca.ca_cert);
  o.headers = {{"Authorization", "Bearer tok-1"}, {"X-Api-Key", "k-1"}};
  asio::io_context io;

  struct Opens {
    std::string name, url, arrives_at;
  };
  for (const Opens& c : std::vector<Opens>{
           {"three hops", origin + "/hop?left=3", "/hop?left=0"},
           {"three hops by path", origin + "/hop?left=3&relative=1", "/hop?left=0&relative=1"},
           {"a 307 to another path", to("/headers%3Fx%3D1") + "&status=307", "/headers?x=1"},
       }) {
    SCOPED_TRACE(c.name);
    auto ws = test::run(io, WebSocket::open(c.url, o));
    auto seen = json::parse(test::run(io, ws->receive(20.0)).data);
    EXPECT_EQ(seen["url"], c.arrives_at);
    EXPECT_EQ(header_values(seen, "authorization"), std::vector<std::string>{"Bearer tok-1"});
    EXPECT_EQ(header_values(seen, "x-api-key"), std::vector<std::string>{"k-1"});
    test::run(io, ws->close());
  }

  struct Refused {
    std::string name, url, says;
  };
  const std::string plain_echo = "ws://127.0.0.1:" + std::to_string(plain.port()) + "/echo";
  for (const Refused& c : std::vector<Refused>{
           {"a fourth hop", origin + "/hop?left=4", "redirected more than 3 times"},
           {"to plain ws", to(plain_echo), "not wss://"},
           {"to https", to("https://localhost:" + std::to_string(good.port()) + "/echo"), "not wss://"},
           {"by path from plain ws", "ws://127.0.0.1:" + std::to_string(plain.port()) + "/hop?left=1&relative=1",
            "not wss://"},
           {"to a host whose certificate is for another name",
            to("wss://localhost:" + std::to_string(other.port()) + "/echo"), "Could not open"},
       }) {
    SCOPED_TRACE(c.name);
    auto e = error_of<WebSocketError>([&] { test::run(io, WebSocket::open(c.url, o)); });
    EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("tok-1"), std::string::npos);
  }
  // A redirect without a Location is a refusal like any other.
  auto e = error_of<WebSocketRefused>([&] { test::run(io, WebSocket::open(to(""), o)); });
  EXPECT_EQ(e.status(), 302);
}

}  // namespace test_websocket
