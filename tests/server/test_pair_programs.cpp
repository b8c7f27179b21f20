// Two real executor programs of one pair, a primary on 127.0.0.1 and a
// backup on 127.0.0.2, both connected to the stand-in signal service
// (tests/peers/signal_service.js), which relays their "pair_info" frames:
// the backup learns the primary's address only from the relay, both
// executors sync, a session saved on the primary reaches the backup, and a
// later logout on the backup keeps the older session out.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "executor/accounts/accounts.h"
#include "executor/core/json_reader.h"
#include "executor/net/http_server.h"
#include "executor/net/loop.h"
#include "executor/pair/pair.h"
#include "executor/pair/peerlink.h"
#include "executor/server/core.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/store/sql/sql.h"
#include "tests/support/server_run.h"
#include "tests/support/signal_service.h"
#include "tests/support/support.h"

namespace executor::test {
namespace test_pair_programs {

const std::string PW = "correct horse";
constexpr const char* REF = "acc_shared";

struct Program {
  TempDir data;
  std::string host;
  int port = free_port();
  std::unique_ptr<ServerRun> run;

  HttpReply call(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    HttpCall c{method, path, {}, body ? std::optional(body->dump()) : std::nullopt, data.path() / "admin.jar"};
    c.host = host;
    return request(port, c);
  }
  Json get(const std::string& path) { return loads(call("GET", path).body); }
  std::string address() const { return "http://" + host + ":" + std::to_string(port); }
  // The account's session as this program stored it.
  Json session() {
    Store store((data.path() / "executor.db").string());
    Vault vault(data.str());
    const auto row = store.sql().one("SELECT session FROM accounts WHERE account_ref=?", {REF});
    return row && (*row)["session"].is_string() ? vault.open((*row)["session"].get<std::string>()) : Json::object();
  }
};

class PairPrograms : public ::testing::Test {
 protected:
  SignalService service;
  PairCode code = make_code();
  Program primary{{}, "127.0.0.1"}, backup{{}, "127.0.0.2"};

