// The pair on a real store, settings, vault, engine and accounts, with a
// monotonic clock the test moves.
#include <gtest/gtest.h>

#include "executor/accounts/accounts.h"
#include "executor/brokers/base.h"
#include "executor/core/json_reader.h"
#include "executor/core/signing.h"
#include "executor/core/util.h"
#include "executor/pair/pair.h"
#include "executor/store/store.h"
#include "executor/store/vault.h"
#include "executor/store/sql/sql.h"
#include "tests/support/engine_env.h"
#include "tests/support/log_capture.h"
#include "tests/support/node_crypto.h"

namespace executor::test_pair {

using test::EngineEnv;
using test::LogCapture;

struct PairTest : ::testing::Test {
  EngineEnv env;
  double mono = 5000.0;
  Pair pair{env.settings, env.store, env.acc_env.vault, env.engine, env.acc_env.pair_accounts, [this] { return mono; }};

  void set_pair(const Json& section) { env.set(Json{{"pair", section}}); }
  // A paired primary made active, with a frame heard now.
  PairCode make_active() {
    const Json r = pair.setup("primary", "");
    PairCode c = parse_code(r.at("code").get<std::string>());
    pair.active = true;
    pair.heard();
    return c;
  }
  std::string last_notice() {
    const Json n = env.store.kv().get("notices");
    return n.is_array() && !n.empty() ? reader::text_at(n.front(), "text") : "";  // newest first
  }
};

// ---- roles and the gate

TEST_F(PairTest, RoleNeedsAKnownRoleAndAnId) {
  struct Case {
    Json section;
    std::string role;
  } cases[] = {
      {Json{{"role", "primary"}, {"id", ""}}, "single"},
      {Json{{"role", "standby"}, {"id", "ab"}}, "single"},
      {Json{{"role", "Backup"}, {"id", "ab"}}, "single"},
      {Json{{"role", ""}, {"id", "ab"}}, "single"},
      {Json{{"role", "backup"}, {"id", "ab"}}, "backup"},
      {Json{{"role", "primary"}, {"id", "ab"}}, "primary"},
  };
  for (const auto& c : cases) {
    set_pair(c.section);
    EXPECT_EQ(pair.role(), c.role) << c.section;
    EXPECT_EQ(pair.paired(), c.role != "single") << c.section;
    if (c.role == "single") {
      EXPECT_EQ(pair.block_reason(), "") << c.section;
      EXPECT_TRUE(pair.hello().is_null());
    }
  }
}

TEST_F(PairTest, GateTestsStandbyThenTakeoverThenFence) {
  set_pair(Json{{"role", "backup"}, {"id", "ab"}, {"fence_s", 10}});
  EXPECT_EQ(pair.block_reason(), STANDBY_SENTENCE);  // just started, nothing heard: standby first
  pair.active = true;
  pair.phase = "taking_over";
  EXPECT_EQ(pair.block_reason(), TAKING_OVER_SENTENCE);  // before the fence, though nothing was heard
  pair.phase.clear();
  EXPECT_EQ(pair.block_reason(), FENCED_SENTENCE);  // active, never heard
  pair.heard();
  EXPECT_EQ(pair.block_reason(), "");
  EXPECT_TRUE(pair.may_act());
  mono += 9.999;
  EXPECT_EQ(pair.block_reason(), "");
  mono += 0.001;
  EXPECT_EQ(pair.block_reason(), FENCED_SENTENCE);  // exactly fence_s: closed
  pair.heard();
  EXPECT_EQ(pair.block_reason(), "");
  // The role is read at every call: back to single opens the gate at once.
  set_pair(Json{{"role", "single"}});
  pair.active = false;
  EXPECT_EQ(pair.block_reason(), "");
}

TEST_F(PairTest, FenceSettingEdges) {
  LogCapture logs;
  struct Case {
    Json value;
    double fence;
  } cases[] = {
      {0, 10}, {"", 10}, {"15", 15}, {15.5, 15.5}, {" 20 ", 20}, {"soon", 10}, {Json::array(), 10}, {true, 10},
      {"soon", 10},
  };
  for (const auto& c : cases) {
    set_pair(Json{{"fence_s", c.value}});
    EXPECT_DOUBLE_EQ(pair.fence_s(), c.fence) << c.value;
  }
  // One warning for each distinct unreadable value, not one per call.
  const auto warned = logs.messages("WARNING", "executor.pair");
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_EQ(warned[0], "pair fence_s soon is no number; using 10 s");
}

TEST_F(PairTest, FenceOfFifteenSecondsAsTextHoldsTheGateOpenLonger) {
  set_pair(Json{{"role", "primary"}, {"id", "ab"}, {"fence_s", "15"}});
  pair.active = true;
  pair.heard();
  mono += 14.9;
  EXPECT_EQ(pair.block_reason(), "");
  mono += 0.1;
  EXPECT_EQ(pair.block_reason(), FENCED_SENTENCE);
}

TEST_F(PairTest, WiredGateRefusesOrderCallsWithTheCapitalisedSentence) {
  set_pair(Json{{"role", "primary"}, {"id", "ab"}});
  env.add_paper("P1");
  env.acc_env.gateway.set_order_gate([this] { return pair.block_reason(); });
  Request place{"POST", "paper://place", {{"X-Paper-Account", "P1"}}};
  place.json = Json{{"inst_key", "NSE|X|EQ"}, {"side", "buy"}, {"qty", 1}, {"price", "100"}};
  struct Case {
    bool active;
    bool heard;
    std::string error;
  } cases[] = {
      {false, true, "This executor is on standby: the other executor of the pair is the active one."},
      {true, false, "This executor lost Zentrovia, so it stopped placing orders (the other one may take over)."},
  };
  for (const auto& c : cases) {
    pair.active = c.active;
    pair.last_frame.reset();
    if (c.heard) pair.heard();
    try {
      env.run(env.acc_env.gateway.send("P1", place, true));
      ADD_FAILURE() << c.error;
    } catch (const brokers::LiveBlocked& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // A read is not gated, and a heard active executor places.
  pair.last_frame.reset();
  EXPECT_NO_THROW(
      env.run(env.acc_env.gateway.send("P1", Request{"GET", "paper://orders", {{"X-Paper-Account", "P1"}}})));
  pair.active = true;
  pair.heard();
  EXPECT_NO_THROW(env.run(env.acc_env.gateway.send("P1", place, true)));
}

// ---- frames and status

TEST_F(PairTest, WelcomeSetsActivityAndPeer) {
  set_pair(Json{{"role", "backup"}, {"id", "ab"}});
  pair.on_welcome(Json{{"active", true}});
  EXPECT_TRUE(pair.active);
  ASSERT_TRUE(pair.active_since);
  EXPECT_EQ(pair.peer, (Json{{"connected", false}, {"version", ""}, {"role", "primary"}}));
  EXPECT_TRUE(pair.last_frame);
  const std::string since = *pair.active_since;
  pair.on_welcome(Json{{"active", true}, {"peer_connected", true}, {"peer_version", "1.2"}});
  EXPECT_EQ(*pair.active_since, since);
  EXPECT_EQ(pair.peer["version"], "1.2");
  // A welcome without "pair" makes the executor the standby, with no notice.
  pair.on_welcome(nullptr);
  EXPECT_FALSE(pair.active);
  EXPECT_FALSE(pair.active_since);
  EXPECT_EQ(last_notice(), "");
}

TEST_F(PairTest, PeerFramesKeepWhatTheyDoNotCarry) {
  set_pair(Json{{"role", "primary"}, {"id", "ab"}});
  pair.on_welcome(Json{{"active", true}, {"peer_version", "1.0"}});
  pair.on_peer(Json{{"connected", true}});
  EXPECT_EQ(pair.peer["role"], "backup");
  EXPECT_EQ(pair.peer["version"], "1.0");
  EXPECT_FALSE(pair.peer["since"].get<std::string>().empty());
  EXPECT_FALSE(pair.peer.contains("ready"));
  struct Case {
    Json logins;
    Json want;
  } cases[] = {
      {Json{{"ok", "3"}, {"total", 5}}, Json{{"ok", 3}, {"total", 5}}},
      {Json{{"ok", 3}}, Json{{"ok", 3}, {"total", 5}}},  // no "total": kept
      {"3 of 5", Json{{"ok", 3}, {"total", 5}}},           // no map: kept
      {Json{{"ok", "2.5"}, {"total", "x"}}, Json{{"ok", 0}, {"total", 0}}},
      {Json{{"ok", 2.0}, {"total", true}}, Json{{"ok", 2}, {"total", 0}}},
      {Json{{"ok", nullptr}, {"total", " 4 "}}, Json{{"ok", 0}, {"total", 4}}},
  };
  for (const auto& c : cases) {
    pair.on_peer(Json{{"connected", true}, {"logins", c.logins}});
    EXPECT_EQ(pair.peer["logins"], c.want) << c.logins;
  }
  pair.on_peer(Json{{"ready", false}, {"why", "no state"}, {"role", "backup"}, {"version", "2.0"}});
  EXPECT_EQ(pair.peer["ready"], false);
  EXPECT_EQ(pair.peer["ready_why"], "no state");
  EXPECT_EQ(pair.peer["version"], "2.0");
  EXPECT_EQ(pair.peer["connected"], false);
}

TEST_F(PairTest, RoleFramesAreKeptForTheStatus) {
  set_pair(Json{{"role", "primary"}, {"id", "ab"}});
  pair.note_role(Json{{"active", 1}, {"takeover", true}});
  const Json kept = env.store.kv().get("pair_last_role");
  EXPECT_EQ(kept["active"], true);
  EXPECT_EQ(kept["reason"], "");
  EXPECT_EQ(kept["takeover"], true);
  EXPECT_EQ(pair.status()["last_role"], kept);
}

TEST_F(PairTest, BecomingStandbyNotifiesOnlyWhenItWasActive) {
  set_pair(Json{{"role", "primary"}, {"id", "ab"}});
  pair.become_standby("primary_back");
  EXPECT_EQ(last_notice(), "");
  pair.active = true;
  pair.phase = "taking_over";
  pair.become_standby("");
  EXPECT_EQ(last_notice(), "This executor is now on STANDBY (Zentrovia): the other executor of the pair is the active one.");
  EXPECT_TRUE(pair.phase.empty());
  pair.active = true;
  pair.become_standby("primary_back");
  EXPECT_EQ(last_notice(),
            "This executor is now on STANDBY (primary back): the other executor of the pair is the active one.");
  EXPECT_FALSE(pair.active);
}

TEST_F(PairTest, IdleReasonPutsConfirmationFirstAndCountsNewOrders) {
  env.add_paper("P1");
  EXPECT_EQ(pair.idle_reason(), "");
  env.add_order("o1", "s1", "P1", "NFO|X|FUT|2026-03-26|", "buy", 1, Json{{"status", "new"}});
  EXPECT_EQ(pair.idle_reason(), "an order is working at a broker");
  env.store.sql().x("INSERT INTO pending_confirm(alert_id, expires_at, plan) VALUES('a1', '', '{}')");
  EXPECT_EQ(pair.idle_reason(), "an order is waiting for confirmation");
}

TEST_F(PairTest, StatusOfSingleAndPairedExecutors) {
  Json s = pair.status();
  EXPECT_EQ(s["paired"], false);
  EXPECT_EQ(s["active"], true);
  EXPECT_TRUE(s["ready"].is_null());
  EXPECT_EQ(s["blocked"], "");
  EXPECT_TRUE(s["quiet_for_s"].is_null());
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"role", "paired", "active", "active_since", "phase", "blocked",
                                            "quiet_for_s", "fence_s", "peer", "state_in", "state_out",
                                            "last_takeover", "ready", "last_role"}));

