// Account order plans, their gates and the risk limits, called directly on
// one account with a lot size of 75.
#include <gtest/gtest.h>

#include "executor/core/json_reader.h"
#include "executor/engine/desk/failed_exits.h"
#include "executor/store/sql/sql.h"
#include "tests/support/engine_env.h"

namespace executor {
namespace test_plans {

// Builds a strategy s1 and a paper account P1, then calls the decider's planning and risk
// functions directly and compares the returned result with the journalled orders. A plan takes the
// difference between the target and what is held or already being ordered, lets the legs bound it,
// and splits it into closing and opening orders. The Gates tests mix an opening with a closing
// order to see which of them a gate stops; the Risk tests mostly ask for one opening order's
// refusal reason. State set in a test stays until it is undone, so looped cases clear the orders
// and the book between plans.
Instrument nifty(const std::string& symbol = "NIFTY", std::int64_t lot = 75) {
  return Instrument("NFO", symbol, "CE", "2026-03-26", "22000", lot);
}

class Plans : public ::testing::Test {
 protected:
  Plans() {
    env.add_strategy("s1", Json{{"name", "Alpha"}});
    env.add_paper("P1", Json{{"label", "Paper one"}});
    env.record();
  }
  // The order tasks the plans started end before the recorder goes.
  ~Plans() override { env.run(engine.placement().tasks().stop()); }

  // `target` and legs as (instrument, qty[, side]); the plan of account `ref`.
  Json plan(const Decider::Target& target, const std::vector<Leg>& legs, bool close_to_flat = false,
            const std::string& ref = "P1", const Json& mapping_extra = Json::object(),
            const Json& env_extra = Json::object()) {
    // The extra members are laid over these defaults, so a test can add a multiplier or replace
    // the account.
    Json mapping = {{"account_ref", ref}};
    for (const auto& [k, v] : mapping_extra.items()) mapping[k] = v;
    // The confirm notice takes its "before 15:20:00" from this expiry.
    Json e = {{"id", "a1"}, {"expires_at", "2026-03-02T15:20:00.000+05:30"}};
    for (const auto& [k, v] : env_extra.items()) e[k] = v;
    // Read afresh for each plan, so settings changed by a later add_strategy take effect.
    Strategy s = engine.registry().strategy("s1");
    return env.decider()._plan_account(e, s, s.settings, mapping, legs, target, close_to_flat, env.clock.now(),
                                       std::nullopt);
  }
  // A target of one instrument: its key mapped to the instrument and the signed quantity wanted,
  // negative for short.
  static Decider::Target tgt(const Instrument& i, std::int64_t q) { return {{i.key(), {i, q}}}; }
  // (side, qty, purpose) of each journalled order.
  std::vector<std::string> journalled() {
    std::vector<std::string> out;
    // Ordering by rowid gives the order of insertion, which lets the tests check that a close is
    // journalled ahead of the opening that follows it.
    for (const Row& r : env.store.sql().q("SELECT side, qty, purpose FROM orders ORDER BY rowid"))
      out.push_back(r["side"].get<std::string>() + " " + std::to_string(r["qty"].get<std::int64_t>()) + " " +
                    r["purpose"].get<std::string>());
    return out;
  }
  // Clears orders as well as the book, because working orders count towards what is held and would
  // change the next plan. Settings, accounts and stored keys such as money_stop stay.
  void reset() {
    env.store.sql().x("DELETE FROM orders");
    env.store.sql().x("DELETE FROM book");
  }

