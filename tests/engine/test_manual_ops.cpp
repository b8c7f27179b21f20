// Manual operations ordered by the signal service, sent as signed envelopes
// through on_message: the gates in their order, admission, the strategies an
// operation touches, place, cancel, cancel all, exit all, square-off and
// modify (against a fake broker), and what a failing job still answers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "executor/brokers/registry.h"
#include "executor/core/json_reader.h"
#include "executor/server/sync_engine.h"
#include "executor/sync/sync.h"
#include "executor/store/sql/sql.h"
#include "tests/support/engine_env.h"
#include "tests/support/fake_broker.h"

namespace executor {
namespace test_manual_ops {

using test::Received;
using test::Reply;

// A NIFTY call of 25 units a lot, as the body and the book carry it.
Json inst_map(std::int64_t lot = 25) {
  // The strike is text and the lot is 25, which the quantities of the tests build on: 50 is two
  // lots, 30 is no whole number of lots. A changed lot size would turn many of the expected
  // refusals into something else.
  return Json{{"exch", "NFO"}, {"symbol", "NIFTY"}, {"type", "CE"}, {"expiry", "2026-03-26"}, {"strike", "22000"},
              {"lot_size", lot}};
}
// Built from the same map the bodies carry, so a book row written under KEY and an operation
// naming inst_map() mean the same contract.
const std::string KEY = Instrument::from_dict(inst_map()).key();

// The keys an answer has when it adds nothing of its own. A comparison with this list fails on an
// extra key as well as on a missing one, so answers with a text, a retry time or a started job's
// id are checked in another way.
const std::vector<std::string> ACK_KEYS = {"t", "seq", "id", "result", "reason", "orders", "accounts"};

// A field of an answer, null when it is missing: the check fails instead of
// the program stopping on a missing key.
Json field(const Json& m, const std::string& key) { return m.is_object() && m.contains(key) ? m.at(key) : Json(); }

// "result/reason" of an acknowledgement.
std::string outcome(const Json& ack) { return ack.value("result", "?") + "/" + ack.value("reason", "?"); }

// Gives the keys in the order the object yields them. The lists compared with it are not
// alphabetical ("t", "seq", "id"), so a check also fails when an answer's keys come in another
// order.
std::vector<std::string> keys_of(const Json& m) {
  std::vector<std::string> out;
  for (const auto& [k, _] : m.items()) out.push_back(k);
  return out;
}

// Runs each operation the way the signal service sends it: op() wraps a body with envelope(),
// send() signs it and runs on_message to its answer. That answer can come before the work is
// finished, so a test that looks at the later state of an order calls settle() first.
class ManualOps : public ::testing::Test {
 protected:
  // The recorder is switched on before the first operation, because some tests count
  // acknowledgements or compare the order of events from the very first message.
  explicit ManualOps(const std::string& ca_file = {}) : env(ca_file) {
    env.add_paper("P1");
    env.record();
  }
  // The tasks the operations started end before the recorder goes.
  ~ManualOps() override { env.run(engine.placement().tasks().stop()); }

  // The times come from the engine's own test clock, not from the system, so an envelope is valid
  // for 30 seconds of test time however long the test really takes.
  Json envelope(const std::string& id, const Json& body, const Json& patch = Json::object()) {
    const DateTime now = env.clock.now();
    Json e = {{"v", 1},
              {"kind", "manual"},
              {"id", id},
              {"client", "c1"},
              {"at", iso(now)},
              {"expires_at", iso(now + std::chrono::seconds(30))},
              {"body", body}};
    // The patch replaces fields of the envelope itself, such as client or expires_at. It does not
    // reach into the body: a patch with a "body" key would replace the whole body.
    for (const auto& [k, v] : patch.items()) e[k] = v;
    return e;
  }
  // Signing comes last, over the patched envelope, so a changed client or expiry is part of what
  // is signed. The source name passed here is the one whose settings the tests change under
  // "sources".
  Json send(const Json& e) { return env.run(engine.on_message(env.sign(e), 7, "zentrovia")); }
  Json op(const std::string& id, const Json& body, const Json& patch = Json::object()) {
    return send(envelope(id, body, patch));
  }
  // Throws when no row has this id, which fails the test. Operations therefore need ids of their
  // own within a test, or the row read could belong to an earlier one.
  Json alert_row(const std::string& id) { return env.store.sql().one("SELECT * FROM alerts WHERE id=?", {id}).value(); }
  // The condition is pasted into the SQL text, so it is meant for literals written in the tests.
  // Sorting by rowid gives the rows in the order they were journalled, which the tests that
  // compare whole lists of closes depend on.
  std::vector<OrderRow> orders(const std::string& where = "1=1") {
    std::vector<OrderRow> out;
    for (const Row& r : env.store.sql().q("SELECT * FROM orders WHERE " + where + " ORDER BY rowid"))
      out.push_back(OrderRow::from_row(r));
    return out;
  }
  // Lets the tasks an operation started run to their end.
  void settle() { env.run(engine.placement().tasks().join()); }