  set_pair(Json{{"role", "backup"}, {"id", "ab"}});
  pair.heard();
  mono += 2.34;
  env.store.kv().put("pair_in", Json{{"seq", 4}, {"blob", "x"}});
  s = pair.status();
  EXPECT_DOUBLE_EQ(s["quiet_for_s"].get<double>(), 2.3);
  EXPECT_EQ(s["state_in"], (Json{{"seq", 4}, {"at", nullptr}, {"summary", nullptr}, {"error", nullptr}}));
  EXPECT_EQ(s["blocked"], STANDBY_SENTENCE);
  EXPECT_TRUE(s["ready"].is_object());
  env.store.kv().put("pair_in", Json::object());
  EXPECT_TRUE(pair.status()["state_in"].is_null());
}

// ---- code and set-up

TEST_F(PairTest, CodeReadsLenientlyAndRefusesWhatIsNoCode) {
  const PairCode c = make_code();
  ASSERT_EQ(c.code.size(), 69u);
  EXPECT_EQ(c.code.find('='), std::string::npos);
  const std::string body = c.code.substr(5);
  std::string plus_slash = c.code;
  std::replace(plus_slash.begin(), plus_slash.end(), '-', '+');
  std::replace(plus_slash.begin(), plus_slash.end(), '_', '/');
  for (const std::string& ok : {c.code, "E X\tP1.\n" + body.substr(0, 30) + "\xC2\xA0" + body.substr(30) + "\r\n",
                                c.code + ".", plus_slash, std::string("\xE2\x80\x83") + c.code}) {
    const PairCode got = parse_code(ok);
    EXPECT_EQ(got.id_hex, c.id_hex) << ok;
    EXPECT_EQ(got.secret, c.secret) << ok;
    EXPECT_EQ(got.code, c.code) << ok;
  }
  const std::string not_code = "That isn't a pair code: copy it from the primary executor (it starts with EXP1.)";
  const std::string damaged = "The pair code is damaged: copy it again";
  const std::string raw47 = std::string(47, 'a'), raw49 = std::string(49, 'a');
  struct Case {
    std::string code, error;
  } cases[] = {
      {"", not_code},
      {"   ", not_code},
      {"exp1." + body, not_code},
      {"EXP1.", damaged},
      {"EXP1." + b64u(raw47), damaged},
      {"EXP1." + b64u(raw49), damaged},
      {"EXP1." + body.substr(0, 30) + "\xC3\xA9" + body.substr(30), damaged},
      {"EXP1." + body.substr(0, 63), damaged},  // one character over a multiple of four
  };
  for (const auto& k : cases) {
    try {
      parse_code(k.code);
      ADD_FAILURE() << k.code;
    } catch (const PairError& e) {
      EXPECT_EQ(e.what(), k.error) << k.code;
    }
  }
}

