// The signed-in session with the cloud copy against a stand-in copy on
// loopback: the certificate pin checked before anything is sent, the
// sign-in by link token, the session cookie, and the API calls' errors.
#include <gtest/gtest.h>

#include "executor/cloud/cloud.h"
#include "executor/cloud/session.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "tests/cloud/cloud_env.h"
#include "tests/support/cloud_copy.h"
#include "tests/support/cloud_standin.h"

namespace executor::cloud {
namespace test_session {

using test::CloudCopy;
using test::pem_fingerprint;
using test_env::cloud_error;
namespace fs = std::filesystem;

const std::string LINK_KEY = "the-link-key-both-sides-hold-0123456789abc";
// Addresses of this process's own, so the copy's fixed port is free beside
// other tests and other test runs.
const std::string IP = test::standin_ip(1);
const std::string OTHER_IP = test::standin_ip(3);

struct Session : test_env::CloudEnv {
  Store store{(dir.path() / "executor.db").string()};
  Vault vault{dir.str()};
  Settings settings{store};
  Cloud cloud{store, vault, settings, [] { return std::string("inst-0001"); },
              [] { return std::string("stable"); }, io.get_executor()};
  std::pair<fs::path, fs::path> own = ca.self_signed("copy");
  std::pair<fs::path, fs::path> other = ca.self_signed("impostor");

  void ready(const std::string& pin, bool with_key = true) {
    cloud._save(Json{{"status", "ready"}, {"ip", IP}, {"cert_sha256", pin}});
    if (with_key) store.kv().put("cloud_keys", vault.seal(Json{{"link_key", LINK_KEY}}));
  }
  std::unique_ptr<CloudSession> open() { return go(cloud.session()); }
};

TEST_F(Session, ThePinnedCopySignsInAndItsApiAnswersWithTheCookie) {
  CloudCopy copy(IP, own, LINK_KEY);
  ready(pem_fingerprint(own.first));
  auto c = open();
  EXPECT_EQ(c->cookie(), "copy-session");
  copy.on("GET /api/settings", 200, R"({"sources": {"zentrovia": {"keys": []}}})");
  EXPECT_EQ(go(cloud_api(*c, "GET", "/api/settings")), Json::parse(R"({"sources": {"zentrovia": {"keys": []}}})"));
  EXPECT_EQ(go(cloud_api(*c, "POST", "/api/pair/setup", Json{{"role", "single"}})),
            (Json{{"echo", R"({"role":"single"})"}}));
  const auto seen = copy.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/link/signin");
  EXPECT_EQ(seen[0].cookie, "");
  EXPECT_EQ(seen[1].path, "/api/settings");
  EXPECT_EQ(seen[1].cookie, "copy-session");
  c->close();
}

TEST_F(Session, AnotherCertificateNeverReceivesTheToken) {
  CloudCopy impostor(IP, other, LINK_KEY);
  ready(pem_fingerprint(own.first));
  EXPECT_EQ(cloud_error([&] { open(); }),
            "The cloud server's certificate isn't the one this app knows. Press Check, then try again");
  EXPECT_TRUE(impostor.requests().empty());
  {
    // The new server's own stand-in, pinned to another certificate.
    test::CloudStandIn server(ca, OTHER_IP);
    cloud._save(Json{{"ip", OTHER_IP}, {"cert_sha256", pem_fingerprint(own.first)}});
    EXPECT_EQ(cloud_error([&] { open(); }),
              "The cloud server's certificate isn't the one this app knows. Press Check, then try again");
    EXPECT_EQ(server.hits(), 0);
  }
  // Without a pin any certificate is taken.
  ready("");
  EXPECT_EQ(open()->cookie(), "copy-session");
}

TEST_F(Session, RefusedLinksAndMissingKeysAreSaid) {
  {
    CloudCopy copy(IP, own, "a removed server's key");
    ready(pem_fingerprint(own.first));
    EXPECT_EQ(cloud_error([&] { open(); }), "The cloud executor didn't accept this app's sign-in link");
    EXPECT_EQ(copy.requests().size(), 1u);
  }
  store.kv().put("cloud_keys", vault.seal(Json{{"key_id", "AKIA"}}));
  EXPECT_EQ(cloud_error([&] { open(); }), "No cloud server yet");
  // Nobody listening: the network's own error, not a sentence.
  ready("");
  EXPECT_THROW(open(), net::TransportError);
}

TEST_F(Session, ErrorAnswersBecomeSentences) {
  CloudCopy copy(IP, own, LINK_KEY);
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
    copy.on("GET /api/x", k.status, k.body);
    if (k.said.empty()) EXPECT_EQ(go(cloud_api(*c, "GET", "/api/x")), Json::object());
    else EXPECT_EQ(cloud_error([&] { go(cloud_api(*c, "GET", "/api/x")); }), k.said);
  }
}

}  // namespace test_session
}  // namespace executor::cloud
