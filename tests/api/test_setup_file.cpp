// A setup file carried between two real server programs on loopback: one
// exports through its route, the other imports it through its own, each
// with its own data folder and vault key.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "executor/core/json.h"
#include "executor/store/sql/sql.h"
#include "tests/support/accounts_env.h"
#include "tests/support/server_run.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_setup_file {

const std::string PW = "correct horse";
const std::string PASS = "two machines, one setup";

// One executor: its data folder written first, then its server program
// started on it with a signed-in admin.
struct Machine {
  AccountsEnv env;
  int port = free_port();
  std::unique_ptr<ServerRun> run;

  void start() {
    run = std::make_unique<ServerRun>(std::vector<std::string>{"--data", env.dir.str(), "--port", std::to_string(port)});
    ASSERT_TRUE(wait_serving(env.dir.path(), port)) << run->output();
    ASSERT_EQ(as("POST", "/api/setup", Json{{"password", PW}}).status, 200);
  }
  HttpReply as(const std::string& method, const std::string& path, const Json& body) {
    return request(port, HttpCall{method, path, {}, body.dump(), env.dir.path() / "admin.jar"});
  }
  Json settings() { return env.store.kv().get("settings", Json::object()); }
};

TEST(SetupFilePrograms, ExportedFromOneServerAndImportedIntoAnother) {
  Machine from;
  from.env.add("acc_z", "zerodha", Json{{"api_key", "key1"}, {"api_secret", "sec1"}}, Json{{"access_token", "live-a"}},
               Json{{"client_code", "AB1"}, {"created_at", "2026-01-02"}});
  from.env.add("acc_p", "paper", Json::object(), Json::object(), Json{{"label", "Paper"}, {"created_at", "2026-01-01"}});
  from.env.store.sql().x(
      "INSERT INTO strategies (id, name, source, settings, created_at) VALUES (?, ?, 'zentrovia', ?, ?)",
      {"s1", "Flow", dumps(Json{{"accounts", Json::array({"acc_z", "acc_p"})}}), "2026-01-01"});
  from.env.store.kv().put("src_secret:zentrovia:k1", from.env.vault.seal(Json{{"secret", "kv-secret-1"}}));
  from.env.store.kv().put("settings",
                     Json{{"machine", {{"name", "desk-a"}}},
                          {"risk", {{"main", "acc_z"}}},
                          {"sources",
                           {{"zentrovia",
                             {{"keys", Json::array({{{"key", "k1"}, {"client", "c1"}}})}, {"dev_keys", {{"a", "x"}}}}}}}});
  Machine to;
  to.env.add("acc_b", "zerodha", Json{{"api_key", "mine"}, {"totp_secret", "keep"}}, Json{{"access_token", "live-b"}},
             Json{{"client_code", "ab1"}});
  to.env.add("acc_q", "paper", Json::object(), Json::object(), Json{{"label", "Paper"}});
  to.env.store.kv().put("settings", Json{{"machine", {{"name", "desk-b"}}},
                                    {"sources", {{"zentrovia", {{"dev_keys", {{"b", "y"}}}}}}}});
  from.start();
  to.start();
  const Json before = to.settings();

  HttpReply exported = from.as("POST", "/api/setup_file/export", Json{{"passphrase", PASS}});
  ASSERT_EQ(exported.status, 200) << exported.body;
  for (const char* secret : {"key1", "sec1", "live-a", "kv-secret-1", "desk-a"})
    EXPECT_EQ(exported.body.find(secret), std::string::npos) << secret;
  HttpReply imported = to.as("POST", "/api/setup_file/import", Json{{"file", loads(exported.body)}, {"passphrase", PASS}});
  ASSERT_EQ(imported.status, 200) << imported.body;
  const Json result = loads(imported.body);
  EXPECT_EQ(result["accounts_updated"], 2);
  EXPECT_EQ(result["accounts_added"], 0);
  EXPECT_EQ(result["strategies_added"], 1);
  EXPECT_EQ(result["keys_imported"], true);

  // Sealed again under the second machine's own vault key.
  EXPECT_EQ(to.env.creds("acc_b"), (Json{{"api_key", "key1"}, {"totp_secret", "keep"}, {"api_secret", "sec1"}}));
  EXPECT_EQ(to.env.session("acc_b"), (Json{{"access_token", "live-b"}}));
  EXPECT_EQ(to.env.vault.open(to.env.store.kv().get("src_secret:zentrovia:k1").get<std::string>()),
            (Json{{"secret", "kv-secret-1"}}));
  // Refs of the first machine's accounts now name the matching ones here.
  const Json s1 =
      loads(to.env.store.sql().one("SELECT settings FROM strategies WHERE id='s1'")->at("settings").get<std::string>());
  EXPECT_EQ(s1, (Json{{"accounts", Json::array({"acc_b", "acc_q"})}}));
  const Json doc = to.settings();
  EXPECT_EQ(doc["risk"], (Json{{"main", "acc_b"}}));
  for (const char* section : {"ui", "machine", "https", "pair"}) EXPECT_EQ(doc.value(section, Json()), before.value(section, Json())) << section;
  EXPECT_EQ(doc["sources"]["zentrovia"]["dev_keys"], (Json{{"b", "y"}}));
  EXPECT_EQ(doc["sources"]["zentrovia"]["keys"], Json::array({{{"key", "k1"}, {"client", "c1"}}}));
  // Each journalled under the admin who did it, though both rows are
  // written after a wait off the event loop.
  EXPECT_EQ(from.env.store.sql().q("SELECT who FROM audit WHERE what = 'setup_exported'"),
            (std::vector<Row>{{{"who", "admin"}}}));
  EXPECT_EQ(to.env.store.sql().q("SELECT who FROM audit WHERE what = 'setup_imported'"),
            (std::vector<Row>{{{"who", "admin"}}}));
}

}  // namespace test_setup_file
}  // namespace executor::test
