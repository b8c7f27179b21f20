// The link between the desktop program and its cloud copy as the real
// program serves it: the copy's sign-in by link token and the tray's request
// for a link.
#include <gtest/gtest.h>

#include <ctime>
#include <set>

#include "executor/core/json.h"
#include "executor/core/link_token.h"
#include "executor/core/text.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/store/sql/sql.h"
#include "tests/support/server_run.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_cloud_link {

const std::string KEY = "cloud-link-key-of-this-test-0123456789abcd";

class LinkSignIn : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  int port = free_port();
  std::unique_ptr<ServerRun> run;

  void start(const std::optional<std::string>& key = KEY) {
    const std::string old = run ? ui_token(data) : "";
    run.reset();
    run = std::make_unique<ServerRun>(std::vector<std::string>{"--data", data.string(), "--port", std::to_string(port)},
                                      std::map<std::string, std::optional<std::string>>{{"EXECUTOR_LINK_KEY", key}});
    ASSERT_TRUE(wait_serving(data, port, old)) << run->output();
  }
  void SetUp() override { start(); }
  // The answer's cookie "xs", or empty text.
  static std::string xs(const HttpReply& r) {
    const std::string h = to_lower(r.headers);
    const size_t at = h.find("set-cookie: xs=");
    if (at == std::string::npos) return "";
    const size_t from = at + 15;
    return r.headers.substr(from, r.headers.find(';', from) - from);
  }
  HttpReply link(const std::string& token) {
    HttpReply r = request(port, HttpCall{"GET", "/link/signin?t=" + token});
    EXPECT_EQ(r.status, 303);
    EXPECT_NE(to_lower(r.headers).find("location: /"), std::string::npos) << r.headers;
    return r;
  }
  std::vector<Row> db(const std::string& sql) { return Store((data / "executor.db").string()).sql().q(sql); }
  Json kv(const std::string& key) { return Store((data / "executor.db").string()).kv().get(key); }
  void put(const std::string& key, const Json& value) { Store((data / "executor.db").string()).kv().put(key, value); }
  std::string user_of(const std::string& cookie) {
    HttpReply r = request(port, HttpCall{"GET", "/api/auth", {"Cookie: xs=" + cookie}});
    return loads(r.body)["user"].get<std::string>();
  }
};