  test::EngineEnv env;
  Engine& engine = env.engine;
};

TEST_F(Plans, OrdersBringTheBookToTheTargetWithinTheLegs) {
  const Instrument n = nifty();
  struct Case {
    std::string name;
    std::int64_t held;
    std::optional<std::int64_t> target;
    std::optional<Leg> leg;
    bool flat;
    std::vector<std::string> orders;
    std::string result, reason;
  };
  // From 150 to -75 the difference is a sale of 225. A leg of 225 allows it all, split at zero
  // into 150 closing and 75 opening; a leg of 150 stops at flat, and one of 75 only reduces. A
  // buying leg cannot cover a sale, so that case is refused. Closing to flat needs no leg.
  const std::vector<Case> cases = {
      {"cross zero", 150, -75, Leg{n, "sell", 225}, false, {"sell 150 close", "sell 75 open"}, "traded", ""},
      {"to zero", 150, -75, Leg{n, "sell", 150}, false, {"sell 150 close"}, "traded", ""},
      {"reduce", 150, -75, Leg{n, "sell", 75}, false, {"sell 75 close"}, "traded", ""},
      {"enlarge", 75, 150, Leg{n, "buy", 75}, false, {"buy 75 open"}, "traded", ""},
      {"stray", 150, std::nullopt, std::nullopt, false, {}, "refused", "difference_not_in_legs"},
      {"kill switch", 150, std::nullopt, std::nullopt, true, {"sell 150 close"}, "traded", ""},
      {"wrong side", 150, 75, Leg{n, "buy", 75}, false, {}, "refused", "difference_not_in_legs"},
      {"nothing", 0, std::nullopt, std::nullopt, false, {}, "duplicate", "book_matches_target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // With nothing held no book row is written at all, so the last case runs on an empty book.
    if (c.held) env.set_book("s1", "P1", n.key(), c.held, n.to_dict());
    Json r = plan(c.target ? tgt(n, *c.target) : Decider::Target{}, c.leg ? std::vector<Leg>{*c.leg} : std::vector<Leg>{},
                  c.flat);
    EXPECT_EQ(r["result"], c.result);
    // Read through the reader because a traded plan need not carry a reason; a missing one
    // compares as empty text.
    EXPECT_EQ(reader::text_or_empty(reader::member(r, "reason")), c.reason);
    EXPECT_EQ(journalled(), c.orders);
  }
}

TEST_F(Plans, WorkingOrdersCountAndUncoveredDifferencesAreReported) {
  const Instrument n = nifty();
  // The working buy of 75 counts as if it were held, so a target of 75 leaves nothing to order,
  // even without a leg.
  env.add_order("w1", "s1", "P1", n.key(), "buy", 75);
  Json r = plan(tgt(n, 75), {});
  EXPECT_EQ(r, (Json{{"strategy", "s1"}, {"account", "P1"}, {"result", "duplicate"}, {"reason", "book_matches_target"},
                     {"difference", Json::array()}}));
  reset();
  env.set_book("s1", "P1", n.key(), 150, n.to_dict());
  Json stray = plan({}, {});
  // The key is absent from the target, which counts as a target of 0, and the instrument is
  // reported by its readable name.
  EXPECT_EQ(stray["difference"], Json::parse(R"([{"inst": "NIFTY 2026-03-26 22000 CE", "target": 0, "book": 150}])"));
  // A traded plan reports both its orders and another key's difference.
  const Instrument b = nifty("BANKNIFTY", 30);
  // The 150 NIFTY are still in the book and no leg covers them. They do not stop the BANKNIFTY
  // order but are reported beside it.
  Json both = plan(tgt(b, 30), {Leg{b, "buy", 30}});
  EXPECT_EQ(both["result"], "traded");
  EXPECT_EQ(both["orders"].size(), 1u);
  EXPECT_EQ(both["difference"].size(), 1u);
}

TEST_F(Plans, KeysInTextOrderAndTheLaterOfTwoLegsCounts) {
  const Instrument n = nifty(), b = nifty("BANKNIFTY");
  Decider::Target t = tgt(n, 75);
  t[b.key()] = {b, 150};
  // BANKNIFTY has two legs, 75 and then 150. The order of 150 shows that the later leg sets the
  // bound, and its price is what ends up in the order's message.
  Json r = plan(t, {Leg{n, "buy", 75}, Leg{b, "buy", 75}, Leg{b, "buy", 150, Json{{"price", 5}}}});
  ASSERT_EQ(r["orders"].size(), 2u);
  EXPECT_EQ(r["orders"][0]["inst_key"], b.key());
  EXPECT_EQ(r["orders"][0]["qty"], 150);
  EXPECT_EQ(r["orders"][1]["inst_key"], n.key());
  auto msg = env.store.sql().one("SELECT message FROM orders WHERE inst_key=?", {b.key()});
  EXPECT_EQ((*msg)["message"], R"({"ref": {"price": 5}})");
}

TEST_F(Plans, MultipliersScaleInWholeLots) {
  env.add_paper("P3", Json{{"multiplier", 3}});
  env.add_strategy("s1", Json{{"settings", {{"multiplier", 2}}}});
  const Instrument n = nifty();
  struct Case {
    Json mapping;
    std::int64_t qty;
  };
  // The account's 3 times the strategy's 2 makes 75 into 450. A mapping multiplier replaces the
  // account's, not the strategy's: 1 gives 75 x 2 = 150 and 0.5 gives 75. A 0 counts as not set
  // and falls back to the account's 3. Text is read as a number, so "1.5" gives 225.
  for (const Case& c : std::vector<Case>{{Json::object(), 450},
                                         {Json{{"multiplier", 1}}, 150},
                                         {Json{{"multiplier", 0}}, 450},
                                         {Json{{"multiplier", 0.5}}, 75},
                                         {Json{{"multiplier", "1.5"}}, 225}}) {
    reset();
    // The leg of 1000 is wide enough never to bound these cases, so the quantity shows the
    // multipliers alone.
    Json r = plan(tgt(n, 75), {Leg{n, "buy", 1000}}, false, "P3", c.mapping);
    EXPECT_EQ(r["orders"][0]["qty"], c.qty) << dumps(c.mapping);
  }
  // A strategy multiplier of 0 counts as 1, leaving 75 x 3 = 225. The leg is only 75 here, so the
  // multiplier must widen the leg as well as the target.
  env.add_strategy("s1", Json{{"settings", {{"multiplier", 0}}}});
  reset();
  EXPECT_EQ(plan(tgt(n, 75), {Leg{n, "buy", 75}}, false, "P3")["orders"][0]["qty"], 225);
}

TEST_F(Plans, AccountsMissingOrOffAreRefusedFirst) {
  // Target and book are both empty, which for a usable account would give book_matches_target; the
  // account must therefore be checked before the difference.
  EXPECT_EQ(plan({}, {}, false, "NOPE"),
            (Json{{"strategy", "s1"}, {"account", "NOPE"}, {"result", "refused"}, {"reason", "account_missing"}}));
  env.store.sql().x("UPDATE accounts SET enabled=0 WHERE account_ref='P1'");
  EXPECT_EQ(plan({}, {})["reason"], "account_off");
}

// One opening NIFTY buy and one closing BANKNIFTY sell, or the opening alone.
class Gates : public Plans {
 protected:
  Json mixed(const std::string& ref = "P1", bool with_close = true) {
    // Starting from an empty journal lets a test call this repeatedly and read only the latest
    // plan's orders.
    reset();
    const Instrument n = nifty(), b = nifty("BANKNIFTY");
    Decider::Target t = tgt(n, 75);
    std::vector<Leg> legs = {Leg{n, "buy", 75}};
    if (with_close) {
      // 75 BANKNIFTY are held and the target is 0, so the selling leg yields exactly "sell 75
      // close".
      env.set_book("s1", ref, b.key(), 75, b.to_dict());
      t[b.key()] = {b, 0};
      legs.push_back(Leg{b, "sell", 75});
    }
    return plan(t, legs, false, ref);
  }
};

TEST_F(Gates, OpeningGatesKeepTheClosingOrders) {
  struct Case {
    std::string name;
    std::function<void()> set, unset;
    std::string reason;
  };
  const std::string day = env.clock.now().date_str();
  // Each case switches one gate on and off again. All of them share one environment, so an unset
  // that left something behind would give the next case the wrong reason.
  const std::vector<Case> cases = {
      {"money stop",
       [&] {
         // The stop is kept per day, strategy and account, so the key must carry today's date to
         // act.
         env.store.kv().put("money_stop:" + day + ":s1:P1", Json{{"at", "x"}});
       },
       [&] { env.store.sql().x("DELETE FROM kv WHERE k LIKE 'money_stop:%'"); }, "money_limit_hit"},
      {"global kill", [&] { engine.decider().set_kill_all(true); }, [&] { engine.decider().set_kill_all(false); }, "kill_switch_on"},
      {"account kill", [&] { env.store.sql().x("UPDATE accounts SET kill=1 WHERE account_ref='P1'"); },
       [&] { env.store.sql().x("UPDATE accounts SET kill=0"); }, "kill_switch_on"},
      {"strategy kill", [&] { env.store.sql().x("UPDATE strategies SET kill=1"); },
       [&] { env.store.sql().x("UPDATE strategies SET kill=0"); }, "kill_switch_on"},
      {"standby",
       [&] {
         env.acc_env.roles.set_roles(Json{{"P1", "standby"}});
       },
       [&] { env.acc_env.roles.set_roles(Json::object()); }, "standby_executor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    Json r = mixed();
    // The plan still counts as traded once its entry is dropped, since the closing order went
    // through. The reason shows when the entry was all there was.
    EXPECT_EQ(r["result"], "traded");
    EXPECT_EQ(journalled(), std::vector<std::string>{"sell 75 close"});
    Json alone = mixed("P1", false);
    EXPECT_EQ(alone["result"], "refused");
    EXPECT_EQ(alone["reason"], c.reason);
    EXPECT_TRUE(journalled().empty());
    c.unset();
  }
  // A stop stored as a false value is no stop.
  env.store.kv().put("money_stop:" + day + ":s1:P1", 0);
  EXPECT_EQ(mixed("P1", false)["result"], "traded");
}

TEST_F(Gates, ALiveAccountNotLoggedInKeepsItsExitsAndIsToldOnce) {
  env.add_live("L1", "testbroker", Json{{"label", "Live one"}});
  // The money stop already drops the entry, which sets up the check that the login notice is sent
  // all the same.
  env.store.kv().put("money_stop:" + env.clock.now().date_str() + ":s1:L1", true);
  Json r = mixed("L1");
  EXPECT_EQ(r["result"], "traded");
  EXPECT_EQ(journalled(), std::vector<std::string>{"sell 75 close"});
  auto notices = env.rec.of("notice");
  ASSERT_EQ(notices.size(), 1u);  // gate 4 still speaks after gate 1 dropped the entry
  EXPECT_EQ(notices[0]["text"], "Alpha: entry not placed on Live one: the account is not logged in. Log in to it on the executor.");
  EXPECT_EQ(notices[0]["problem"], "not_logged_in");
  // With the stop gone, the missing login is the reason left to report.
  env.store.sql().x("DELETE FROM kv WHERE k LIKE 'money_stop:%'");
  EXPECT_EQ(mixed("L1", false)["reason"], "not_logged_in");
}

TEST_F(Gates, OneOrderOutsideItsWindowRefusesTheWholePlan) {
  // Paper accounts can be exempt from the trading window, so the exemption is switched off before
  // the end for exits is moved.
  env.set(Json{{"window", {{"paper_any_time", false}, {"exit_to", "09:30"}}}});
  Json r = mixed();
  EXPECT_EQ(r["reason"], "outside_window");
  // Unlike the opening gates, which drop the entry and keep the exit, this one leaves nothing of
  // the plan.
  EXPECT_TRUE(journalled().empty());
}

TEST_F(Gates, ConfirmModeHoldsPlansWithAnEntry) {
  env.add_strategy("s1", Json{{"name", "Alpha"}, {"settings", {{"mode", "confirm"}}}});
  EXPECT_EQ(mixed()["result"], "traded");  // the feature is off
  // Holds the feature on for the rest of this test; the setting mode alone did nothing above.
  test::ScopedEnv features("EXECUTOR_FEATURES", "confirm_mode");
  reset();
  const Instrument b = nifty("BANKNIFTY");
  env.set_book("s1", "P1", b.key(), 75, b.to_dict());
  // Exits are not held for confirmation, even in confirm mode, as long as the plan has no entry.
  EXPECT_EQ(plan({}, {}, true)["result"], "traded");  // closing orders only
  Json r = mixed();
  EXPECT_EQ(r, (Json{{"strategy", "s1"}, {"account", "P1"}, {"result", "queued_confirm"}}));
  EXPECT_TRUE(journalled().empty());
  // The held plan is stored under the alert id and the account, so one alert can wait separately
  // on several accounts.
  auto held = env.store.sql().one("SELECT * FROM pending_confirm WHERE alert_id='a1:P1'");
  ASSERT_TRUE(held.has_value());
  Json p = loads((*held)["plan"].get<std::string>());
  EXPECT_EQ(p["late"], nullptr);
  // The closing order waits together with the entry; the plan is held whole and nothing is
  // journalled until then.
  ASSERT_EQ(p["plan"].size(), 2u);
  EXPECT_EQ(p["plan"][0]["purpose"], "close");  // BANKNIFTY sorts first
  EXPECT_EQ(env.rec.of("notice").back()["text"], "Confirm needed: Alpha on Paper one (2 orders) before 15:20:00");
  // A plan of a single order checks the singular wording.
  mixed("P1", false);
  EXPECT_EQ(env.rec.of("notice").back()["text"], "Confirm needed: Alpha on Paper one (1 order) before 15:20:00");
}

TEST_F(Gates, FreezeQuantityRefusesOnlyWithSlicingOff) {
  const Instrument n = nifty();
  // 1875 is 25 lots and above the freeze quantity of 1800, yet it is placed while splitting is on.
  EXPECT_EQ(plan(tgt(n, 1875), {Leg{n, "buy", 1875}})["result"], "traded");
  env.set(Json{{"orders", {{"slice_above_freeze", false}}}});
  reset();
  // Exactly 1800, or 24 lots, still passes with splitting off; the limit refuses only what is
  // above it.
  EXPECT_EQ(plan(tgt(n, 1800), {Leg{n, "buy", 1800}})["result"], "traded");
  reset();
  Json r = plan(tgt(n, 1875), {Leg{n, "buy", 1875}});
  EXPECT_EQ(r["reason"], "above_freeze_qty");
  EXPECT_TRUE(journalled().empty());
  EXPECT_EQ(env.rec.of("notice").back()["text"],
            "Alpha on Paper one: not placed, 1875 NIFTY 2026-03-26 22000 CE is above the freeze quantity 1800 and "
            "splitting is off (Settings > Orders and prices)");
}

class Risk : public Plans {
 protected:
  // Runs the risk check on one opening buy for P1 and gives the refusal reason, or empty text when
  // it may go. The lot size is 75 whatever the symbol.
  std::string check(std::int64_t qty, const std::string& symbol = "NIFTY") {
    Strategy s = engine.registry().strategy("s1");
    return env.decider()._risk_check(s, s.settings, "P1", {Planned{nifty(symbol), Side::buy, qty, Purpose::open}});
  }
  void orders_now(int n, const Json& extra = Json::object(), const std::string& sid = "s1") {
    // Static, so that references stay unique across calls. Each order also gets its own alert id,
    // which makes it count as a separate entry unless extra overrides the column.
    static int made = 0;
    for (int i = 0; i < n; ++i) {
      const std::string ref = "r" + std::to_string(++made);
      Json cols = {{"alert_id", "al" + ref}};
      for (const auto& [k, v] : extra.items()) cols[k] = v;
      env.add_order(ref, sid, "P1", nifty().key(), "buy", 75, cols);
    }
  }
};

TEST_F(Risk, LimitsActOnlyWithTheirFeatures) {
  env.set(Json{{"risk", {{"max_lots_per_order", 2}, {"max_orders_per_day", 1}}}});
  orders_now(3);
  // 750 is 10 lots against a limit of 2, and 3 orders stand against 1 per day, but neither limit
  // acts while its feature is off.
  EXPECT_EQ(check(750), "");
  test::ScopedEnv features("EXECUTOR_FEATURES", "lot_limits,rate_limits");
  EXPECT_EQ(check(750), "risk_limit");
}

TEST_F(Risk, LotLimits) {
  test::ScopedEnv features("EXECUTOR_FEATURES", "lot_limits");
  env.set(Json{{"risk", {{"max_lots_per_order", 2}}}});
  EXPECT_EQ(check(150), "");
  EXPECT_EQ(check(225), "risk_limit");
  // Lots are rounded down before comparing: 249 / 75 is 3 whole lots and refused, 224 / 75 is 2
  // and allowed.
  EXPECT_EQ(check(249), "risk_limit");
  EXPECT_EQ(check(224), "");  // 2 whole lots
  // A limit of 0 means no limit, which takes the per-order rule out of the way.
  env.set(Json{{"risk", {{"max_lots_per_order", 0}, {"max_open_lots", 10}}}});
  env.set_book("s1", "P1", nifty().key(), 150, nifty().to_dict());
  // A short position counts by its size, in its own lots: 120 / 30 is 4, and with NIFTY's 150 / 75
  // = 2 the account has 6 lots open.
  env.set_book("s1", "P1", nifty("BANKNIFTY", 30).key(), -120, nifty("BANKNIFTY", 30).to_dict());
  // 300 adds 4 lots and reaches the limit of 10 exactly, which is allowed; 375 adds 5 and makes
  // 11.
  EXPECT_EQ(check(300), "");
  EXPECT_EQ(check(375), "risk_limit");
}

TEST_F(Risk, RateLimits) {
  test::ScopedEnv features("EXECUTOR_FEATURES", "rate_limits");
  env.set(Json{{"risk", {{"max_entries_per_min", 3}, {"max_errors", 0}}}});
  orders_now(2);
  // Two orders of the same alert count as one entry. With the two above that makes three, and
  // reaching the limit is enough to refuse.
  env.add_order("same1", "s1", "P1", nifty().key(), "buy", 75, Json{{"alert_id", "one"}});
  env.add_order("same2", "s1", "P1", nifty().key(), "buy", 75, Json{{"alert_id", "one"}});
  orders_now(1, Json{{"purpose", "close"}});
  orders_now(2, Json::object(), "s2");
  orders_now(2, Json{{"created_at", iso(env.clock.local_now() - std::chrono::seconds(61))}});
  EXPECT_EQ(check(75), "risk_limit");  // three alerts within the minute
  // Two entries remain. That the check now passes also proves that the closing order, the orders
  // of s2 and those 61 seconds old were not counted.
  env.store.sql().x("DELETE FROM orders WHERE alert_id='one'");
  EXPECT_EQ(check(75), "");

  env.set(Json{{"risk", {{"max_entries_per_min", 0}, {"max_errors", 2}}}});
  orders_now(1, Json{{"status", "rejected"}});
  orders_now(1, Json{{"status", "cancelled"}});
  // Neither the cancelled order nor yesterday's failure counts as an error of today, so the
  // rejected one stands alone against a limit of 2.
  orders_now(1, Json{{"status", "failed"}, {"created_at", "2026-03-01T15:00:00.000+05:30"}});
  EXPECT_EQ(check(75), "");
  orders_now(1, Json{{"status", "failed"}});
  EXPECT_EQ(check(75), "too_many_errors");
  // The account's own map switches the error limit off for that account.
  env.store.sql().x("UPDATE accounts SET risk=? WHERE account_ref='P1'", {R"({"max_errors": 0, "sync": {}})"});
  EXPECT_EQ(check(75), "");

  // Ten of today's orders are in the table: 2 entries, 1 close, 2 of s2, 2 older than a minute,
  // and the rejected, cancelled and failed ones. Yesterday's is left out.
  env.set(Json{{"risk", {{"max_orders_per_day", 11}}}});
  EXPECT_EQ(check(75), "");
  // The eleventh is a close of another strategy and still reaches the limit: the daily count takes
  // in the whole account, whatever the purpose or status.
  orders_now(1, Json{{"purpose", "close"}}, "s9");
  EXPECT_EQ(check(75), "risk_limit");
}

TEST_F(Risk, LimitsThatAreNotNumbersHoldEntriesBackWithAWarning) {
  test::ScopedEnv features("EXECUTOR_FEATURES", "lot_limits");
  env.store.sql().x("UPDATE accounts SET risk=? WHERE account_ref='P1'", {R"({"max_lots_per_order": "two"})"});
  EXPECT_EQ(check(75), "risk_limit");
  // Here the whole map is unreadable rather than one value, and entries are held back just the
  // same.
  env.store.sql().x("UPDATE accounts SET risk='not json' WHERE account_ref='P1'");
  EXPECT_EQ(check(75), "risk_limit");
  auto notices = env.rec.of("notice");
  // One warning for each of the two checks.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0]["level"], "warn");
  EXPECT_NE(notices[0]["text"].get<std::string>().find("a risk limit is not a number (max_lots_per_order = \"two\")"),
            std::string::npos)
      << notices[0]["text"];
  // The exits of such a plan still go.
  const Instrument b = nifty("BANKNIFTY");
  env.set_book("s1", "P1", b.key(), 75, b.to_dict());
  // Closing to flat sells the held BANKNIFTY without a leg, while the NIFTY entry is dropped
  // because the risk map is still unreadable.
  Json r = plan(tgt(nifty(), 75), {Leg{nifty(), "buy", 75}}, true);
  EXPECT_EQ(r["result"], "traded");
  EXPECT_EQ(journalled(), std::vector<std::string>{"sell 75 close"});
  // Numbers past what any count reaches are held back the same, never
  // converted: stored before saves refused them.
  for (const char* risk : {R"({"max_lots_per_order": 1e300})", R"({"max_lots_per_order": 9.3e18})",
                           R"({"max_open_lots": -1})", R"({"max_open_lots": 18446744073709551615})",
                           R"({"max_lots_per_order": 1000001})"}) {
    // 1e300 and 9.3e18 are both beyond a signed 64-bit integer, whose largest value is about
    // 9.22e18, and 18446744073709551615 fits only an unsigned one. The other two values lie just
    // outside the range at either end.
    env.store.sql().x("UPDATE accounts SET risk=? WHERE account_ref='P1'", {risk});
    EXPECT_EQ(check(75), "risk_limit") << risk;
    // Said as what it is: a number, out of range.
    const std::string text = env.rec.of("notice").back()["text"].get<std::string>();
    EXPECT_NE(text.find("a risk limit is out of range ("), std::string::npos) << text;
    EXPECT_NE(text.find("; limits run from 0 to 1000000). Fix it in the risk settings."), std::string::npos) << text;
  }
  // The bound itself is a limit like any other.
  env.store.sql().x("UPDATE accounts SET risk=? WHERE account_ref='P1'", {R"({"max_lots_per_order": 1000000})"});
  EXPECT_EQ(check(75), "");
}

TEST_F(Risk, AFailedExitBlocksOnlyItsOwnUnderlyingWhileHeld) {
  const std::string key = "exit_failed:" + env.clock.local_now().date_str() + ":P1";
  // Entries are strategy|underlying. Read as SQL LIKE patterns, "N%" and "NIFT_" would both match
  // the held NIFTY row.
  env.store.kv().put(key, Json::array({"s1|NIFTY", "s2|BANKNIFTY", "s1|N%", "s1|NIFT_"}));
  // The block needs an open position as well as the entry in the list; without this row NIFTY
  // would pass.
  env.set_book("s1", "P1", nifty().key(), 75, nifty().to_dict());
  EXPECT_EQ(check(75), "exit_failed_today");
  // The BANKNIFTY failure belongs to s2 and does not hold back s1.
  EXPECT_EQ(check(75, "BANKNIFTY"), "");
  // Symbols are matched as the key's whole field, never as a pattern or in
  // another case.
  EXPECT_EQ(check(75, "N%"), "");
  EXPECT_EQ(check(75, "NIFT_"), "");
  env.store.kv().put(key, Json::array({"s1|nifty"}));
  EXPECT_EQ(check(75), "");
  env.store.kv().put(key, Json::array({"s1|NIFTY"}));
  // The list still names NIFTY, but the position is now flat, so the block lifts without the entry
  // being removed.
  env.set_book("s1", "P1", nifty().key(), 0, nifty().to_dict());
  EXPECT_EQ(check(75), "");
}

TEST_F(Risk, FailedExitsAreKeptPerDayAccountAndStrategy) {
  FailedExits failed(env.store);
  const std::string day = "2026-03-02";
  failed.add(day, "P1", "s1", "NIFTY");
  failed.add(day, "P1", "s1", "NIFTY");
  failed.add(day, "P1", "s10", "BANKNIFTY");
  // This strategy id holds the separator itself. Its failure must come back under the full id
  // s1|x, with only the symbol left.
  failed.add(day, "P1", "s1|x", "FINNIFTY");
  failed.add(day, "P2", "s1", "SENSEX");
  failed.add("2026-03-03", "P1", "s1", "BANKEX");
  using Set = std::set<std::string>;
  const Set own = failed.symbols(day, "P1", "s1");
  EXPECT_TRUE(own.contains("NIFTY"));
  EXPECT_FALSE(own.contains("BANKNIFTY")) << "s10's failure is not s1's";
  EXPECT_FALSE(own.contains("FINNIFTY")) << "nor is that of s1|x";
  EXPECT_EQ(failed.symbols(day, "P1", "s10"), Set{"BANKNIFTY"});
  EXPECT_EQ(failed.symbols(day, "P1", "s1|x"), Set{"FINNIFTY"});
  EXPECT_EQ(failed.symbols(day, "P2", "s1"), Set{"SENSEX"});
  EXPECT_EQ(failed.symbols(day, "P3", "s1"), Set{});
  // The prefix covers a whole day across accounts, so one lookup tells whether any exit failed
  // that day.
  EXPECT_TRUE(env.store.kv().any_key(FailedExits::day_prefix("2026-03-03")));
  EXPECT_FALSE(env.store.kv().any_key(FailedExits::day_prefix("2026-03-04")));
  // A stored value of another shape reads as nothing failed and is replaced
  // by the next failure; entries that are no text are left out.
  for (const Json& bad : {Json("s1|NIFTY"), Json{{"s1|NIFTY", 1}}, Json::array({1, nullptr, "s1|NIFTY"})}) {
    env.store.kv().put("exit_failed:" + day + ":P4", bad);
    // Of the three shapes only the array still yields something: its number and null are skipped
    // and NIFTY is kept.
    EXPECT_EQ(failed.symbols(day, "P4", "s1"), bad.is_array() ? Set{"NIFTY"} : Set{}) << bad.dump();
    // Adding must work on top of each bad value, and the new failure must be readable straight
    // away.
    failed.add(day, "P4", "s2", "BANKNIFTY");
    EXPECT_EQ(failed.symbols(day, "P4", "s2"), Set{"BANKNIFTY"}) << bad.dump();
  }
}

TEST_F(Plans, DifferenceListsTargetsThenStrayRows) {
  env.add_paper("P2");
  const Instrument n = nifty(), b = nifty("BANKNIFTY");
  env.set_book("s1", "P1", n.key(), 75, n.to_dict());
  env.set_book("s1", "P2", n.key(), 75, n.to_dict());
  env.set_book("s1", "P2", b.key(), -75, b.to_dict());
  // A flat row is no difference and must not appear in the list.
  env.set_book("s1", "P1", nifty("FINNIFTY").key(), 0);
  // The same instrument is given twice, with 10 and then 75; the later quantity is the target
  // reported. Its book figure adds both accounts, 75 + 75 = 150, whereas a stray row is listed
  // with its own account.
  Json body = {{"target", Json::array({Json{{"inst", n.to_dict()}, {"qty", 10}}, Json{{"inst", n.to_dict()}, {"qty", 75}}})}};
  EXPECT_EQ(env.decider()._difference("s1", body), Json::parse(R"([
    {"inst": "NIFTY 2026-03-26 22000 CE", "target": 75, "book_all_accounts": 150},
    {"inst": "BANKNIFTY 2026-03-26 22000 CE", "target": 0, "book_all_accounts": -75, "account": "P2"}])"));
  // No book row has this key, so the instrument is rebuilt from the key's own fields, empty ones
  // included.
  EXPECT_EQ(env.decider()._inst_from_book("s1", "P1", "NFO|X|PE||"), Instrument::from_key("NFO|X|PE||"));
  EXPECT_EQ(env.decider()._inst_from_book("s1", "P1", n.key()), n);
}

}  // namespace
}  // namespace executor