TEST_F(PairTest, SetupSwitchesRolesAndKeepsTheSecretSealed) {
  env.store.kv().put("pair_in", Json{{"seq", 3}});
  pair.active = true;
  pair.peer = Json{{"connected", true}};
  const Json r = pair.setup("primary", "");
  const std::string code = r.at("code");
  EXPECT_EQ(code.size(), 69u);
  EXPECT_EQ(pair.code(), code);
  EXPECT_FALSE(pair.active);
  EXPECT_TRUE(pair.peer.empty());
  EXPECT_TRUE(env.store.kv().get("pair_in").is_null());
  const PairCode parsed = parse_code(code);
  EXPECT_EQ(pair.cfg()["id"], parsed.id_hex);
  EXPECT_EQ(pair.secret(), parsed.secret);
  // Only the vault's token is stored, never the secret or the code.
  const std::string stored = dumps(env.store.kv().get("pair_secret"));
  EXPECT_EQ(stored.find(parsed.secret), std::string::npos);
  const Json audit =
      *env.store.sql().one("SELECT detail FROM audit WHERE what='pair_setup' ORDER BY rowid DESC LIMIT 1");
  EXPECT_EQ(loads(audit["detail"].get<std::string>()), (Json{{"role", "primary"}}));

  // A backup given the primary's code shows the same code.
  Pair other{env.settings, env.store, env.acc_env.vault, env.engine, env.acc_env.pair_accounts};
  EXPECT_EQ(other.setup("backup", " " + code + " "), Json::object());
  EXPECT_EQ(other.code(), code);
  EXPECT_EQ(other.role(), "backup");
  // A primary given a code takes it rather than making one.
  EXPECT_EQ(pair.setup("primary", code), Json::object());
  EXPECT_EQ(pair.code(), code);

  // Refusals change nothing.
  for (const auto& [role, given] : std::vector<std::pair<std::string, std::string>>{
           {"Backup", code}, {"backup", ""}, {"backup", "  "}, {"primary", "  "}, {"backup", "EXP1.x"}}) {
    EXPECT_THROW(pair.setup(role, given), PairError) << role << "/" << given;
    EXPECT_EQ(pair.code(), code);
  }
  EXPECT_EQ(pair.setup("single", "anything"), Json::object());
  EXPECT_EQ(pair.code(), "");
  EXPECT_EQ(pair.secret(), "");
  EXPECT_EQ(pair.cfg()["id"], "");
  EXPECT_EQ(pair.cfg()["fence_s"], 10);  // the other pair settings stay
}

