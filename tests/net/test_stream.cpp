#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "executor/net/loop.h"
#include "executor/net/stream.h"
#include "tests/support/support.h"
#include "tests/support/nginx.h"

using namespace executor;
using namespace executor::net;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace net_test_stream {

// openssl's own TLS server in its line-reversing mode: each line comes back
// reversed, and the line CLOSE makes it end the connection.
class ReversingTlsServer {
 public:
  explicit ReversingTlsServer(const test::CertPair& cert) : port_(test::free_port()) {
    proc_ = std::make_unique<test::Process>(std::vector<std::string>{
        "sh", "-c",
        "exec openssl s_server -quiet -rev -accept 127.0.0.1:" + std::to_string(port_) + " -cert '" +
            cert.first.string() + "' -key '" + cert.second.string() + "' </dev/null"});
    if (!test::wait_for_port(port_)) throw std::runtime_error("openssl s_server did not start");
  }
  int port() const { return port_; }

 private:
  int port_;
  std::unique_ptr<test::Process> proc_;
};

// A plain TCP peer run on the test's loop: sends `greeting` to each client,
// then either hangs up or stays connected and silent.
class TcpPeer {
 public:
  TcpPeer(asio::io_context& io, std::string greeting, bool hang_up)
      : io_(io), acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), group_(io.get_executor()) {
    group_.spawn(serve(this, std::move(greeting), hang_up));
  }
  ~TcpPeer() {
    acceptor_.close();
    test::run(io_, group_.stop());
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  static awaitable<void> serve(TcpPeer* self, std::string greeting, bool hang_up) {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(co_await self->acceptor_.async_accept(asio::use_awaitable));
      co_await asio::async_write(*s, asio::buffer(greeting), asio::use_awaitable);
      if (!hang_up) self->held_.push_back(s);
    }
  }
  asio::io_context& io_;
  tcp::acceptor acceptor_;
  TaskGroup group_;
  std::vector<std::shared_ptr<tcp::socket>> held_;
};

class StreamTest : public ::testing::Test {
 protected:
  // One CA and server certificate for the whole suite.
  static void SetUpTestSuite() {
    dir = new test::TempDir;
    ca = test::make_test_ca(dir->path() / "ca");
    cert = ca.issue("server");
  }
  static void TearDownTestSuite() { delete dir; }
  std::unique_ptr<Stream> connect(int port, StreamOptions options) {
    return test::run(io, Stream::connect("127.0.0.1", port, std::move(options)));
  }
  static StreamOptions trusting() { return {.tls = true, .tls_options = {.ca_file = ca.ca_cert.string()}}; }

  asio::io_context io;
  static inline test::TempDir* dir = nullptr;
  static inline test::TestCa ca;
  static inline test::CertPair cert;
};

TEST_F(StreamTest, TlsStreamReadsExactlyAndReportsAShortRead) {
  ReversingTlsServer server(cert);
  auto s = connect(server.port(), trusting());
  test::run(io, s->write("hello world\n"));
  EXPECT_EQ(test::run(io, s->read_exactly(5)), "dlrow");
  EXPECT_EQ(test::run(io, s->read_exactly(7)), " olleh\n");

  test::run(io, s->write("ab\nCLOSE\n"));
  try {
    test::run(io, s->read_exactly(10));
    FAIL() << "no short read";
  } catch (const ShortRead& e) {
    EXPECT_EQ(e.got(), 3u);
    EXPECT_EQ(e.wanted(), 10u);
    EXPECT_EQ(e.type_name(), "ShortRead");
  }
  EXPECT_EQ(test::run(io, s->read_some()), "");  // ended for good
}

TEST_F(StreamTest, CertificateChecks) {
  ReversingTlsServer server(cert);
  auto fp = test::sh("openssl x509 -in '" + cert.first.string() + "' -noout -fingerprint -sha256 | cut -d= -f2");
  std::string pin = fp.output.substr(0, fp.output.find('\n'));
  struct Case {
    const char* name;
    StreamOptions options;
    bool connects;
    bool pin_refused = false;  // refused by the pin itself
  } cases[] = {
      {"system trust only", {.tls = true}, false},
      {"test CA", trusting(), true},
      {"test CA, certificate checked for the SNI name", {.tls = true, .tls_options = {.ca_file = ca.ca_cert.string()}, .server_name = "localhost"}, true},
      {"test CA, wrong name", {.tls = true, .tls_options = {.ca_file = ca.ca_cert.string()}, .server_name = "elsewhere.test"}, false},
      {"pinned", {.tls = true, .tls_options = {.pin_sha256 = pin}}, true},
      {"pinned to another", {.tls = true, .tls_options = {.pin_sha256 = std::string(64, 'a')}}, false, true},
  };
  for (auto& c : cases) {
    try {
      auto s = connect(server.port(), c.options);
      test::run(io, s->write("ping\n"));
      EXPECT_EQ(test::run(io, s->read_exactly(5)), "gnip\n") << c.name;
      EXPECT_TRUE(c.connects) << c.name;
    } catch (const TlsError& e) {
      EXPECT_FALSE(c.connects) << c.name << ": " << e.what();
      EXPECT_EQ(dynamic_cast<const PinMismatch*>(&e) != nullptr, c.pin_refused) << c.name << ": " << e.what();
    }
  }
}

TEST_F(StreamTest, PlainTcpExactReadsAndShortRead) {
  TcpPeer peer(io, "0123456789", true);
  auto s = connect(peer.port(), {});
  EXPECT_EQ(test::run(io, s->read_exactly(4)), "0123");
  EXPECT_EQ(test::run(io, s->read_exactly(3)), "456");
  EXPECT_THROW(test::run(io, s->read_exactly(4)), ShortRead);
}

TEST_F(StreamTest, ConnectTimeLimitCoversTheHandshake) {
  TcpPeer silent(io, "", false);  // accepts, never answers the TLS hello
  StreamOptions options = trusting();
  options.connect_timeout = 0.3;
  try {
    connect(silent.port(), options);
    FAIL() << "connected";
  } catch (const TransportTimeout& e) {
    EXPECT_EQ(e.type_name(), "Timeout");
  }
  EXPECT_THROW(connect(test::free_port(), {}), ConnectError);
}

TEST_F(StreamTest, CloseEndsAPendingReadAtOnce) {
  TcpPeer quiet(io, "hi", false);
  auto s = connect(quiet.port(), {});
  EXPECT_EQ(test::run(io, s->read_exactly(2)), "hi");
  Task reader = spawn(io.get_executor(), [](Stream& s) -> awaitable<void> { co_await s.read_exactly(1); }(*s));
  test::run(io, sleep_for(0.05));
  s->close();
  EXPECT_FALSE(s->is_open());
  test::run(io, reader.wait());
  ASSERT_TRUE(reader.error());
  EXPECT_THROW(std::rethrow_exception(reader.error()), ConnectionLost);
  EXPECT_THROW(test::run(io, s->write("x")), ConnectionLost);
}

}  // namespace
