// The certificate order against a scripted CA: what is published when, the
// order's statuses, its failures, and that every token is withdrawn.
#include <gtest/gtest.h>

#include "executor/certs/acme.h"
#include "executor/core/signing.h"
#include "executor/net/loop.h"
#include "tests/certs/scripted_ca.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_acme_order {

using certs::AcmeError;
using certs::Client;
using Answer = ScriptedCa::Answer;

std::string csr_text(const std::string& der) {
  TempDir dir;
  write_file(dir.path() / "csr.der", der);
  return sh("openssl req -inform DER -noout -text -verify -in '" + (dir.path() / "csr.der").string() + "' 2>&1").output;
}

TEST(AcmeOrder, IsIpAndTheCertificateRequest) {
  for (const char* yes : {"127.0.0.1", "::1", "203.0.113.7", "2001:db8::7"}) EXPECT_TRUE(certs::is_ip(yes)) << yes;
  for (const char* no : {"", "executor.example.com", "1.2.3.4:80", "[::1]", "1.2.3", " 1.2.3.4"})
    EXPECT_FALSE(certs::is_ip(no)) << no;

  const certs::Key k = certs::new_key();
  std::string ip = csr_text(certs::csr_der(k, "203.0.113.7"));
  EXPECT_NE(ip.find("verify OK"), std::string::npos) << ip;
  EXPECT_NE(ip.find("Subject: \n"), std::string::npos) << ip;
  EXPECT_NE(ip.find("X509v3 Subject Alternative Name: \n                    IP Address:203.0.113.7\n"),
            std::string::npos)
      << ip;
  std::string name = csr_text(certs::csr_der(k, "executor.example.com"));
  EXPECT_NE(name.find("Subject: CN = executor.example.com\n"), std::string::npos) << name;
  EXPECT_NE(name.find("Alternative Name: \n                    DNS:executor.example.com\n"), std::string::npos)
      << name;
  EXPECT_EQ(name.find("critical"), std::string::npos) << name;
}

class Order : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  ScriptedCa ca{io};
  certs::Key key = certs::new_key();
  certs::Key cert_key = certs::new_key();
  std::unique_ptr<Client> client;
  std::vector<std::string> events;  // "publish <token> <key authorization>", "unpublish <token>"
  size_t requests_at_publish = 0;
  double timeout_s = 5;

  void SetUp() override {
    ca.script("/acct", {ScriptedCa::json(201, {{"status", "valid"}}, {{"Location", ca.url("/acct/1")}})});
    ca.script("/order", {ScriptedCa::json(201, pending_order(), {{"Location", ca.url("/order/1")}})});
    ca.script("/authz/1", {pending_authz(), authz("valid")});
    ca.script("/chall/1", {ScriptedCa::json(200, {{"status", "processing"}})});
    ca.script("/order/1", {order("ready"), order("valid", true)});
    ca.script("/final", {ScriptedCa::json(200, {{"status", "processing"}})});
    ca.script("/cert", {Answer{200, "-----BEGIN CERTIFICATE-----\nchain\n", {{"Content-Type", "application/pem-certificate-chain"}}}});
    certs::ClientOptions o;
    o.directory = ca.url("/dir");
    client = std::make_unique<Client>(io.get_executor(), key, o);
    run(io, client->account());
  }
  void TearDown() override { client->close(); }

  Json pending_order() {
    return {{"status", "pending"}, {"authorizations", {ca.url("/authz/1")}}, {"finalize", ca.url("/final")}};
  }
  Json challenges() {
    return Json::array({{{"type", "dns-01"}, {"token", "dns-token"}, {"url", ca.url("/chall/dns")}},
                        {{"type", "http-01"}, {"token", "tok1"}, {"url", ca.url("/chall/1")}}});
  }
  Answer pending_authz() { return ScriptedCa::json(200, {{"status", "pending"}, {"challenges", challenges()}}); }
  Answer authz(const std::string& status, const Json& challenge_error = nullptr) {
    Json cs = challenges();
    if (!challenge_error.is_null()) cs[1]["error"] = challenge_error;
    return ScriptedCa::json(200, {{"status", status}, {"challenges", cs}});
  }
  Answer order(const std::string& status, bool with_cert = false) {
    Json o{{"status", status}, {"authorizations", {ca.url("/authz/1")}}, {"finalize", ca.url("/final")}};
    if (with_cert) o["certificate"] = ca.url("/cert");
    return ScriptedCa::json(200, o);
  }

  boost::asio::awaitable<std::string> issue(std::string value, double poll_s = 0.01) {
    certs::Publish publish = [this](std::string token, std::string ka) -> boost::asio::awaitable<void> {
      events.push_back("publish " + token + " " + ka);
      requests_at_publish = ca.seen.size();
      co_return;
    };
    certs::Unpublish unpublish = [this](std::string token) -> boost::asio::awaitable<void> {
      // A real wait: it must still run when the issuance was cancelled.
      auto pause = net::sleep_for(0.01);
      co_await std::move(pause);
      events.push_back("unpublish " + token);
    };
    auto op = client->issue(value, cert_key, publish, unpublish, poll_s, timeout_s);
    co_return co_await std::move(op);
  }
  boost::asio::awaitable<void> issue_ignoring_result() {
    auto op = issue("203.0.113.7", 0.02);
    co_await std::move(op);
  }
  // Until a token is published and a few polls have gone out after it.
  boost::asio::awaitable<void> until_published(const net::Task& task) {
    while (events.empty() && !task.done()) {
      auto pause = net::sleep_for(0.01);
      co_await std::move(pause);
    }
    auto pause = net::sleep_for(0.05);
    co_await std::move(pause);
  }
  AcmeError failure(const std::string& value = "203.0.113.7") {
    try {
      run(io, issue(value));
    } catch (const AcmeError& e) {
      return e;
    }
    ADD_FAILURE() << "no AcmeError";
    return AcmeError("none");
  }
  std::vector<ScriptedCa::Seen> posts_to(const std::string& path) {
    std::vector<ScriptedCa::Seen> out;
    for (const auto& s : ca.requests("POST"))
      if (s.path == path) out.push_back(s);
    return out;
  }
};