// ---- state

TEST_F(PairTest, SealedStateOpensOnlyWithItsIdAndSecret) {
  const PairCode c = make_code(), other = make_code();
  const Json doc = Json{{"v", 1}, {"from", "i"}, {"at", "t"}, {"name", "\xE0\xA4\x85"}};
  const std::string a = seal_state(doc, c.id_hex, c.secret), b = seal_state(doc, c.id_hex, c.secret);
  EXPECT_NE(a, b);  // fresh nonce
  EXPECT_EQ(open_state(a, c.id_hex, c.secret), doc);
  EXPECT_EQ(open_state(b, c.id_hex, c.secret), doc);

  const std::string cannot = "the other executor's state can't be opened with this pair code";
  std::string raw = b64_std_dec(a);
  std::string flipped = raw;
  flipped[20] ^= 1;
  std::string tag_flipped = raw;
  tag_flipped.back() ^= 1;
  struct Case {
    std::string blob, id, secret, error;
  } cases[] = {
      {a, other.id_hex, c.secret, cannot},
      {a, c.id_hex, other.secret, cannot},
      {b64_std(flipped), c.id_hex, c.secret, cannot},
      {b64_std(tag_flipped), c.id_hex, c.secret, cannot},
      {"not base64!", c.id_hex, c.secret, cannot},
      {b64_std("short"), c.id_hex, c.secret, cannot},
      {seal_state(Json{{"v", 2}}, c.id_hex, c.secret), c.id_hex, c.secret,
       "the other executor sends state format 2; update both to the same version"},
      {seal_state(Json{{"x", 1}}, c.id_hex, c.secret), c.id_hex, c.secret,
       "the other executor sends state format None; update both to the same version"},
      {seal_state(Json::array({1, 2}), c.id_hex, c.secret), c.id_hex, c.secret, cannot},
      {seal_state("text", c.id_hex, c.secret), c.id_hex, c.secret, cannot},
  };
  for (const auto& k : cases) {
    try {
      open_state(k.blob, k.id, k.secret);
      ADD_FAILURE() << k.blob.substr(0, 20);
    } catch (const PairError& e) {
      EXPECT_EQ(e.what(), k.error);
    }
  }
}

