// Pairing this executor with its cloud copy, in the real program, against a
// stand-in copy on loopback: the checks before any remote call, the calls in
// order with the done list, the setup copied only when the copy lacks a
// service key, and a refusal carrying what was done before it.
#include <gtest/gtest.h>

#include "executor/core/json.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/store/sql/sql.h"
#include "tests/support/cloud_copy.h"
#include "tests/support/cloud_standin.h"
#include "tests/support/server_run.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_cloud_pair {

const std::string PW = "correct horse";
const std::string LINK_KEY = "pairing-link-key-0123456789abcdefghijklmnop";
const std::string IP = standin_ip();
const std::string ADDRESS = "https://" + IP + ":8770";
const std::string THEY_HAVE_K1 = R"({"sources": {"zentrovia": {"keys": [{"key": "k1"}]}}})";

class CloudPair : public ::testing::Test {
 protected:
  TempDir tmp;
  TestCa ca = make_test_ca(tmp.path());
  std::pair<fs::path, fs::path> cert = ca.self_signed("copy");
  fs::path data = tmp.path() / "data";
  int port = free_port();
  std::unique_ptr<ServerRun> run;

  void SetUp() override {
    fs::create_directories(data);
    Store store((data / "executor.db").string());
    store.kv().put("cloud", Json{{"status", "ready"}, {"ip", IP}, {"cert_sha256", pem_fingerprint(cert.first)}});
    store.kv().put("cloud_keys", Vault(data.string()).seal(Json{{"link_key", LINK_KEY}}));
    store.kv().put("settings", Json{{"sources", {{"zentrovia", {{"keys", Json::array({Json{{"key", "k1"}}})}}}}}});
    run = std::make_unique<ServerRun>(std::vector<std::string>{"--data", data.string(), "--port", std::to_string(port)});
    ASSERT_TRUE(wait_serving(data, port)) << run->output();
    ASSERT_EQ(as("POST", "/api/setup", Json{{"password", PW}}).status, 200) << run->output();
  }
  HttpReply as(const std::string& method, const std::string& path, const Json& body) {
    return request(port, HttpCall{method, path, {}, body.dump(), tmp.path() / "admin.jar"});
  }
  HttpReply pair(const std::string& primary) { return as("POST", "/api/cloud/pair", Json{{"primary", primary}}); }
  Json answer(const HttpReply& r) { return loads(r.body); }
  Store db() { return Store((data / "executor.db").string()); }
};

TEST_F(CloudPair, ThisComputerAsPrimaryTellsTheCopyItsRoleAndAddressAndSwitchesItOn) {
  CloudCopy copy(IP, cert, LINK_KEY);
  copy.on("GET /api/settings", 200, THEY_HAVE_K1);
  HttpReply r = pair("local");
  ASSERT_EQ(r.status, 200) << r.body << run->output();
  const Json s = answer(r);
  EXPECT_EQ(s["done"], Json::parse(R"(["Paired: this computer is the primary, cloud the backup",
                                       "Switched on the cloud executor's Zentrovia connection"])"));
  EXPECT_EQ(s["paired_with"], ADDRESS);
  EXPECT_EQ(s["primary"], "local");
  EXPECT_EQ(copy.calls(), (std::vector<std::string>{"GET /link/signin", "GET /api/settings", "POST /api/pair/setup",
                                                    "POST /api/pair/settings", "POST /api/sources/zentrovia"}));
  const auto sent = copy.requests();
  const Json backup = loads(sent[2].body);
  EXPECT_EQ(backup["role"], "backup");
  EXPECT_FALSE(backup["code"].get<std::string>().empty());
  EXPECT_EQ(loads(sent[3].body), (Json{{"my_address", ADDRESS}}));
  EXPECT_EQ(loads(sent[4].body), (Json{{"enabled", true}, {"reconnect", true}}));
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].cookie, "copy-session");
  Store store = db();
  EXPECT_EQ(store.kv().get("settings")["pair"]["peer_address"], ADDRESS);
  EXPECT_EQ(store.kv().get("settings")["pair"]["role"], "primary");
  EXPECT_EQ(store.sql().q("SELECT detail FROM audit WHERE what = 'cloud_pair'").size(), 1u);

  // Undone: both single, the copy's connection off.
  r = pair("none");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(answer(r)["done"],
            Json::array({"Both are Single again; the cloud executor's Zentrovia connection is off"}));
  EXPECT_EQ(answer(r)["paired_with"], "");
  EXPECT_EQ(answer(r)["primary"], "");
  const auto again = copy.requests();
  EXPECT_EQ(loads(again[again.size() - 2].body), (Json{{"role", "single"}}));
  EXPECT_EQ(loads(again.back().body), (Json{{"enabled", false}}));
  EXPECT_EQ(db().kv().get("settings")["pair"]["role"], "single");
}

