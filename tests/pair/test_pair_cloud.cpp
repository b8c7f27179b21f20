// The desktop executor pairing with its cloud copy, both the real server
// program: the desktop one makes the cloud server through the AWS fake, and
// a second program plays the new server's first boot (HTTPS on the address
// AWS handed out, the link key read from the boot script the fake was
// given). The desktop waits for it, pins its certificate and pairs with it
// as primary, as backup and as neither; both sides are read through their
// own APIs, the copy's signal-service connection through the stand-in
// service it connects to.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <thread>

#include "executor/core/json_reader.h"
#include "executor/core/link_token.h"
#include "executor/core/signing.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/store/sql/sql.h"
#include "tests/support/aws_fake.h"
#include "tests/support/cloud_copy.h"
#include "tests/support/cloud_standin.h"
#include "tests/support/ec2_model.h"
#include "tests/support/server_run.h"
#include "tests/support/signal_service.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_pair_cloud {

const std::string PW = "correct horse";
const std::string KEY_ID = "AKIAIOSFODNN7EXAMPLE";
const std::string SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const std::string IP = standin_ip();
const std::string ADDRESS = "https://" + IP + ":8770";
constexpr int COPY_PORT = 8770;
const std::string WAIT_HERE = "Wait until no order is working here, then change the pair";

// The value the boot script hands the container in EXECUTOR_LINK_KEY.
std::string link_key_in(const std::string& script) {
  const std::string mark = "EXECUTOR_LINK_KEY=";
  const size_t at = script.find(mark);
  if (at == std::string::npos) return "";
  size_t end = at + mark.size();
  while (end < script.size() && (std::isalnum(static_cast<unsigned char>(script[end])) || script[end] == '-' ||
                                 script[end] == '_'))
    ++end;
  return script.substr(at + mark.size(), end - at - mark.size());
}

// Rows of a program's database, read beside it while it runs.
std::string db(const fs::path& data) { return (data / "executor.db").string(); }
std::vector<Row> rows(const fs::path& data, const std::string& sql, const Args& args = {}) {
  return Store(db(data)).sql().q(sql, args);
}
// An order in `status` on a switched-off Kite account, which no book read
// or tick touches.
void working_order(const fs::path& data, const std::string& ref, const std::string& status) {
  Store store(db(data));
  store.sql().x(
      "INSERT OR IGNORE INTO accounts(account_ref, broker, label, client_code, enabled, mode) "
      "VALUES('acc_kite01', 'zerodha', 'Kite', 'ZK1', 0, 'live')");
  store.sql().x(
      "INSERT INTO orders(order_ref, strategy, account_ref, inst_key, side, qty, purpose, status, created_at) "
      "VALUES(?, 'U1:s1', 'acc_kite01', 'NFO|NIFTY|CE|2026-12-31|22000', 'buy', 75, 'open', ?, ?)",
      {ref, status, iso()});
}
// Who wrote each `what` row, in order.
std::vector<std::string> actors(const fs::path& data, const std::string& what) {
  std::vector<std::string> out;
  for (const Row& r : rows(data, "SELECT who FROM audit WHERE what = ? ORDER BY rowid", {what}))
    out.push_back(r.at("who").get<std::string>());
  return out;
}
std::vector<Json> audit(const fs::path& data, const std::string& what) {
  std::vector<Json> out;
  for (const Row& r : rows(data, "SELECT detail FROM audit WHERE what = ? ORDER BY rowid", {what}))
    out.push_back(loads(r.at("detail").get<std::string>()));
  return out;
}

class PairCloud : public ::testing::Test {
 protected:
  TempDir tmp;
  TestCa ca = make_test_ca(tmp.path());
  AwsFake fake{ca, KEY_ID, SECRET};
  Ec2Model ec2{fake};
  SignalService service;
  boost::asio::io_context io;
  ServiceControl control{io, service};
  fs::path desk = tmp.path() / "desktop";
  fs::path copy = tmp.path() / "copy";
  int port = free_port();
  std::unique_ptr<ServerRun> desktop, cloud;
  std::string link_key;