TEST_F(LinkSignIn, AGoodTokenSignsTheOwnerInOnceAndBadOnesChangeNothing) {
  const std::string good = link_token(KEY);
  const std::string mac = good.substr(good.rfind('.') + 1);
  std::string upper = good.substr(0, good.rfind('.') + 1);
  for (char c : mac) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> refused = {
      "",
      good.substr(0, good.rfind('.')),                   // two fields
      good + ".x",                                       // four fields
      "abc" + good.substr(good.find('.')),               // ts not a number
      upper,                                             // upper-case MAC
      link_token("another server's key"),                // another key
      link_token(KEY, static_cast<double>(std::time(nullptr)) - 200),  // too old
      std::string(10000, 'a'),
  };
  for (const auto& t : refused) {
    SCOPED_TRACE(t.substr(0, 40));
    EXPECT_EQ(xs(link(t)), "");
  }
  EXPECT_TRUE(kv("ui_users").is_null());
  EXPECT_TRUE(kv("link_used").is_null());
  EXPECT_TRUE(db("SELECT * FROM audit WHERE what = 'link_signin'").empty());

  const std::string cookie = xs(link(good));
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(user_of(cookie), "owner");
  const Json owner = kv("ui_users")["owner"];
  EXPECT_EQ(owner["link"], true);
  EXPECT_EQ(owner["role"], "admin");
  EXPECT_EQ(owner["hash"].get<std::string>().size(), 64u);
  auto rows = db("SELECT who, detail FROM audit WHERE what = 'link_signin'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["who"], "owner");
  EXPECT_EQ(loads(rows[0]["detail"].get<std::string>()), (Json{{"user", "owner"}, {"ip", "127.0.0.1"}}));

  // Once only, also after the copy restarted within the token's lifetime.
  EXPECT_EQ(xs(link(good)), "");
  start();
  EXPECT_EQ(xs(link(good)), "");
  EXPECT_EQ(db("SELECT * FROM audit WHERE what = 'link_signin'").size(), 1u);
  // A token of its own signs the same owner in again.
  EXPECT_EQ(user_of(xs(link(link_token(KEY)))), "owner");
  EXPECT_EQ(kv("ui_users").size(), 1u);
}

// The nonce of a token: "<ts>.<nonce>.<mac>".
std::string nonce_of(const std::string& token) {
  const size_t from = token.find('.') + 1;
  return token.substr(from, token.find('.', from) - from);
}

TEST_F(LinkSignIn, EachUsedNonceIsARowAndAnEarlierBuildsDocumentStillRefusesItsNonces) {
  // An earlier build kept every used nonce in one document.
  const std::string old = link_token(KEY);
  const double now = static_cast<double>(std::time(nullptr));
  put("link_used", Json{{nonce_of(old), now}, {"long-gone", now - 1000}});
  put("link_used:stale", now - 1000);
  start();
  EXPECT_EQ(xs(link(old)), "");

  const std::string first = link_token(KEY), second = link_token(KEY);
  ASSERT_FALSE(xs(link(first)).empty());
  ASSERT_FALSE(xs(link(second)).empty());
  // The document became rows, the expired nonces dropped; one row per sign-in.
  EXPECT_TRUE(kv("link_used").is_null());
  std::set<std::string> rows;
  for (const Row& r : db("SELECT k FROM kv WHERE k LIKE 'link_used:%'")) rows.insert(r.at("k").get<std::string>());
  EXPECT_EQ(rows, (std::set<std::string>{"link_used:" + nonce_of(old), "link_used:" + nonce_of(first),
                                         "link_used:" + nonce_of(second)}));
  start();
  for (const std::string& t : {old, first, second}) EXPECT_EQ(xs(link(t)), "");
  EXPECT_EQ(db("SELECT * FROM audit WHERE what = 'link_signin'").size(), 2u);
}

TEST_F(LinkSignIn, TheFirstEnabledAdminIsTakenAndAStandInOwnerIsReplaced) {
  put("ui_users", Json{{"owner", {{"role", "member"}}}, {"off", {{"role", "admin"}, {"disabled", true}}}});
  EXPECT_EQ(user_of(xs(link(link_token(KEY)))), "owner");
  Json users = kv("ui_users");
  EXPECT_EQ(users["owner"]["role"], "admin");
  EXPECT_EQ(users["owner"]["link"], true);
  EXPECT_EQ(users["off"]["disabled"], true);

  put("ui_users", Json{{"zed", {{"role", "admin"}}}, {"amy", {{"role", "admin"}}}});
  EXPECT_EQ(user_of(xs(link(link_token(KEY)))), "zed");
  EXPECT_EQ(kv("ui_users").size(), 2u);
}

TEST_F(LinkSignIn, WithoutALinkKeyEveryTokenIsRefused) {
  start(std::nullopt);
  EXPECT_EQ(xs(link(link_token(""))), "");
  EXPECT_EQ(xs(link(link_token(KEY))), "");
  start("");
  EXPECT_EQ(xs(link(link_token(""))), "");
  EXPECT_TRUE(kv("ui_users").is_null());
}

TEST_F(LinkSignIn, TheTrayGetsAFreshLinkOnlyWithTheLocalTokenAndAServer) {
  const std::string token = ui_token(data);
  EXPECT_EQ(call(port, "GET", "/local/cloud_open", "wrong").status, 403);
  EXPECT_EQ(call(port, "GET", "/local/cloud_open", token, std::nullopt, "127.0.0.2").status, 403);
  HttpReply r = call(port, "GET", "/local/cloud_open", token);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(loads(r.body), (Json{{"detail", "No cloud server yet"}}));

  put("cloud", Json{{"status", "ready"}, {"ip", "203.0.113.7"}});
  r = call(port, "GET", "/local/cloud_open", token);
  EXPECT_EQ(r.status, 409) << "an address without a link key";

  put("cloud_keys", Vault(data.string()).seal(Json{{"link_key", KEY}}));
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    r = call(port, "GET", "/local/cloud_open", token);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string url = loads(r.body)["url"];
    const std::string head = "https://203.0.113.7:8770/link/signin?t=";
    ASSERT_TRUE(url.starts_with(head)) << url;
    const std::string t = url.substr(head.size());
    EXPECT_EQ(t.size(), 92u);
    UsedNonces used;
    EXPECT_TRUE(link_token_ok(KEY, t, used));
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace test_cloud_link
}  // namespace executor::test