TEST_F(Order, PublishesBeforeAnsweringFinalizesFromReadyAndWithdrawsAfter) {
  EXPECT_EQ(run(io, issue("203.0.113.7")), "-----BEGIN CERTIFICATE-----\nchain\n");
  ASSERT_EQ(events, (std::vector<std::string>{"publish tok1 tok1." + certs::thumbprint(key), "unpublish tok1"}));
  // The challenge was answered after the token was published, with {}.
  const auto answer = posts_to("/chall/1");
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].payload_b64, "e30");
  EXPECT_LT(requests_at_publish, ca.seen.size());
  EXPECT_EQ(ca.seen[requests_at_publish].path, "/chall/1");
  EXPECT_TRUE(posts_to("/chall/dns").empty());
  const auto order_req = posts_to("/order");
  ASSERT_EQ(order_req.size(), 1u);
  EXPECT_EQ(order_req[0].payload, R"({"identifiers": [{"type": "ip", "value": "203.0.113.7"}]})");
  EXPECT_EQ(order_req[0].header["kid"], ca.url("/acct/1"));
  // The finalize request carries a CSR of the certificate key for the address.
  const auto fin = posts_to("/final");
  ASSERT_EQ(fin.size(), 1u);
  const std::string csr = b64u_dec(Json::parse(fin[0].payload)["csr"].get<std::string>());
  EXPECT_NE(csr_text(csr).find("IP Address:203.0.113.7"), std::string::npos);
  // Polls: the authorization twice (read, then settled at once), the order
  // once before and once after finalizing; the certificate as POST-as-GET.
  EXPECT_EQ(posts_to("/authz/1").size(), 2u);
  EXPECT_EQ(posts_to("/order/1").size(), 2u);
  EXPECT_EQ(posts_to("/cert").at(0).payload_b64, "");
}