TEST_F(PairTest, SealedStateMatchesAnIndependentImplementation) {
  const PairCode c = make_code();
  const Json doc = Json{{"v", 1}, {"at", "t"}, {"name", "\xE0\xA4\x85"}, {"n", 1.0}};
  // Node opens ours: compact ASCII JSON inside.
  EXPECT_EQ(test::node_crypto({"pair-open", seal_state(doc, c.id_hex, c.secret), c.id_hex, c.secret}),
            "{\"v\":1,\"at\":\"t\",\"name\":\"\\u0905\",\"n\":1.0}");
  // We open Node's, and refuse one whose sealed bytes are no zlib stream.
  EXPECT_EQ(open_state(test::node_crypto({"pair-seal", "{\"v\":1,\"x\":2}", c.id_hex, c.secret}), c.id_hex, c.secret),
            (Json{{"v", 1}, {"x", 2}}));
  const std::string not_zlib = test::node_crypto({"pair-seal", "", c.id_hex, c.secret, to_hex("{\"v\":1}")});
  EXPECT_THROW(open_state(not_zlib, c.id_hex, c.secret), PairError);
}

TEST_F(PairTest, StateCarriesTheDayWorkingOrdersAndAwaitedMessages) {
  const PairCode c = make_active();
  env.add_paper("P1");
  env.store.sql().x(
      "INSERT INTO accounts(account_ref, broker, label, client_code, multiplier, enabled, draft) "
      "VALUES('D1', 'zerodha', 'draft', 'C', 1, 1, 1), ('L1', 'zerodha', NULL, NULL, 0, 1, 0)");
  const std::string today = pair._today();
  const std::string old = iso(now_ist() - std::chrono::hours(72)), yesterday = iso(now_ist() - std::chrono::hours(24));
  env.add_order("o_today", "s1", "P1", "k", "buy", 1, Json{{"status", "complete"}, {"created_at", iso()}});
  env.add_order("o_open_old", "s1", "P1", "k", "buy", 1, Json{{"status", "open"}, {"created_at", old}});
  env.add_order("o_done_old", "s1", "P1", "k", "buy", 1, Json{{"status", "complete"}, {"created_at", yesterday}});
  env.store.sql().x(
      "INSERT INTO alerts(id, received_at, msg) VALUES('a_wait', ?, 'm1'), ('a_done', ?, 'm2'), ('a_old', ?, 'm3')",
      {iso(), iso(), old});
  env.store.sql().x("INSERT INTO pending_confirm(alert_id, expires_at, plan) VALUES('a_wait', '', '{}')");
  env.store.kv().put("target:s1", Json{{"qty", 2}});
  pair.install_id = "inst-1";

  const Json f = pair.state_frame();
  ASSERT_TRUE(f.is_object());
  EXPECT_EQ(f["t"], "pair_state");
  const Json st = open_state(f["blob"], c.id_hex, c.secret);
  std::vector<std::string> keys;
  for (const auto& [k, v] : st.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "from", "role", "at", "day", "accounts", "rows", "kv"}));
  EXPECT_EQ(st["from"], "inst-1");
  EXPECT_EQ(st["role"], "primary");
  EXPECT_EQ(st["day"], today);
  std::vector<std::string> tables;
  for (const auto& [k, v] : st["rows"].items()) tables.push_back(k);
  EXPECT_EQ(tables, (std::vector<std::string>{"strategies", "strategy_seq", "book", "opened_trades",
                                              "pending_confirm", "orders", "fills", "alerts"}));
  std::set<std::string> orders, refs;
  for (const auto& o : st["rows"]["orders"]) orders.insert(o["order_ref"]);
  EXPECT_EQ(orders, (std::set<std::string>{"o_today", "o_open_old"}));
  std::map<std::string, Json> msgs;
  for (const auto& a : st["rows"]["alerts"]) msgs[a["id"]] = a["msg"];
  EXPECT_EQ(msgs, (std::map<std::string, Json>{{"a_wait", "m1"}, {"a_done", nullptr}}));
  Json l1;
  for (const auto& a : st["accounts"]) {
    refs.insert(a["ref"]);
    if (a["ref"] == "L1") l1 = a;
  }
  EXPECT_FALSE(refs.contains("D1"));
  EXPECT_EQ(l1, (Json{{"ref", "L1"}, {"broker", "zerodha"}, {"client_code", ""}, {"label", ""}, {"multiplier", 1}}));
  EXPECT_EQ(st["kv"], (Json{{"target:s1", {{"qty", 2}}}}));
}

