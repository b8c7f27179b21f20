// Two real server programs of one pair behind the stand-in signal service,
// which relays the active one's state to the standby: the standby adopts
// the active one's references, restarts as the launcher would start it
// again, and takes over with the active one's strategies and book.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "executor/core/json_reader.h"
#include "executor/pair/pair.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/store/raw/raw.h"
#include "executor/store/sql/sql.h"
#include "tests/support/signal_service.h"
#include "tests/support/server_run.h"
#include "tests/support/signal_service.h"
#include "tests/support/support.h"

namespace executor::test_pair_programs {

using test::fs::path;

struct PairPrograms : ::testing::Test {
  test::SignalService service;
  test::TempDir tmp;
  PairCode code = make_code();
  boost::asio::io_context io;
  test::ServiceControl control{io, service};

  Json ctl(const std::string& method, const std::string& target, const Json& body = Json::object()) {
    return control.ctl(method, target, body);
  }
  // The programs take seconds to start: looked at every 0.1 s for a minute.
  bool until(const std::function<bool()>& ready) { return control.wait(ready, 60, 0.1); }
  // A data folder set up as the pair's `role`, with its own rows.
  path prepare(const std::string& name, const std::string& role, const std::function<void(Store&)>& rows) {
    const path data = tmp.path() / name;
    test::fs::create_directories(data);
    // Store, Vault and Settings live only in this function, so they are closed before the program
    // opens the same folder.
    Store store((data / "executor.db").string());
    Vault vault(data.string());
    Settings settings(store);
    // Both folders get the same key, client and pair id; only the role differs.
    settings.update(Json{{"sources",
                          {{"zentrovia",
                            {{"enabled", true}, {"address", service.address()},
                             {"keys", Json::array({Json{{"key", "k1"}, {"client", "U1"}}})}}}}},
                         {"pair", {{"role", role}, {"id", code.id_hex}}}});
    store.kv().put("src_secret:zentrovia:k1", vault.seal(Json{{"secret", "secret-one"}}));
    // Sealed by the vault of this very folder, which the program is given with --data. The
    // settings hold just the pair's id, while its secret is kept here.
    store.kv().put("pair_secret", vault.seal(Json{{"secret", code.secret}}));
    rows(store);
    return data;
  }
  std::unique_ptr<test::ServerRun> start(const path& data, int port) {
    return std::make_unique<test::ServerRun>(
        std::vector<std::string>{"--data", data.string(), "--port", std::to_string(port)},
        std::map<std::string, std::optional<std::string>>{{"SSL_CERT_FILE", service.ca.ca_cert.string()},
                                                          {"EXECUTOR_DEV", "1"},
                                                          // Kite never reached: nothing here has a session.
                                                          {"EXECUTOR_BROKER_HOSTS",
                                                           "https://api.kite.trade=https://127.0.0.1:1,"
                                                           "wss://ws.kite.trade=wss://127.0.0.1:1"},
                                                          {"EXECUTOR_UPDATE_KIND", "bundle"}});
  }
  // Rows of a running program's database, read beside it.
  static std::vector<Row> peek(const path& data, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<Row> rows;
    // Read-only, so looking can't change what the running program stores.
    if (sqlite3_open_v2((data / "executor.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      try {
        // A query can fail while the program is still creating its tables or holds a lock. The
        // rows then stay empty, which a polling caller takes as not there yet.
        rows = sql::query(db, sql);
      } catch (const std::exception&) {
      }
    }
    // SQLite wants the handle closed even when opening failed, and closing a null one does
    // nothing.
    sqlite3_close(db);
    return rows;
  }
};

TEST_F(PairPrograms, TheStandbyAdoptsRestartsAndTakesOverTheActiveOnesBook) {
  // Each role has its own welcome: the primary is told it is active, the backup that it is not.
  // With relay on, the primary's states reach the backup without the test sending them.
  ctl("POST", "/ctl/setup",
      Json{{"keys", {{"k1", {{"secret", "secret-one"}, {"client", "U1"}}}}},
           {"pair",
            {{"relay", true},
             {"welcome",
              {{"primary", {{"pair", {{"active", true}, {"peer_connected", true}}}}},
               {"backup", {{"pair", {{"active", false}, {"peer_connected", true}}}}}}}}}});
  const path primary = prepare("primary", "primary", [](Store& s) {
    s.sql().x(
        "INSERT INTO accounts(account_ref, broker, label, enabled, mode) VALUES('acc_prim01', 'paper', 'Paper 1', 1, "
        "'paper')");
    // The client code is ZK1 here and zk1 in the backup's row, so the two accounts have to be
    // matched without regard to case.
    s.sql().x(
        "INSERT INTO accounts(account_ref, broker, label, client_code, enabled, mode) VALUES('acc_primz1', 'zerodha', "
        "'Kite', 'ZK1', 1, 'live')");
    // An order still open under broker id K1. It belongs to the live account, while the book row
    // below belongs to the paper one, so the takeover has to carry over both.
    s.sql().x(
        "INSERT INTO orders(order_ref, strategy, account_ref, inst_key, side, qty, purpose, status, broker_order_id, "
        "created_at) "
        "VALUES('o1', 'U1:s1', 'acc_primz1', 'NFO|NIFTY|CE|2026-12-31|22000', 'buy', 75, 'open', 'open', 'K1', ?)",
        {iso()});
    s.sql().x(
        "INSERT INTO strategies(id, name, source, settings) VALUES('U1:s1', 'Flow', 'zentrovia', "
        "'{\"accounts\": [{\"account_ref\": \"acc_prim01\"}]}')");
    s.sql().x(
        "INSERT INTO book(strategy, account_ref, inst_key, qty, avg_price) VALUES('U1:s1', 'acc_prim01', "
        "'NFO|NIFTY|CE|2026-12-31|22000', 75, '100')");
  });
  const path backup = prepare("backup", "backup", [](Store& s) {
    s.sql().x(
        "INSERT INTO accounts(account_ref, broker, label, enabled, mode) VALUES('acc_back01', 'paper', 'Paper 1', 1, "
        "'paper')");
    s.sql().x(
        "INSERT INTO accounts(account_ref, broker, label, client_code, enabled, mode) VALUES('acc_backz1', 'zerodha', "
        "'Kite', 'zk1', 1, 'live')");
    // Must be gone after the takeover, as the primary has no such strategy.
    s.sql().x("INSERT INTO strategies(id, name, source) VALUES('local_only', 'Local', 'test')");
  });
  // The backup's port is kept in a variable because its second run uses it again.
  const int primary_port = test::free_port(), backup_port = test::free_port();
  auto p = start(primary, primary_port);
  auto b = start(backup, backup_port);

  // The standby takes the active one's references and asks for its restart.
  ASSERT_TRUE(until([&] { return peek(backup, "SELECT 1 FROM audit WHERE what='account_ref_adopted'").size() == 2; }))
      << b->output() << p->output();
  EXPECT_EQ(b->wait_exit(60), 75) << b->output();
  // The right side runs before the old ServerRun is destroyed, so the first run must have exited
  // by now or two programs would share a folder and a port. The next wait counts three hellos: one
  // from the primary and one from each of the backup's two runs.
  b = start(backup, backup_port);
  // Started again, it says hello again.
  ASSERT_TRUE(until([&] { return ctl("GET", "/ctl/log")["hellos"].size() == 3; })) << b->output();
  // kv values are JSON text in column v, so a raw read has to parse them.
  const Json in = loads(peek(backup, "SELECT v FROM kv WHERE k='pair_in'")[0]["v"].get<std::string>());
  EXPECT_EQ(in["summary"]["strategies"], 1);
  EXPECT_EQ(in["summary"]["open_positions"], 1);
  EXPECT_EQ(in["summary"]["problems"], Json::array());

  // Only the references changed: the Kite account is now acc_primz1 but keeps its own spelling
  // zk1, and the paper account still has no client code.
  EXPECT_EQ(peek(backup, "SELECT account_ref, client_code FROM accounts ORDER BY account_ref"),
            (std::vector<Row>{{{"account_ref", "acc_prim01"}, {"client_code", nullptr}},
                              {{"account_ref", "acc_primz1"}, {"client_code", "zk1"}}}));

  const Json role = {{"t", "pair_role"}, {"active", true}, {"takeover", true}, {"reason", "primary_lost"}};
  // `to` picks the program that gets the frame. The primary is not told of the new role.
  EXPECT_EQ(ctl("POST", "/ctl/send", Json{{"to", "backup"}, {"frame", role}})["sent"], true);
  ASSERT_TRUE(until([&] { return !control.received("takeover_ready", "backup").empty(); })) << b->output();
  EXPECT_EQ(control.received("takeover_ready", "backup")[0]["resume"], (Json{{"U1", {{"from_seq", 0}}}}));
  EXPECT_EQ(peek(backup, "SELECT id FROM strategies"), (std::vector<Row>{{{"id", "U1:s1"}}}));
  EXPECT_EQ(peek(backup, "SELECT strategy, account_ref, qty FROM book"),
            (std::vector<Row>{{{"strategy", "U1:s1"}, {"account_ref", "acc_prim01"}, {"qty", 75}}}));
  // The working order at the broker is the standby's now; the Kite account,
  // whose one session this executor does not hold, needs the user.
  EXPECT_EQ(peek(backup, "SELECT order_ref, account_ref, status, broker_order_id FROM orders"),
            (std::vector<Row>{{{"order_ref", "o1"}, {"account_ref", "acc_primz1"}, {"status", "open"},
                               {"broker_order_id", "K1"}}}));
  // The takeover leaves exactly one audit row, whose detail is JSON. Its `logins` names the Kite
  // account alone, as the paper account has no broker session to open.
  const auto took = peek(backup, "SELECT detail FROM audit WHERE what='takeover'");
  ASSERT_EQ(took.size(), 1u);
  EXPECT_EQ(loads(took[0]["detail"].get<std::string>())["logins"], (Json{{"acc_primz1", "needs you"}}));
  // The primary's own book is unchanged: the standby took a copy.
  EXPECT_EQ(peek(primary, "SELECT strategy, account_ref, qty FROM book"),
            (std::vector<Row>{{{"strategy", "U1:s1"}, {"account_ref", "acc_prim01"}, {"qty", 75}}}));
}

}  // namespace executor::test_pair_programs