TEST_F(CloudPair, TheSetupIsCopiedWhenTheCopyLacksAKeyAndARefusalNamesWhatWasDone) {
  CloudCopy copy(IP, cert, LINK_KEY);
  copy.on("GET /api/settings", 200, R"({"sources": {"zentrovia": {"keys": [{"key": "other"}]}}})");
  copy.on("POST /api/setup_file/import", 200, R"({"accounts_added": 2, "strategies_added": 1})");
  copy.on("POST /api/sources/zentrovia", 409, R"({"detail": "Not now"})");
  HttpReply r = pair("local");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(answer(r)["detail"],
            "Cloud executor: Not now (done before that: Copied this executor's setup to the cloud (2 accounts added, "
            "0 updated, 1 strategies); Paired: this computer is the primary, cloud the backup)");
  const auto sent = copy.requests();
  const Json import = loads(sent[2].body);
  EXPECT_EQ(sent[2].path, "/api/setup_file/import");
  EXPECT_EQ(import["file"]["format"], "zentrovia-executor-setup");
  EXPECT_EQ(import["file"]["has_secrets"], true);
  EXPECT_EQ(import["passphrase"].get<std::string>().size(), 32u);
  EXPECT_EQ(r.body.find(import["passphrase"].get<std::string>()), std::string::npos);
  // Nothing recorded for a pairing that did not finish.
  EXPECT_FALSE(db().kv().get("cloud").contains("paired_with"));
  EXPECT_TRUE(db().sql().q("SELECT 1 FROM audit WHERE what = 'cloud_pair'").empty());
}

TEST_F(CloudPair, FailuresAfterTheSessionOpenedCarryTheDoneNote) {
  CloudCopy copy(IP, cert, LINK_KEY);
  copy.on("GET /api/settings", 200, THEY_HAVE_K1);
  // A reply that breaks off: the transport's failure, said like a refusal.
  copy.on("POST /api/sources/zentrovia", 200, "not gzip", {{"Content-Encoding", "gzip"}});
  HttpReply r = pair("local");
  EXPECT_EQ(r.status, 400);
  const std::string said = answer(r)["detail"];
  EXPECT_TRUE(said.starts_with("Cloud executor: ")) << said;
  EXPECT_TRUE(said.ends_with(" (done before that: Paired: this computer is the primary, cloud the backup)")) << said;

  // This computer refusing the code the copy made: its own words, nothing
  // asked of the copy after that, nothing recorded.
  copy.on("POST /api/pair/setup", 200, R"({"code": "not a pair code"})");
  const size_t before = copy.requests().size();
  r = pair("cloud");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(answer(r)["detail"].get<std::string>().starts_with("This computer: ")) << r.body;
  EXPECT_EQ(answer(r)["detail"].get<std::string>().find("done before that"), std::string::npos);
  const auto calls = copy.calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()),
            (std::vector<std::string>{"GET /link/signin", "GET /api/settings", "POST /api/pair/setup"}));
  EXPECT_FALSE(db().kv().get("cloud").contains("paired_with"));
  EXPECT_TRUE(db().sql().q("SELECT 1 FROM audit WHERE what = 'cloud_pair'").empty());
}

TEST_F(CloudPair, ChecksComeBeforeAnyRemoteCall) {
  CloudCopy copy(IP, cert, LINK_KEY);
  db().sql().x("INSERT INTO pending_confirm (alert_id, expires_at, plan) VALUES ('a1', '', '{}')");
  HttpReply r = pair("cloud");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(answer(r)["detail"], "Wait until no order is working here, then change the pair");
  db().sql().x("DELETE FROM pending_confirm");
  db().kv().put("settings", Json::object());
  run.reset();
  run = std::make_unique<ServerRun>(std::vector<std::string>{"--data", data.string(), "--port", std::to_string(port)});
  ASSERT_TRUE(wait_serving(data, port));
  ASSERT_EQ(as("POST", "/api/login", Json{{"username", "admin"}, {"password", PW}}).status, 200);
  r = pair("cloud");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(answer(r)["detail"], "Connect this executor to Zentrovia first (Settings > Signal sources)");
  EXPECT_TRUE(copy.requests().empty());
}

TEST_F(CloudPair, AnImpostorGetsNothing) {
  CloudCopy impostor(IP, ca.self_signed("impostor"), LINK_KEY);
  HttpReply r = pair("none");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(answer(r)["detail"],
            "The cloud server's certificate isn't the one this app knows. Press Check, then try again");
  EXPECT_TRUE(impostor.requests().empty());
}

}  // namespace test_cloud_pair
}  // namespace executor::test