  void SetUp() override {
    for (const fs::path& d : {desk, copy}) fs::create_directories(d);
    control.ctl("POST", "/ctl/setup", Json{{"keys", {{"k1", {{"secret", "secret-one"}, {"client", "U1"}}}}}});
    // This computer's setup: a service key with its secret (off here: only
    // the copy is switched on) and a strategy to carry across.
    Store store(db(desk));
    Vault vault(desk.string());
    Settings(store).update(Json{{"sources",
                                 {{"zentrovia",
                                   {{"enabled", false},
                                    {"address", service.address()},
                                    {"keys", Json::array({Json{{"key", "k1"}, {"client", "U1"}}})}}}}}});
    store.kv().put("src_secret:zentrovia:k1", vault.seal(Json{{"secret", "secret-one"}}));
    store.sql().x("INSERT INTO strategies(id, name, source) VALUES('U1:s1', 'Flow', 'zentrovia')");
    start_desktop();
    ASSERT_EQ(here("POST", "/api/setup", Json{{"password", PW}}).status, 200) << desktop->output();
  }
  void TearDown() override {
    for (auto* run : {&desktop, &cloud})
      if (*run) {
        ::kill((*run)->pid(), SIGTERM);
        (*run)->wait_exit(30);
      }
  }

  void start_desktop() {
    desktop = std::make_unique<ServerRun>(
        std::vector<std::string>{"--data", desk.string(), "--port", std::to_string(port)},
        std::map<std::string, std::optional<std::string>>{{"EXECUTOR_AWS_URL", fake.origin()},
                                                          {"SSL_CERT_FILE", ca.ca_cert.string()}});
    until([&] { return here("GET", "/api/auth").status == 200; }, "the desktop program", 30);
  }
  // The cloud machine's first boot: the container's environment as the
  // boot script sets it, on the address AWS gave out.
  void boot_copy() {
    cloud = std::make_unique<ServerRun>(
        std::vector<std::string>{"--data", copy.string(), "--host", IP, "--port", std::to_string(COPY_PORT)},
        std::map<std::string, std::optional<std::string>>{{"EXECUTOR_TLS", "1"},
                                                          {"EXECUTOR_LINK_KEY", link_key},
                                                          {"EXECUTOR_PUBLIC_HOST", IP},
                                                          {"EXECUTOR_PUBLIC_IP", IP},
                                                          {"EXECUTOR_ALLOW_LIVE", "1"},
                                                          {"SSL_CERT_FILE", service.ca.ca_cert.string()}});
  }

  HttpReply here(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    return request(port, HttpCall{method, path, {}, body ? std::optional(body->dump()) : std::nullopt,
                                  tmp.path() / "desktop.jar"});
  }
  Json here_json(const std::string& path) { return loads(here("GET", path).body); }
  HttpReply pair(const std::string& primary) { return here("POST", "/api/cloud/pair", Json{{"primary", primary}}); }
  // The copy's own API, over its HTTPS, signed in as its owner would be:
  // by a link token under the key both sides hold.
  HttpReply there(const std::string& method, const std::string& path,
                  const std::optional<Json>& body = std::nullopt) {
    HttpCall c{method, path, {}, body ? std::optional(body->dump()) : std::nullopt, tmp.path() / "copy.jar"};
    c.https = true;
    c.host = IP;
    return request(COPY_PORT, c);
  }
  Json there_json(const std::string& path) { return loads(there("GET", path).body); }

  void until(const std::function<bool()>& ready, const std::string& what, double seconds = 60) {
    if (test::poll_until(ready, seconds)) return;
    FAIL() << "timed out waiting for " << what << "\ndesktop:\n"
           << (desktop ? desktop->output() : "") << "\ncopy:\n"
           << (cloud ? cloud->output() : "");
  }

