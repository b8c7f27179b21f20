// The fake broker itself: scripted HTTPS replies, the exact request log and
// websockets, checked with outside clients (curl, a Beast websocket client).
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "executor/brokers/kit/request.h"
#include "tests/support/support.h"
#include "tests/support/fake_broker.h"

namespace executor::test {
namespace test_fake_broker {

// The -w option appends a blank and the HTTP status to the body, which is why callers compare
// against text such as `{...} 503`. Without -f, curl exits with 0 on a 4xx or 5xx reply, so the
// status check here fails only when the transfer itself fails, for example on a certificate that
// the fake's CA did not sign.
std::string curl(const FakeBroker& fb, const std::string& args) {
  auto r = sh("curl -sS --max-time 20 --cacert '" + fb.ca_file().string() + "' -w ' %{http_code}' " + args);
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output;
}

TEST(FakeBroker, ScriptedRepliesAndTheExactRequestLog) {
  TempDir tmp;
  FakeBroker fb(tmp.path());
  fb.on("POST", "/orders", Reply::json({{"status", "success"}, {"order_id", "B1"}}));
  // The reply queued with then is served once and before the standing one from on, so the first
  // POST gets 503 and the second gets 200.
  fb.then("POST", "/orders", Reply::json({{"status", "error"}}, 503));
  // The line break and blanks in this body are deliberate: --data-binary sends the file byte for
  // byte, where curl's -d would strip the line break.
  write_file(tmp.path() / "body.json", "{\"qty\": 75,\n \"price\": 100.0}");

  std::string args = "-X POST -H 'X-Api-KEY: k1' -H 'x-lower: v' -H 'Content-Type: application/json' --data-binary @'" +
                     (tmp.path() / "body.json").string() + "' '" + fb.origin() + "/orders?b=2&a=1'";
  EXPECT_EQ(curl(fb, args), R"({"status":"error"} 503)");
  EXPECT_EQ(curl(fb, args), R"({"status":"success","order_id":"B1"} 200)");
  EXPECT_NE(curl(fb, "'" + fb.origin() + "/nowhere'").find(" 404"), std::string::npos);

  auto log = fb.requests();
  // The unscripted path answered 404 is logged too, making three entries.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/orders?b=2&a=1");
  EXPECT_EQ(log[0].body, "{\"qty\": 75,\n \"price\": 100.0}");
  // The expected request names another host than the one curl called and still matches, so the
  // host takes no part in the comparison.
  Request built = brokers::kit::Req("POST", "https://api.broker.in/orders")
                      .header("X-Api-KEY", "k1")
                      .header("x-lower", "v")
                      .param("b", 2)
                      .param("a", 1)
                      .content("{\"qty\": 75,\n \"price\": 100.0}");
  auto w = wire(built);
  GoldenRequest golden{w.method, w.url, w.headers, w.body};
  EXPECT_TRUE(matches_golden(log[0], golden));
  // From here only the headers change; method, url and body stay as they just matched, so a
  // mismatch can come from the headers alone.
  golden.headers = {{"x-lower", "v"}, {"X-Api-KEY", "k1"}};  // order matters
  EXPECT_FALSE(matches_golden(log[0], golden));
  golden.headers = {{"X-API-KEY", "k1"}};  // so does case
  EXPECT_FALSE(matches_golden(log[0], golden));
  EXPECT_EQ(log[2].path(), "/nowhere");
}

TEST(FakeBroker, HandlersSeeTheRequest) {
  TempDir tmp;
  FakeBroker fb(tmp.path(), false);
  // The reply is computed from the request at hand, and target still carries the query string.
  fb.on("GET", "/echo", [](const Received& r) { return Reply::text(r.target); });
  auto out = sh("curl -sS --max-time 20 '" + fb.origin() + "/echo?q=1'");
  EXPECT_EQ(out.output, "/echo?q=1");
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

TEST(FakeBroker, WebsocketGreetsRecordsAndPushes) {
  TempDir tmp;
  FakeBroker fb(tmp.path());
  fb.on_ws("/stream", {"hello"});

  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(fb.ca_file().string());
  ctx.set_verify_mode(asio::ssl::verify_peer);
  // The context is configured before the stream is made from it, because a TLS session takes over
  // its context's settings when it is created.
  websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>> ws(io, ctx);
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(fb.port()));
  // The layers open from the inside out: TCP, then TLS, then the websocket upgrade, each running
  // over the one before.
  beast::get_lowest_layer(ws).connect(ep);
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake("127.0.0.1", "/stream?token=t");

  beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "hello");
  ws.write(asio::buffer(std::string("subscribe")));
  // A finished write only means the bytes were handed over, so wait until the fake has recorded
  // the message before reading its list.
  ASSERT_TRUE(fb.wait_ws_received(1));
  EXPECT_EQ(fb.ws_received(), std::vector<std::string>{"subscribe"});
  fb.ws_push("order update");
  // Beast appends to the buffer on read; without the clear the next text would be "helloorder
  // update".
  buf.clear();
  ws.read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), "order update");
  ws.close(websocket::close_code::normal);
  // The upgrade request is logged like any other, query included.
  EXPECT_EQ(fb.requests().at(0).target, "/stream?token=t");
}

}  // namespace
}  // namespace executor::test
