// Whole orders against Pebble on loopback, its HTTP-01 checks answered by a
// responder on the project's HTTP server.
#include <gtest/gtest.h>

#include <map>

#include "executor/certs/acme.h"
#include "executor/certs/certs.h"
#include "executor/core/text.h"
#include "executor/net/http_server.h"
#include "tests/support/app_serving.h"
#include "tests/support/pebble.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_pebble {

using certs::AcmeError;

class PebbleOrder : public ::testing::Test {
 protected:
  TempDir dir;
  boost::asio::io_context io;
  int http_port = free_port();
  std::unique_ptr<Pebble> pebble;
  net::HttpServer responder{io.get_executor(), net::ServerOptions{"127.0.0.1", http_port}};
  std::unique_ptr<AppServing> serving;
  std::map<std::string, std::string> served;  // token -> key authorization
  std::vector<std::string> published, unpublished;
  bool wrong_answers = false;
  certs::Key account_key = certs::new_key();
  certs::Key cert_key = certs::new_key();

  void start(PebbleOptions options = {}, bool answer = true) {
    pebble = std::make_unique<Pebble>(dir.path() / "pebble", http_port, options);
    if (!answer) return;
    responder.route({"GET"}, std::string(certs::CHALLENGE_PREFIX) + "{token}",
                    [this](net::HttpRequest& req) -> boost::asio::awaitable<net::HttpResponse> {
                      auto it = served.find(req.param("token"));
                      co_return it == served.end() ? net::HttpResponse::text("", 404)
                                                   : net::HttpResponse::text(it->second);
                    });
    serving = std::make_unique<AppServing>(io, responder);
  }
  void TearDown() override { serving.reset(); }

  std::unique_ptr<certs::Client> client() {
    certs::ClientOptions o;
    o.directory = pebble->directory();
    o.ca_file = pebble->ca_file();
    return std::make_unique<certs::Client>(io.get_executor(), account_key, o);
  }

  boost::asio::awaitable<std::string> order(certs::Client& c, std::string value) {
    certs::Publish publish = [this](std::string token, std::string ka) -> boost::asio::awaitable<void> {
      published.push_back(token);
      served[token] = wrong_answers ? ka + "x" : ka;
      co_return;
    };
    certs::Unpublish unpublish = [this](std::string token) -> boost::asio::awaitable<void> {
      unpublished.push_back(token);
      served.erase(token);
      co_return;
    };
    auto signup = c.account("ops@example.com");
    co_await std::move(signup);
    auto op = c.issue(value, cert_key, publish, unpublish, 0.1, 30);
    co_return co_await std::move(op);
  }
  std::string issue(const std::string& value) {
    auto c = client();
    std::string chain = run(io, order(*c, value));
    c->close();
    return chain;
  }
  AcmeError refusal(const std::string& value) {
    auto c = client();
    try {
      run(io, order(*c, value));
    } catch (const AcmeError& e) {
      c->close();
      return e;
    }
    c->close();
    ADD_FAILURE() << "no AcmeError";
    return AcmeError("none");
  }
};

TEST_F(PebbleOrder, IssuesForAnAddressAndANameChainsThatVerifyWithTheirKey) {
  start();
  for (const std::string value : {"127.0.0.1", "executor.test"}) {
    SCOPED_TRACE(value);
    published.clear();
    unpublished.clear();
    const std::string chain = issue(value);
    write_file(dir.path() / "chain.pem", chain);
    write_file(dir.path() / "root.pem", pebble->root_pem());
    write_file(dir.path() / "key.pem", certs::key_pem(cert_key));
    const std::string d = dir.str();
    EXPECT_EQ(sh("openssl verify -CAfile '" + d + "/root.pem' -untrusted '" + d + "/chain.pem' '" + d +
                 "/chain.pem' 2>&1")
                  .output,
              d + "/chain.pem: OK\n");
    EXPECT_EQ(sh("openssl x509 -noout -pubkey -in '" + d + "/chain.pem'").output,
              sh("openssl pkey -pubout -in '" + d + "/key.pem'").output);
    const auto info = certs::cert_info(d + "/chain.pem");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->names, std::vector<std::string>{value});
    EXPECT_FALSE(info->self_signed);
    EXPECT_EQ(published.size(), 1u);
    EXPECT_EQ(unpublished, published);
    EXPECT_TRUE(served.empty());
  }
}

TEST_F(PebbleOrder, ReusedAuthorizationPublishesNothing) {
  start({.authz_reuse_percent = 100});
  issue("127.0.0.1");
  ASSERT_EQ(published.size(), 1u);
  issue("127.0.0.1");
  EXPECT_EQ(published.size(), 1u);
  EXPECT_EQ(unpublished, published);
}

TEST_F(PebbleOrder, RefusalsCarryTheCasCode) {
  start();
  wrong_answers = true;
  const AcmeError wrong = refusal("127.0.0.1");
  EXPECT_EQ(wrong.code, "unauthorized") << wrong.detail;
  EXPECT_EQ(unpublished, published);
  wrong_answers = false;
  const AcmeError bad = refusal("bad_name!.test");
  EXPECT_EQ(bad.code, "malformed") << bad.detail;
  EXPECT_EQ(bad.status, 400);
}

TEST_F(PebbleOrder, NoResponderIsARefusedConnection) {
  start({}, false);
  const AcmeError e = refusal("127.0.0.1");
  EXPECT_EQ(e.code, "connection") << e.detail;
  EXPECT_NE(to_lower(e.detail).find("refused"), std::string::npos) << e.detail;
  EXPECT_EQ(certs::explain(e, "127.0.0.1").code, "refused");
  EXPECT_EQ(unpublished, published);
}

TEST_F(PebbleOrder, NonceRefusedEveryTimeEndsAfterThreePosts) {
  start({.nonce_reject_percent = 100});
  const AcmeError e = refusal("127.0.0.1");
  EXPECT_EQ(e.code, "badNonce");
  EXPECT_EQ(e.status, 400);
  const std::string log = pebble->log();
  size_t posts = 0;
  for (size_t at = log.find("POST /sign-me-up"); at != std::string::npos; at = log.find("POST /sign-me-up", at + 1))
    ++posts;
  EXPECT_EQ(posts, 3u) << log;
}

}  // namespace test_pebble
}  // namespace executor::test