  // The desktop asks AWS (the fake) for the server; the copy boots from the
  // script it was given; the desktop waits until it answers.
  void create_and_boot() {
    ASSERT_EQ(here("POST", "/api/cloud/keys", Json{{"key_id", KEY_ID}, {"secret", SECRET}}).status, 200);
    HttpReply made = here("POST", "/api/cloud/create");
    ASSERT_EQ(made.status, 200) << made.body;
    ASSERT_EQ(loads(made.body)["running"], true);
    until([&] { return !fake.requests("RunInstances").empty(); }, "the server to be asked for");
    std::string user_data;
    const AwsRequest launch = fake.requests("RunInstances").back();
    for (const auto& [name, value] : launch.form)
      if (name == "UserData") user_data = value;
    link_key = link_key_in(b64_std_dec(user_data));
    ASSERT_EQ(link_key.size(), 43u) << b64_std_dec(user_data);
    const Json keys = Vault(desk.string()).open(rows(desk, "SELECT v FROM kv WHERE k = 'cloud_keys'")[0]["v"].get<std::string>());
    ASSERT_EQ(keys["link_key"], link_key);
    boot_copy();
    until([&] { return here_json("/api/cloud")["status"] == "ready"; }, "the cloud server to be ready", 90);
    // Pinned to the certificate the copy made for itself at its first start.
    const Json state = here_json("/api/cloud");
    EXPECT_EQ(state["running"], false);
    EXPECT_EQ(state["ip"], IP);
    const std::string version = loads(there("GET", "/api/auth").body)["version"];
    EXPECT_EQ(state["version"], version);
    EXPECT_EQ(state["steps"].back()["text"], "Ready: Zentrovia Executor " + version + " at " + ADDRESS);
    const std::vector<Row> cloud_row = rows(desk, "SELECT v FROM kv WHERE k = 'cloud'");
    EXPECT_EQ(loads(cloud_row[0]["v"].get<std::string>())["cert_sha256"], pem_fingerprint(copy / "tls" / "cert.pem"));
    // The test's own way in to the copy, as the tray's link would be.
    const HttpReply in = there("GET", "/link/signin?t=" + link_token(link_key));
    ASSERT_EQ(in.status, 303);
    ASSERT_NE(in.headers.find("xs="), std::string::npos) << in.headers;
  }

  // Each side's pair role and pair id, read through its own API.
  struct Side {
    std::string role, id;
  };
  Side side(const Json& pair, const Json& settings) {
    return {reader::text_at(pair, "role"), reader::text_at(reader::object_at(settings, "pair"), "id")};
  }
  Side desktop_side() { return side(here_json("/api/pair"), here_json("/api/settings")); }
  Side copy_side() { return side(there_json("/api/pair"), there_json("/api/settings")); }
  Json copy_zentrovia() { return reader::object_at(reader::object_at(there_json("/api/settings"), "sources"), "zentrovia"); }
  size_t copy_signins() { return audit(copy, "link_signin").size(); }
};