  // The data folder as a program finds it: the service's key, the pair,
  // the one account both executors keep, and this executor's address.
  void seed(Program& p, const std::string& role, const Json& session) {
    boost::asio::io_context io;
    Core core(io.get_executor(), p.data.str());
    core.settings().update(Json{{"sources",
                                {{"zentrovia",
                                  {{"enabled", true},
                                   {"address", service.address()},
                                   {"keys", Json::array({Json{{"key", "k1"}, {"client", "U1"}}})}}}}},
                               {"pair", {{"my_address", p.address()}}}});
    core.store().kv().put("src_secret:zentrovia:k1", core.vault().seal(Json{{"secret", "secret-one"}}));
    core.pair().setup(role, code.code);
    // Not enabled: no order stream goes out to the broker's real address.
    core.store().sql().upsert("accounts",
                             Json{{"account_ref", REF},
                                  {"broker", "zerodha"},
                                  {"label", "Z"},
                                  {"client_code", "AB1234"},
                                  {"multiplier", 1.0},
                                  {"enabled", 0},
                                  {"mode", "live"},
                                  {"creds", core.vault().seal(Json{{"api_key", "key"}, {"api_secret", "s"}})},
                                  {"session", session.empty() ? Json() : Json(core.vault().seal(session))},
                                  {"session_day", session.empty() ? Json() : Json("2026-03-02")},
                                  {"kill", 0},
                                  {"risk", "{}"},
                                  {"draft", 0},
                                  {"created_at", iso()}},
                             "account_ref");
  }
  void start(Program& p) {
    p.run = std::make_unique<ServerRun>(
        std::vector<std::string>{"--data", p.data.str(), "--host", p.host, "--port", std::to_string(p.port)},
        std::map<std::string, std::optional<std::string>>{{"SSL_CERT_FILE", service.ca.ca_cert.string()}});
    for (int i = 0; i < 300 && p.call("GET", "/api/auth").status != 200; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(p.call("POST", "/api/setup", Json{{"password", PW}}).status, 200) << p.run->output();
  }
  void until(const std::function<bool()>& ready, const std::string& what, double seconds = 40) {
    if (test::poll_until(ready, seconds)) return;
    FAIL() << "timed out waiting for " << what << "\nprimary:\n"
           << (primary.run ? primary.run->output() : "") << "\nbackup:\n"
           << (backup.run ? backup.run->output() : "");
  }
  void TearDown() override {
    for (Program* p : {&primary, &backup})
      if (p->run) {
        ::kill(p->run->pid(), SIGTERM);
        p->run->wait_exit(30);
      }
  }
};

TEST_F(PairPrograms, TheRelayedAddressLetsBothSyncAndASessionTravelsUntilALaterLogout) {
  const std::string first = "2026-03-02T09:00:00.000+05:30";
  seed(primary, "primary", Json{{"access_token", "tok-1"}, {"_at", first}});
  seed(backup, "backup", Json::object());
  // The backup only learns the primary's address from the relay.
  {
    Store store((backup.data.path() / "executor.db").string());
    Settings(store).update(Json{{"pair", {{"my_address", ""}}}});
  }
  const Json accept = {{"keys", {{"k1", {{"secret", "secret-one"}, {"client", "U1"}}}}}};
  Json ctl_setup = accept;
  HttpCall setup{"POST", "/ctl/setup", {}, ctl_setup.dump()};
  setup.https = true;
  ASSERT_EQ(request(service.peer.port(), setup).status, 200);
  // The service relays to whoever is connected when a frame comes: the
  // backup is there before the primary's first announcement.
  start(backup);
  HttpCall log{"GET", "/ctl/log"};
  log.https = true;
  until([&] { return loads(request(service.peer.port(), log).body)["hellos"].size() >= 1; }, "the backup's hello");
  start(primary);

  until([&] { return backup.get("/api/pair")["link"]["peer_addrs"] == Json({primary.address()}); },
        "the backup to learn the primary's address");
  until([&] { return reader::text_at(backup.session(), "access_token") == "tok-1"; }, "the session on the backup");
  until([&] { return primary.get("/api/pair")["link"]["state"] == "syncing"; }, "the primary in contact");
  EXPECT_EQ(backup.get("/api/pair")["link"]["state"], "syncing");
  EXPECT_EQ(backup.session()["_at"], first);

  // A logout on the backup is later than the primary's session: kept out.
  ASSERT_EQ(backup.call("POST", std::string("/api/accounts/") + REF + "/logout").status, 200);
  // The backup asks again: the primary's older session stays out.
  const Json out = loads(backup.call("POST", "/api/pair/sync_now").body)["out"];
  EXPECT_EQ(out["ok"], true) << out.dump();
  EXPECT_EQ(out["url"], primary.address());
  EXPECT_EQ(out["in"], 0);
  EXPECT_TRUE(backup.session().empty()) << backup.session().dump();
  EXPECT_EQ(reader::text_at(primary.session(), "access_token"), "tok-1");
}

// Core's wiring: a session saved through the accounts kicks the link at
// once, long before its 30-s round.
TEST(PairCore, ASavedSessionKicksThePeerLink) {
  TempDir dir;
  boost::asio::io_context io;
  Core core(io.get_executor(), dir.str());
  core.pair().setup("primary", make_code().code);
  core.store().sql().upsert("accounts",
                           Json{{"account_ref", REF},
                                {"broker", "zerodha"},
                                {"label", "Z"},
                                {"client_code", "AB1234"},
                                {"multiplier", 1.0},
                                {"enabled", 0},
                                {"mode", "live"},
                                {"creds", nullptr},
                                {"session", nullptr},
                                {"session_day", nullptr},
                                {"kill", 0},
                                {"risk", "{}"},
                                {"draft", 0},
                                {"created_at", iso()}},
                           "account_ref");
  int posts = 0;
  net::HttpServer peer(io.get_executor(), net::ServerOptions{});
  peer.route({"POST"}, "/peer/v1/sync", [&](net::HttpRequest&) -> net::awaitable<net::HttpResponse> {
    ++posts;
    co_return net::HttpResponse::json(Json{{"detail", "refused"}}, 403);
  });
  peer.listen();
  core.settings().update(Json{{"pair", {{"peer_address", "http://127.0.0.1:" + std::to_string(peer.port())}}}});
  net::Task serving = net::spawn(io.get_executor(), peer.serve());
  net::Task loop = net::spawn(io.get_executor(), core.peerlink().run());
  // Named: a coroutine lambda's captures live in the lambda object.
  auto saving = [&]() -> net::awaitable<void> {
    co_await net::sleep_for(0.3);
    EXPECT_EQ(posts, 0);  // nothing before the kick
    core.account_sessions().save_session(REF, Json{{"access_token", "tok"}});
    for (int i = 0; i < 100 && posts == 0; ++i) co_await net::sleep_for(0.05);
    loop.cancel();
    peer.stop();
  };
  net::Task check = net::spawn(io.get_executor(), saving());
  io.run();
  EXPECT_EQ(posts, 1);
  EXPECT_EQ(core.peerlink().out["error"], "http://127.0.0.1:" + std::to_string(peer.port()) + ": refused (403)");
}

}  // namespace test_pair_programs
}  // namespace executor::test
