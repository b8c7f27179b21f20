// The pair behind the real signal-service link, against the stand-in service
// (tests/peers/signal_service.js) on loopback: the pair's clock is the link's
// simulated one, so the pair loop's beats move the fence.
#include <gtest/gtest.h>

#include "executor/pair/pair.h"
#include "executor/sources/signal_source.h"
#include "executor/store/sql/sql.h"
#include "tests/support/signal_service.h"
#include "tests/sources/link_env.h"
#include "tests/support/engine_env.h"
#include "tests/support/node_crypto.h"
#include "tests/support/recording_engine.h"
#include "tests/support/signal_service.h"

namespace executor::test_pair_link {

struct PairBehindLink : ::testing::Test {
  test::SignalService service;
  test::EngineEnv env;
  Clock clock;
  KeyRing keyring;
  test::SimulatedTime time;
  test::RecordingEngine sources{env.store, keyring};
  SignalSource link{sources, {env.acc_env.rows, env.acc_env.roles}, env.store, env.settings, env.acc_env.vault, clock, keyring,
                    LinkOptions{service.ca.ca_cert.string(), time.timing()}};
  // The lambda reads time.now at each call, and link takes its timing from the same object, so
  // both see one clock. time has to be declared above both.
  Pair pair{
      env.settings, env.store, env.acc_env.vault, env.engine, env.acc_env.pair_accounts, [this] { return time.now; }};
  test::ServiceControl control{env.acc_env.io, service};
  net::Task task;