  test::EngineEnv env;
  // Refers to a part of env and so has to be declared after it.
  Engine& engine = env.engine;
};

// ---- the gates, in their order

TEST_F(ManualOps, TheGatesRefuseInTheirFixedOrder) {
  // The two live accounts fail for different reasons, one switched off and one without a session,
  // so that account_off and not_logged_in can be told apart further down the table.
  env.add_live("L1", "testbroker", Json{{"enabled", 0}});
  env.acc_env.add("L2", "testbroker");  // never logged in
  struct Case {
    std::string name;
    std::function<void()> setup;
    Json body;
    Json patch;
    std::string want;
  };
  // Read once for the whole table, and the first two rows stand on both sides of the limit: an
  // expiry equal to now still runs, one a millisecond earlier is expired. This needs a clock that
  // stands still between here and the decision.
  const DateTime now = env.clock.now();
  // The rows share one engine and are not independent. A setup stays in force until a later row
  // changes it: manual operations stay off from the resync row to the disabled account, and the
  // global kill set for a place is still on when the cancel is tried. Moving or removing a row can
  // change what the ones after it prove.
  const std::vector<Case> cases = {
      {"expiry equal to the decision time runs",
       [] {},
       {{"op", "noop"}, {"account_ref", "P1"}},
       {{"expires_at", iso(now)}},
       "refused/op_not_supported"},
      {"a millisecond past expires before every other check",
       [&] {
         // The key belongs to the client that the patch puts in the envelope, so admission would
         // let it through. The account does not exist, yet the answer is expired and not
         // account_missing, which shows that expiry is looked at first.
         env.set(Json{{"sources", {{"zentrovia", {{"keys", {{{"client", "boss"}}}}}}}}});
       },
       {{"op", "noop"}, {"account_ref", "nobody"}},
       {{"expires_at", iso(now - std::chrono::milliseconds(1))}, {"client", "boss"}},
       "expired/expired"},
      {"unknown op on an unknown account",
       [&] {
         // Takes away the key of the row before. With it still there, the default client c1 would
         // be a client without a key, which is not admitted.
         env.set(Json{{"sources", {{"zentrovia", {{"keys", Json::array()}}}}}});
       },
       {{"op", "noop"}, {"account_ref", "nobody"}},
       {},
       "refused/account_missing"},
      {"no account at all", [] {}, {{"op", "place"}}, {}, "refused/account_missing"},
      {"manual off: resync still runs",
       [&] {
         // Stays off for the next five rows. The account-free jobs and the funds refresh get past
         // it and fail on their own grounds, the cancel on P1 is refused with manual_off, and an
         // unknown account is still reported as missing.
         env.set(Json{{"sources", {{"zentrovia", {{"accept_manual", false}}}}}});
       },
       {{"op", "resync"}},
       {},
       "refused/not_running"},
      {"manual off: funds refresh still runs",
       [] {},
       {{"op", "refresh_funds"}, {"account_ref", "P1"}},
       {},
       "refused/not_running"},
      {"manual off: update still runs", [] {}, {{"op", "update_app"}}, {}, "refused/not_updatable"},
      {"manual off: an account op", [] {}, {{"op", "cancel"}, {"account_ref", "P1"}}, {}, "refused/manual_off"},
      {"manual off: an unknown account first",
       [] {},
       {{"op", "cancel"}, {"account_ref", "nobody"}},
       {},
       "refused/account_missing"},
      {"a disabled live account",
       [&] {
         // Manual operations have to be on again here, or this row and those after it would run
         // into the switch that the rows above have just tested.
         env.set(Json{{"sources", {{"zentrovia", {{"accept_manual", true}}}}}});
       },
       {{"op", "cancel"}, {"account_ref", "L1"}},
       {},
       "refused/account_off"},
      {"a live account without a login", [] {}, {{"op", "cancel"}, {"account_ref", "L2"}}, {}, "refused/not_logged_in"},
      {"the kill switch stops a place",
       [&] { engine.decider().set_kill_all(true); },
       {{"op", "place"}, {"account_ref", "P1"}, {"inst", inst_map()}, {"side", "buy"}, {"qty", 25}},
       {},
       "refused/entries_stopped"},
      {"the kill switch lets a cancel run",
       [] {},
       {{"op", "cancel"}, {"account_ref", "P1"}, {"order_ref", "x"}},
       {},
       "refused/order_not_found"},
      {"the account's kill stops a place",
       [&] {
         // The global switch has to go off first. Otherwise entries_stopped could still come from
         // it and the row would say nothing about the account's own kill.
         engine.decider().set_kill_all(false);
         env.store.sql().x("UPDATE accounts SET kill=1 WHERE account_ref='P1'");
       },
       {{"op", "place"}, {"account_ref", "P1"}, {"inst", inst_map()}, {"side", "buy"}, {"qty", 25}},
       {},
       "refused/entries_stopped"},
      {"a standby account refuses a place before the kill",
       [&] {
         // The account's kill is still 1 at this point, so two gates would refuse the place. The
         // answer names the standby role, which fixes their order. The next row clears the kill to
         // look at the role alone.
         env.acc_env.roles.set_roles(Json{{"P1", "standby"}}, Json::object(), iso(now));
       },
       {{"op", "place"}, {"account_ref", "P1"}, {"inst", inst_map()}, {"side", "buy"}, {"qty", 25}},
       {},
       "refused/standby_executor"},
      {"a standby account still square-offs",
       [&] { env.store.sql().x("UPDATE accounts SET kill=0 WHERE account_ref='P1'"); },
       {{"op", "square_off"}, {"account_ref", "P1"}, {"inst", inst_map()}, {"strategy", "s9"}},
       {},
       "refused/no_position"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs right before its own operation and not while the table is built, so the changes happen
    // in the order of the rows.
    c.setup();
    const std::string id = "g" + std::to_string(++n);
    const Json ack = op(id, c.body, c.patch);
    EXPECT_EQ(outcome(ack), c.want);
    EXPECT_EQ(keys_of(ack), ACK_KEYS);
    // Refused and expired operations leave an alert row too, with the same result the sender was
    // told.
    EXPECT_EQ(alert_row(id)["result"], field(ack, "result"));
  }
  // The manual strategy is made by the first operation past the gates.
  EXPECT_TRUE(env.store.sql().one("SELECT * FROM strategies WHERE id='manual' AND name='Manual' AND source='manual'"));
}

TEST_F(ManualOps, ALiveAccountOutsideItsWindowRefusesOnlyTheTradingOps) {
  test::install_test_driver("testbroker", "Test broker", "https://127.0.0.1:1");
  // Logged in today, so only the window can refuse.
  env.acc_env.add("L1", "testbroker", Json::object(),
                  Json{{"access_token", "t1"}, {"_at", "2026-03-02T09:15:00.000+05:30"}},
                  Json{{"session_day", "2026-03-02"}});
  // The evening of the day the session belongs to: late enough to be outside the window, while the
  // login still counts as today's. Another date would bring the login check into play.
  env.set_local(2026, 3, 2, 20, 0);
  // The place body has neither side nor quantity and is still answered with outside_window, so the
  // window is checked before the order is read.
  for (const std::string o : {"place", "square_off", "exit_all"})
    EXPECT_EQ(outcome(op("w-" + o, {{"op", o}, {"account_ref", "L1"}, {"inst", inst_map()}})),
              "refused/outside_window")
        << o;
  // The cancel names no order and gets as far as looking for one, which shows that the window did
  // not stop it.
  EXPECT_EQ(outcome(op("w-cancel", {{"op", "cancel"}, {"account_ref", "L1"}})), "refused/order_not_found");
  // A paper account has no window.
  EXPECT_EQ(outcome(op("w-paper", {{"op", "square_off"}, {"account_ref", "P1"}, {"inst", inst_map()},
                                   {"strategy", "s9"}})),
            "refused/no_position");
}

TEST_F(ManualOps, AdmissionFollowsTheOperatorAndSharing) {
  struct Case {
    std::string name;
    Json keys;
    std::string op, client;
    bool allowed;
  };
  const Json a_own = {{"client", "A"}, {"share", "own"}};
  const Json b_own = {{"client", "B"}, {"share", "own"}};
  const Json b_none = {{"client", "B"}, {"share", "none"}};
  const Json b_all = {{"client", "B"}, {"share", "all"}};
  const Json a_all = {{"client", "A"}, {"share", "all"}};
  // The operator is the client set as such or, with none set, the client of the first key. Another
  // client needs a key that shares "all"; "own" and "none" are not enough. With A and B both
  // sharing "own" and the operator set to B, A is refused although its key comes first; give A's
  // key "all" and it is admitted again.
  const std::vector<Case> cases = {
      {"no keys with a client admit anyone", Json::array({{{"label", "x"}}}), "", "", true},
      {"no keys admit the empty client", Json::array(), "", "", true},
      {"the first key is the operator", Json::array({a_own, b_own}), "", "A", true},
      {"another key sharing its own book", Json::array({a_own, b_own}), "", "B", false},
      {"another key sharing nothing", Json::array({a_own, b_none}), "", "B", false},
      {"another key sharing all", Json::array({a_own, b_all}), "", "B", true},
      {"a client without a key", Json::array({a_own, b_all}), "", "C", false},
      {"operator set: the first key is no longer it", Json::array({a_own, b_own}), "B", "A", false},
      {"operator set: the first key sharing all", Json::array({a_all, b_own}), "B", "A", true},
      {"operator set: the operator", Json::array({a_own, b_own}), "B", "B", true},
      {"a numeric client matches its text", Json::array({{{"client", 77}}}), "", "77", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys and operator are written together in each pass, so an operator named by one row does
    // not carry over into the next, where an empty text has to mean the first key.
    env.set(Json{{"sources", {{"zentrovia", {{"keys", c.keys}, {"operator", c.op}}}}}});
    // Asks the admission rule directly, without an envelope, so a wrong answer points at the rule
    // and not at another gate.
    EXPECT_EQ(env.operations()._manual_allowed("zentrovia", c.client), c.allowed);
  }
  // Through the dispatcher: a client with a key that may not order manual operations.
  env.set(Json{{"sources", {{"zentrovia", {{"keys", Json::array({a_own, b_own})}, {"operator", ""}}}}}});
  // B has a key but shares only its own book, so even a resync, which needs no account, is refused
  // for it.
  EXPECT_EQ(outcome(op("adm", {{"op", "resync"}}, {{"client", "B"}})), "refused/not_allowed");
}

TEST_F(ManualOps, TheStrategiesAnOperationTouches) {
  // Two ids end in 123 and two strategies share the remote id 9. These overlaps are what make the
  // order of the lookup visible.
  env.add_strategy("123");
  env.add_strategy("c1:123", Json{{"remote_id", "123"}});
  env.add_strategy("c2:9", Json{{"remote_id", "9"}});
  env.add_strategy("c3:9", Json{{"remote_id", "9"}});
  env.add_strategy("flat");
  struct Case {
    std::string name;
    std::vector<std::string> held;
    Json want;
    std::string client;
    std::vector<std::string> sids;
  };
  // A wanted id is tried as a strategy id, then as "client:id", then as a remote id over all
  // clients, and the first step that finds a holder ends the search. For 123 from client c1 with
  // both "123" and "c1:123" held, the answer is "123" alone; with just "c1:123" held, the second
  // step finds it. A client inside the map counts before the sender: "zz" sends the map, yet c1's
  // strategy is found.
  const std::vector<Case> cases = {
      {"nothing held", {}, nullptr, "c1", {}},
      {"nothing held, one named", {}, "123", "c1", {}},
      {"no want: every holder", {"123", "c2:9"}, nullptr, "", {"123", "c2:9"}},
      {"the id itself first", {"123", "c1:123"}, 123, "c1", {"123"}},
      {"then the client's own id", {"c1:123"}, 123, "c1", {"c1:123"}},
      {"then by remote id, over clients", {"c2:9", "c3:9"}, "9", "c1", {"c2:9", "c3:9"}},
      {"a map with client and id", {"c1:123", "c2:9"}, {{"client", "c1"}, {"id", 123}}, "zz", {"c1:123"}},
      {"strategy_id wins over id", {"123", "c2:9"}, {{"strategy_id", "123"}, {"id", "9"}}, "", {"123"}},
      {"a client \"*\" looks by remote id last", {"c2:9"}, {{"client", "*"}, {"strategy_id", "9"}}, "", {"c2:9"}},
      {"a held strategy named by nobody", {"flat"}, "nope", "c1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Holdings of the row before would still count as held and would widen the lookup that names
    // no strategy.
    env.store.sql().x("DELETE FROM book");
    for (const std::string& sid : c.held) env.set_book(sid, "P1", KEY, 25, inst_map());
    // A book row with quantity 0 is no holding. It is there in the "nothing held" row as well,
    // where the lookup without a name must still come back empty.
    env.set_book("flat", "P1", KEY, 0, inst_map());
    EXPECT_EQ(env.operations()._manual_sids("P1", c.want, c.client), c.sids);
  }
}

// ---- account jobs through the order sync

TEST_F(ManualOps, ResyncAndFundsRefreshStartThroughTheOrderSyncAndRespectItsCooldown) {
  // Disabled, so it is refused when named and left out when an operation names no account, as the
  // funds refresh below does.
  env.add_paper("P2", Json{{"enabled", 0}});
  // Wired as Core wires them: the order sync reaches the engine, and the
  // engine the order sync, through the adapter between them.
  EngineForSync for_sync(engine);
  BookSync sync(for_sync, env.acc_env.sync_accounts, env.settings, env.store, env.clock, env.acc_env.io.get_executor(),
                [] { return 500.0; });
  // The two need each other: the sync takes the adapter when it is built, so the adapter can be
  // given the sync only afterwards. Without this step a resync is answered with not_running, as in
  // the test of the gates.
  for_sync.book_sync(&sync);
  EXPECT_EQ(outcome(op("rs-off", {{"op", "resync"}, {"account_ref", "P2"}})), "refused/account_missing");
  const Json started = op("rs1", {{"op", "resync"}, {"account_ref", "P1"}, {"hard", true}});
  EXPECT_EQ(outcome(started), "started/");
  EXPECT_EQ(field(started, "resync_id"), "rs1");
  EXPECT_EQ(field(started, "accounts"), Json::array({"P1"}));
  // Refused within the cooldown, whether or not the first has ended.
  const Json busy = op("rs2", {{"op", "resync"}, {"account_ref", "P1"}});
  // The refusal adds retry_after_s after the usual keys, so the sender can tell how long to wait.
  EXPECT_EQ(outcome(busy), "refused/busy");
  EXPECT_GE(field(busy, "retry_after_s").get<int>(), 5);
  EXPECT_EQ(keys_of(busy), (std::vector<std::string>{"t", "seq", "id", "result", "reason", "orders", "accounts",
                                                      "retry_after_s"}));

  // Started although a resync has just been refused as busy, so the two kinds of job do not share
  // a cooldown. The second refresh below is refused by the one this job begins.
  const Json funds = op("fr1", {{"op", "refresh_funds"}});
  EXPECT_EQ(outcome(funds), "started/");
  EXPECT_EQ(field(funds, "refresh_id"), "fr1");
  EXPECT_EQ(field(funds, "accounts"), Json::array({"P1"}));
  EXPECT_EQ(outcome(op("fr2", {{"op", "refresh_funds"}, {"account_ref", "P1"}})), "refused/busy");
  // The answers above say only that the jobs have started. Their "done" rows can be relied on once
  // the sync has been joined.
  env.run(sync.join());
  // The order sync journals who ordered each job, and the resync's hardness.
  auto journal = [&](const std::string& kind, const std::string& status) {
    const std::vector<Row> rows =
        env.store.sql().q("SELECT detail FROM traffic WHERE kind=? AND status=?", {kind, status});
    // With no row or more than one, the number of rows is returned in place of the detail, so that
    // the failed comparison shows how many were found.
    return rows.size() == 1 ? loads(rows[0]["detail"].get<std::string>()) : Json(rows.size());
  };
  EXPECT_EQ(journal("resync", "started"),
            (Json{{"id", "rs1"}, {"accounts", {"P1"}}, {"by", "zentrovia:c1"}, {"hard", true}}));
  EXPECT_EQ(journal("funds refresh", "done")["by"], "zentrovia:c1");
  // The adapter keeps a plain pointer, and sync is destroyed at the end of this test, before the
  // fixture's destructor runs. The pointer is therefore cleared and the tasks are stopped here,
  // while both local objects still exist.
  for_sync.book_sync(nullptr);
  env.run(engine.placement().tasks().stop());
}

// ---- place

TEST_F(ManualOps, PlaceRefusesWhatItCannotRead) {
  struct Case {
    std::string name;
    Json patch;
    std::string want;
  };
  // Number and text are read differently: 26.5 is cut to 26, which is no multiple of 25, while the
  // text "1.5" is not accepted as a quantity at all. A price that reads as a number but cannot be
  // a price is a bad order; the text "abc" counts as no price given, and the order then fails for
  // want of one.
  const std::vector<Case> cases = {
      {"no qty", {{"qty", nullptr}}, "refused/bad_order"},
      {"qty 0", {{"qty", 0}}, "refused/bad_order"},
      {"negative qty", {{"qty", -25}}, "refused/bad_order"},
      {"qty text with a fraction", {{"qty", "1.5"}}, "refused/bad_order"},
      {"a fraction is cut to a part of a lot", {{"qty", 26.5}}, "refused/not_whole_lots"},
      {"not whole lots", {{"qty", 30}}, "refused/not_whole_lots"},
      {"upper-case side", {{"side", "BUY"}}, "refused/bad_order"},
      {"lower-case product", {{"product", "mis"}}, "refused/bad_order"},
      {"price 0", {{"price", 0}}, "refused/bad_order"},
      {"negative price", {{"price", "-1"}}, "refused/bad_order"},
      {"NaN price", {{"price", "NaN"}}, "refused/bad_order"},
      {"infinite price", {{"price", "Infinity"}}, "refused/bad_order"},
      {"no instrument", {{"inst", nullptr}}, "refused/bad_order"},
      {"no price and no quote", Json::object(), "refused/no_price"},
      {"a price text that is no number is no price", {{"price", "abc"}}, "refused/no_price"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid order of two lots except that it has no price and no reference. The empty patch
    // therefore ends in no_price, and the rows answered with bad_order show that their fault is
    // found before the missing price is.
    Json body = {{"op", "place"}, {"account_ref", "P1"}, {"inst", inst_map()}, {"side", "buy"}, {"qty", 50}};
    for (const auto& [k, v] : c.patch.items()) body[k] = v;
    EXPECT_EQ(outcome(op("p" + std::to_string(++n), body)), c.want);
  }
  // A refused place leaves no row in the journal, whatever the reason.
  EXPECT_TRUE(orders().empty());
}

TEST_F(ManualOps, APricedPlaceWithoutAQuoteIsJournalledForTheManualStrategy) {
  const Json ack = op("pl1", {{"op", "place"}, {"account_ref", "P1"}, {"inst", inst_map()}, {"side", "sell"},
                              {"qty", 50}, {"price", "101.5"}, {"product", "MIS"}});
  EXPECT_EQ(outcome(ack), "traded/");
  EXPECT_EQ(keys_of(ack), ACK_KEYS);
  const std::vector<OrderRow> rows = orders();
  ASSERT_EQ(rows.size(), 1u);
  // The sender is given the reference of the journalled row, which a later cancel or modify has to
  // name.
  EXPECT_EQ(field(ack, "orders"), Json::array({{{"account", "P1"}, {"order_ref", rows[0].order_ref}}}));
  EXPECT_EQ(field(ack, "accounts"), Json::array());
  EXPECT_EQ(rows[0].strategy, "manual");
  // A placed order carries the bare id of its operation. Closes carry a prefix such as
  // "manual_square_off:", and the modify tests show that it matters whether an order came from a
  // place or a close.
  EXPECT_EQ(rows[0].alert_id, "pl1");
  EXPECT_EQ(rows[0].purpose, Purpose::open);
  EXPECT_EQ(rows[0].side, Side::sell);
  EXPECT_EQ(rows[0].qty, 50);
  EXPECT_EQ(rows[0].product, "MIS");
  const Json row = alert_row("pl1");
  EXPECT_EQ(row["result"], "traded");
  EXPECT_EQ(loads(row["detail"].get<std::string>())["orders"], field(ack, "orders"));
}

TEST_F(ManualOps, APlaceWithReferencePricesIsTradedWithoutAPriceOfItsOwn) {
  // The quantity comes as text and the price as an empty text. The first is read as 50, the second
  // counts as not given, so the reference price has to do.
  const Json ack = op("pl2", {{"op", "place"}, {"account_ref", "P1"}, {"inst", inst_map()}, {"side", "buy"},
                              {"qty", "50"}, {"ref", {{"price", 100}}}, {"price", ""}});
  EXPECT_EQ(outcome(ack), "traded/");
  ASSERT_EQ(orders().size(), 1u);
  // Answered before the paper exchange took the order: its sending runs
  // after the job, outside the account's lock.
  settle();
  std::vector<std::string> seen;
  // Other states of the order are left out, since the one thing compared is whether the alert was
  // announced before the order was sent.
  for (const auto& [event, data] : env.rec.events)
    if (event == "alert" || (event == "order" && data.value("status", "") == "sent")) seen.push_back(event);
  EXPECT_EQ(seen, (std::vector<std::string>{"alert", "order"}));
  // The reference is kept as the contract's price for the day.
  EXPECT_EQ(env.store.kv().get("lastref:" + KEY, nullptr)["ref"]["price"], 100);
}

// ---- cancel and cancel all

TEST_F(ManualOps, CancelFindsAWorkingOrderOfTheAccount) {
  // The three orders cover the ways a cancel finds its target or not: finished on this account,
  // still working on it, and working on another account. The last is answered as not found, so a
  // reference is looked up within the named account only.
  env.add_order("o-done", "manual", "P1", KEY, "buy", 25, Json{{"status", "complete"}});
  env.add_order("o-new", "manual", "P1", KEY, "buy", 25, Json{{"inst", dumps(inst_map())}});
  env.add_order("o-other", "manual", "P2", KEY, "buy", 25);
  EXPECT_EQ(outcome(op("c1", {{"op", "cancel"}, {"account_ref", "P1"}, {"order_ref", "o-done"}})),
            "refused/order_not_open");
  EXPECT_EQ(outcome(op("c2", {{"op", "cancel"}, {"account_ref", "P1"}, {"order_ref", "o-other"}})),
            "refused/order_not_found");
  EXPECT_EQ(outcome(op("c3", {{"op", "cancel"}, {"account_ref", "P1"}})), "refused/order_not_found");
  EXPECT_EQ(outcome(op("c4", {{"op", "cancel"}, {"account_ref", "P1"}, {"order_ref", "o-new"}})), "traded/");
  settle();
  // Never sent, so it is cancelled without a broker call.
  EXPECT_EQ(orders("order_ref='o-new'")[0].status, OrderStatus::cancelled);
}

TEST_F(ManualOps, CancelAllLeavesTheStrategiesExitsWorking) {
  const std::string inst = dumps(inst_map());
  env.add_order("x-exit", "A", "P1", KEY, "sell", 25,
                Json{{"status", "open"}, {"purpose", "close"}, {"broker_order_id", "PX1"}, {"inst", inst}});
  env.add_order("x-done", "manual", "P1", KEY, "buy", 25, Json{{"status", "complete"}, {"inst", inst}});
  const Json kept = Json::array({{{"account", "P1"}, {"order_ref", "x-exit"}, {"reason", "strategy_exit"}}});
  const Json only = op("ca1", {{"op", "cancel_all"}, {"account_ref", "P1"}});
  // The one working order is a strategy's exit, so there is nothing to cancel. The refusal still
  // lists it under "kept", with the reason it was left alone.
  EXPECT_EQ(outcome(only), "refused/no_open_orders");
  EXPECT_EQ(field(only, "orders"), Json::array());
  EXPECT_EQ(field(only, "kept"), kept);
  // Manual orders of any purpose and the strategies' entries go, oldest first.
  env.add_order("m-close", "manual", "P1", KEY, "sell", 25,
                Json{{"purpose", "close"}, {"inst", inst}, {"created_at", "2026-03-02T09:30:00.000+05:30"}});
  // Added after m-close but created ten minutes earlier. The answer lists it first, so the order
  // follows created_at and not the order of the rows.
  env.add_order("s-entry", "A", "P1", KEY, "buy", 25,
                Json{{"inst", inst}, {"created_at", "2026-03-02T09:20:00.000+05:30"}});
  const Json all = op("ca2", {{"op", "cancel_all"}, {"account_ref", "P1"}});
  EXPECT_EQ(outcome(all), "traded/");
  EXPECT_EQ(field(all, "orders"), Json::array({{{"account", "P1"}, {"order_ref", "s-entry"}},
                                        {{"account", "P1"}, {"order_ref", "m-close"}}}));
  EXPECT_EQ(field(all, "kept"), kept);
  settle();
  EXPECT_EQ(orders("order_ref='s-entry'")[0].status, OrderStatus::cancelled);
  EXPECT_EQ(orders("order_ref='m-close'")[0].status, OrderStatus::cancelled);
  EXPECT_EQ(orders("order_ref='x-exit'")[0].status, OrderStatus::open);
  // One audit row for each of the two cancelled orders and none for the exit that was kept.
  EXPECT_EQ(env.store.sql().q("SELECT * FROM audit WHERE what='cancel'").size(), 2u);
}

// ---- exit all

// The prices it names are kept only for the contracts a strategy it closes
// holds on the account: a price of another contract would move every
// strategy's money on it.
TEST_F(ManualOps, ExitAllClosesTheChosenStrategiesAndKeepsPricedReferences) {
  env.add_strategy("A");
  env.add_strategy("B");
  env.set_book("A", "P1", KEY, 50, inst_map());
  env.set_book("B", "P1", KEY, -25, inst_map());
  // A second contract that no strategy holds, used to see which of the named prices are kept.
  Json put = inst_map();
  put["type"] = "PE";
  const std::string PUT_KEY = Instrument::from_dict(put).key();
  auto exit_all = [&](const std::string& id, const Json& patch) {
    Json body = {{"op", "exit_all"}, {"account_ref", "P1"}};
    for (const auto& [k, v] : patch.items()) body[k] = v;
    const Json ack = op(id, body);
    // Lets the closes run to their end, so the next call meets the orders this one has left
    // behind.
    settle();
    return ack;
  };
  // (strategy, side, qty, why) of the closes: their alert ids end in an id of their own.
  auto exits = [&] {
    std::vector<std::tuple<std::string, std::string, std::int64_t, std::string>> out;
    // Cuts the last part off the alert id, which differs from run to run: "manual_exit_all:ex1:"
    // followed by its own id becomes "manual_exit_all:ex1".
    for (const OrderRow& o : orders("purpose='close'"))
      out.emplace_back(o.strategy, std::string(text(o.side)), o.qty, o.alert_id.substr(0, o.alert_id.rfind(':')));
    return out;
  };

  // C holds nothing, so nothing is closed, and the price named for the put is not reported as
  // seen.
  const Json none = exit_all("ex0", {{"strategy", "C"}, {"refs", {{PUT_KEY, {{"price", 0}}}}}});
  EXPECT_EQ(outcome(none), "refused/no_position");
  EXPECT_FALSE(none.contains("seen"));

  const Json named = exit_all(
      "ex1", {{"strategy", "B"}, {"refs", {{KEY, {{"price", 101}, {"bid", "100.5"}}}, {PUT_KEY, {{"ask", 90}}}}}});
  EXPECT_EQ(outcome(named), "traded/");
  EXPECT_EQ(field(named, "seen"), Json::array({"refs"}));
  // The call's price is kept under the day of the test clock, with the ask that was not sent
  // stored as null. The put's price from the same request is dropped, as the next check shows.
  EXPECT_EQ(env.store.kv().get("lastref:" + KEY, nullptr),
            (Json{{"day", "2026-03-02"},
                  {"ref", {{"price", 101}, {"bid", "100.5"}, {"ask", nullptr}}},
                  {"at", env.engine.stamp()}}));
  EXPECT_TRUE(env.store.kv().get("lastref:" + PUT_KEY, nullptr).is_null());
  using Exit = std::tuple<std::string, std::string, std::int64_t, std::string>;
  // B was short 25, so its close is a buy. A is not touched, because the operation named B.
  EXPECT_EQ(exits(), (std::vector<Exit>{{"B", "buy", 25, "manual_exit_all:ex1"}}));

  // No strategy named: every holder is closed; B's close already takes what it holds.
  const Json all = exit_all("ex2", {{"refs", Json::object()}});
  EXPECT_EQ(outcome(all), "traded/");
  EXPECT_FALSE(all.contains("seen"));
  EXPECT_EQ(exits(), (std::vector<Exit>{{"B", "buy", 25, "manual_exit_all:ex1"}, {"A", "sell", 50, "manual_exit_all:ex2"}}));
  EXPECT_TRUE(env.store.sql().one(
      "SELECT * FROM audit WHERE what='close_strategy' AND detail LIKE '%\"A\"%manual_exit_all:ex2%'"));
}

// ---- square-off

class SquareOff : public ManualOps {
 protected:
  // The creation dates make A the older of the two, which decides who is closed first when a
  // square-off names no strategy.
  SquareOff() {
    env.add_strategy("A", Json{{"created_at", "2026-01-01T09:00:00.000+05:30"}});
    env.add_strategy("B", Json{{"created_at", "2026-02-01T09:00:00.000+05:30"}});
  }
  // Carries a reference price by default, so a close can be priced without a quote. A patch adds
  // to these fields or replaces them.
  Json square(const std::string& id, const Json& patch) {
    Json body = {{"op", "square_off"}, {"account_ref", "P1"}, {"inst", inst_map()}, {"ref", {{"price", 100}}}};
    for (const auto& [k, v] : patch.items()) body[k] = v;
    return op(id, body);
  }
  // (strategy, side, qty, alert id) of the journalled rows.
  std::vector<std::tuple<std::string, std::string, std::int64_t, std::string>> closes() {
    // Every row with purpose close is listed, also one that a test put into the journal itself
    // before the operation ran.
    std::vector<std::tuple<std::string, std::string, std::int64_t, std::string>> out;
    for (const OrderRow& o : orders("purpose='close'"))
      out.emplace_back(o.strategy, std::string(text(o.side)), o.qty, o.alert_id);
    return out;
  }
};

TEST_F(SquareOff, NamedStrategiesRefuseWhatCannotBeClosed) {
  env.set_book("A", "P1", KEY, 100, inst_map());
  env.set_book("B", "P1", KEY, -50, inst_map());
  struct Case {
    std::string name;
    Json patch;
    std::string want;
  };
  // 125 is five whole lots, so the last row gets past the lot check and fails only on A's 100.
  // Unlike in a place, a price text that is no number is a bad order here and is not taken as a
  // missing price.
  const std::vector<Case> cases = {
      {"qty 0", {{"qty", 0}}, "refused/bad_order"},
      {"negative qty", {{"qty", -25}}, "refused/bad_order"},
      {"qty text that is no whole number", {{"qty", "2x"}}, "refused/bad_order"},
      {"price 0", {{"price", 0}}, "refused/bad_order"},
      {"a price text that is no number", {{"price", "abc"}}, "refused/bad_order"},
      {"NaN price", {{"price", "nan"}}, "refused/bad_order"},
      {"no instrument", {{"inst", "NIFTY"}}, "refused/bad_order"},
      {"not whole lots", {{"qty", 30}}, "refused/not_whole_lots"},
      {"a strategy that holds nothing", {{"strategy", "C"}}, "refused/no_position"},
      {"above the held quantity", {{"strategy", "A"}, {"qty", 125}}, "refused/qty_above_held"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from A, so that each row changes one thing about an otherwise valid close; the row
    // about C replaces the name.
    Json patch = {{"strategy", "A"}};
    for (const auto& [k, v] : c.patch.items()) patch[k] = v;
    EXPECT_EQ(outcome(square("r" + std::to_string(++n), patch)), c.want);
  }
  // Nothing is journalled and nothing is audited for a refused square-off.
  EXPECT_TRUE(orders().empty());
  EXPECT_FALSE(env.store.sql().one("SELECT * FROM audit WHERE what='manual_square_off'"));
}

TEST_F(SquareOff, ANamedStrategyIsClosedAtTheMarketWithoutAdoption) {
  env.set_book("A", "P1", KEY, 100, inst_map());
  env.set_book("B", "P1", KEY, 75, inst_map());
  const Json ack = square("sq1", {{"strategy", "A"}, {"qty", 50}, {"price", ""}});
  EXPECT_EQ(outcome(ack), "traded/");
  // Lists what the operation made use of. The empty price is not among it and is written to the
  // audit as null, which makes this a close at the market.
  EXPECT_EQ(field(ack, "seen"), Json::array({"qty", "ref", "strategy"}));
  EXPECT_EQ(closes(), (std::vector<std::tuple<std::string, std::string, std::int64_t, std::string>>{
                          {"A", "sell", 50, "manual_square_off:sq1"}}));
  const Json audit = loads(
      env.store.sql().one("SELECT detail FROM audit WHERE what='manual_square_off'")->at("detail").get<std::string>());
  EXPECT_EQ(audit, (Json{{"id", "sq1"}, {"inst", KEY}, {"qty", 50}, {"price", nullptr}, {"books", {"A"}}}));
}

TEST_F(SquareOff, WorkingEntriesDoNotCountAsHeldButWorkingExitsDo) {
  // A: +50 held with a manual-style buy of 50 still working; B: +50 held with
  // a sell of 50 working, so nothing is left to close.
  env.set_book("A", "P1", KEY, 50, inst_map());
  env.add_order("a-entry", "A", "P1", KEY, "buy", 50, Json{{"status", "open"}});
  env.set_book("B", "P1", KEY, 50, inst_map());
  env.add_order("b-exit", "B", "P1", KEY, "sell", 50, Json{{"status", "open"}, {"purpose", "close"}});
  // Counted with its working buy, A would have 100 and the 75 would pass. Only the 50 it really
  // holds can be closed.
  EXPECT_EQ(outcome(square("m1", {{"strategy", "A"}, {"qty", 75}})), "refused/qty_above_held");
  EXPECT_EQ(outcome(square("m2", {{"strategy", "B"}})), "refused/no_position");
  // A price turns the close into a limit order, and the alert id says so with
  // "manual_limit_close". The list below begins with B's exit, which the test added itself.
  EXPECT_EQ(outcome(square("m3", {{"strategy", "A"}, {"price", "99"}})), "traded/");
  EXPECT_EQ(closes(), (std::vector<std::tuple<std::string, std::string, std::int64_t, std::string>>{
                          {"B", "sell", 50, "a-b-exit"}, {"A", "sell", 50, "manual_limit_close:m3"}}));
}

TEST_F(SquareOff, WithoutANamedStrategyTheManualShareGoesFirstThenTheOldest) {
  using Close = std::tuple<std::string, std::string, std::int64_t, std::string>;
  struct Case {
    std::string id;
    Json patch;
    std::vector<Close> want;
  };
  // For 125 units the manual share gives its whole 50 and A the remaining 75 of its 100, so B is
  // not reached. Without a quantity all 225 are closed, in the same order.
  const std::vector<Case> cases = {
      {"sp1", {{"qty", 125}}, {{"manual", "sell", 50, "manual_square_off:sp1"}, {"A", "sell", 75, "manual_square_off:sp1"}}},
      {"sp2",
       Json::object(),
       {{"manual", "sell", 50, "manual_square_off:sp2"},
        {"A", "sell", 100, "manual_square_off:sp2"},
        {"B", "sell", 75, "manual_square_off:sp2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Both rows start from the same holdings. Orders or fills left by the first would lower what
    // the second can close.
    for (const char* t : {"orders", "book", "fills", "audit"}) env.store.sql().x(std::string("DELETE FROM ") + t);
    // Written in another order than the split's.
    env.set_book("B", "P1", KEY, 75, inst_map());
    env.set_book("A", "P1", KEY, 100, inst_map());
    env.set_book("manual", "P1", KEY, 50, inst_map());
    const Json ack = square(c.id, c.patch);
    EXPECT_EQ(outcome(ack), "traded/");
    EXPECT_EQ(closes(), c.want);
    EXPECT_EQ(field(ack, "orders").size(), c.want.size());
    const Json audit = loads(env.store.sql()
                                 .one("SELECT detail FROM audit WHERE what='manual_square_off'")
                                 ->at("detail")
                                 .get<std::string>());
    // The audit names the strategies that held the contract, not those that were closed: B is
    // listed for sp1 too, although nothing was taken from it.
    EXPECT_EQ(field(audit, "books"), Json::array({"manual", "A", "B"}));
    // Ends the closes of this pass before the next one empties the tables they write to.
    settle();
  }
}

// ---- errors

TEST_F(ManualOps, AJobThatFailsIsStillRecordedAndAnswered) {
  // An expiry that cannot be read is neither expired nor valid. It ends as bad_alert with a text,
  // and is recorded and acknowledged once like any other answer.
  const Json ack = op("bad-exp", {{"op", "resync"}}, {{"expires_at", "not a time"}});
  EXPECT_EQ(outcome(ack), "refused/bad_alert");
  EXPECT_EQ(keys_of(ack), (std::vector<std::string>{"t", "seq", "id", "result", "reason", "orders", "accounts", "text"}));
  EXPECT_FALSE(field(ack, "text").get<std::string>().empty());
  EXPECT_EQ(alert_row("bad-exp")["result"], "refused");
  EXPECT_EQ(env.rec.acks.size(), 1u);
  // An account row the store cannot read back is an error of the job; its
  // text reaches the answer cut to 200 characters.
  env.add_order("o-bad", "manual", "P1", KEY, "buy", 25, Json{{"side", std::string(300, 'x')}});
  // The stored side is 300 letters long and names no side, so reading the order fails inside the
  // job. The reason is error and not bad_alert, since the envelope itself was in order.
  const Json ack2 = op("bad-row", {{"op", "cancel"}, {"account_ref", "P1"}, {"order_ref", "o-bad"}});
  EXPECT_EQ(outcome(ack2), "refused/error");
  EXPECT_LE(field(ack2, "text").get<std::string>().size(), 200u);
  EXPECT_EQ(alert_row("bad-row")["reason"], "error");
  // The next job of the account is not held up by the failed one.
  EXPECT_EQ(outcome(op("after", {{"op", "noop"}, {"account_ref", "P1"}})), "refused/op_not_supported");
}

// ---- modify, against a fake broker

class Modify : public ::testing::Test {
 protected:
  // Sets up a live account with one open order, o1: 75 units, of which 25 are filled, at a price
  // of 100. The refusals below are measured against these numbers.
  Modify() : fake(dir.path()), env(fake.ca_file().string()) {
    test::TestDriver& d = test::install_test_driver("testbroker", "Test broker", fake.origin());
    d.masters = {fake.origin() + "/master.csv"};
    // The master list has the test contract with a lot of 25 and a tick of 0.05, under the same
    // key the orders use.
    fake.on("GET", "/master.csv",
            Reply::text(test::master_csv({{Instrument::from_dict(inst_map()).key(), "NIFTYCE", "T1", "E1", 25,
                                           dec("0.05"), 0}})));
    fake.on("GET", "/orders", Reply::json({{"data", Json::array()}}));
    // Logged in today, so the live block lets the modify through.
    env.acc_env.add("L1", "testbroker", Json::object(),
                    Json{{"access_token", "t1"}, {"_at", "2026-03-02T09:15:00.000+05:30"}},
                    Json{{"session_day", "2026-03-02"}});
    env.record();
    env.add_order("o1", "manual", "L1", KEY, "buy", 75,
                  Json{{"status", "open"}, {"broker_order_id", "B1"}, {"price", "100"}, {"filled_qty", 25},
                       {"inst", dumps(inst_map())}});
  }
  ~Modify() override { env.run(env.engine.placement().tasks().stop()); }

  // Aims at o1 unless the patch names another order. The envelope is sent without a sequence
  // number, which on_message accepts.
  Json modify(const std::string& id, const Json& patch) {
    Json body = {{"op", "modify"}, {"account_ref", "L1"}, {"order_ref", "o1"}};
    for (const auto& [k, v] : patch.items()) body[k] = v;
    const DateTime now = env.clock.now();
    Json e = {{"v", 1},          {"kind", "manual"},
              {"id", id},        {"client", "c1"},
              {"at", iso(now)},  {"expires_at", iso(now + std::chrono::seconds(30))},
              {"body", body}};
    return env.run(env.engine.on_message(env.sign(e), nullptr, "zentrovia"));
  }
  // Counts the calls on the path of o1, whose id at the broker is B1.
  std::size_t modify_calls() const {
    std::size_t n = 0;
    for (const Received& r : fake.requests()) n += r.path() == "/orders/B1/modify";
    return n;
  }
  Json row() { return *env.store.sql().one("SELECT qty, price FROM orders WHERE order_ref='o1'"); }

  // The order of these members matters: the fake broker works in dir, and env takes the broker's
  // certificate file when it is built. They go in reverse, so the engine is gone before the broker
  // it talks to.
  test::TempDir dir;
  test::FakeBroker fake;
  test::EngineEnv env;
};

TEST_F(Modify, RefusalsLeaveTheOrderAndMakeNoBrokerCall) {
  // Each extra order is closed to changes in its own way: it belongs to a strategy, is a close at
  // the market, is a limit close whose price alone may change, or has not been accepted by the
  // broker yet. The two closes differ in the prefix of their alert id.
  env.add_order("o-strat", "s1", "L1", KEY, "buy", 25, Json{{"status", "open"}, {"broker_order_id", "B2"}});
  env.add_order("o-mkt", "manual", "L1", KEY, "sell", 25,
                Json{{"status", "open"}, {"broker_order_id", "B3"}, {"purpose", "close"},
                     {"alert_id", "manual_square_off:x"}});
  env.add_order("o-lim", "manual", "L1", KEY, "sell", 25,
                Json{{"status", "open"}, {"broker_order_id", "B4"}, {"purpose", "close"},
                     {"alert_id", "manual_limit_close:x"}, {"inst", dumps(inst_map())}});
  env.add_order("o-sent", "manual", "L1", KEY, "buy", 25, Json{{"status", "sent"}});
  struct Case {
    std::string name;
    Json patch;
    std::string want;
  };
  // The new quantity is the total of the order, not what is still open. Setting 25 is refused
  // because 25 have already filled, and 60 because it is no multiple of the lot.
  const std::vector<Case> cases = {
      {"unknown order", {{"order_ref", "nope"}}, "refused/order_not_found"},
      {"a strategy's order", {{"order_ref", "o-strat"}, {"price", 90}}, "refused/strategy_order"},
      {"a market square-off close", {{"order_ref", "o-mkt"}, {"price", 90}}, "refused/strategy_order"},
      {"a limit close's quantity", {{"order_ref", "o-lim"}, {"qty", 50}}, "refused/close_price_only"},
      {"not at the broker yet", {{"order_ref", "o-sent"}, {"price", 90}}, "refused/order_not_open"},
      {"nothing to change", {{"qty", ""}, {"price", ""}}, "refused/bad_order"},
      {"a price that is no number", {{"price", "abc"}}, "refused/bad_order"},
      {"an infinite price", {{"price", "inf"}}, "refused/bad_order"},
      {"qty text with a fraction", {{"qty", "1.5"}}, "refused/bad_order"},
      {"not whole lots", {{"qty", 60}}, "refused/not_whole_lots"},
      {"down to what has filled", {{"qty", 25}}, "refused/qty_below_filled"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(modify("r" + std::to_string(++n), c.patch)), c.want);
  }
  // Set after the table, so that it plays no part there. 100 is a whole number of lots and more
  // than has filled, which leaves the limit of 75 as the reason for the refusal.
  env.set(Json{{"freeze_qty", {{"NIFTY", 75}}}});
  EXPECT_EQ(outcome(modify("frz", {{"qty", 100}})), "refused/above_freeze_qty");
  EXPECT_EQ(modify_calls(), 0u);
  EXPECT_EQ(row(), (Json{{"qty", 75}, {"price", "100"}}));
}

TEST_F(Modify, AnAcceptedPriceChangeKeepsTheQuantity) {
  fake.on("POST", "/orders/B1/modify", Reply::json({{"order_id", "B1"}}));
  const Json ack = modify("ok", {{"price", "99.5"}});
  EXPECT_EQ(outcome(ack), "traded/");
  EXPECT_EQ(field(ack, "orders"), Json::array({{{"account", "L1"}, {"order_ref", "o1"}}}));
  ASSERT_EQ(modify_calls(), 1u);
  for (const Received& r : fake.requests()) {
    if (r.path() == "/orders/B1/modify") {
      // The patch named only a price, yet the broker is sent the full quantity of 75, not the 50
      // still open.
      EXPECT_EQ(loads(r.body)["qty"], 75);
    }
  }
  EXPECT_EQ(row(), (Json{{"qty", 75}, {"price", "99.5"}}));
  EXPECT_TRUE(env.store.sql().one("SELECT * FROM audit WHERE what='manual_modify'"));
}

TEST_F(Modify, ABrokerRefusalIsCutAndNotAudited) {
  fake.on("POST", "/orders/B1/modify", Reply::json({{"message", std::string(300, 'r')}}, 400));
  const Json ack = modify("rej", {{"qty", 100}});
  EXPECT_EQ(outcome(ack), "refused/broker_rejected");
  // Of the broker's 300 letters the first 200 reach the sender.
  EXPECT_EQ(field(ack, "text"), std::string(200, 'r'));
  EXPECT_EQ(row(), (Json{{"qty", 75}, {"price", "100"}}));
  // The pattern also matches manual_modify_failed, so a clear refusal by the broker leaves neither
  // kind of audit row.
  EXPECT_FALSE(env.store.sql().one("SELECT * FROM audit WHERE what LIKE 'manual_modify%'"));
}

TEST_F(Modify, ABrokerSlowerThanTheLimitFailsWithAnEmptyText) {
  // The broker does accept the change, but after the engine has stopped waiting. The sleep has to
  // stay longer than the engine's limit, or this would become an accepted change.
  fake.on("POST", "/orders/B1/modify", [](const Received&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    return Reply::json({{"order_id", "B1"}});
  });
  const Json ack = modify("slow", {{"price", 95}});
  EXPECT_EQ(outcome(ack), "refused/modify_failed");
  EXPECT_EQ(field(ack, "text"), "");
  // Unlike a refusal, a call without an answer is audited, since the broker may have made the
  // change. The order's row keeps its old price until something confirms a new one.
  EXPECT_EQ(env.store.sql().q("SELECT detail FROM audit WHERE what='manual_modify_failed'").size(), 1u);
  EXPECT_EQ(row(), (Json{{"qty", 75}, {"price", "100"}}));
}

}  // namespace
}  // namespace executor