TEST_F(PairCloud, TheDesktopPairsWithTheCopyItMadeEitherWayAndUndoesIt) {
  create_and_boot();
  if (HasFatalFailure()) return;

  // This computer primary: the copy lacks its service key, so the setup
  // goes across first, sealed under a passphrase the copy opened.
  HttpReply r = pair("local");
  ASSERT_EQ(r.status, 200) << r.body << desktop->output() << cloud->output();
  Json s = loads(r.body);
  const std::vector<Json> imported = audit(copy, "setup_imported");
  ASSERT_EQ(imported.size(), 1u);
  EXPECT_EQ(imported[0]["keys_imported"], false);  // the paper account has no keys to carry
  EXPECT_EQ(imported[0]["zentrovia_keys"], 1);
  EXPECT_EQ(imported[0]["strategies_added"], 1);
  const std::string copied = "Copied this executor's setup to the cloud (" + imported[0]["accounts_added"].dump() +
                             " accounts added, " + imported[0]["accounts_updated"].dump() + " updated, 1 strategies)";
  EXPECT_EQ(s["done"], Json::array({copied, "Paired: this computer is the primary, cloud the backup",
                                    "Switched on the cloud executor's Zentrovia connection"}));
  EXPECT_EQ(s["paired_with"], ADDRESS);
  EXPECT_EQ(s["primary"], "local");
  Side mine = desktop_side();
  Side theirs = copy_side();
  EXPECT_EQ(mine.role, "primary");
  EXPECT_EQ(theirs.role, "backup");
  EXPECT_FALSE(mine.id.empty());
  EXPECT_EQ(theirs.id, mine.id);
  EXPECT_EQ(reader::text_at(reader::object_at(here_json("/api/settings"), "pair"), "peer_address"), ADDRESS);
  EXPECT_EQ(reader::text_at(reader::object_at(there_json("/api/settings"), "pair"), "my_address"), ADDRESS);
  EXPECT_EQ(rows(copy, "SELECT id FROM strategies WHERE id = 'U1:s1'").size(), 1u);
  EXPECT_EQ(audit(desk, "cloud_pair"), (std::vector<Json>{Json{{"primary", "local"}}}));
  // Switched on with the copied key and its secret: the service sees the
  // copy's hello, as the backup, with a proof that holds.
  EXPECT_EQ(copy_zentrovia()["enabled"], true);
  until(
      [&] {
        const Json log = control.ctl("GET", "/ctl/log");
        for (const Json& h : reader::list_at(log, "hellos")) {
          const Json& hello = reader::object_at(h, "hello");
          if (reader::text_at(reader::object_at(hello, "pair"), "role") == "backup" &&
              reader::member_or_null(h, "checked") == Json::parse(R"([{"key": "k1", "ok": true}])"))
            return true;
        }
        return false;
      },
      "the copy's hello as the backup");
  // The pair code carried the secret across: this computer's peer link
  // reaches the copy, which knows it as the primary.
  until([&] { return reader::text_at(reader::object_at(reader::object_at(there_json("/api/pair"), "link"), "in"), "peer_role") == "primary"; },
        "this computer's peer link to reach the copy");

  // The copy primary: it has every key now, so nothing is copied again.
  r = pair("cloud");
  ASSERT_EQ(r.status, 200) << r.body;
  s = loads(r.body);
  EXPECT_EQ(s["done"], Json::array({"Paired: cloud is the primary, this computer the backup",
                                    "Switched on the cloud executor's Zentrovia connection"}));
  EXPECT_EQ(s["primary"], "cloud");
  EXPECT_EQ(s["paired_with"], ADDRESS);
  EXPECT_EQ(audit(copy, "setup_imported").size(), 1u);
  mine = desktop_side();
  theirs = copy_side();
  EXPECT_EQ(mine.role, "backup");
  EXPECT_EQ(theirs.role, "primary");
  EXPECT_FALSE(theirs.id.empty());
  EXPECT_EQ(mine.id, theirs.id);
  EXPECT_EQ(audit(desk, "cloud_pair"), (std::vector<Json>{Json{{"primary", "local"}}, Json{{"primary", "cloud"}}}));
  // Now the backup here syncs with the primary there.
  until(
      [&] {
        const Json out = reader::object_at(reader::object_at(here_json("/api/pair"), "link"), "out");
        return reader::member_or_null(out, "ok") == true && reader::text_at(out, "url") == ADDRESS;
      },
      "this computer's sync with the copy as its primary");

  // Neither: both single, the copy's connection off.
  r = pair("none");
  ASSERT_EQ(r.status, 200) << r.body;
  s = loads(r.body);
  EXPECT_EQ(s["done"], Json::array({"Both are Single again; the cloud executor's Zentrovia connection is off"}));
  EXPECT_EQ(s["paired_with"], "");
  EXPECT_EQ(s["primary"], "");
  EXPECT_EQ(desktop_side().role, "single");
  EXPECT_EQ(copy_side().role, "single");
  EXPECT_EQ(copy_zentrovia()["enabled"], false);
  EXPECT_EQ(audit(desk, "cloud_pair").back(), (Json{{"primary", "none"}}));
  // Every pairing signed in afresh, with a token of its own; each side
  // recorded its own role changes, the copy its address twice.
  EXPECT_EQ(copy_signins(), 4u);
  const auto roles = [](const std::vector<std::string>& names) {
    std::vector<Json> out;
    for (const auto& n : names) out.push_back(Json{{"role", n}});
    return out;
  };
  EXPECT_EQ(audit(desk, "pair_setup"), roles({"primary", "backup", "single"}));
  EXPECT_EQ(audit(copy, "pair_setup"), roles({"backup", "primary", "single"}));
  EXPECT_EQ(audit(copy, "pair_settings"), std::vector<Json>(2, Json{{"my_address", ADDRESS}}));
  // Under the user signed in on each side: this computer's admin, the
  // copy's owner that the link signed in.
  EXPECT_EQ(actors(desk, "pair_setup"), std::vector<std::string>(3, "admin"));
  EXPECT_EQ(actors(desk, "cloud_pair"), std::vector<std::string>(3, "admin"));
  for (const char* what : {"link_signin", "setup_imported", "pair_setup", "pair_settings", "signal_source_saved"}) {
    const auto who = actors(copy, what);
    EXPECT_FALSE(who.empty()) << what;
    EXPECT_EQ(who, std::vector<std::string>(who.size(), "owner")) << what;
  }
}

