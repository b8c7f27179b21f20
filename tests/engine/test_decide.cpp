// Signal intake and decision: the ordered checks with their rows and
// acknowledgements, late entries, "*" alerts, snapshots, out-of-step
// warnings, concurrent alerts, and what a failing decision leaves behind.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "executor/accounts/gateway.h"
#include "executor/core/json_reader.h"
#include "executor/ledger/alerts.h"
#include "executor/ledger/strategies.h"
#include "executor/store/raw/raw.h"
#include "executor/store/sql/sql.h"
#include "tests/support/engine_env.h"
#include "tests/support/engine_peer.h"
#include "tests/support/node_crypto.h"

namespace executor {
namespace test_decide {

// The defaults make one contract, and tests change a single argument to get another. An empty
// `exch` keeps the field present with empty text, which the exchange refusals below report as an
// item that named no exchange.
Json inst(const std::string& symbol = "NIFTY", const std::string& strike = "22000", std::int64_t lot = 75,
          const std::string& exch = "NFO") {
  return Json{{"exch", exch}, {"symbol", symbol}, {"type", "CE"}, {"expiry", "2026-03-26"}, {"strike", strike},
              {"lot_size", lot}};
}
// The key comes from the executor's own Instrument, so books seeded with it match what the plans
// look up. The default contract gives NFO|NIFTY|CE|2026-03-26|22000, with the lot size left out.
std::string key_of(const Json& i) { return Instrument::from_dict(i).key(); }

// Quantity is Json rather than a number so that tests can also send text, fractions and values too
// large to accept.
Json leg(const Json& i, const std::string& side, const Json& qty, const Json& ref = Json{{"price", 100}}) {
  return Json{{"inst", i}, {"side", side}, {"qty", qty}, {"ref", ref}};
}

class Decide : public ::testing::Test {
 protected:
  // Only the account is set up here. Strategy s1 is not registered, yet a test that skips
  // `strategy_on` can still trade, because an enabled paper account takes alerts of a strategy
  // that was not added.
  Decide() {
    env.add_paper("P1", Json{{"label", "Paper one"}});
    env.record();
  }
  // The order tasks the plans started end before the recorder goes.
  ~Decide() override { env.run(engine.placement().tasks().stop()); }

  // An entry for strategy s1 that buys one NIFTY lot to a target of one lot.
  Json alert(const std::string& id, const std::string& kind = "entry", const Json& body_patch = Json::object(),
             const Json& patch = Json::object()) {
    // The clock is read when the alert is built, not when it is sent. A test that moves the clock
    // in between must give `at` and `expires_at` itself, or the 60 seconds count from the old
    // time.
    const DateTime now = env.clock.now();
    // An exit is the mirror of the entry: it sells 75 towards a target of 0, where an entry buys
    // 75 towards a target of 75.
    Json body = {{"legs", Json::array({leg(inst(), kind == "exit" ? "sell" : "buy", 75)})},
                 {"target", Json::array({Json{{"inst", inst()}, {"qty", kind == "exit" ? 0 : 75}}})}};
    // Patches replace whole top-level fields and do not merge into them. A patch with only `legs`
    // keeps the default target of 75, so such an alert can still find something to trade or
    // nothing left to do.
    for (const auto& [k, v] : body_patch.items()) body[k] = v;
    Json e = {{"v", 1},
              {"kind", kind},
              {"id", id},
              {"strategy", {{"id", "s1"}, {"name", "S one"}}},
              {"at", iso(now)},
              {"expires_at", iso(now + std::chrono::seconds(60))},
              {"body", body}};
    // The same holds for the envelope: a patched `strategy` loses the default name unless the
    // patch brings one.
    for (const auto& [k, v] : patch.items()) e[k] = v;
    return e;
  }
  // With `sign` false the envelope goes out unsigned and the last argument tells the engine to
  // accept that, as for the test button. To see a missing signature refused, a test must call
  // `on_message` itself without that argument.
  Json send(const Json& e, const Json& seq = nullptr, bool replay = false, bool sign = true,
            const std::string& source = "zentrovia") {
    return env.run(engine.on_message(sign ? env.sign(e) : e, seq, source, replay, !sign));
  }
  // An empty optional means the alert left no row, which several checks below rely on to tell a
  // recorded refusal from an unrecorded one.
  std::optional<Json> row(const std::string& id) {
    return env.store.sql().one("SELECT * FROM alerts WHERE id=?", {id});
  }
  // Rowid order is the order of insertion, so `back()` is the newest order and tests can compare
  // lists by position.
  std::vector<Json> orders() { return env.store.sql().q("SELECT * FROM orders ORDER BY rowid"); }
  // Strategy s1 of the signal service, planned on `refs` in their order.
  void strategy_on(const std::vector<std::string>& refs) {
    // The order of `refs` matters: the plans, their results in the acknowledgement and the order
    // tags follow it, and a name may appear twice.
    Json accounts = Json::array();
    for (const std::string& r : refs) accounts.push_back(Json{{"account_ref", r}});
    env.add_strategy("s1", Json{{"source", "zentrovia"}, {"settings", {{"accounts", accounts}}}});
  }
  // Json keeps its fields in the order they were written, so comparing this list holds the
  // acknowledgement to its field order as well as to its names.
  std::vector<std::string> keys(const Json& ack) {
    std::vector<std::string> out;
    for (const auto& [k, _] : ack.items()) out.push_back(k);
    return out;
  }