TEST_F(PairTest, FramesWithinTwoSecondsOfAChangeElseEveryThirtySeconds) {
  make_active();
  env.add_paper("P1");
  const Json first = pair.state_frame();
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["seq"], 1);
  EXPECT_EQ(env.store.kv().get("pair_out")["seq"], 1);
  mono += 2;
  pair.heard();
  EXPECT_TRUE(pair.state_frame().is_null());  // unchanged, only "at" differs
  mono += 27.9;
  EXPECT_TRUE(pair.state_frame().is_null());
  mono += 0.1;
  EXPECT_EQ(pair.state_frame()["seq"], 2);  // 30 s since the last frame
  env.add_order("o1", "s1", "P1", "k", "buy", 1, Json{{"created_at", iso()}});
  mono += 2;
  EXPECT_EQ(pair.state_frame()["seq"], 3);  // a change goes out at the next look
  mono += 1;
  EXPECT_EQ(pair.state_frame(true)["seq"], 4);  // forced, though unchanged and 1 s old

  // Nothing while standby, taking over or unpaired, forced or not.
  pair.phase = "taking_over";
  EXPECT_TRUE(pair.state_frame(true).is_null());
  pair.phase.clear();
  pair.active = false;
  EXPECT_TRUE(pair.state_frame(true).is_null());
  pair.active = true;
  set_pair(Json{{"role", "single"}, {"id", ""}});
  EXPECT_TRUE(pair.state_frame(true).is_null());

  // The number resumes after a restart.
  env.store.kv().put("pair_out", Json{{"seq", 41}, {"at", iso()}});
  Pair again{env.settings,           env.store, env.acc_env.vault, env.engine, env.acc_env.pair_accounts,
             [this] { return mono; }};
  again.setup("primary", "");
  again.active = true;
  EXPECT_EQ(again.state_frame()["seq"], 42);
}

