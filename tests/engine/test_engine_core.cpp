// The engine's module functions, its construction and its row readers.
#include <gtest/gtest.h>

#include "tests/support/engine_env.h"
#include "tests/support/engine_peer.h"
#include "executor/store/sql/sql.h"

namespace executor {
namespace test_engine_core {

// The word test ignores case, outer blanks and closing full stops, so "Rejected" and "trigger
// pending.." both give an empty text. A reply that is kept loses only its outer blanks:
// "Insufficient margin." still ends in its full stop.
TEST(OrderMessage, StatusWordsAreDroppedOtherRepliesTrimmed) {
  struct Case {
    Json msg;
    std::string want;
  };
  // Json values that are not text come first through the same rule: null, false and 0 count as no
  // message, while 42 becomes the text "42".
  for (const Case& c : std::vector<Case>{{nullptr, ""},
                                         {"", ""},
                                         {".", ""},
                                         {false, ""},
                                         {0, ""},
                                         {"  ok  ", ""},
                                         {"Rejected", ""},
                                         {"Order placed successfully.", ""},
                                         {"trigger pending..", ""},
                                         {"  Insufficient margin. ", "Insufficient margin."},
                                         {42, "42"}}) {
    EXPECT_EQ(order_message(c.msg), c.want) << c.msg.dump();
  }
}

TEST(StrategyIds, LocalIdJoinsClientAndRealRemoteOnly) {
  EXPECT_EQ(local_sid("42", "abc"), "42:abc");
  EXPECT_EQ(local_sid("", "abc"), "abc");
  // Without a remote id there is no strategy to name, so the client alone gives an empty id rather
  // than "42:". The "*" below is likewise left without a prefix.
  EXPECT_EQ(local_sid("42", ""), "");
  EXPECT_EQ(local_sid("42", "*"), "*");
}

TEST(StrategyIds, EnvelopeIdsCountOnlyTheSignalServicesClient) {
  Json env = {{"client", 42}, {"strategy", {{"id", "abc"}}}};
  EnvIds z = env_ids(env, "zentrovia");
  EXPECT_EQ(z.client, "42");
  EXPECT_EQ(z.remote, "abc");
  EXPECT_EQ(z.sid, "42:abc");
  // The same envelope under another source loses its client, so the id is plain "abc" and not
  // "42:abc".
  EnvIds tv = env_ids(env, "tv:1");
  EXPECT_EQ(tv.client, "");
  EXPECT_EQ(tv.sid, "abc");
  // Zero counts as empty, for the client and the remote id alike.
  EnvIds zero = env_ids(Json{{"client", 0}, {"strategy", {{"id", 0}}}}, "zentrovia");
  EXPECT_EQ(zero.client, "");
  EXPECT_EQ(zero.sid, "");
  EnvIds none = env_ids(Json{{"client", "c"}}, "zentrovia");
  EXPECT_EQ(none.remote, "");
  EXPECT_EQ(none.sid, "");
  // A remote id of "*" stays the remote id.
  EXPECT_EQ(env_ids(Json{{"client", "c"}, {"strategy", {{"id", "*"}}}}, "zentrovia").sid, "*");
  // A strategy that is not a map names no strategy.
  EXPECT_EQ(env_ids(Json{{"strategy", "abc"}}, "test").sid, "");
}

TEST(Quantities, PriceLotsAndScale) {
  // One usable field is enough: the price "0" does not count, but the bid "101.5", a number held
  // as text, does. In the second reference neither "x" nor -1 is a price.
  Json a = {{"price", "0"}, {"bid", "101.5"}};
  Json b = {{"price", "x"}, {"ask", -1}};
  EXPECT_TRUE(ref_has_price(&a));
  EXPECT_FALSE(ref_has_price(&b));
  EXPECT_FALSE(ref_has_price(nullptr));
  // Whole lots round down: 149 / 75 gives 1. A lot size of 0 is treated as 1, so 10 stays 10, and
  // -1 / 75 gives -1, where plain C++ integer division would give 0.
  EXPECT_EQ(_lots(149, 75), 1);
  EXPECT_EQ(_lots(10, 0), 10);
  EXPECT_EQ(_lots(-1, 75), -1);
  // Scaling works in whole lots: 150 is 2 lots, times 1.5 is 3 lots, or 225. Below, half a lot
  // falls to 0, and 10 single units times 0.29 is 2.9, cut to 2.
  EXPECT_EQ(_scale(150, 75, 1.5), 225);
  // The sign is set aside while lots are counted: 100 holds one whole lot of 75, so the result is
  // -75. Rounding down the signed number would give -150, a larger position than the one scaled.
  EXPECT_EQ(_scale(-100, 75, 1), -75);
  EXPECT_EQ(_scale(75, 75, 0.5), 0);
  EXPECT_EQ(_scale(10, 1, 0.29), 2);
  EXPECT_EQ(_scale(0, 75, 3), 0);
  EXPECT_EQ(_scale(-150, 75, 1), -150);
  // 0.1 * 3 is a hair below 0.3 in binary; the guard keeps the whole lot.
  EXPECT_EQ(_scale(30, 1, 0.1), 3);
}

TEST(EngineState, KillAllIsReadAsAFlagAtConstruction) {
  // A stored value counts by its truthiness, not its meaning: the text "no" and a filled map
  // switch the flag on, while 0, "" and an empty array leave it off. The null case stands for a
  // key that was never written.
  for (auto [stored, want] : std::vector<std::pair<Json, bool>>{
           {Json(), false}, {true, true}, {false, false}, {0, false}, {"", false}, {Json::array(), false},
           {"no", true}, {Json{{"on", 1}}, true}}) {
    test::EngineEnv env;
    if (!stored.is_null()) env.store.kv().put("kill_all", stored);
    // A second engine is built on the same store because the flag has to be in place before the
    // constructor reads it.
    Engine fresh(env.store, env.settings, env.clock, env.keyring, env.engine_accounts, env.acc_env.io.get_executor());
    EXPECT_EQ(fresh.decider().kill_all(), want) << stored.dump();
    EXPECT_EQ(fresh.decider().pair_block()(), "");
    EXPECT_FALSE(test::EnginePeer(fresh).lock().locked());
  }
}

TEST(EngineState, RowsAreStampedWithTheMachinesLocalTime) {
  test::EngineEnv env;
  env.set_local(2026, 3, 3, 9, 30, 5);
  // The offset moves only env.clock. The stamp must stay at 09:30:05 while the clock reads
  // 10:30:05, which shows that the two do not share a time source.
  env.set_offset(3600);  // the service's clock is an hour ahead
  EXPECT_EQ(env.engine.stamp(), "2026-03-03T09:30:05.000+05:30");
  EXPECT_EQ(iso(env.clock.now()), "2026-03-03T10:30:05.000+05:30");
}

TEST(EngineState, TheHarnessSignsWithAKeyTheRingKnows) {
  test::EngineEnv env;
  Json signed_env = env.sign(Json{{"v", 0}, {"id", "a1"}, {"kind", "entry"}});
  EXPECT_EQ(signed_env["kid"], env.kid);
  EXPECT_TRUE(env.keyring.verify(signed_env));
  // The signature covers the content, so changing one field after signing must make verification
  // fail, though the key id is still known.
  signed_env["id"] = "a2";
  EXPECT_FALSE(env.keyring.verify(signed_env));
}

TEST(EngineRows, OrderRowsAreReadStrictly) {
  // The two nulls are legal here: a null applied_qty reads as 0 and a null message as empty text.
  Row r = {{"order_ref", "o1"}, {"side", "sell"},   {"qty", 75},       {"applied_qty", nullptr},
           {"status", "open"},  {"purpose", "close"}, {"message", nullptr}};
  OrderRow o = OrderRow::from_row(r);
  EXPECT_EQ(o.side, Side::sell);
  EXPECT_EQ(o.purpose, Purpose::close);
  EXPECT_EQ(o.status, OrderStatus::open);
  EXPECT_EQ(o.applied_qty, 0);
  EXPECT_EQ(o.message, "");
  // Nothing is converted on the way in: upper-case "BUY", the text "75", the fraction 7.5 and a
  // numeric message each raise RowError. The error has to name both the order and the column, so
  // that the bad row can be found.
  for (auto [col, bad] : std::vector<std::pair<std::string, Json>>{
           {"side", "BUY"}, {"status", "done"}, {"qty", "75"}, {"qty", 7.5}, {"message", 3}}) {
    // Each case starts from a fresh copy of the good row, so just one column is wrong and the
    // error can only be about that one.
    Row broken = r;
    broken[col] = bad;
    try {
      OrderRow::from_row(broken);
      ADD_FAILURE() << col;
    } catch (const RowError& e) {
      EXPECT_NE(std::string(e.what()).find("o1"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(col), std::string::npos) << e.what();
    }
  }
}

// A plan reads its holdings in place, from the book index alone, and a value
// of the wrong kind fails exactly as it does in a whole row.
TEST(EngineRows, HoldingsAreReadInPlaceAsStrictlyAsWholeRows) {
  test::TempDir dir;
  Store store((dir.path() / "executor.db").string());
  // K1 is an ordinary short holding, K2 has nulls that must read as empty text and 0, and K3
  // belongs to another account and must stay out of the result.
  store.sql().x(R"(INSERT INTO book (strategy, account_ref, inst_key, inst, qty) VALUES
             ('s1', 'P1', 'K1', '{"lot_size":75}', -150), ('s1', 'P1', 'K2', NULL, NULL), ('s1', 'P2', 'K3', '{}', 1))");
  // The same text is run and explained, so the plan checked further down is the plan of the query
  // that is read here.
  const std::string sql = "SELECT inst_key, inst, qty FROM book WHERE strategy=? AND account_ref=?";
  auto read = [&] {
    std::vector<PositionRow> out;
    store.sql().each(sql, {"s1", "P1"}, [&](const Cells& c) { out.push_back(PositionRow::holding(c)); });
    return out;
  };
  const std::vector<PositionRow> rows = read();
  // An assertion rather than an expectation, because the lines below index into the rows.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].inst_key, "K1");
  EXPECT_EQ(rows[0].inst, R"({"lot_size":75})");
  EXPECT_EQ(rows[0].qty, -150);
  EXPECT_EQ(rows[1].inst, "");
  EXPECT_EQ(rows[1].qty, 0);

  std::string plan;
  for (const Row& r : store.sql().q("EXPLAIN QUERY PLAN " + sql, {"s1", "P1"})) plan += r["detail"].get<std::string>();
  // SQLite writes COVERING INDEX when the index alone supplies the columns and the table's rows
  // are not visited. Selecting a column that the index lacks would lose this.
  EXPECT_NE(plan.find("COVERING INDEX book_holdings"), std::string::npos) << plan;

  // The row is addressed by rowid from here on, since one of the cases overwrites inst_key itself.
  const std::int64_t k1 =
      store.sql().one("SELECT rowid AS r FROM book WHERE inst_key='K1'")->at("r").get<std::int64_t>();
  // The second value is an SQL literal that is pasted into the statement: 'x' is text, 7.5 a
  // fraction and X'00' a blob, each of the wrong kind for its column.
  for (auto [col, bad] : std::vector<std::pair<std::string, std::string>>{
           {"qty", "'x'"}, {"qty", "7.5"}, {"inst", "X'00'"}, {"inst_key", "X'01'"}}) {
    // Restoring the three columns first keeps the damage of one case out of the next.
    store.sql().x("UPDATE book SET inst_key='K1', inst='{}', qty=-150 WHERE rowid=?", {k1});
    store.sql().x("UPDATE book SET " + col + "=" + bad + " WHERE rowid=?", {k1});
    // Both texts stay empty when nothing is thrown, and the search for the column name then fails.
    // Equal texts therefore mean that both readers refused the row, with the same words.
    std::string whole, in_place;
    try {
      PositionRow::from_row(*store.sql().one("SELECT * FROM book WHERE rowid=?", {k1}));
    } catch (const RowError& e) {
      whole = e.what();
    }
    try {
      read();
    } catch (const RowError& e) {
      in_place = e.what();
    }
    EXPECT_NE(whole.find(col + " column"), std::string::npos) << col << ": " << whole;
    EXPECT_EQ(in_place, whole) << col;
  }
}

TEST(EngineRows, WorkingOrdersAreReadThroughTheirOwnIndex) {
  test::TempDir dir;
  Store store((dir.path() / "executor.db").string());
  std::string plan;
  // SQLite uses a partial index only when the query's own condition implies the index's condition.
  // That is why the query takes its text from Orders::working_condition() instead of spelling out
  // statuses.
  for (const Row& r : store.sql().q("EXPLAIN QUERY PLAN SELECT * FROM orders WHERE strategy=? AND account_ref=? AND " +
                                        Orders::working_condition(),
                                    {"s1", "P1"}))
    plan += r["detail"].get<std::string>();
  EXPECT_NE(plan.find("orders_working"), std::string::npos) << plan;
  for (auto w : WORKING) EXPECT_TRUE(is_working(*order_status(w)));
  for (auto w : {"complete", "cancelled", "rejected", "failed"}) EXPECT_FALSE(is_working(*order_status(w)));
}

// Writing an order row builds no temporary table to test the index's
// condition, also in a file whose index was made with a list of statuses.
TEST(EngineRows, WritingAnOrderTestsTheWorkingIndexWithoutATemporaryTable) {
  test::TempDir dir;
  const std::string path = (dir.path() / "executor.db").string();
  {
    // The inner block closes this store before the file is opened again, so the second Store
    // starts from a file that holds the older form of the index.
    Store store(path);
    store.sql().x("DROP INDEX orders_working");
    store.sql().x(
        "CREATE INDEX orders_working ON orders(strategy, account_ref, inst_key) "
        "WHERE status IN ('new','sent','open','pending','unknown')");
  }
  Store store(path);
  // EXPLAIN lists the statement's bytecode, one operation per row, without running it. The UPDATE
  // below therefore needs no order o1 in the table.
  auto program = [&](const std::string& sql) {
    std::string ops;
    for (const Row& r : store.sql().q("EXPLAIN " + sql)) ops += r["opcode"].get<std::string>() + " ";
    return ops;
  };
  for (const char* sql : {"INSERT INTO orders (order_ref, strategy, status) VALUES ('o1', 's1', 'new')",
                          "UPDATE orders SET status='complete' WHERE order_ref='o1'"}) {
    const std::string ops = program(sql);
    // IdxInsert shows that the write maintains an index at all. The missing OpenEphemeral, the
    // operation that builds a temporary table for a longer IN list, says something only together
    // with it.
    EXPECT_NE(ops.find("IdxInsert"), std::string::npos) << sql;
    EXPECT_EQ(ops.find("OpenEphemeral"), std::string::npos) << sql << ": " << ops;
  }
}

}  // namespace
}  // namespace executor