  void SetUp() override {
    env.set(Json{{"sources", {{"zentrovia", {{"enabled", true}, {"address", service.address()},
                                             {"keys", Json::array({{{"key", "k1"}, {"client", "U1"}}})}}}}}});
    // The secret must equal the one start() gives the service for k1, and the key name must match
    // the k1 entry in the settings above.
    env.store.kv().put("src_secret:zentrovia:k1", env.acc_env.vault.seal(Json{{"secret", "secret-one"}}));
    link.set_pair(&pair, nullptr);
  }
  void TearDown() override {
    if (task.valid()) {
      // Cancelling only asks the task to end; running the context until wait() returns lets it
      // finish. This has to happen here because members are destroyed in reverse order, so pair
      // goes before the link that holds a pointer to it.
      task.cancel();
      env.run(task.wait());
    }
    env.run(link.stop_tasks());
  }
  Json ctl(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    return control.ctl(method, path, body);
  }
  void until(const std::function<bool()>& ready, const std::string& what) { control.until(ready, what); }
  std::vector<Json> received(const std::string& type) { return control.received(type); }
  void start(bool active) {
    // The service must know the key and its welcome before the link is spawned. `active` is only
    // what the welcome says; the Pair learns its role from there.
    ctl("POST", "/ctl/setup", {{"keys", {{"k1", {{"secret", "secret-one"}, {"client", "U1"}}}}},
                               {"welcome", {{"pair", {{"active", active}}}}}});
    task = net::spawn(env.acc_env.io.get_executor(), link.run());
  }
};

TEST_F(PairBehindLink, ActiveSendsAStateNodeOpensAndTheFenceClosesWhileTheServiceIsSilent) {
  // The parsed code gives the id and secret with which Node opens the blob below, so the sealed
  // format is checked by a second implementation and not only by the one that wrote it.
  const PairCode code = parse_code(pair.setup("primary", "").at("code").get<std::string>());
  env.add_paper("P1");
  // A low limit keeps the simulated clock from running on, so the gate is still open at the first
  // block_reason() check. It is raised to 20 further down to let the silence grow.
  time.beat_limit = 4;
  start(true);
  until([&] { return !received("pair_state").empty(); }, "a pair state");
  const Json frame = received("pair_state")[0];
  const Json state = loads(test::node_crypto({"pair-open", frame["blob"], code.id_hex, code.secret}));
  EXPECT_EQ(state["v"], 1);
  EXPECT_EQ(state["role"], "primary");
  EXPECT_EQ(state["accounts"][0]["ref"], "P1");
  EXPECT_EQ(frame["seq"], 1);
  EXPECT_EQ(pair.block_reason(), "");

  // The stand-in sends nothing more: ten beats on, the gate closes.
  time.beat_limit = 20;
  // Waits for the beats and not for the gate, so the checks that follow test the fence itself.
  until([&] { return time.beats >= 20; }, "twenty beats");
  EXPECT_EQ(pair.block_reason(), FENCED_SENTENCE);
  EXPECT_EQ(pair.status()["blocked"], FENCED_SENTENCE);
  // Any frame from the service opens it again.
  ctl("POST", "/ctl/send", {{"frame", {{"t", "ping"}}}});
  until([&] { return pair.block_reason().empty(); }, "the gate to open");
}

TEST_F(PairBehindLink, StandbyRefusesOrdersAndReportsItsReadiness) {
  // The code is not kept, since this test opens no blob.
  pair.setup("backup", make_code().code);
  time.beat_limit = 6;
  start(false);
  until([&] { return link.state() == "standby"; }, "standby");
  EXPECT_EQ(pair.block_reason(), STANDBY_SENTENCE);
  until([&] { return !received("pair_ready").empty(); }, "a readiness frame");
  const Json ready = received("pair_ready")[0];
  EXPECT_EQ(ready["ready"], false);
  EXPECT_EQ(ready["why"], "no state from the active executor yet");
  // The two frames split by role: a standby reports readiness and sends no state of its own.
  EXPECT_TRUE(received("pair_state").empty());
  // The service makes it the active one.
  ctl("POST", "/ctl/send", {{"frame", {{"t", "pair_role"}, {"active", true}, {"reason", "primary_lost"}}}});
  // This frame has no `takeover` flag, so the role changes although readiness was false and no
  // state had ever arrived. Compare the takeover tests below, which need a state that opens.
  until([&] { return pair.active; }, "active");
  EXPECT_EQ(pair.block_reason(), "");
  EXPECT_EQ(env.store.kv().get("pair_last_role")["reason"], "primary_lost");
}

TEST_F(PairBehindLink, ReleaseIsRefusedWhileBusyThenGivenWayWithTheForcedState) {
  const PairCode code = parse_code(pair.setup("primary", "").at("code").get<std::string>());
  env.set(Json{{"pair", {{"release_wait_s", 6}}}});
  // One waiting confirmation is enough to make the executor busy. The row goes in before start(),
  // so it is there when the first release arrives.
  env.store.sql().x("INSERT INTO pending_confirm(alert_id, expires_at, plan) VALUES('a1', '', '{}')");
  time.beat_limit = 3;
  start(true);
  until([&] { return !received("pair_state").empty(); }, "a pair state");
  ctl("POST", "/ctl/send", {{"frame", {{"t", "release"}}}});
  until([&] { return !received("release_busy").empty(); }, "release_busy");
  EXPECT_EQ(received("release_busy")[0]["why"], "an order is waiting for confirmation");
  // A refused release must leave the role as it was, or neither executor of the pair would be
  // active.
  EXPECT_TRUE(pair.active);

  env.store.sql().x("DELETE FROM pending_confirm");
  ctl("POST", "/ctl/send", {{"frame", {{"t", "release"}}}});
  until([&] { return !received("released").empty(); }, "released");
  // The last state went out first, though the 30-s resend was not due.
  const std::vector<Json> states = received("pair_state");
  // One state from the start and one forced by the granted release; the refused release added
  // none. It is an ASSERT because states[1] is read next.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1]["seq"], 2);
  // An empty table shows that the state was built after the DELETE. A repeat of an earlier
  // snapshot could still carry row a1.
  EXPECT_TRUE(loads(test::node_crypto({"pair-open", states[1]["blob"], code.id_hex, code.secret}))["rows"]["pending_confirm"]
                  .empty());
  EXPECT_FALSE(pair.active);
  EXPECT_EQ(pair.block_reason(), STANDBY_SENTENCE);
  const Json notices = env.store.kv().get("notices");
  ASSERT_TRUE(notices.is_array() && !notices.empty());
  EXPECT_EQ(notices[0]["text"],
            "This executor is now on STANDBY (primary back): the other executor of the pair is the active one.");
}

// ---- the standby's side: received states and the takeover

struct StandbyBehindLink : PairBehindLink {
  PairCode code = make_code();
  // The base part must run first: it stores the settings and the key's secret and ties the pair to
  // the link. The backup role and the local rows then have to be in place before start() connects.
  void SetUp() override {
    PairBehindLink::SetUp();
    pair.setup("backup", code.code);
    // Same broker and label as the account in state_of_primary(), but another reference:
    // acc_mine01 here, acc_prim01 there. That pair is what adoption has to bring together.
    env.store.sql().x(
        "INSERT INTO accounts(account_ref, broker, label, enabled, mode) VALUES('acc_mine01', 'paper', "
        "'Paper 1', 1, 'paper')");
    // A strategy the primary does not have, so a test can tell replaced rows (gone) from untouched
    // ones (still there).
    env.add_strategy("local_only");
    time.beat_limit = 6;
    start(false);
    until([&] { return link.state() == "standby"; }, "standby");
  }
  void send(const Json& frame) { ctl("POST", "/ctl/send", {{"frame", frame}}); }
  // Returns the state unsealed, so that each test picks the code to seal it with. The strategy's
  // settings and the book row both name acc_prim01, which exists here only once the reference is
  // adopted.
  Json state_of_primary() {
    return Json{{"v", 1},
                {"from", "primary-install"},
                {"role", "primary"},
                {"at", iso()},
                {"day", pair._today()},
                {"accounts", {{{"ref", "acc_prim01"}, {"broker", "paper"}, {"client_code", ""}, {"label", "Paper 1"},
                               {"multiplier", 1}}}},
                {"rows",
                 {{"strategies", {{{"id", "U1:s1"}, {"name", "Flow"}, {"settings", "{\"accounts\": [{\"account_ref\": "
                                                                              "\"acc_prim01\"}]}"}}}},
                  {"book", {{{"strategy", "U1:s1"}, {"account_ref", "acc_prim01"}, {"inst_key", "k"}, {"qty", 75}}}}}},
                {"kv", {{"target:U1:s1", {{"qty", 75}}}}}};
  }
  std::vector<std::string> notice_texts() {
    std::vector<std::string> out;
    // Without an array under the key the result is empty.
    const Json n = env.store.kv().get("notices");
    if (n.is_array())
      for (const Json& x : n) out.push_back(x.value("text", ""));
    return out;
  }
};

TEST_F(StandbyBehindLink, AdoptsKeepsTheLastGoodStateAndTakesOverWithIt) {
  send({{"t", "pair_state"}, {"seq", 1}, {"blob", seal_state(state_of_primary(), code.id_hex, code.secret)}});
  until([&] { return env.store.kv().get("pair_in").contains("summary"); }, "the summary");
  // The local account now carries the primary's reference.
  EXPECT_TRUE(env.store.sql().one("SELECT 1 FROM accounts WHERE account_ref='acc_prim01'"));
  EXPECT_EQ(notice_texts().front(),
            "1 account now use the same reference as on the other executor of the pair. Restart this executor to load "
            "them.");
  // A poison frame is kept beside the good state; the connection stays.
  send({{"t", "pair_state"}, {"seq", 2}, {"blob", "garbage"}});
  until([&] { return env.store.kv().get("pair_in").contains("error"); }, "the poison frame's error");
  // The frame with seq 2 left its error in the entry, but seq is still 1, so the good blob was not
  // overwritten.
  EXPECT_EQ(env.store.kv().get("pair_in")["seq"], 1);
  EXPECT_EQ(pair.readiness()["ready"], true);

  send({{"t", "pair_role"}, {"active", true}, {"takeover", true}, {"reason", "primary_lost"}});
  until([&] { return !received("takeover_ready").empty(); }, "takeover_ready");
  EXPECT_EQ(received("takeover_ready")[0]["resume"], (Json{{"U1", {{"from_seq", 0}}}}));
  EXPECT_TRUE(pair.active);
  EXPECT_EQ(pair.block_reason(), "");
  // local_only is gone: a takeover replaces the strategies and does not merge them.
  EXPECT_EQ(env.store.sql().q("SELECT id FROM strategies"), (std::vector<Row>{{{"id", "U1:s1"}}}));
  EXPECT_EQ(env.store.sql().q("SELECT account_ref, qty FROM book"),
            (std::vector<Row>{{{"account_ref", "acc_prim01"}, {"qty", 75}}}));
  EXPECT_EQ(env.store.kv().get("target:U1:s1"), (Json{{"qty", 75}}));
  EXPECT_EQ(pair.last_takeover["reason"], "primary_lost");
  // Counted at the very end, so one connection carried the good state, the poison frame and the
  // takeover.
  EXPECT_EQ(ctl("GET", "/ctl/log")["connections"], 1);
}

TEST_F(StandbyBehindLink, AKeptStateOfAnotherCodeFailsTheTakeoverAndWritesNothing) {
  const PairCode other = make_code();
  // Written straight into the store and not sent as a frame, so the takeover itself is the step
  // that meets a blob it can't open.
  env.store.kv().put("pair_in", Json{{"seq", 4}, {"blob", seal_state(state_of_primary(), other.id_hex, other.secret)},
                                {"at", iso()}});
  send({{"t", "pair_role"}, {"active", true}, {"takeover", true}, {"reason", "primary_lost"}});
  // The notice marks the end of the failed attempt. The checks below are for things that did not
  // happen, and would prove nothing if made before it.
  until([&] { return !sources.notices.empty(); }, "the notice");
  EXPECT_EQ(sources.notices[0].level, "urgent");
  EXPECT_EQ(sources.notices[0].problem, "pair_takeover_failed");
  EXPECT_EQ(sources.notices[0].text,
            "This executor could not take over from the other one of the pair: the other executor's state can't be "
            "opened with this pair code");
  EXPECT_FALSE(pair.active);
  EXPECT_EQ(pair.block_reason(), STANDBY_SENTENCE);
  EXPECT_EQ(env.store.sql().q("SELECT id FROM strategies"), (std::vector<Row>{{{"id", "local_only"}}}));
  EXPECT_TRUE(pair.last_takeover.is_null());
  EXPECT_TRUE(received("takeover_ready").empty());
}

}  // namespace executor::test_pair_link