TEST_F(PairTest, EachSourceOfTheStateCountsAsAChange) {
  const PairCode c = make_active();
  env.add_paper("P1");
  env.store.sql().x("INSERT INTO alerts(id, received_at, msg) VALUES('a1', ?, 'm1')", {iso()});
  ASSERT_TRUE(pair.state_frame().is_object());
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      // Only the confirmation table changes, yet the alert now keeps its message.
      {"confirmation",
       [&] { env.store.sql().x("INSERT INTO pending_confirm(alert_id, expires_at, plan) VALUES('a1', '', '{}')"); }},
      {"fill",
       [&] {
         env.store.sql().x("INSERT INTO fills(ts, day, qty) VALUES(?, ?, 1)", {iso(), pair._today()});
       }},
      {"account", [&] { env.store.sql().x("UPDATE accounts SET label='renamed' WHERE account_ref='P1'"); }},
      {"target",
       [&] {
         env.store.kv().put("target:s1", Json{{"qty", 1}});
       }},
      {"role",
       [&] {
         set_pair(Json{{"role", "backup"}});
       }},
  };
  for (const auto& [what, change] : changes) {
    mono += 2;
    pair.heard();
    EXPECT_TRUE(pair.state_frame().is_null()) << what;
    change();
    const Json f = pair.state_frame();
    ASSERT_TRUE(f.is_object()) << what;
    if (what == "confirmation") {
      const Json st = open_state(f["blob"], c.id_hex, c.secret);
      EXPECT_EQ(st["rows"]["alerts"][0]["msg"], "m1");
    }
  }
}

TEST_F(PairTest, BlobLimitIsInclusive) {
  EXPECT_TRUE(blob_fits(524288));
  EXPECT_FALSE(blob_fits(524289));
}

TEST_F(PairTest, StateOverTheLimitIsWarnedOnEveryLookAndNotNumbered) {
  LogCapture logs;
  make_active();
  // Random text does not compress: the sealed state outgrows the limit.
  std::string big = b64_std(random_bytes(450000));
  env.store.kv().put("target:big", big);
  EXPECT_TRUE(pair.state_frame().is_null());
  EXPECT_TRUE(pair.state_frame().is_null());
  const auto warned = logs.messages("WARNING", "executor.pair");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_TRUE(warned[0].starts_with("pair state is ")) << warned[0];
  EXPECT_TRUE(warned[0].ends_with(", over 524288; not sent")) << warned[0];
  EXPECT_EQ(pair.state_seq, 0);
  EXPECT_TRUE(env.store.kv().get("pair_out").is_null());
}

// ---- readiness and logins