TEST_F(PairCloud, WorkOnEitherSideStopsThePairingAndSaysWhatWasDone) {
  create_and_boot();
  if (HasFatalFailure()) return;

  // An order working here: refused before the copy is even signed in to.
  const size_t signins = copy_signins();
  working_order(desk, "o_here", "sent");
  HttpReply r = pair("local");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(loads(r.body)["detail"], WAIT_HERE);
  EXPECT_EQ(copy_signins(), signins);
  Store(db(desk)).sql().x("DELETE FROM orders");

  // Work on the copy, which lacks this computer's service key: the copy's
  // own refusals, with what was done before them.
  struct Case {
    std::string name;
    std::function<void()> work;
    std::string detail;
  } cases[] = {
      {"an order working there: the setup is not taken", [&] { working_order(copy, "o_there", "open"); },
       "Cloud executor: Orders are working on this executor: import when none are working"},
      {"a plan awaiting confirmation there: the setup is taken, the role is not",
       [&] {
         Store(db(copy)).sql().x("INSERT INTO pending_confirm (alert_id, expires_at, plan) VALUES ('a1', ?, '{}')",
                                 {"2099-01-01T00:00:00.000+05:30"});
       },
       "Cloud executor: Wait until no order is working, then change the pair (done before that: Copied this "
       "executor's setup to the cloud ({added} accounts added, {updated} updated, 1 strategies))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store(db(copy)).sql().x("DELETE FROM orders");
    c.work();
    const size_t imports = audit(copy, "setup_imported").size();
    r = pair("cloud");
    EXPECT_EQ(r.status, 400);
    std::string detail = c.detail;
    if (audit(copy, "setup_imported").size() > imports) {
      const Json made = audit(copy, "setup_imported").back();
      detail.replace(detail.find("{added}"), 7, made["accounts_added"].dump());
      detail.replace(detail.find("{updated}"), 9, made["accounts_updated"].dump());
    }
    EXPECT_EQ(loads(r.body)["detail"], detail) << desktop->output();
    // Neither side changed its role, nothing recorded as paired.
    EXPECT_EQ(desktop_side().role, "single");
    EXPECT_EQ(copy_side().role, "single");
    EXPECT_EQ(here_json("/api/cloud").value("paired_with", ""), "");
    EXPECT_TRUE(audit(desk, "cloud_pair").empty());
  }
  EXPECT_EQ(audit(copy, "setup_imported").size(), 1u);
}

TEST_F(PairCloud, ACopyWithAnotherCertificateGetsNoTokenUntilCheckAdoptsIt) {
  create_and_boot();
  if (HasFatalFailure()) return;
  // The copy starts again with a new certificate of its own.
  ::kill(cloud->pid(), SIGTERM);
  ASSERT_TRUE(cloud->wait_exit(30));
  fs::remove_all(copy / "tls");
  boot_copy();
  until([&] { return there("GET", "/api/auth").status == 200; }, "the copy to start again", 30);
  const size_t signins = copy_signins();
  HttpReply r = pair("none");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(loads(r.body)["detail"],
            "The cloud server's certificate isn't the one this app knows. Press Check, then try again");
  EXPECT_EQ(copy_signins(), signins);
  EXPECT_EQ(copy_side().role, "single");

  HttpReply checked = here("POST", "/api/cloud/check");
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(loads(checked.body)["ok"], true);
  EXPECT_EQ(loads(checked.body)["steps"].back()["text"], "The server's certificate changed; using the new one");
  r = pair("none");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(copy_signins(), signins + 1);
}

}  // namespace test_pair_cloud
}  // namespace executor::test