TEST_F(Order, AsksForTheShortLivedProfileOnlyForAnAddress) {
  struct Case {
    std::string value;
    Json profiles;
    std::string request;
  } cases[] = {
      {"203.0.113.7", {{"shortlived", "6 days"}, {"classic", "90 days"}},
       R"({"identifiers": [{"type": "ip", "value": "203.0.113.7"}], "profile": "shortlived"})"},
      {"2001:db8::7", {{"shortlived", "6 days"}},
       R"({"identifiers": [{"type": "ip", "value": "2001:db8::7"}], "profile": "shortlived"})"},
      {"203.0.113.7", {{"classic", "90 days"}}, R"({"identifiers": [{"type": "ip", "value": "203.0.113.7"}]})"},
      {"executor.example.com", {{"shortlived", "6 days"}},
       R"({"identifiers": [{"type": "dns", "value": "executor.example.com"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value + " " + dumps(c.profiles));
    ca.directory["meta"] = {{"profiles", c.profiles}};
    client->dir = Json::object();  // read the directory again
    ca.script("/order/1", {order("ready"), order("valid", true)});
    ca.script("/authz/1", {pending_authz(), authz("valid")});
    run(io, issue(c.value));
    EXPECT_EQ(posts_to("/order").back().payload, c.request);
  }
}

TEST_F(Order, ValidAuthorizationAndValidOrderSkipTheChallengeAndTheFinalize) {
  ca.script("/authz/1", {authz("valid")});
  ca.script("/order/1", {order("valid", true)});
  EXPECT_EQ(run(io, issue("executor.example.com")), "-----BEGIN CERTIFICATE-----\nchain\n");
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(posts_to("/chall/1").empty());
  EXPECT_TRUE(posts_to("/final").empty());
}

TEST_F(Order, FailuresNameTheirCauseAndWithdrawEveryPublishedToken) {
  const std::string long_detail(400, 'd');
  struct Case {
    const char* what;
    std::vector<Answer> authz, order;
    std::string code, detail;
    bool published;
  } cases[] = {
      {"no http-01 offered",
       {ScriptedCa::json(200, {{"status", "pending"},
                               {"challenges", {{{"type", "dns-01"}, {"token", "a"}, {"url", "u"}},
                                               {{"type", "tls-alpn-01"}, {"token", "b"}, {"url", "u"}}}}})},
       {order("ready")}, "no_http_challenge", "Let's Encrypt offered no http-01 check for this address", false},
      {"authorization invalid with a connection error",
       {pending_authz(), authz("invalid", {{"type", "urn:ietf:params:acme:error:connection"},
                                           {"detail", "203.0.113.7: Connection refused"}})},
       {order("ready")}, "connection", "203.0.113.7: Connection refused", true},
      {"authorization invalid without an error", {pending_authz(), authz("invalid")}, {order("ready")},
       "unauthorized", "", true},
      {"order invalid without an error", {pending_authz(), authz("valid")}, {order("invalid")}, "order_invalid", "{}",
       true},
      {"order error longer than 300 characters",
       {pending_authz(), authz("valid")},
       {ScriptedCa::json(200, {{"status", "invalid"}, {"error", {{"detail", long_detail}}}})},
       "order_invalid", (R"({"detail": ")" + long_detail).substr(0, 300), true},
      {"order valid without a certificate", {pending_authz(), authz("valid")}, {order("ready"), order("valid")},
       "order_invalid", "{}", true},
      {"an error answer while polling",
       {pending_authz(), ScriptedCa::json(500, {{"type", "urn:ietf:params:acme:error:serverInternal"}})},
       {order("ready")}, "serverInternal", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    events.clear();
    ca.script("/authz/1", c.authz);
    ca.script("/order/1", c.order);
    const AcmeError e = failure();
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.detail, c.detail);
    if (c.published) {
      EXPECT_EQ(events, (std::vector<std::string>{"publish tok1 tok1." + certs::thumbprint(key), "unpublish tok1"}));
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST_F(Order, NeverSettlingOrderTimesOutAfterPollsAndWithdraws) {
  ca.script("/order/1", {order("processing")});
  timeout_s = 0.6;
  const AcmeError e = failure();
  EXPECT_EQ(e.code, "timeout");
  EXPECT_EQ(e.detail, "Let's Encrypt did not finish within 0 s");
  EXPECT_EQ(e.status, 0);
  EXPECT_GE(posts_to("/order/1").size(), 10u);  // 10 ms apart over 0.6 s
  EXPECT_EQ(events.back(), "unpublish tok1");
  timeout_s = 1.5;
  ca.script("/order/1", {order("processing")});
  EXPECT_EQ(failure().detail, "Let's Encrypt did not finish within 1 s");
}

TEST_F(Order, CancelledIssuanceStillWithdrawsItsToken) {
  ca.script("/authz/1", {pending_authz()});  // never settles
  net::Task task = net::spawn(io.get_executor(), issue_ignoring_result());
  run(io, until_published(task));
  ASSERT_FALSE(task.done()) << [&] {
    try {
      std::rethrow_exception(task.error());
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }();
  task.cancel();
  run(io, task.wait());
  EXPECT_TRUE(net::is_cancellation(task.error()));
  EXPECT_EQ(events, (std::vector<std::string>{"publish tok1 tok1." + certs::thumbprint(key), "unpublish tok1"}));
}

}  // namespace test_acme_order
}  // namespace executor::test
