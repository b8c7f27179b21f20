// What blocks removals, strategy deletion, paper orphans and book_qty.
#include <gtest/gtest.h>

#include <mutex>

#include "executor/brokers/paper/paper_exchange.h"
#include "executor/ledger/strategies.h"
#include "executor/store/sql/sql.h"
#include "tests/support/engine_env.h"

namespace executor {
namespace test_removal {

// The key fields are split by bars: exchange, underlying, option type, expiry and strike. The
// tests compare these strings directly with the inst_key column, so both must stay in exactly this
// form.
const std::string NIFTY = "NFO|NIFTY|CE|2026-03-26|22000";
const std::string BANK = "NFO|BANKNIFTY|PE|2026-03-26|48000";

// Each test gets its own env, and with it its own store. Tests write rows straight into that
// store, call the engine's registry or tracking part, and then read back the returned sentence,
// the rows and the recorded events. The paper exchange is different: brokers::EXCHANGE is one
// object for the whole process.
class Removal : public ::testing::Test {
 protected:
  test::EngineEnv env;
  // A reference into env, so env has to be declared above it: members are initialised in the order
  // of their declaration.
  Engine& engine = env.engine;
  // The executor restarts with these saved paper books (account -> id -> record).
  void restart_with(const Json& orders, int ids) {
    // The state must be in the store before attach runs, because the tests expect the exchange to
    // know these orders afterwards. Positions and quotes are saved empty.
    env.store.kv().put(brokers::STATE_KEY,
                  Json{{"orders", orders}, {"pos", Json::object()}, {"quotes", Json::object()}, {"ids", ids}});
    {
      // Orders left in the process-wide exchange would make this look like a running exchange
      // instead of a restarted one. The inner block limits the lock to the clear, so it is
      // released before attach is called.
      std::lock_guard guard(brokers::EXCHANGE.lock);
      brokers::EXCHANGE.orders.clear();
    }
    brokers::EXCHANGE.attach(env.store);
  }
};

// Every blocker sentence, with its counts, in one table.
TEST_F(Removal, BlockerSentences) {
  // The three accounts cover how an account is named in a sentence: A2 has an empty label and
  // appears as its id, while A3 appears as Third.
  env.add_paper("A1");
  env.add_paper("A2", {{"label", ""}});
  env.add_paper("A3", {{"label", "Third"}});
  env.add_strategy("s1", {{"name", "Alpha"}});
  env.add_strategy("s2", {{"name", ""}});

  struct Case {
    std::string what;
    std::function<void()> setup;
    // A separate function from setup, so the question is put only after the case's rows exist.
    std::function<std::string()> ask;
    std::string want;
  };
  std::vector<Case> cases = {
      {"delete: positions in two strategies, one without a row",
       [&] {
         env.set_book("s1", "A1", NIFTY, 75);
         // No strategies row has this id, so the sentence falls back to the id itself. The short
         // quantity counts as an open position just as the long one does.
         env.set_book("zz-ghost", "A1", NIFTY, -75);
         // A book row with quantity 0 is not a position, which is why s2 is missing from the
         // expected list.
         env.set_book("s2", "A1", BANK, 0);
         // This order is working too, yet the expected sentence speaks only of positions: they are
         // reported ahead of orders.
         env.add_order("o1", "s1", "A1", NIFTY, "buy", 75);
       },
       [&] { return engine.registry().account_delete_block("A1"); },
       "This account still has open positions (Alpha, zz-ghost). Close them first, then delete the account."},
      {"delete: one working order", [&] { env.add_order("o1", "s1", "A1", NIFTY, "buy", 75, {{"status", "open"}}); },
       [&] { return engine.registry().account_delete_block("A1"); },
       "This account has 1 order still working with the broker. Wait for it to finish or cancel it, then delete."},
      {"delete: two working orders, terminal ones ignored",
       [&] {
         // An order in status unknown may still be live at the broker, so it blocks like a pending
         // one. With o3 complete, the count is 2 and the sentence takes its plural form.
         env.add_order("o1", "s1", "A1", NIFTY, "buy", 75, {{"status", "unknown"}});
         env.add_order("o2", "s2", "A1", NIFTY, "sell", 75, {{"status", "pending"}});
         env.add_order("o3", "s2", "A1", NIFTY, "sell", 75, {{"status", "complete"}});
       },
       [&] { return engine.registry().account_delete_block("A1"); },
       "This account has 2 orders still working with the broker. Wait for them to finish or cancel them, then "
       "delete."},
      {"delete: nothing", [] {}, [&] { return engine.registry().account_delete_block("A1"); }, ""},
      {"logout: positions do not block", [&] { env.set_book("s1", "A1", NIFTY, 75); },
       [&] { return engine.registry().account_logout_block("A1"); }, ""},
      {"logout: two working orders",
       [&] {
         env.add_order("o1", "s1", "A1", NIFTY, "buy", 75, {{"status", "sent"}});
         // No status is given here, and the count of 2 shows that an order with the helper's
         // default status is a working one.
         env.add_order("o2", "s1", "A1", BANK, "buy", 75);
       },
       [&] { return engine.registry().account_logout_block("A1"); },
       "This account has 2 orders still working with the broker. Wait for them to finish or cancel them, then log "
       "out."},
      {"unmap: only the second of three",
       [&] { env.add_order("o1", "s1", "A2", NIFTY, "buy", 75, {{"status", "open"}}); },
       [&] { return engine.registry().unmap_block("s1", {"A1", "A2", "A3"}); },
       "A2 still has open positions or working orders for this strategy. Close them first (Close positions in this "
       "strategy's row on the Strategies page), then untick it."},
      {"unmap: two, one without a row",
       [&] {
         // Only rows of the strategy being unmapped matter. A1 is asked about but holds a position
         // of s2 alone, so it is not named; A3 shows its label, and gone, having no account row,
         // shows its id.
         env.set_book("s1", "A3", NIFTY, 75);
         env.set_book("s1", "gone", NIFTY, 75);
         env.set_book("s2", "A1", NIFTY, 75);
       },
       [&] { return engine.registry().unmap_block("s1", {"A1", "A3", "gone"}); },
       "Third, gone still have open positions or working orders for this strategy. Close them first (Close positions in "
       "this strategy's row on the Strategies page), then untick them."},
      {"unmap: nothing asked", [] {}, [&] { return engine.registry().unmap_block("s1", {}); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only book and orders are emptied between cases. The accounts and strategies added at the top
    // stay, since every case relies on them.
    for (const char* t : {"book", "orders"}) env.store.sql().x(std::string("DELETE FROM ") + t);
    c.setup();
    EXPECT_EQ(c.ask(), c.want);
  }
}

TEST_F(Removal, DeletionRefusals) {
  env.add_strategy("s1", {{"name", "Alpha"}, {"source", "zentrovia"}});
  env.add_strategy("quiet", {{"name", "Quiet"}, {"source", ""}});
  // A refusal comes as one of two exception types, and not_found says which: NotFoundError for a
  // strategy without a row, RefusedError for one that exists but may not be deleted now.
  struct Case {
    std::string what;
    std::function<void()> setup;
    std::string sid;
    bool not_found;
    std::string want;
  };
  // The order matters for the two manual cases. Strategy rows are not cleared between cases, so
  // the one that expects no manual row has to run before the one that adds it.
  std::vector<Case> cases = {
      {"no row", [] {}, "nope", true, "No such strategy."},
      {"manual without a row", [] {}, "manual", true, "No such strategy."},
      {"manual", [&] { env.add_strategy("manual", {{"source", "manual"}}); }, "manual", false,
       "Manual orders can't be deleted."},
      {"standby", [&] { engine.decider().set_pair_block([] { return std::string("this executor is on standby: the other"); }); },
       "s1", false,
       "This is the standby executor. Delete the strategy on the active one; the change reaches this one by itself."},
      {"three positions",
       [&] {
         // Positions are counted per book row, whatever their sign or account: 75, -30 and 75 make
         // 3, and the row with 0 is skipped.
         env.set_book("s1", "A1", NIFTY, 75);
         env.set_book("s1", "A1", BANK, -30);
         env.set_book("s1", "A2", NIFTY, 75);
         env.set_book("s1", "A3", NIFTY, 0);
       },
       "s1", false, "Alpha still has 3 open positions. Close them first (Close positions in its row), then delete."},
      {"one position", [&] { env.set_book("s1", "A1", NIFTY, 75); }, "s1", false,
       "Alpha still has 1 open position. Close it first (Close positions in its row), then delete."},
      {"one working order", [&] { env.add_order("o1", "s1", "A1", NIFTY, "buy", 75); }, "s1", false,
       "Alpha has 1 order still working with the broker. Wait for it to finish or cancel it, then delete."},
      {"two working orders",
       [&] {
         env.add_order("o1", "s1", "A1", NIFTY, "buy", 75);
         env.add_order("o2", "s1", "A2", NIFTY, "buy", 75, {{"status", "open"}});
       },
       "s1", false,
       "Alpha has 2 orders still working with the broker. Wait for them to finish or cancel them, then delete."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* t : {"book", "orders"}) env.store.sql().x(std::string("DELETE FROM ") + t);
    // This goes before setup so that a block set by one case does not leak into the next. Without
    // it, the cases after standby would get the standby sentence instead of their own.
    engine.decider().set_pair_block([] { return std::string(); });
    c.setup();
    try {
      engine.registry().delete_strategy(c.sid, engine.decider().pair_block());
      // Reached only when nothing was thrown. ADD_FAILURE does not end the test, so the remaining
      // cases still run.
      ADD_FAILURE() << "not refused";
    } catch (const NotFoundError& e) {
      EXPECT_TRUE(c.not_found);
      EXPECT_EQ(e.what(), c.want);
    } catch (const RefusedError& e) {
      EXPECT_FALSE(c.not_found);
      EXPECT_EQ(e.what(), c.want);
    }
  }
  // A refused deletion must change nothing, so after all the attempts the row of s1 is still
  // there.
  EXPECT_FALSE(env.store.sql().q("SELECT 1 FROM strategies WHERE id='s1'").empty());
}

// Two conditions must meet for the standby refusal: the strategy has a source, and the block text
// says standby. Each half of the test takes one of them away and expects the deletion to go
// through.
TEST_F(Removal, StandbyOnlyStopsStrategiesWithASource) {
  env.add_strategy("quiet", {{"name", "Quiet"}, {"source", nullptr}});
  env.add_strategy("s1", {{"name", "Alpha"}, {"source", "zentrovia"}});
  engine.decider().set_pair_block([] { return std::string("this executor is on standby: the other executor is active"); });
  EXPECT_EQ(engine.registry().delete_strategy("quiet", engine.decider().pair_block()), (Json{{"ok", true}, {"name", "Quiet"}, {"source", nullptr}}));
  // This block is not empty either, but it speaks of taking over. The deletion passes although s1
  // has a source, so the wording of the block decides and not merely its presence.
  engine.decider().set_pair_block([] { return std::string("this executor is taking over from the other one"); });
  EXPECT_EQ(engine.registry().delete_strategy("s1", engine.decider().pair_block())["ok"], true);
}

TEST_F(Removal, DeletionRemovesStateAndKeepsHistory) {
  env.add_strategy("s1", {{"name", "Alpha"}, {"source", "zentrovia"}});
  env.add_strategy("s2", {{"name", "Beta"}});
  // An earlier entry, there to prove that a deletion adds to this record and does not replace it.
  env.store.kv().put("deleted_systems", Json{{"older", "2026-01-01T00:00:00.000+05:30"}});
  // A flat book row and a finished order do not block the deletion, but they fare differently: the
  // book row is removed as state, the order row is kept as history.
  env.set_book("s1", "A1", NIFTY, 0);
  env.add_order("o1", "s1", "A1", NIFTY, "buy", 75, {{"status", "complete"}});
  Strategies(env.store).set_last_seq("s1", 9);
  env.store.sql().x("INSERT INTO opened_trades(strategy, trade_id, at) VALUES('s1', 't', 'x')");
  env.store.sql().x("INSERT INTO fills(ts, strategy) VALUES('t', 's1')");
  // Only p1 names s1 in its plan. The empty, null and malformed plans must neither stop the
  // deletion nor be taken for a match, so 4 of the 5 rows remain, with p2 first by alert_id.
  for (auto [id, plan] : std::vector<std::pair<std::string, Json>>{{"p1", R"({"strategy": "s1", "plan": []})"},
                                                                   {"p2", R"({"strategy": "s2"})"},
                                                                   {"p3", ""},
                                                                   {"p4", nullptr},
                                                                   {"p5", "{not json"}})
    env.store.sql().upsert("pending_confirm", Json{{"alert_id", id}, {"plan", plan}}, "alert_id");
  env.store.kv().put("target:s1", 1);
  env.store.kv().put("kill:s1", true);
  // Unlike the target and kill keys, this day-stamped key is expected to survive the deletion.
  env.store.kv().put("money_stop:2026-03-02:s1:A1", true);

  EXPECT_EQ(engine.registry().delete_strategy("s1", engine.decider().pair_block()), (Json{{"ok", true}, {"name", "Alpha"}, {"source", "zentrovia"}}));
  auto n = [&](const std::string& sql) { return env.store.sql().q(sql).size(); };
  EXPECT_EQ(n("SELECT 1 FROM strategies WHERE id='s1'"), 0u);
  EXPECT_EQ(n("SELECT 1 FROM strategies WHERE id='s2'"), 1u);
  for (const char* t : {"book", "strategy_seq", "opened_trades"})
    EXPECT_EQ(n(std::string("SELECT 1 FROM ") + t + " WHERE strategy='s1'"), 0u) << t;
  for (const char* t : {"orders", "fills"}) EXPECT_EQ(n(std::string("SELECT 1 FROM ") + t + " WHERE strategy='s1'"), 1u) << t;
  auto confirms = env.store.sql().q("SELECT alert_id FROM pending_confirm ORDER BY alert_id");
  // An assertion that ends the test, because the next line indexes into the result.
  ASSERT_EQ(confirms.size(), 4u);
  EXPECT_EQ(confirms[0]["alert_id"], "p2");
  EXPECT_TRUE(env.store.kv().get("target:s1").is_null());
  EXPECT_TRUE(env.store.kv().get("kill:s1").is_null());
  EXPECT_EQ(env.store.kv().get("money_stop:2026-03-02:s1:A1"), true);
  // The mark holds the time of deletion. Comparing it with a fresh stamp works only while the
  // test's clock reads the same as it did during the deletion.
  EXPECT_EQ(env.store.kv().get("deleted_systems"),
            (Json{{"older", "2026-01-01T00:00:00.000+05:30"}, {"s1", engine.stamp()}}));
  // The detail is matched as exact text, so a change in the key order or spacing of the written
  // JSON makes this count 0.
  EXPECT_EQ(n("SELECT 1 FROM audit WHERE who='ui' AND what='strategy_deleted' AND "
              "detail='{\"strategy\": \"s1\", \"name\": \"Alpha\", \"source\": \"zentrovia\"}'"),
            1u);
  // Another source leaves the deletion record alone.
  engine.registry().delete_strategy("s2", engine.decider().pair_block());
  EXPECT_FALSE(engine.registry().deleted_systems().contains("s2"));
}

// Whatever was removed before the failure must come back, so all the steps of a deletion have to
// stand or fall together. The checks cover the strategy row, its sequence number, its target and
// the audit row.
TEST_F(Removal, AFailedDeletionLeavesTheStrategyWhole) {
  env.add_strategy("s1", {{"name", "Alpha"}, {"source", "zentrovia"}});
  Strategies(env.store).set_last_seq("s1", 9);
  env.store.kv().put("target:s1", 1);
  // The deletion record cannot be written: the last step fails.
  env.store.sql().x(
      "CREATE TRIGGER no_marks BEFORE INSERT ON kv WHEN NEW.k='deleted_systems' "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  EXPECT_THROW(engine.registry().delete_strategy("s1", engine.decider().pair_block()), DbError);
  EXPECT_EQ(env.store.sql().q("SELECT 1 FROM strategies WHERE id='s1'").size(), 1u);
  EXPECT_EQ(Strategies(env.store).last_seq("s1"), 9);
  EXPECT_EQ(env.store.kv().get("target:s1"), 1);
  EXPECT_TRUE(env.store.sql().q("SELECT 1 FROM audit WHERE what='strategy_deleted'").empty());
}

// The sweep settles working orders that the paper exchange no longer backs. Of the six orders
// below, three are closed out: never, which was not sent; lost, whose PX-9 the exchange does not
// hold; and orphan, whose account has no row. The order held is backed by PX-1, live belongs to a
// live account, and done is already finished.
TEST_F(Removal, PaperOrphansAfterARestoredExchange) {
  env.add_paper("P1");
  env.add_live("L1");
  // The saved exchange state holds one order of P1; the executor restarts.
  restart_with(Json{{"P1", {{"PX-1", {{"id", "PX-1"}, {"status", "open"}, {"day", "2026-03-02"}}}}}}, 1);
  env.add_order("held", "s1", "P1", NIFTY, "buy", 75, {{"status", "open"}, {"broker_order_id", "PX-1"}});
  env.add_order("never", "s1", "P1", NIFTY, "buy", 75, {{"status", "new"}});
  env.add_order("lost", "s1", "P1", NIFTY, "buy", 75, {{"status", "sent"}, {"broker_order_id", "PX-9"}});
  env.add_order("live", "s1", "L1", NIFTY, "buy", 75, {{"status", "open"}, {"broker_order_id", "B1"}});
  env.add_order("orphan", "s1", "deleted-acct", NIFTY, "buy", 75, {{"status", "pending"}});
  env.add_order("done", "s1", "P1", NIFTY, "buy", 75, {{"status", "complete"}});
  // Recording begins after the rows are in place, so the events counted below come from the sweep.
  env.record();

  EXPECT_EQ(engine.tracking().paper_orphans(), 3);
  auto order = [&](const std::string& ref) {
    return env.store.sql().one("SELECT status, message, updated_at FROM orders WHERE order_ref=?", {ref}).value();
  };
  EXPECT_EQ(order("held")["status"], "open");
  EXPECT_EQ(order("never")["status"], "failed");
  EXPECT_EQ(order("never")["message"], "never sent (the executor stopped before sending it)");
  EXPECT_EQ(order("never")["updated_at"], engine.stamp());
  EXPECT_EQ(order("lost")["status"], "cancelled");
  EXPECT_EQ(order("lost")["message"], "lost when the executor restarted (paper)");
  EXPECT_EQ(order("orphan")["status"], "failed");
  EXPECT_EQ(order("live")["status"], "open");
  EXPECT_EQ(order("done")["status"], "complete");
  // One order event for each order closed out, matching the returned 3.
  EXPECT_EQ(env.rec.of("order").size(), 3u);
  // Only the order the exchange lost is told here: an entry never sent is
  // told by its group's end, as a refused placement is.
  auto notices = env.rec.of("notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["text"], "1 paper order still working before the restart was closed out (the paper "
                                "exchange had lost it). Check the positions of the systems involved.");
  EXPECT_EQ(notices[0]["level"], "warn");
  EXPECT_EQ(env.store.sql().q("SELECT 1 FROM audit WHERE what='paper_orphans' AND detail='{\"orders\": 3}'").size(),
            1u);
  // A second run finds nothing: no notice, no audit row.
  EXPECT_EQ(engine.tracking().paper_orphans(), 0);
  EXPECT_EQ(env.rec.of("notice").size(), 1u);
}

TEST_F(Removal, APaperOrderSentWithoutItsIdIsFoundByTagAndItsFillBooked) {
  env.add_paper("P1");
  // The exchange filled the order and saved its state; the executor stopped
  // before it recorded the order's id. A second order of the same tag on
  // another account, and one already claimed by another row, are not it.
  auto rec = [](const std::string& id, const std::string& tag, const std::string& status, int filled) {
    return Json{{"id", id},         {"tag", tag},   {"status", status},  {"inst_key", NIFTY}, {"side", "buy"},
                {"qty", 75},        {"price", "101"}, {"filled", filled}, {"avg", filled ? Json("100.5") : Json()},
                {"day", brokers::_today()}};  // the exchange keeps finished orders of its own day
  };
  restart_with(Json{{"P1", {{"PX-1", rec("PX-1", "ABCD00001", "complete", 75)},
                            {"PX-2", rec("PX-2", "ABCD00002", "open", 0)},
                            {"PX-3", rec("PX-3", "ABCD00003", "complete", 75)}}},
                    {"P2", {{"PX-4", rec("PX-4", "ABCD00004", "complete", 75)}}}},
               4);
  // Neither this row nor the next has a broker_order_id, so the tag is the only link to PX-1 and
  // PX-2.
  env.add_order("filled", "s1", "P1", NIFTY, "buy", 75, {{"status", "sent"}, {"tag", "ABCD00001"}});
  env.add_order("resting", "s1", "P1", NIFTY, "buy", 75, {{"status", "unknown"}, {"tag", "ABCD00002"}});
  env.add_order("claimed", "s1", "P1", NIFTY, "buy", 75, {{"status", "complete"}, {"broker_order_id", "PX-3"}});
  // The tag leads to PX-3, but the row above already holds that id. Taking it again would book one
  // fill of 75 twice, so this order counts as never sent.
  env.add_order("copy", "s1", "P1", NIFTY, "buy", 75, {{"status", "sent"}, {"tag", "ABCD00003"}});
  // PX-4 carries this tag but sits under P2. The search stays within the order's own account, so
  // nothing is found.
  env.add_order("elsewhere", "s1", "P1", NIFTY, "buy", 75, {{"status", "sent"}, {"tag", "ABCD00004"}});
  env.record();

  // Only copy and elsewhere are counted. Orders matched by tag are relinked, not closed out.
  EXPECT_EQ(engine.tracking().paper_orphans(), 2);
  auto order = [&](const std::string& ref) {
    return env.store.sql()
        .one("SELECT status, broker_order_id, filled_qty FROM orders WHERE order_ref=?", {ref})
        .value();
  };
  // The sweep writes only the recovered id. Status and filled quantity stay untouched, leaving the
  // fill to the normal path, which can then apply it once.
  EXPECT_EQ(order("filled"), (Json{{"status", "sent"}, {"broker_order_id", "PX-1"}, {"filled_qty", 0}}));
  EXPECT_EQ(order("resting")["broker_order_id"], "PX-2");
  EXPECT_EQ(order("copy")["status"], "failed");
  EXPECT_EQ(order("elsewhere")["status"], "failed");
  // The next book read applies the fill as for any order.
  env.run(engine.tracking().read_and_apply("P1"));
  EXPECT_EQ(order("filled"), (Json{{"status", "complete"}, {"broker_order_id", "PX-1"}, {"filled_qty", 75}}));
  EXPECT_EQ(order("resting")["status"], "open");
  // The 75 comes from the order filled alone: resting has no fill yet, and the one marked claimed
  // was already complete.
  EXPECT_EQ(env.store.sql().one("SELECT qty FROM book WHERE strategy='s1' AND account_ref='P1'").value()["qty"], 75);
}

TEST_F(Removal, PaperOrphansAreToldInTheirNumber) {
  env.add_paper("P1");
  struct Case {
    // How many orders of each kind a case adds: ones the exchange has lost, and closing orders
    // that were never sent. Unlike an unsent entry, an unsent close gets a notice, because its
    // position remains open.
    int lost, unsent_closes;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {2, 0,
       {"2 paper orders still working before the restart were closed out (the paper exchange had lost them). Check "
        "the positions of the systems involved."}},
      {0, 1,
       {"1 paper closing order was never sent (the executor stopped before sending it); the positions stay open "
        "until closed again."}},
      {0, 2,
       {"2 paper closing orders were never sent (the executor stopped before sending them); the positions stay open "
        "until closed again."}},
  };
  env.record();
  // Counts on across the cases and is not reset, since the orders table is not emptied and each
  // order_ref has to stay distinct. Orders from earlier cases are already closed out, so they do
  // not add to later counts.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.texts.front());
    // Drops the notices of the previous case, so that the comparison below sees this case's alone.
    env.rec.events.clear();
    for (int i = 0; i < c.lost; ++i)
      env.add_order("lost" + std::to_string(++n), "s1", "P1", NIFTY, "buy", 75,
                    {{"status", "open"}, {"broker_order_id", "PX-" + std::to_string(n)}});
    for (int i = 0; i < c.unsent_closes; ++i)
      env.add_order("close" + std::to_string(++n), "s1", "P1", NIFTY, "sell", 75, {{"purpose", "close"}, {"inst", dumps(Instrument::from_key(NIFTY).to_dict())}});
    EXPECT_EQ(engine.tracking().paper_orphans(), c.lost + c.unsent_closes);
    std::vector<std::string> texts;
    for (const Json& notice : env.rec.of("notice")) texts.push_back(notice["text"]);
    // The whole list is compared, so an extra notice fails the case as surely as a wrong sentence.
    EXPECT_EQ(texts, c.texts);
  }
}

// The pair is the booked quantity and the signed remainder of working orders, buys positive and
// sells negative. With no book row the first is 0; a sell of 75 with 25 applied leaves -(75 - 25)
// = -50.
TEST_F(Removal, BookQtyAddsWhatWorkingOrdersHaveNotApplied) {
  env.add_order("s", "s1", "A1", NIFTY, "sell", 75, {{"applied_qty", 25}, {"status", "open"}});
  EXPECT_EQ(engine.registry().book_qty("s1", "A1", NIFTY), (std::pair<std::int64_t, std::int64_t>(0, -50)));
  // A null applied quantity counts as 0, so the full 75 of the sell is outstanding.
  env.store.sql().x("UPDATE orders SET applied_qty=NULL");
  EXPECT_EQ(engine.registry().book_qty("s1", "A1", NIFTY).second, -75);
  env.set_book("s1", "A1", NIFTY, 150);
  // The remainder is 50 - 60 = -10, which together with the sell's -75 gives the -85 expected
  // below.
  env.add_order("b", "s1", "A1", NIFTY, "buy", 50, {{"applied_qty", 60}});
  // This order on another account and the finished one after it must both stay out of the sum;
  // either would raise it by 50.
  env.add_order("other", "s1", "A2", NIFTY, "buy", 50);
  env.add_order("finished", "s1", "A1", NIFTY, "buy", 50, {{"status", "complete"}});
  // An over-applied order counts as computed (no floor at 0).
  EXPECT_EQ(engine.registry().book_qty("s1", "A1", NIFTY), (std::pair<std::int64_t, std::int64_t>(150, -85)));
}

}  // namespace
}  // namespace executor