  // `env` must be declared before `engine`: members are initialised in this order, and the
  // reference is bound to a part of `env`.
  test::EngineEnv env;
  Engine& engine = env.engine;
};

// An alert ended by a check has no `orders` or `accounts` at all. One that reaches planning has
// both, even when they are empty, so the key list shows how far an alert got.
const std::vector<std::string> CHECK_KEYS = {"t", "seq", "id", "result", "reason"};
const std::vector<std::string> PLAN_KEYS = {"t", "seq", "id", "result", "reason", "orders", "accounts"};

TEST_F(Decide, EachCheckEndsTheAlertWithItsRowAndAcknowledgement) {
  // The cases share one store and run in order, starting from sequence 10. A sequence equal to the
  // last one is already stale, so 10 is refused and 11 is the first that passes.
  Strategies(env.store).set_last_seq("s1", 10);
  // A marker value that line by line stays in place until an alert applies its state, so the final
  // check on this key shows it was replaced by sequence 12.
  env.store.kv().put("target:s1", "before");
  struct Case {
    std::string name;
    std::function<Json(Json)> change;
    bool sign = true;
    std::string result, reason;
    std::optional<std::string> row_result;  // none: no alerts row
    std::int64_t seq = 11;
  };
  // Only the integer 1 is a version: the text, the float 1.0 and true are all turned away. The
  // exchange refusal at sequence 11 does not use that number up, since "no expiry" passes with 11
  // afterwards. That case does apply it, so "numeric expiry" needs 12 to avoid being stale.
  const std::vector<Case> cases = {
      {"text v", [](Json e) { e["v"] = "1"; return e; }, true, "unsupported", "version", {}},
      {"float v", [](Json e) { e["v"] = 1.0; return e; }, true, "unsupported", "version", {}},
      {"bool v", [](Json e) { e["v"] = true; return e; }, true, "unsupported", "version", {}},
      {"v 2", [](Json e) { e["v"] = 2; return e; }, true, "unsupported", "version", {}},
      {"no v", [](Json e) { e.erase("v"); return e; }, true, "unsupported", "version", {}},
      {"kind", [](Json e) { e["kind"] = "buy"; return e; }, true, "unsupported", "kind", {}},
      {"unsigned", [](Json e) { return e; }, false, "bad_signature", "", {}},
      {"no id", [](Json e) { e.erase("id"); return e; }, true, "refused", "no_id", {}},
      {"BFO entry", [](Json e) { e["body"]["legs"][0]["inst"]["exch"] = "BFO"; return e; }, true, "refused",
       "exchange_not_supported", "refused"},
      {"stale", [](Json e) { return e; }, true, "stale", "older_than_applied", "stale", 10},
      {"no expiry", [](Json e) { e.erase("expires_at"); return e; }, true, "refused", "no_expiry", "refused"},
      {"numeric expiry", [](Json e) { e["expires_at"] = 5; return e; }, true, "refused", "no_expiry", "refused", 12},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "c" + std::to_string(++n);
    // The change is made before signing, so the signature covers the altered field and the refusal
    // comes from the check under test, not from a broken signature.
    Json e = c.change(alert(id));
    // The unsigned case bypasses `send`, because `send` without a signature would also tell the
    // engine not to ask for one.
    Json ack = c.sign ? send(e, c.seq) : env.run(engine.on_message(e, c.seq, "zentrovia"));
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys(ack), CHECK_KEYS);
    EXPECT_EQ(ack["result"], c.result);
    EXPECT_EQ(ack["reason"], c.reason);
    EXPECT_EQ(ack["seq"], c.seq);
    auto r = row(id);
    // The version, kind, signature and missing id checks leave no row. From the exchange check on,
    // a refusal is recorded under the alert's id.
    EXPECT_EQ(r.has_value(), c.row_result.has_value());
    if (r && c.row_result) {
      EXPECT_EQ((*r)["result"], *c.row_result);
    }
  }
  // Only the alert that got past the sequence check applied its state.
  EXPECT_EQ(Strategies(env.store).last_seq("s1"), 12);
  EXPECT_EQ(env.store.kv().get("target:s1")["seq"], 12);
  EXPECT_EQ(env.store.sql().q("SELECT * FROM audit WHERE what='bad_signature'").size(), 1u);
  EXPECT_TRUE(orders().empty());
  // Each case was acknowledged through the sink too, including those that left no row.
  ASSERT_EQ(env.rec.acks.size(), cases.size());
}

// The notice names what the refused alert had, an item without an exchange
// as just that; the alert's id stays out of it, and goes to the signal
// service in the report's own wording.
TEST_F(Decide, AnExchangeRefusalSaysWhatTheAlertHad) {
  struct Case {
    std::string exchanges;  // of the leg, then of the target item
    std::vector<std::string> legs_and_target;
    std::string had, report_had;
  };
  // The names are sorted rather than listed as met: a leg on MCX and a target on BFO read "BFO,
  // MCX". Named exchanges come before the mention of an item without one.
  const std::vector<Case> cases = {
      {"BFO leg", {"BFO", "NFO"}, "it had BFO", "BFO"},
      {"leg without one", {"", "NFO"}, "an item of it named no exchange", "no exchange"},
      {"both", {"BFO", ""}, "it had BFO and an item of it named no exchange", "BFO and an item with no exchange"},
      {"two exchanges", {"MCX", "BFO"}, "it had BFO, MCX", "BFO, MCX"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exchanges);
    // Clearing the recorded events lets each case expect exactly one notice of its own.
    env.rec.events.clear();
    Json body = {{"legs", Json::array({leg(inst("NIFTY", "22000", 75, c.legs_and_target[0]), "buy", 75)})},
                 {"target", Json::array({Json{{"inst", inst("NIFTY", "22000", 75, c.legs_and_target[1])}, {"qty", 75}}})}};
    const std::string id = "x" + std::to_string(++n);
    EXPECT_EQ(send(alert(id, "entry", body))["reason"], "exchange_not_supported");
    const std::vector<Json> notices = env.rec.of("notice");
    ASSERT_EQ(notices.size(), 1u);
    const std::string text = notices[0]["text"];
    // Only the ending is compared, since the notice may open with other words. The user's text
    // names the strategy by its name, while the report's text uses its id.
    EXPECT_TRUE(text.ends_with("An alert of S one was refused: only NSE F&O (NFO) contracts are traded for now, and " +
                               c.had + "."))
        << text;
    EXPECT_EQ(text.find(id), std::string::npos) << text;
    EXPECT_EQ(notices[0]["report_text"],
              "s1: Alert " + id + " refused: only NSE F&O is supported for now (it had " + c.report_had + ")");
    EXPECT_EQ(notices[0]["problem"], "refused");
  }
}

TEST_F(Decide, DuplicateStandbyAndClientChecksComeInTheirOrder) {
  send(alert("a1"));
  // A non-empty answer from this function puts the executor on standby and serves as the reason;
  // the empty text set further down lifts it again.
  engine.decider().set_pair_block([] { return std::string("this executor is on standby"); });
  EXPECT_EQ(send(alert("a1"))["reason"], "id_seen");  // before the standby check
  EXPECT_EQ(send(alert("a2"))["reason"], "standby");
  // The snapshot reuses the id a1 and arrives during standby, yet it is shown: neither the seen-id
  // check nor the standby check applies to snapshots.
  Json snap = {{"v", 1}, {"kind", "snapshot"}, {"id", "a1"}, {"body", {{"strategies", Json::array()}}}};
  EXPECT_EQ(send(snap)["reason"], "snapshot_shown");
  engine.decider().set_pair_block([] { return std::string(); });

  // One configured key names client 7 and the other names none. A message from client 8 is refused
  // all the same, for alerts and snapshots alike.
  env.set(Json{{"sources", {{"zentrovia", {{"keys", Json::array({Json{{"client", 7}}, Json{{"id", "k"}}})}}}}}});
  Json other = alert("a3", "entry", Json::object(), Json{{"client", "8"}});
  EXPECT_EQ(send(other)["reason"], "client_mismatch");
  snap["client"] = "8";
  EXPECT_EQ(send(snap)["reason"], "client_mismatch");
  // The test button has no configured keys, so every client passes (and
  // its strategy id leaves the client out: s1 holds a1's order already).
  EXPECT_EQ(send(other, nullptr, false, false, "test")["reason"], "book_matches_target");
  // The numeric client 7 matches and becomes part of the strategy id. 7:s1 has a book of its own,
  // so this alert trades although s1 already has its lot.
  EXPECT_EQ(send(alert("a4", "entry", Json::object(), Json{{"client", 7}}))["result"], "traded");
  EXPECT_EQ(orders().back()["strategy"], "7:s1");
}

TEST_F(Decide, PlannedAlertCarriesOrdersAndAccountsAndAppliesItsState) {
  // The target item brings its own reference price of 99 while the default leg says 100, so the
  // stored reference shows which of the two wins.
  Json body = {{"target", Json::array({Json{{"inst", inst()}, {"qty", 75}, {"ref", {{"price", "99"}}}}})}};
  Json ack = send(alert("a1", "entry", body), 5);
  ASSERT_EQ(keys(ack), PLAN_KEYS);
  EXPECT_EQ(ack["result"], "traded");
  ASSERT_EQ(ack["orders"].size(), 1u);
  const Json& o = ack["orders"][0];
  // The order reference is generated, so the expected value borrows it from the answer; the other
  // fields are compared exactly. The price is null although the leg had a reference of 100.
  EXPECT_EQ(o, (Json{{"account", "P1"}, {"order_ref", o["order_ref"]}, {"inst_key", key_of(inst())}, {"side", "buy"},
                     {"qty", 75}, {"price", nullptr}, {"status", "new"}}));
  EXPECT_EQ(ack["accounts"], Json::parse(R"([{"account": "P1", "result": "traded", "reason": ""}])"));
  auto r = *row("a1");
  EXPECT_EQ(r["result"], "traded");
  Json detail = loads(r["detail"].get<std::string>());
  EXPECT_EQ(detail["accounts"][0]["result"], "traded");
  EXPECT_EQ(detail["difference"], Json::array());
  // Planning moves two marks to 5: the strategy's own last sequence, used to spot stale alerts,
  // and the highest sequence recorded for the source.
  EXPECT_EQ(Strategies(env.store).last_seq("s1"), 5);
  EXPECT_EQ(Alerts(env.store).max_seq("zentrovia"), 5);
  // The leg's reference replaces the target item's for the same contract,
  // kept with the time the alert came.
  EXPECT_EQ(env.store.kv().get("lastref:" + key_of(inst()))["ref"], (Json{{"price", 100}}));
  EXPECT_EQ(env.store.kv().get("lastref:" + key_of(inst()))["at"], r["received_at"]);

  // A numeric id is read as its text.
  Json numeric = alert("x", "entry", Json{{"legs", Json::array()}});
  // The default target of 75 was already ordered by a1, so only the id matters here: the number 42
  // is answered and stored as the text "42".
  numeric["id"] = 42;
  EXPECT_EQ(send(numeric, 7)["id"], "42");
  EXPECT_TRUE(row("42").has_value());

  // The same target again: nothing to do, and the lists are still there.
  Json again = send(alert("a2", "entry", body), 8);
  EXPECT_EQ(keys(again), PLAN_KEYS);
  EXPECT_EQ(again["result"], "duplicate");
  EXPECT_EQ(again["reason"], "book_matches_target");
  EXPECT_EQ(again["orders"], Json::array());
}

TEST_F(Decide, AnAccountChangedBetweenAlertsIsReadAfresh) {
  // Joins result and reason into one text, so "traded/" means traded with an empty reason. Only
  // the first account is read, which is enough with P1 alone.
  auto account_result = [&](const std::string& id, const std::string& kind) {
    const Json ack = send(alert(id, kind));
    return ack["accounts"][0]["result"].get<std::string>() + "/" + ack["accounts"][0]["reason"].get<std::string>();
  };
  EXPECT_EQ(account_result("a1", "entry"), "traded/");
  env.store.sql().x("UPDATE accounts SET enabled=0 WHERE account_ref='P1'");
  // The refused exit changes nothing at the account, so the same exit under a new id still has
  // something to sell once the account is on again.
  EXPECT_EQ(account_result("a2", "exit"), "refused/account_off");
  {
    // The change goes through a second connection, so an account kept in memory and refreshed only
    // by this store's own writes would fail the next check. The block closes that connection
    // before the next alert.
    Store other(env.store.path);  // another connection, as a second process would be
    other.sql().x("UPDATE accounts SET enabled=1 WHERE account_ref='P1'");
  }
  EXPECT_EQ(account_result("a3", "exit"), "traded/");
}

TEST_F(Decide, TheDaysMoneyStopsAndFailedExitsHoldEntriesBack) {
  // The stop's key is made of the day, the strategy and the account, so one stop blocks one
  // strategy on one account for one day.
  const std::string stops = "money_stop:" + env.clock.now().date_str() + ":";
  auto account_result = [&](const std::string& id, const Json& body = Json::object()) {
    const Json ack = send(alert(id, "entry", body));
    return ack["accounts"][0]["result"].get<std::string>() + "/" + ack["accounts"][0]["reason"].get<std::string>();
  };
  env.store.kv().put(stops + "s1:P1", true);
  EXPECT_EQ(account_result("a1"), "refused/money_limit_hit");
  // Another strategy's stop of the day leaves this one trading.
  env.store.sql().x("DELETE FROM kv WHERE k=?", {stops + "s1:P1"});
  env.store.kv().put(stops + "s2:P1", true);
  EXPECT_EQ(account_result("a2"), "traded/");
  env.set_book("s1", "P1", key_of(inst()), 75, inst());
  // The failed exits of a day are kept per account as a list of strategy and symbol pairs, here s1
  // with NIFTY.
  env.store.kv().put("exit_failed:" + env.clock.local_now().date_str() + ":P1", Json::array({"s1|NIFTY"}));
  // The target of 300 is well above the 75 in the book plus the 75 that a2 ordered. The entry
  // therefore has something to buy, and the refusal can't be mistaken for a target already met.
  const Json more = {{"legs", Json::array({leg(inst(), "buy", 75)})},
                     {"target", Json::array({Json{{"inst", inst()}, {"qty", 300}}})}};
  EXPECT_EQ(account_result("a3", more), "refused/exit_failed_today");
}

TEST_F(Decide, NodeSignedEnvelopeIsAccepted) {
  Json e = alert("n1");
  e["kid"] = "node";
  // `kid` is set before signing because it is part of the signed text; `sig` is added afterwards
  // and is not. The signature is made by Node, so this also holds the canonical form to what
  // another implementation signs.
  const std::string reply = test::node_crypto({"ed25519-sign", test::to_hex(canonical(e))});
  const auto space = reply.find(' ');
  ASSERT_NE(space, std::string::npos) << reply;
  // The helper answers with the public key and the signature separated by one space. The key must
  // be in the ring under the same `kid` the envelope names.
  ASSERT_TRUE(env.keyring.add("node", reply.substr(0, space)));
  e["sig"] = reply.substr(space + 1);
  EXPECT_EQ(env.run(engine.on_message(e, 1, "zentrovia"))["result"], "traded");
  // Changing the id while keeping the old signature must fail. The sequence moves on to 2, so
  // nothing but the signature stands in the way.
  e["id"] = "n2";
  EXPECT_EQ(env.run(engine.on_message(e, 2, "zentrovia"))["result"], "bad_signature");
}

TEST_F(Decide, SettleAlertsTakeTheSettlementPathAfterTheIdCheck) {
  env.set_book("s1", "P1", key_of(inst()), 75, inst());
  // A settlement leg has a price and no side or quantity, which an entry would be refused for. Its
  // acknowledgement carries `legs` in place of `orders` and `accounts`.
  Json settle = alert("st1", "settle", Json{{"legs", Json::array({Json{{"inst", inst()}, {"price", "12.5"}}})}});
  Json ack = send(settle, 3);
  EXPECT_EQ(ack["result"], "settled");
  EXPECT_EQ(keys(ack), (std::vector<std::string>{"t", "seq", "id", "result", "reason", "legs"}));
  EXPECT_TRUE(orders().empty());
  // `send` signs again after the id is gone, so the refusal comes from the id check and shows that
  // it runs before settlement.
  settle.erase("id");
  EXPECT_EQ(send(settle, 4)["reason"], "no_id");
}

TEST_F(Decide, ExpiryIsLiveAtTheInstantAndExpiredExitsRecordTheDifference) {
  const DateTime now = env.clock.now();
  // An alert whose expiry equals the present instant still trades; the late one below is a single
  // millisecond past it and does not.
  EXPECT_EQ(send(alert("a1", "entry", Json::object(), Json{{"expires_at", iso(now)}}))["result"], "traded");
  // This holding is in a contract the exit does not mention. It still shows up as the second
  // difference, with its 30, so a missed exit reports what the strategy holds beyond the alert's
  // own target.
  env.set_book("s1", "P1", key_of(inst("BANKNIFTY")), 30);
  Json late = alert("a2", "exit", Json::object(), Json{{"expires_at", iso(now - std::chrono::milliseconds(1))}});
  Json ack = send(late);
  EXPECT_EQ(ack["result"], "expired");
  EXPECT_EQ(ack["reason"], "missed");
  Json detail = loads((*row("a2"))["detail"].get<std::string>());
  ASSERT_EQ(detail["difference"].size(), 2u);
  EXPECT_EQ(detail["difference"][1]["book_all_accounts"], 30);
  EXPECT_EQ(detail["difference"][1]["account"], "P1");
}

TEST_F(Decide, LateEntryOnlyForAReplayUpToTheCutoffOnTheAlertsDay) {
  test::ScopedEnv features("EXECUTOR_FEATURES", "late_entry");
  // A late entry needs the feature switched on and this setting on the strategy; the cases then
  // vary the replay flag and the time.
  env.add_strategy("s1", Json{{"source", "zentrovia"},
                              {"settings", {{"accounts", Json::array({Json{{"account_ref", "P1"}}})},
                                            {"restart", {{"missed_entry", "late"}}}}}});
  struct Case {
    int h, m, s, day;
    bool replay;
    std::string result;
  };
  // Each alert is from 09:16 on 2 March and expired 30 seconds later, so all four are late.
  // 10:00:00 is still allowed and 10:00:01 is not; a first delivery is refused at 09:30, and so is
  // a replay the next day.
  const std::vector<Case> cases = {{10, 0, 0, 2, true, "traded"},
                                   {10, 0, 1, 2, true, "expired"},
                                   {9, 30, 0, 2, false, "expired"},
                                   {9, 30, 0, 3, true, "expired"}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "l" + std::to_string(++n);
    const DateTime at = DateTime::from_local(2026, 3, 2, 9, 16);
    // The case number serves as the symbol, giving each case its own contract. Otherwise the first
    // case's order would already meet the later targets.
    Json e = alert(id, "entry", Json{{"target", Json::array({Json{{"inst", inst(std::to_string(n))}, {"qty", 75}}})},
                                     {"legs", Json::array({leg(inst(std::to_string(n)), "buy", 75)})}},
                   Json{{"at", iso(at)}, {"expires_at", iso(at + std::chrono::seconds(30))}});
    env.set_local(2026, 3, c.day, c.h, c.m, c.s);
    SCOPED_TRACE(id);
    EXPECT_EQ(send(e, nullptr, c.replay)["result"], c.result);
  }
  EXPECT_EQ(orders().size(), 1u);
  // A late candidate whose own time cannot be read is a bad alert.
  env.set_local(2026, 3, 2, 9, 30);
  // Its expiry of 09:00 is past at 09:30, so the engine has to read `at` to decide whether the
  // entry may still be taken, and "yesterday" is no time.
  Json unreadable = alert("l9", "entry", Json::object(),
                          Json{{"at", "yesterday"}, {"expires_at", "2026-03-02T09:00:00+05:30"}});
  EXPECT_EQ(send(unreadable, nullptr, true)["reason"], "bad_alert");
}

TEST_F(Decide, TradeIdOpensOnceOnlyWhenTraded) {
  env.add_strategy("s1", Json{{"source", "zentrovia"}, {"settings", {{"accounts", Json::array()}}}});
  Json body = {{"trade_id", "t1"}};
  // The first alert names trade t1 but trades nothing, so t1 stays free and a2 can open it.
  EXPECT_EQ(send(alert("a1", "entry", body))["reason"], "no_accounts");
  env.add_strategy("s1", Json{{"source", "zentrovia"},
                              {"settings", {{"accounts", Json::array({Json{{"account_ref", "P1"}}})}}}});
  EXPECT_EQ(send(alert("a2", "entry", body))["result"], "traded");
  // a3 has a new alert id and a target that is already met, yet the reason is the trade id: that
  // check comes before the book is compared.
  EXPECT_EQ(send(alert("a3", "entry", body))["reason"], "trade_id_opened");
  EXPECT_EQ((*row("a3"))["result"], "duplicate");
}

TEST_F(Decide, StrategyStatesRefuseForAllTheirAccounts) {
  struct Case {
    Json columns;
    std::string reason;
  };
  const std::vector<Case> cases = {{Json{{"added", 2}}, "ignored"},
                                   {Json{{"enabled", 0}}, "strategy_off"},
                                   {Json{{"settings", {{"accounts", Json::array()}}}}, "no_accounts"}};
  int n = 0;
  for (const Case& c : cases) {
    Json cols = {{"source", "zentrovia"}, {"settings", {{"accounts", Json::array({Json{{"account_ref", "P1"}}})}}}};
    // A case replaces whole columns, so the last one swaps the settings for a list without
    // accounts while the others keep P1.
    for (const auto& [k, v] : c.columns.items()) cols[k] = v;
    env.add_strategy("s1", cols);
    Json ack = send(alert("r" + std::to_string(++n)));
    EXPECT_EQ(ack["reason"], c.reason);
    // A refusal of the whole strategy is one entry under the account "*", not one entry for each
    // account.
    EXPECT_EQ(ack["accounts"], (Json::array({Json{{"account", "*"}, {"result", "refused"}, {"reason", c.reason}}})));
  }
  // Not added and no paper account to take it: not_added.
  env.store.sql().x("UPDATE accounts SET enabled=0");
  env.add_strategy("s1", Json{{"source", "zentrovia"}, {"added", 0}});
  EXPECT_EQ(send(alert("r9"))["reason"], "not_added");
}

TEST_F(Decide, StarAlertsPlanEveryStrategyOfTheirSourceAndClient) {
  // The part before the colon is the client, so "7:x" and "7:y" belong to client 7 and "8:z" to
  // client 8.
  for (const char* sid : {"7:x", "7:y", "8:z"})
    env.add_strategy(sid, Json{{"source", "zentrovia"},
                               {"client", std::string(sid).substr(0, 1)},
                               {"settings", {{"accounts", Json::array({Json{{"account_ref", "P1"}}})}}}});
  env.set_book("7:x", "P1", key_of(inst()), 75);
  env.set_book("7:y", "P1", key_of(inst("BANKNIFTY")), -30);
  env.set_book("8:z", "P1", key_of(inst()), 75);
  // An exit with no legs and an empty target brings each strategy to flat: 7:x sells its 75 and
  // 7:y buys back its short 30. The 75 of 8:z stays, because the alert is client 7's.
  Json kill = alert("k1", "exit", Json{{"reason", "kill_switch"}, {"legs", Json::array()}, {"target", Json::array()}},
                    Json{{"strategy", {{"id", "*"}}}, {"client", 7}});
  Json ack = send(kill, 3);
  EXPECT_EQ(ack["result"], "traded");
  ASSERT_EQ(ack["orders"].size(), 2u);
  EXPECT_EQ(ack["orders"][0]["side"], "sell");
  EXPECT_EQ(ack["orders"][1]["side"], "buy");
  // The sequence 3 is not kept under "*", which is no strategy of its own.
  EXPECT_EQ(Strategies(env.store).last_seq("*"), std::nullopt);
  Json detail = loads((*row("k1"))["detail"].get<std::string>());
  EXPECT_EQ(detail["difference"], Json::array());

  // No strategy belongs to client 9, so the alert is refused rather than counted as traded with no
  // orders.
  Json none = alert("k2", "exit", Json{{"reason", "kill_switch"}}, Json{{"strategy", {{"id", "*"}}}, {"client", 9}});
  Json ack2 = send(none);
  EXPECT_EQ(ack2["result"], "refused");
  EXPECT_EQ(ack2["reason"], "nothing_to_do");
}

TEST_F(Decide, SnapshotsStoreTargetsAndRegisterOnlyNewStrategies) {
  env.add_strategy("7:a", Json{{"source", "zentrovia"}, {"name", "Kept"}});
  // The first item names a strategy already known, the second has no id and is skipped, and the
  // third is new and has no target. The snapshot itself has no id, so its acknowledgement carries
  // an empty one.
  Json snap = {{"v", 1},
               {"kind", "snapshot"},
               {"client", 7},
               {"body",
                {{"strategies", Json::array({Json{{"strategy", {{"id", "a"}, {"name", "Other"}}}, {"as_of", "t1"},
                                                  {"target", Json::array({Json{{"inst", inst()}, {"qty", 75}}})}},
                                             Json{{"strategy", {{"name", "no id"}}}},
                                             Json{{"strategy", {{"id", "b"}, {"name", "New one"}}}}})}}}};
  Json ack = send(snap);
  EXPECT_EQ(keys(ack), CHECK_KEYS);
  EXPECT_EQ(ack["id"], "");
  EXPECT_EQ(ack["result"], "duplicate");
  EXPECT_EQ(ack["reason"], "snapshot_shown");
  // The snapshot calls this strategy "Other", but a known strategy keeps its stored name; only its
  // target is updated.
  EXPECT_EQ(engine.registry().strategy("7:a").name, "Kept");
  EXPECT_EQ(engine.registry().strategy("7:b").name, "New one");
  // The stored target is compared as text, which also fixes its field order. A missing target is
  // stored as an empty list and a missing time as null.
  EXPECT_EQ(dumps(env.store.kv().get("target:7:a")), R"({"as_of": "t1", "target": [{"inst": {"exch": "NFO", "symbol": "NIFTY", "type": "CE", "expiry": "2026-03-26", "strike": "22000", "lot_size": 75}, "qty": 75}], "snapshot": true})");
  EXPECT_EQ(dumps(env.store.kv().get("target:7:b")), R"({"as_of": null, "target": [], "snapshot": true})");
  EXPECT_TRUE(env.store.sql().q("SELECT * FROM alerts").empty());
  // From another source the client is ignored.
  send(snap, nullptr, false, false, "test");
  EXPECT_FALSE(env.store.kv().get("target:a").is_null());
}

TEST_F(Decide, ExitThatTradesOnSomeAccountsWarnsAboutTheIdleOnes) {
  // The labels are crossed on purpose: account A is shown as "B" and B2 as "A". The notice reads
  // "A, B", so it uses labels and sorts them, where strategy order would give "B, A". C has no
  // label and is named by its reference.
  env.add_paper("A", Json{{"label", "B"}});
  env.add_paper("B2", Json{{"label", "A"}});
  env.add_paper("C");
  env.add_strategy("s1", Json{{"source", "zentrovia"},
                              {"settings", {{"accounts", Json::array({Json{{"account_ref", "A"}}, Json{{"account_ref", "B2"}},
                                                                      Json{{"account_ref", "C"}}})}}}});
  env.set_book("s1", "A", key_of(inst()), 75);
  env.set_book("s1", "B2", key_of(inst()), 75);
  send(alert("x1", "exit"), nullptr, true);
  EXPECT_TRUE(env.rec.of("notice").empty());  // a replay warns nobody
  // The replayed exit used up both positions, so they are seeded again. Its orders are deleted as
  // well, or they could count towards the second exit.
  env.set_book("s1", "A", key_of(inst()), 75);
  env.set_book("s1", "B2", key_of(inst()), 75);
  env.store.sql().x("DELETE FROM orders");
  send(alert("x2", "exit"));
  auto notices = env.rec.of("notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["text"],
            "S one: Exit placed on A, B, but nothing to do on C: this executor holds no position for the strategy there "
            "(its entry may have been rejected or not filled). Check C at the broker.");
  EXPECT_EQ(notices[0]["problem"], "accounts_out_of_step");
  EXPECT_EQ(notices[0]["account"], "C");
}

TEST_F(Decide, ManualOperationsNeedTheSignedServiceAndWaitForTheirOperations) {
  Json manual = alert("m1", "manual", Json{{"op", "place"}, {"account_ref", "P1"}});
  // The operation comes in as from the test button, unsigned but accepted as such, and is refused
  // for its source. Unlike a bad signature, this leaves a row.
  Json ack = send(manual, nullptr, false, false, "test");
  EXPECT_EQ(keys(ack), CHECK_KEYS);
  EXPECT_EQ(ack["reason"], "not_allowed");
  EXPECT_EQ((*row("m1"))["reason"], "not_allowed");

  manual["id"] = "m2";
  // The signed service may ask, but the operation names no instrument or quantity and is refused
  // as a bad order. The acknowledgement still has the planned form, with both lists empty.
  Json ack2 = send(manual, 4);
  EXPECT_EQ(ack2, Json::parse(R"({"t": "ack", "seq": 4, "id": "m2", "result": "refused", "reason": "bad_order",
                                 "orders": [], "accounts": []})"));
  auto r = *row("m2");
  EXPECT_EQ(r["result"], "refused");
  // The row keeps the operation's own answer as its detail, and the sink gets the very
  // acknowledgement the caller was given.
  EXPECT_EQ(r["detail"], R"({"result": "refused", "reason": "bad_order"})");
  EXPECT_EQ(env.rec.acks.back().second, ack2);
}

TEST_F(Decide, MalformedItemsAreRecordedAsBadAlertsAndAcknowledged) {
  struct Case {
    std::string name;
    Json body;
    std::string kind = "entry";
  };
  // Each body replaces only the field it breaks, so the rest of the alert is well formed. Two
  // thousand million would fit a signed 32-bit integer and is still refused, so the limit on
  // quantities is lower than that.
  const std::vector<Case> cases = {
      {"leg not a map", Json{{"legs", Json::array({"x"})}}},
      {"legs not a list", Json{{"legs", "x"}}},
      {"no side", Json{{"legs", Json::array({Json{{"inst", inst()}, {"qty", 75}}})}}},
      {"no qty", Json{{"legs", Json::array({Json{{"inst", inst()}, {"side", "buy"}}})}}},
      {"text qty", Json{{"legs", Json::array({leg(inst(), "buy", "seventy")})}}},
      {"fraction text", Json{{"legs", Json::array({leg(inst(), "buy", "75.5")})}}},
      {"huge qty", Json{{"legs", Json::array({leg(inst(), "buy", 2000000000)})}}},
      // An exit skips the exchange check, so its items are first read here.
      {"no inst", Json{{"legs", Json::array({Json{{"side", "sell"}, {"qty", 75}}})}}, "exit"},
      {"bad lot", Json{{"target", Json::array({Json{{"inst", {{"exch", "NFO"}, {"lot_size", "x"}}}, {"qty", 1}}})}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "b" + std::to_string(++n);
    SCOPED_TRACE(c.name);
    // The case number doubles as the sequence, which keeps each alert newer than the last and out
    // of reach of the stale check.
    Json ack = send(alert(id, c.kind, c.body), n);
    EXPECT_EQ(ack["result"], "refused");
    EXPECT_EQ(ack["reason"], "bad_alert");
    auto r = row(id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["reason"], "bad_alert");
    EXPECT_FALSE(loads((*r)["detail"].get<std::string>())["error"].get<std::string>().empty());
  }
  EXPECT_TRUE(orders().empty());
  EXPECT_EQ(env.rec.acks.size(), cases.size());
  // Text quantities that spell whole numbers, and fractions cut toward zero, are read.
  EXPECT_EQ(send(alert("ok1", "entry", Json{{"legs", Json::array({leg(inst(), "buy", "75")})}}), 99)["result"],
            "traded");
  // The quantity 75.9 is accepted and 75 is ordered. The contract is a different one because ok1
  // already filled the target on NIFTY.
  EXPECT_EQ(send(alert("ok2", "entry", Json{{"legs", Json::array({leg(inst("BANKNIFTY"), "buy", 75.9)})},
                                             {"target", Json::array({Json{{"inst", inst("BANKNIFTY")}, {"qty", 75}}})}}),
                 100)["orders"][0]["qty"],
            75);
}

TEST_F(Decide, AFailingAccountPlanRefusesOnlyThatAccount) {
  env.add_paper("P2");
  // The first mapping has no account and the second a multiplier that is no number; both fail
  // inside their own plan. P2 comes last, so its order shows that planning went on after two
  // failures.
  env.add_strategy("s1", Json{{"source", "zentrovia"},
                              {"settings", {{"accounts", Json::array({Json{{"multiplier", 1}},
                                                                      Json{{"account_ref", "P1"}, {"multiplier", "x"}},
                                                                      Json{{"account_ref", "P2"}}})}}}});
  Json ack = send(alert("e1"), 1);
  // One traded account is enough for the alert to count as traded; the failures show only in the
  // list of accounts and in one error notice each.
  EXPECT_EQ(ack["result"], "traded");
  ASSERT_EQ(ack["accounts"].size(), 3u);
  EXPECT_EQ(ack["accounts"][0], (Json{{"account", ""}, {"result", "refused"}, {"reason", "error"}}));
  EXPECT_EQ(ack["accounts"][1]["reason"], "error");
  EXPECT_EQ(ack["accounts"][2]["result"], "traded");
  EXPECT_EQ(orders().size(), 1u);
  auto errors = env.rec.of("notice");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["level"], "error");
}

// A multiplier stored outside the records' rule (before the forms held it,
// or written past them) fails its account's plan as one that is no number
// does, with a notice naming it, and no other word for the signal service;
// mended, the next alert trades.
TEST_F(Decide, AStoredMultiplierOutsideTheRuleRefusesItsAccountWithANoticeNamingIt) {
  struct Case {
    Json strategy, mapping, account;  // null: not set
    std::string named;
  };
  // The multiplier can be stored in three places: the strategy's settings, its mapping to the
  // account, and the account. Zero to 1000 is the rule for all of them. Text that spells a number
  // is read, so "1001" is too high rather than malformed, while true is no number.
  const std::vector<Case> cases = {
      {-2, nullptr, nullptr, "the strategy multiplier -2 is below zero"},
      {1e300, nullptr, nullptr, "the strategy multiplier 1e+300 is above 1000"},
      {nullptr, -1, nullptr, "the mapping multiplier -1 is below zero"},
      {nullptr, "1001", nullptr, "the mapping multiplier \"1001\" is above 1000"},
      {nullptr, nullptr, 1e300, "the account multiplier 1e+300 is above 1000"},
      {nullptr, nullptr, -0.5, "the account multiplier -0.5 is below zero"},
      {nullptr, true, nullptr, "the mapping multiplier true is not a number"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    env.rec.events.clear();
    Json mapping{{"account_ref", "P1"}};
    if (!c.mapping.is_null()) mapping["multiplier"] = c.mapping;
    Json settings{{"accounts", Json::array({mapping})}};
    if (!c.strategy.is_null()) settings["multiplier"] = c.strategy;
    env.add_strategy("s1", Json{{"source", "zentrovia"}, {"settings", settings}});
    // Writing 1.0 when the case sets none clears what the previous case left on the account. The
    // strategy's settings are rebuilt from scratch above for the same reason.
    env.store.sql().x("UPDATE accounts SET multiplier=? WHERE account_ref='P1'",
                      {c.account.is_null() ? Json(1.0) : c.account});
    const std::string id = "m" + std::to_string(++n);
    const Json ack = send(alert(id), n);
    EXPECT_EQ(ack["result"], "refused");
    EXPECT_EQ(ack["reason"], "error");
    EXPECT_EQ((*row(id))["reason"], "error");
    const std::vector<Json> notices = env.rec.of("notice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["text"], "S one: An alert's plan for account P1 failed: " + c.named);
  }
  EXPECT_TRUE(orders().empty());
  strategy_on({"P1"});
  // With the account's multiplier at 2 and the others unset, the one lot of 75 becomes an order
  // for 150.
  env.store.sql().x("UPDATE accounts SET multiplier=2 WHERE account_ref='P1'");
  EXPECT_EQ(send(alert("mended"), ++n)["result"], "traded");
  ASSERT_EQ(orders().size(), 1u);
  EXPECT_EQ(orders()[0]["qty"], 150);
}

// A disk that fails a plan's write for a moment refuses the alert in words
// that name the disk, in the notice, the stored detail and the answer a
// test alert or a webhook is given; the database's own words alone named
// neither the disk nor the executor's fault.
TEST_F(Decide, ADiskThatFailsAPlansWriteIsNamedInTheRefusal) {
  strategy_on({"P1"});
  sqlite3* db = raw_connection(env.store);
  // The function only raises SQLite's write error, so the trigger below makes an insert fail just
  // as a failing disk would. It is registered on the store's own connection, since SQLite
  // functions exist only on the connection that defined them.
  ASSERT_EQ(sqlite3_create_function_v2(
                db, "disk_fails", 0, SQLITE_UTF8, nullptr,
                [](sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_error_code(c, SQLITE_IOERR_WRITE); },
                nullptr, nullptr, nullptr),
            SQLITE_OK);
  env.store.sql().x("CREATE TEMP TRIGGER dying BEFORE INSERT ON orders BEGIN SELECT disk_fails(); END");
  const Json ack = send(alert("d1"), 1);
  EXPECT_EQ(ack["result"], "refused");
  EXPECT_EQ(ack["reason"], "error");
  // The expected text stops after the folder, because what follows is the detail of the error and
  // is not fixed here. The closing advice is checked separately.
  const std::string disk = "the executor's disk fails to read or write (" + env.store.folder() + "; ";
  const std::vector<Json> notices = env.rec.of("notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(notices[0]["text"].get<std::string>().starts_with("s1: An alert's plan for account P1 failed: " + disk))
      << notices[0]["text"];
  const Json detail = loads((*row("d1"))["detail"].get<std::string>());
  const std::string text = detail.value("text", "");
  EXPECT_TRUE(text.starts_with("Not traded: " + disk)) << text;
  EXPECT_TRUE(text.ends_with("). Check the disk, then send it again.")) << text;
  // The answer built for a waiting caller must say the same as the stored detail, so both come out
  // in the same words.
  EXPECT_EQ(env.run(engine.tracking().placed_answer(ack, 0))["text"], text);
  env.store.sql().x("DROP TRIGGER temp.dying");
  EXPECT_EQ(send(alert("d2"), 2)["result"], "traded");
}

// Each account's plan starts from its own book and working orders, read for
// all the strategy's accounts at once; an account named twice plans the
// second time over what its first plan ordered, so the target is ordered once.
TEST_F(Decide, EachAccountPlansOverItsOwnHoldingsAndATwiceNamedOneOrdersOnce) {
  env.add_paper("P2");
  env.add_paper("P3");
  strategy_on({"P1", "P2", "P3", "P1"});
  const std::string key = "NFO|NIFTY|CE|2026-03-26|22000";
  // P2's open order for 75 counts as on its way to the target, and P3's book already has the 75.
  // Both answers are the same, and neither account gets an order.
  env.add_order("working2", "s1", "P2", key, "buy", 75, Json{{"status", "open"}});
  env.set_book("s1", "P3", key, 75, inst());
  Json ack = send(alert("h1"), 1);
  std::vector<std::string> shown;
  for (const Json& a : ack["accounts"])
    shown.push_back(a["account"].get<std::string>() + " " + a["result"].get<std::string>() + "/" +
                    a["reason"].get<std::string>());
  EXPECT_EQ(shown, (std::vector<std::string>{"P1 traded/", "P2 duplicate/book_matches_target",
                                             "P3 duplicate/book_matches_target", "P1 duplicate/book_matches_target"}));
  std::vector<std::string> placed;
  // The seeded order of P2 is left out, so the list shows only what the alert placed.
  for (const Json& o : orders())
    if (o["order_ref"] != "working2") placed.push_back(o["account_ref"].get<std::string>());
  EXPECT_EQ(placed, std::vector<std::string>{"P1"});
}

TEST_F(Decide, TagsNumberTheStrategysOrdersAcrossAccountsAndAFailedPlan) {
  env.add_paper("P2");
  env.add_paper("P3");
  strategy_on({"P1", "P2", "P3"});
  // A finished order of another contract still counts, so the strategy's next tag ends in 00002.
  env.add_order("old1", "s1", "P1", "NFO|NIFTY|CE|2026-03-26|21000", "buy", 75, Json{{"status", "complete"}});
  // P2's rows cannot be written: its plan fails after the count was taken.
  env.store.sql().x(
      "CREATE TRIGGER no_p2 BEFORE INSERT ON orders WHEN NEW.account_ref='P2' BEGIN "
      "SELECT RAISE(ABORT, 'disk gone'); END");
  const std::string code =
      env.store.sql().one("SELECT code FROM strategies WHERE id='s1'")->at("code").get<std::string>();
  auto tags = [&] {
    std::vector<std::string> out;
    for (const Json& o : orders())
      if (o["order_ref"] != "old1") out.push_back(o["tag"].get<std::string>());
    return out;
  };
  Json ack = send(alert("t1"), 1);
  EXPECT_EQ(ack["accounts"][1]["reason"], "error");
  // P1 takes 00002 and P3 takes 00003: the number P2's failed plan would have used is not lost, so
  // the tags have no gap.
  EXPECT_EQ(tags(), (std::vector<std::string>{code + "00002", code + "00003"}));

  env.store.sql().x("DROP TRIGGER no_p2");
  // The new strike gives all three accounts something to buy, and the count carries on from 00004
  // to 00006.
  send(alert("t2", "entry", Json{{"legs", Json::array({leg(inst("NIFTY", "22100"), "buy", 75)})},
                                 {"target", Json::array({Json{{"inst", inst("NIFTY", "22100")}, {"qty", 75}}})}}),
       2);
  EXPECT_EQ(tags(), (std::vector<std::string>{code + "00002", code + "00003", code + "00004", code + "00005",
                                              code + "00006"}));
}

TEST_F(Decide, AFailedCommitLeavesNothingSoTheAlertIsReplayed) {
  // Writing the outcome fails, and so does every later attempt to record.
  env.store.sql().x("CREATE TRIGGER no_final BEFORE UPDATE ON alerts BEGIN SELECT RAISE(ABORT, 'disk gone'); END");
  env.store.sql().x(
      "CREATE TRIGGER no_row BEFORE INSERT ON alerts WHEN NEW.result<>'pending' BEGIN "
      "SELECT RAISE(ABORT, 'disk gone'); END");
  EXPECT_THROW(send(alert("f1"), 7), std::exception);
  EXPECT_FALSE(row("f1").has_value());
  EXPECT_TRUE(orders().empty());
  // Neither the strategy nor the source has moved on to sequence 7, and nothing was acknowledged,
  // so the signal service still sees the alert as not delivered.
  EXPECT_EQ(Strategies(env.store).last_seq("s1"), std::nullopt);
  EXPECT_EQ(Alerts(env.store).max_seq("zentrovia"), 0);
  EXPECT_TRUE(env.rec.acks.empty());
  // The exception must have released the decision lock, or later alerts would wait for ever. The
  // lock taken by this check is given back at once.
  EXPECT_TRUE(test::EnginePeer(engine).lock().try_lock());
  test::EnginePeer(engine).lock().unlock();

  // The outcome still cannot be written, nor the traded plans' error inside
  // the decision, but the refusal recorded after the rollback can: the error
  // is on the row and no order is left.
  env.store.sql().x("DROP TRIGGER no_row");
  // This trigger lets in only refused rows, so even the pending row fails. Sequence 8 then counts
  // as received, since the refusal is on record.
  env.store.sql().x(
      "CREATE TRIGGER only_refusals BEFORE INSERT ON alerts WHEN NEW.result<>'refused' BEGIN "
      "SELECT RAISE(ABORT, 'disk gone'); END");
  Json ack = send(alert("f2"), 8);
  EXPECT_EQ(ack["reason"], "error");
  EXPECT_EQ((*row("f2"))["reason"], "error");
  EXPECT_TRUE(orders().empty());
  EXPECT_EQ(Alerts(env.store).max_seq("zentrovia"), 8);
}

TEST_F(Decide, TheCallersRowsRideInTheDecisionsTransactionOrInOneOfTheirOwn) {
  // What the caller's rows see when they are written: inside a transaction,
  // under the decision's lock (so in the decision's transaction) or not, and
  // whether the alert's own row and orders are in it already.
  struct Seen {
    bool in_transaction;
    bool deciding;
    bool alert_row;
    std::size_t orders;
    std::string result;
  };
  std::vector<Seen> seen;
  // The lock can't be taken while a decision holds it, so a failed try means a decision is
  // running. A successful try is undone at once to leave the state as it was.
  auto deciding = [&] {
    if (!test::EnginePeer(engine).lock().try_lock()) return true;
    test::EnginePeer(engine).lock().unlock();
    return false;
  };
  // Returns the function handed to the engine. It copies `id`, because the parameter is gone by
  // the time the engine calls it.
  auto rows = [&](const std::string& id) {
    return [&, id](const Json& ack) {
      // SQLite turns autocommit off inside an open transaction, so a result of 0 means the rows
      // are written within one.
      seen.push_back({sqlite3_get_autocommit(raw_connection(env.store)) == 0, deciding(), row(id).has_value(),
                      orders().size(), ack["result"].get<std::string>()});
      env.store.audit("ui", "test_alert", Json{{"id", id}});
    };
  };
  auto send_with = [&](const std::string& id, const Decider::WithAnswer& with, std::int64_t target = 75) {
    Json body = {{"target", Json::array({Json{{"inst", inst()}, {"qty", target}}})}};
    return env.run(engine.on_message(env.sign(alert(id, "entry", body)), nullptr, "zentrovia", false, false, with));
  };
  EXPECT_EQ(send_with("r1", rows("r1"))["result"], "traded");
  // A duplicate id is refused before any decision row: the rows commit alone.
  EXPECT_EQ(send_with("r1", rows("r1"))["result"], "duplicate");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].in_transaction);
  EXPECT_TRUE(seen[0].deciding);
  EXPECT_TRUE(seen[0].alert_row);
  // The order is already visible when the caller's rows are written, so they commit together with
  // the plan or not at all.
  EXPECT_EQ(seen[0].orders, 1u);
  EXPECT_EQ(seen[0].result, "traded");
  EXPECT_TRUE(seen[1].in_transaction);
  EXPECT_FALSE(seen[1].deciding);
  EXPECT_EQ(seen[1].result, "duplicate");
  EXPECT_EQ(env.store.sql().q("SELECT * FROM audit WHERE what='test_alert'").size(), 2u);

  // Rows that fail inside the decision are undone alone: the decision
  // stands, and their second try, on their own, tells the caller.
  int tries = 0;
  // It writes its audit row before it throws, so a row left behind by either try would raise the
  // count of 2 checked at the end.
  auto failing = [&](const Json&) {
    ++tries;
    env.store.audit("ui", "test_alert", Json{{"id", "r2"}});
    throw std::runtime_error("no room");
  };
  // A target of 150 leaves 75 to buy over what r1 ordered. The decision therefore has an order of
  // its own that must outlive the failing rows.
  EXPECT_THROW(send_with("r2", failing, 150), std::runtime_error);
  EXPECT_EQ(tries, 2);
  EXPECT_EQ((*row("r2"))["result"], "traded");
  EXPECT_EQ(orders().size(), 2u);
  EXPECT_EQ(env.store.sql().q("SELECT * FROM audit WHERE what='test_alert'").size(), 2u);
}

TEST_F(Decide, SinkAndCaptureRunOutsideTheLock) {
  struct Recorder : CallRecorder {
    bool on() override { return true; }
    void rest(const std::string&, const Request&, const std::optional<Response>&, double, bool,
              const std::string&) override {}
    void zentrovia(const Json& env, const Json& ack, const std::string& source) override {
      seen.push_back(Json{{"id", env["id"]}, {"result", ack["result"]}, {"source", source}});
    }
    std::vector<Json> seen;
  } capture;
  // The gateway keeps only a pointer to this local object, so it is cleared at the end of the
  // test, before the object goes.
  env.acc_env.gateway.set_recorder(&capture);
  env.rec.hold();
  int done = 0;
  // The coroutine reads its captures from the lambda object, so `run` has to be a named local that
  // outlives both calls. The alert is taken by value because the call returns before the coroutine
  // ends.
  auto run = [&](Json e, bool replay) -> boost::asio::awaitable<void> {
    co_await engine.on_message(env.sign(e), nullptr, "zentrovia", replay);
    ++done;
  };
  boost::asio::co_spawn(env.acc_env.io, run(alert("w1"), false), boost::asio::detached);
  // The second alert is for s2, which has a book of its own; under s1 it would find the first
  // one's target already met and not trade.
  boost::asio::co_spawn(env.acc_env.io, run(alert("w2", "entry", Json::object(), Json{{"strategy", {{"id", "s2"}}}}), true),
                        boost::asio::detached);
  // Runs the loop in slices of 10 ms, at most 500 of them, so a stuck decision fails the test
  // after about 5 seconds. `run_for` may leave the loop stopped, and `restart` is needed before it
  // can run again.
  auto spin = [&](const std::function<bool()>& ready) {
    for (int i = 0; i < 500 && !ready(); ++i) {
      env.acc_env.io.run_for(std::chrono::milliseconds(10));
      env.acc_env.io.restart();
    }
  };
  // A pending row means the decision is still under way, so only a final result counts.
  auto decided = [&](const std::string& id) {
    auto r = row(id);
    return r && (*r)["result"] != "pending";
  };
  spin([&] { return decided("w1") && decided("w2"); });
  // Both were decided while the first sink still waits.
  EXPECT_EQ(done, 0);
  ASSERT_TRUE(decided("w1") && decided("w2"));
  EXPECT_EQ((*row("w1"))["result"], "traded");
  EXPECT_EQ((*row("w2"))["result"], "traded");
  env.rec.release();
  spin([&] { return done == 2; });
  EXPECT_EQ(done, 2);
  ASSERT_EQ(capture.seen.size(), 1u);  // the replay is not captured
  EXPECT_EQ(capture.seen[0]["result"], "traded");
  env.acc_env.gateway.set_recorder(nullptr);
}

TEST_F(Decide, AFailingSinkCostsAWarningAndListenersStillHear) {
  test::LogCapture logs;
  env.rec.sink_fails = true;
  Json ack = send(alert("s1x"));
  EXPECT_EQ(ack["result"], "traded");
  // The order was committed before the sink was called, so a failing sink can't undo the trade: it
  // leaves a log line and the caller still gets the acknowledgement.
  EXPECT_EQ(logs.messages("WARNING", "executor.engine"), std::vector<std::string>{"ack to zentrovia failed: sink is down"});
  ASSERT_EQ(env.rec.of("alert").size(), 1u);
  // No sink for the test button; the caller still gets the ack with seq null.
  Json local = send(alert("t1", "entry", Json{{"legs", Json::array()}}), nullptr, false, false, "test");
  EXPECT_TRUE(local["seq"].is_null());
  EXPECT_EQ(env.rec.of("alert").size(), 2u);
}

}  // namespace
}  // namespace executor
