// The signed-in session with the cloud copy against a stand-in copy on
// loopback: the certificate pin checked before anything is sent, the
// sign-in by link token, the session cookie, and the API calls' errors.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>
#include <thread>

#include "executor/cloud/cloud.h"
#include "executor/cloud/session.h"
#include "executor/core/link_token.h"
#include "executor/net/http_server.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "tests/cloud/cloud_env.h"

namespace executor::cloud {
namespace test_session {

using test_env::cloud_error;
namespace fs = std::filesystem;

const std::string LINK_KEY = "the-link-key-both-sides-hold-0123456789abc";
// An address of its own, so the fixed port is free beside other tests.
const std::string IP = "127.0.78.1";

std::string fingerprint(const fs::path& pem) {
  FILE* f = std::fopen(pem.c_str(), "r");
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  std::string out = net::cert_sha256_hex(cert);
  X509_free(cert);
  return out;
}

// The cloud copy as far as the session meets it: the link sign-in with its
// own key, and one canned answer per API path; every request is logged.
struct StandIn {
  boost::asio::io_context io;
  net::HttpServer server{io.get_executor(), net::ServerOptions{IP, PORT}};
  std::thread thread;
  std::mutex mu;
  std::vector<std::string> log;  // "<method> <path> <cookie>"
  std::map<std::string, std::pair<int, std::string>> canned;
  UsedNonces used;

  StandIn(const std::pair<fs::path, fs::path>& pair, std::string key) {
    server.set_tls(std::make_shared<net::ServerTls>(pair.first, pair.second));
    server.route({"GET"}, "/link/signin", [this, key](net::HttpRequest& req) -> net::awaitable<net::HttpResponse> {
      note(req);
      net::HttpResponse res = net::HttpResponse::redirect("/");
      if (!key.empty() && link_token_ok(key, req.query_param("t").value_or(""), used)) {
        net::Cookie c;
        c.name = "xs";
        c.value = "session-1";
        res.set_cookie(c);
      }
      co_return res;
    });
    server.route({"GET", "POST"}, "/api/{rest:path}", [this](net::HttpRequest& req) -> net::awaitable<net::HttpResponse> {
      note(req);
      std::lock_guard g(mu);
      auto it = canned.find(req.path);
      if (it == canned.end()) co_return net::HttpResponse::json(Json{{"echo", req.body}});
      co_return net::HttpResponse::bytes(it->second.second, "application/json", it->second.first);
    });
    server.listen();
    thread = std::thread([this] { server.run(io); });
  }
  ~StandIn() {
    server.stop();
    thread.join();
  }
  void note(const net::HttpRequest& req) {
    std::lock_guard g(mu);
    log.push_back(req.method + " " + req.path + " " + req.cookie("xs").value_or(""));
  }
  std::vector<std::string> seen() {
    std::lock_guard g(mu);
    return log;
  }
};

struct Session : test_env::CloudEnv {
  Store store{(dir.path() / "executor.db").string()};
  Vault vault{dir.str()};
  Cloud cloud{store, vault, [] { return std::string("inst-0001"); }, [] { return std::string("stable"); },
              io.get_executor()};
  std::pair<fs::path, fs::path> own = ca.self_signed("copy");
  std::pair<fs::path, fs::path> other = ca.self_signed("impostor");

  void ready(const std::string& pin, bool with_key = true) {
    cloud._save(Json{{"status", "ready"}, {"ip", IP}, {"cert_sha256", pin}});
    if (with_key) store.put("cloud_keys", vault.seal(Json{{"link_key", LINK_KEY}}));
  }
  std::unique_ptr<CloudSession> open() { return go(cloud.session()); }
};

TEST_F(Session, ThePinnedCopySignsInAndItsApiAnswersWithTheCookie) {
  StandIn copy(own, LINK_KEY);
  ready(fingerprint(own.first));
  auto c = open();
  EXPECT_EQ(c->cookie(), "session-1");
  copy.canned["/api/settings"] = {200, R"({"sources": {"zentrovia": {"keys": []}}})"};
  EXPECT_EQ(go(cloud_api(*c, "GET", "/api/settings")), Json::parse(R"({"sources": {"zentrovia": {"keys": []}}})"));
  EXPECT_EQ(go(cloud_api(*c, "POST", "/api/pair/setup", Json{{"role", "single"}})),
            (Json{{"echo", R"({"role":"single"})"}}));
  const auto seen = copy.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "GET /link/signin ");
  EXPECT_EQ(seen[1], "GET /api/settings session-1");
  c->close();
}

TEST_F(Session, AnotherCertificateNeverReceivesTheToken) {
  StandIn impostor(other, LINK_KEY);
  ready(fingerprint(own.first));
  EXPECT_EQ(cloud_error([&] { open(); }),
            "The cloud server's certificate isn't the one this app knows. Press Check, then try again");
  EXPECT_TRUE(impostor.seen().empty());
  // Without a pin any certificate is taken.
  ready("");
  EXPECT_EQ(open()->cookie(), "session-1");
}

TEST_F(Session, RefusedLinksAndMissingKeysAreSaid) {
  {
    StandIn copy(own, "a removed server's key");
    ready(fingerprint(own.first));
    EXPECT_EQ(cloud_error([&] { open(); }), "The cloud executor didn't accept this app's sign-in link");
    EXPECT_EQ(copy.seen().size(), 1u);
  }
  store.put("cloud_keys", vault.seal(Json{{"key_id", "AKIA"}}));
  EXPECT_EQ(cloud_error([&] { open(); }), "No cloud server yet");
  // Nobody listening: the network's own error, not a sentence.
  ready("");
  EXPECT_THROW(open(), net::TransportError);
}

TEST_F(Session, ErrorAnswersBecomeSentences) {
  StandIn copy(own, LINK_KEY);
  ready("");
  auto c = open();
  struct Case {
    int status;
    std::string body;
    std::string said;  // empty: no error, the answer is {}
  } cases[] = {
      {409, R"({"detail": "Wait until no order is working, then change the pair"})",
       "Cloud executor: Wait until no order is working, then change the pair"},
      {500, "Internal Server Error", "Cloud executor: 500"},
      {400, R"({"detail": "", "error": "refused"})", "Cloud executor: refused"},
      {422, R"({"detail": [{"loc": ["query"]}]})", R"(Cloud executor: [{"loc":["query"]}])"},
      {401, R"({"error": "login required"})", "Cloud executor: login required"},
      {200, "not json", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    copy.canned["/api/x"] = {k.status, k.body};
    if (k.said.empty()) EXPECT_EQ(go(cloud_api(*c, "GET", "/api/x")), Json::object());
    else EXPECT_EQ(cloud_error([&] { go(cloud_api(*c, "GET", "/api/x")); }), k.said);
  }
}

}  // namespace test_session
}  // namespace executor::cloud