TEST_F(PairTest, SkipLoginOnlyOnTheStandbyForSingleSessionBrokers) {
  const AccountRow angel{.broker = "angelone"}, dhan{.broker = "dhan"};
  EXPECT_FALSE(pair.skip_login(angel));  // single executor
  set_pair(Json{{"role", "backup"}, {"id", "ab"}});
  // Shoonya is single-session too, but its driver loads only with the
  // second set of brokers: without a driver a broker is not single-session.
  for (const char* b : {"angelone", "upstox", "zerodha"}) EXPECT_TRUE(pair.skip_login(AccountRow{.broker = b})) << b;
  EXPECT_FALSE(pair.skip_login(dhan));
  EXPECT_FALSE(pair.skip_login(AccountRow{.broker = "no_such_broker"}));
  pair.active = true;
  EXPECT_FALSE(pair.skip_login(angel));
}

TEST_F(PairTest, ClientsOfTheServiceKeys) {
  EXPECT_TRUE(pair._clients().empty());
  env.set(Json{{"sources", {{"zentrovia", {{"keys", Json::array({Json{{"client", "u1"}}, Json{{"key", "k"}},
                                                                 Json{{"client", ""}}, Json{{"client", "u2"}}})}}}}}});
  EXPECT_EQ(pair._clients(), (std::vector<std::string>{"u1", "u2"}));
}

TEST_F(PairTest, ReadinessReasonsAndStateAge) {
  set_pair(Json{{"role", "backup"}, {"id", "ab"}});
  Json r = pair.readiness();
  EXPECT_EQ(r, (Json{{"ready", false}, {"why", "no state from the active executor yet"},
                     {"logins", {{"ok", 0}, {"total", 0}}}, {"state_age_s", nullptr}}));
  struct Case {
    int age_s;
    std::string why;
  } cases[] = {{30, ""}, {120, ""}, {150, "the active executor's state is 2 min old"}};
  for (const auto& c : cases) {
    env.store.kv().put("pair_in", Json{{"at", iso(now_ist() - std::chrono::seconds(c.age_s))}});
    r = pair.readiness();
    EXPECT_EQ(r["why"], c.why) << c.age_s;
    EXPECT_EQ(r["ready"], c.why.empty());
    EXPECT_NEAR(r["state_age_s"].get<double>(), c.age_s, 1);
  }
  // A state that could not be opened still counts from its arrival.
  env.store.kv().put("pair_in", Json{{"at", iso()}, {"error", "can't be opened"}});
  EXPECT_EQ(pair.readiness()["ready"], true);
  env.store.kv().put("pair_in", Json{{"at", "yesterday"}});
  EXPECT_TRUE(pair.readiness()["state_age_s"].is_null());

  env.store.kv().put("pair_in", Json{{"at", iso()}, {"summary", {{"problems", {"acc X is missing here"}}}}});
  env.add_paper("P1");
  env.store.sql().x(
      "INSERT INTO accounts(account_ref, broker, label, enabled, draft) VALUES"
      "('D1', 'dhan', 'My draft', 1, 1), ('Z1', 'zerodha', '', 1, 0), ('Z2', 'zerodha', 'Off', 0, 0)");
  r = pair.readiness();
  EXPECT_EQ(r["logins"], (Json{{"ok", 0}, {"total", 2}}));
  EXPECT_EQ(r["why"], "My draft isn't set up here; zerodha isn't logged in; acc X is missing here");
  // A single-session account the automatic login may take counts as ready.
  pair.eligible = [](const AccountRow& row) { return row.account_ref == "Z1"; };
  r = pair.readiness();
  EXPECT_EQ(r["logins"], (Json{{"ok", 1}, {"total", 2}}));
  EXPECT_EQ(r["why"], "My draft isn't set up here; acc X is missing here");

  Json many = Json::array();
  for (int i = 0; i < 40; ++i) many.push_back("problem number " + std::to_string(i));
  env.store.kv().put("pair_in", Json{{"at", iso()}, {"summary", {{"problems", many}}}});
  r = pair.readiness();
  EXPECT_EQ(r["why"].get<std::string>().size(), 300u);
  EXPECT_EQ(r["ready"], false);
}

}  // namespace executor::test_pair
