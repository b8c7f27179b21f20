// The ledger's orders table: a change writes exactly its columns (NULL where
// it says so) and names them in its event; the conditional marks move a row
// only from the statuses they test; a page of open rows survives one row it
// cannot read. Positions, held plans and the engine's marks keep their rows
// and texts. The filtered reads of working orders, book rows and fills narrow
// by each field given, in the order they name.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "executor/core/util.h"
#include "executor/ledger/alerts.h"
#include "executor/ledger/positions.h"
#include "executor/ledger/marks.h"
#include "executor/ledger/plans.h"
#include "executor/ledger/strategies.h"
#include "executor/ledger/orders.h"
#include "executor/ledger/fills.h"
#include "executor/ledger/views.h"
#include "executor/store/sql/sql.h"
#include "tests/support/support.h"

namespace executor {
namespace test_ledger {

// GoogleTest builds a new fixture for each test, so no test sees another's rows. The members are
// declared in the order they need one another: the directory comes before the store whose file
// lies in it, and the store before the orders that work through it. Destruction runs in reverse,
// so the directory must stay first.
class LedgerOrders : public ::testing::Test {
 protected:
  test::TempDir dir;
  Store store{(dir.path() / "executor.db").string()};
  Orders orders{store};

  // Inserts a row that differs between calls only in its reference and status. The message "{}"
  // and the quantity 75 are there to be checked later: the first shows that a change to NULL was
  // written, the second that an unnamed column was left alone.
  void add(const std::string& ref, OrderStatus status) {
    OrderRow o;
    o.order_ref = ref;
    o.strategy = "s1";
    o.account_ref = "A1";
    o.inst_key = "k";
    o.qty = 75;
    o.status = status;
    o.message = "{}";
    o.created_at = o.updated_at = "2026-01-05T09:15:00+05:30";
    orders.insert(o);
  }
};

// The fields are set out of order on purpose: the event must list them in the ledger's own order,
// not in the order of assignment.
TEST_F(LedgerOrders, AChangeWritesItsColumnsAndNamesThemInTheirOrder) {
  add("o1", OrderStatus::sent);
  OrderChange c;
  // An empty text passed through or_null becomes NULL, while "101.5" on the next line passes
  // through as itself.
  c.message = or_null("");
  c.avg_price = or_null("101.5");
  c.status = OrderStatus::open;
  // A NullableText with nothing in it is still a field that was given, so the column is written as
  // NULL and appears in the event. A field never assigned does neither.
  c.broker_order_id = NullableText();
  c.step = 2;
  const Json event = orders.apply("o1", c, "T1");
  // Comparing the dumped texts makes the order of the keys count: order_ref leads, the changed
  // columns follow, and updated_at closes the list.
  EXPECT_EQ(event.dump(), Json({{"order_ref", "o1"},
                                {"status", "open"},
                                {"step", 2},
                                {"broker_order_id", nullptr},
                                {"avg_price", "101.5"},
                                {"message", nullptr},
                                {"updated_at", "T1"}})
                              .dump());
  // The quantity was not part of the change, so it must still be the 75 that add() inserted.
  const Row row =
      store.sql().one("SELECT status, step, broker_order_id, avg_price, message, updated_at, qty FROM orders").value();
  EXPECT_EQ(row, (Json{{"status", "open"},
                       {"step", 2},
                       {"broker_order_id", nullptr},
                       {"avg_price", "101.5"},
                       {"message", nullptr},
                       {"updated_at", "T1"},
                       {"qty", 75}}));
  // An empty text that is not asked to be NULL stays empty.
  OrderChange empty;
  // A plain string skips or_null, so the column goes from the NULL written above to an empty text.
  empty.message = std::string();
  orders.apply("o1", empty, "T2");
  EXPECT_EQ(store.sql().one("SELECT message FROM orders")->at("message"), "");
}

// A mark that finds the row in another status returns no event and writes no status. Callers can
// therefore tell from the result alone whether the row moved.
TEST_F(LedgerOrders, EachMarkMovesARowOnlyFromTheStatusesItTests) {
  enum class Mark { sent, failed, cancelled };
  struct Case {
    OrderStatus from;
    Mark mark;
    std::optional<OrderStatus> to;  // absent: the row stays as it was
  };
  // Sent and cancelled are reached from new_ only, while failed is reached from new_ or sent. Once
  // a row is open or unknown, a late failure must not overwrite it.
  const std::vector<Case> cases = {
      {OrderStatus::new_, Mark::sent, OrderStatus::sent},
      {OrderStatus::sent, Mark::sent, std::nullopt},
      {OrderStatus::cancelled, Mark::sent, std::nullopt},
      {OrderStatus::new_, Mark::failed, OrderStatus::failed},
      {OrderStatus::sent, Mark::failed, OrderStatus::failed},
      {OrderStatus::open, Mark::failed, std::nullopt},
      {OrderStatus::unknown, Mark::failed, std::nullopt},
      {OrderStatus::new_, Mark::cancelled, OrderStatus::cancelled},
      {OrderStatus::sent, Mark::cancelled, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own reference, o1 to o9, so a row moved by one case cannot be the
    // starting point of the next.
    const std::string ref = "o" + std::to_string(++n);
    add(ref, c.from);
    std::optional<Json> event = c.mark == Mark::sent     ? orders.mark_sent(ref, "100", "T")
                                : c.mark == Mark::failed ? orders.mark_failed(ref, "why", "T")
                                                         : orders.mark_cancelled_unsent(ref, "why", "T");
    EXPECT_EQ(event.has_value(), c.to.has_value()) << ref;
    // Where no move is expected, value_or falls back to the starting status. For sent marked as
    // sent again, the row must still read sent.
    EXPECT_EQ(orders.status(ref), c.to.value_or(c.from)) << ref;
    // The checks above do not stop the test when they fail, so both optionals are tested before
    // they are read.
    if (event && c.to) {
      EXPECT_EQ(event->at("status"), std::string(text(*c.to))) << ref;
    }
  }
  // A reference that has no row gives an empty optional, not an exception or a default status.
  EXPECT_FALSE(orders.status("ghost"));
}

// Covers both ways to a single row, by reference and by broker id, and then what the reader does
// with values that do not fit their column.
TEST_F(LedgerOrders, ARowReadsBackEveryColumnAndABadColumnNamesItsRow) {
  OrderRow o;
  int n = 0;
  // The texts run from t1 to t16 and no two are alike, so a pair of swapped columns cannot go
  // unnoticed. The position in this list fixes the lookups below: order_ref is t1, account_ref t4
  // and broker_order_id t10. Reordering the list means changing those as well.
  for (std::string* t :
       {&o.order_ref, &o.alert_id, &o.strategy, &o.account_ref, &o.inst_key, &o.inst, &o.price, &o.product, &o.tag,
        &o.broker_order_id, &o.avg_price, &o.message, &o.created_at, &o.sent_at, &o.updated_at, &o.group_id})
    *t = "t" + std::to_string(++n);
  // The four numbers differ for the same reason: a filled quantity read from the applied one would
  // show 14 instead of 12.
  o.qty = 11, o.filled_qty = 12, o.step = 13, o.applied_qty = 14;
  o.side = Side::sell, o.purpose = Purpose::close, o.status = OrderStatus::pending;
  orders.insert_adopted(o);
  // The broker id is looked up together with its account, here t4 and t10, and must lead to the
  // same row as the reference t1.
  for (const std::optional<OrderRow>& back : {orders.get("t1"), orders.by_broker_id("t4", "t10")}) {
    // This has to be an ASSERT, since the comparisons below dereference the optional.
    ASSERT_TRUE(back);
    EXPECT_EQ(std::tie(back->order_ref, back->alert_id, back->strategy, back->account_ref, back->inst_key, back->inst,
                       back->price, back->product, back->tag, back->broker_order_id, back->avg_price, back->message),
              std::tie(o.order_ref, o.alert_id, o.strategy, o.account_ref, o.inst_key, o.inst, o.price, o.product,
                       o.tag, o.broker_order_id, o.avg_price, o.message));
    EXPECT_EQ(std::tie(back->created_at, back->sent_at, back->updated_at, back->group_id),
              std::tie(o.created_at, o.sent_at, o.updated_at, o.group_id));
    EXPECT_EQ(std::tie(back->qty, back->filled_qty, back->step, back->applied_qty),
              std::tie(o.qty, o.filled_qty, o.step, o.applied_qty));
    EXPECT_EQ(std::tie(back->side, back->purpose, back->status), std::tie(o.side, o.purpose, o.status));
  }
  // Null reads as empty; a value of the wrong kind or an unknown word is an
  // error that names the row and the column.
  store.sql().x("UPDATE orders SET avg_price=NULL, step=NULL WHERE order_ref='t1'");
  // A NULL text reads as an empty string and a NULL number as 0, so a caller cannot tell either
  // from a stored empty value.
  EXPECT_EQ(orders.get("t1")->avg_price, "");
  EXPECT_EQ(orders.get("t1")->step, 0);
  // SQLite keeps a value that does not convert to the column's type, so such rows can exist in a
  // file. Side shows the limit of the rule for NULL: having no word for an empty side, the reader
  // refuses it. The 1.5 must be refused too, not cut down to 1.
  for (const auto& [col, value] : std::vector<std::pair<std::string, Json>>{
           {"qty", "many"}, {"status", "lost"}, {"side", nullptr}, {"filled_qty", 1.5}, {"tag", Json::binary({1})}}) {
    // The reference is the same in each round, so the row is deleted at the end of the round
    // before the next one is added.
    add("bad", OrderStatus::open);
    // A placeholder can stand for a value but not for a column name, so the name is joined into
    // the statement. It comes only from the list above.
    store.sql().x("UPDATE orders SET " + col + "=? WHERE order_ref='bad'", {value});
    try {
      orders.get("bad");
      // Reached only when get() returned normally. The failure is recorded without leaving the
      // loop, so the row is still deleted and the remaining columns are tried.
      ADD_FAILURE() << col;
    } catch (const RowError& e) {
      EXPECT_NE(std::string(e.what()).find("bad"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(col), std::string::npos) << e.what();
    }
    store.sql().x("DELETE FROM orders WHERE order_ref='bad'");
  }
}

// One damaged row must not hide the orders stored after it, so the page reports the error in that
// row's place instead of throwing.
TEST_F(LedgerOrders, AnUnreadableOpenRowHoldsBackNoneOfItsPage) {
  add("o1", OrderStatus::open);
  add("o2", OrderStatus::open);
  add("o3", OrderStatus::open);
  store.sql().x("UPDATE orders SET qty='many' WHERE order_ref='o2'");
  // The first argument is the rowid to start after, so 0 begins with the first row. The second is
  // the size of the page.
  const std::vector<Orders::Paged> page = orders.open_after(0, 10);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0].row->order_ref, "o1");
  // An unreadable row has an empty row member and an error text that names it, so callers must
  // test row before using it.
  EXPECT_FALSE(page[1].row);
  EXPECT_NE(page[1].error.find("o2"), std::string::npos) << page[1].error;
  EXPECT_EQ(page[2].row->order_ref, "o3");
  // The unreadable entry still carries its rowid, so paging can continue past it. Starting after
  // o2 leaves just o3.
  EXPECT_EQ(orders.open_after(page[1].rowid, 10).size(), 1u);
}

TEST_F(LedgerOrders, AGroupWorksWhileAnyOfItsRowsMayStillChange) {
  add("o1", OrderStatus::complete);
  add("o2", OrderStatus::open);
  add("o3", OrderStatus::cancelled);
  // add() leaves the group empty, so the groups are written directly: g1 gets one finished and one
  // open row, g2 a single cancelled one.
  store.sql().x("UPDATE orders SET group_id='g1' WHERE order_ref IN ('o1','o2')");
  store.sql().x("UPDATE orders SET group_id='g2' WHERE order_ref='o3'");
  EXPECT_TRUE(orders.any_working({.group_id = "g1"}));
  EXPECT_FALSE(orders.any_working({.group_id = "g2"}));
  EXPECT_FALSE(orders.any_working({.group_id = "none"}));
  // With o2 complete, both rows of g1 are finished, and the same question that was true above
  // turns false.
  orders.apply("o2", OrderChange{.status = OrderStatus::complete}, "2026-01-05T09:16:00+05:30");
  EXPECT_FALSE(orders.any_working({.group_id = "g1"}));
}

// Each field of a filter narrows the working rows, and a named order is kept;
// rows that no longer work are never among them.
TEST_F(LedgerOrders, EachFilterFieldNarrowsTheWorkingRows) {
  struct Made {
    const char *ref, *strategy, *account, *key, *group;
    Purpose purpose;
    OrderStatus status;
    const char* created;
  };
  // The creation times run against the order of insertion, so the two named orders give different
  // lists. o5 matches o1 in strategy, account, key and group but is complete, so it must be
  // missing from each result. o6 is still new_ and counts as working.
  for (const Made& m : std::vector<Made>{
           {"o1", "s1", "A1", "k1", "g1", Purpose::open, OrderStatus::open, "T3"},
           {"o2", "s1", "A1", "k2", "", Purpose::close, OrderStatus::sent, "T1"},
           {"o3", "s1", "A2", "k1", "g1", Purpose::open, OrderStatus::pending, "T2"},
           {"o4", "s2", "A1", "k1", "", Purpose::close, OrderStatus::unknown, "T1"},
           {"o5", "s1", "A1", "k1", "g1", Purpose::open, OrderStatus::complete, "T0"},
           {"o6", "s1", "A1", "k1", "", Purpose::open, OrderStatus::new_, "T0"}}) {
    OrderRow o;
    o.order_ref = m.ref;
    o.strategy = m.strategy;
    o.account_ref = m.account;
    o.inst_key = m.key;
    o.group_id = m.group;
    o.purpose = m.purpose;
    o.status = m.status;
    o.created_at = o.updated_at = m.created;
    orders.insert(o);
  }
  using Order = OrderFilter::Order;
  // The same filter is put to working(), working_refs() and any_working(), which must agree on the
  // rows it selects.
  struct Case {
    OrderFilter filter;
    std::vector<std::string> refs;  // in order when the filter names one
  };
  // Fields given together must all match: s1, A1, k1 and open leave o1 and o6. For account A1
  // oldest_first gives o6 (T0), o2 and o4 (both T1, in the order inserted), then o1 (T3), while
  // journalled follows insertion.
  const std::vector<Case> cases = {
      {{}, {"o1", "o2", "o3", "o4", "o6"}},
      {{.strategy = "s1"}, {"o1", "o2", "o3", "o6"}},
      {{.account_ref = "A1"}, {"o1", "o2", "o4", "o6"}},
      {{.inst_key = "k1"}, {"o1", "o3", "o4", "o6"}},
      {{.group_id = "g1"}, {"o1", "o3"}},
      {{.purpose = Purpose::close}, {"o2", "o4"}},
      {{.strategy = "s1", .account_ref = "A1", .inst_key = "k1", .purpose = Purpose::open}, {"o1", "o6"}},
      {{.strategy = "s9"}, {}},
      {{.strategy = "s1", .account_ref = "A1", .order = Order::journalled}, {"o1", "o2", "o6"}},
      {{.account_ref = "A1", .order = Order::oldest_first}, {"o6", "o2", "o4", "o1"}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::vector<std::string> got, refs = orders.working_refs(c.filter);
    for (const OrderRow& o : orders.working(c.filter)) got.push_back(o.order_ref);
    // Order::any promises no sequence, so the result is sorted before comparing. With a named
    // order it is compared as it came.
    if (c.filter.order == Order::any) std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.refs) << "case " << i;
    // The refs come in no named order.
    std::vector<std::string> wanted = c.refs;
    std::sort(wanted.begin(), wanted.end());
    std::sort(refs.begin(), refs.end());
    EXPECT_EQ(refs, wanted) << "case " << i;
    // The filter on s9 is the one case without rows, and so the one where this must be false.
    EXPECT_EQ(orders.any_working(c.filter), !c.refs.empty()) << "case " << i;
  }
  // An account is listed once however many working rows it has: A1 has four here and A2 one.
  std::vector<std::string> accounts = orders.working_accounts();
  std::sort(accounts.begin(), accounts.end());
  EXPECT_EQ(accounts, (std::vector<std::string>{"A1", "A2"}));
  // A2 drops out because its only working row, o3, is an opening order. A1 stays through o2.
  const OrderFilter closing{.strategy = "s1", .purpose = Purpose::close};
  EXPECT_EQ(orders.working_accounts(closing), std::vector<std::string>{"A1"});
}

// The journal's questions: whether an id is journalled, the newest decided
// sequence number per source and user, and the drop of old alerts.
TEST(LedgerAlerts, SeenSequenceNumbersAndPruning) {
  test::TempDir dir;
  Store s((dir.path() / "executor.db").string());
  Alerts alerts(s);
  // With no rows the answer is 0 and not an absent value, so a caller cannot tell an empty journal
  // from a sequence number of 0.
  EXPECT_EQ(alerts.max_seq(), 0);
  EXPECT_FALSE(alerts.seen("A1"));
  s.sql().x(
      "INSERT INTO alerts(id,seq,source,result,client) VALUES"
      "('A1',4,'zentrovia','placed','c1'),('A2',9,'zentrovia',NULL,'c1'),('A3',6,'zentrovia','skipped',NULL),"
      "('A4',7,'zentrovia','placed','c2'),('A5',50,'tv:1','placed','c1'),('A6',NULL,'test','placed',NULL)");
  EXPECT_TRUE(alerts.seen("A1"));
  // The 9 of A2 is passed over because that alert has no result yet, and the 50 of A5 because it
  // belongs to another source. That leaves the 7 of A4.
  EXPECT_EQ(alerts.max_seq(), 7);
  // Narrowed to c1, the 7 of the other user goes as well and 4 remains. A3, which has no client,
  // is not counted for c1 although its 6 is higher.
  EXPECT_EQ(alerts.max_seq("zentrovia", "c1"), 4);
  EXPECT_EQ(alerts.max_seq("zentrovia", "c3"), 0);
  // The only alert of this source has a result but a NULL sequence number, which gives 0 just as
  // no row does.
  EXPECT_EQ(alerts.max_seq("test"), 0);

  // The rows above carry no received_at, so they are cleared to leave only the two whose age is in
  // question.
  s.sql().x("DELETE FROM alerts");
  // The second row takes its time from the clock, so it is recent whenever the test runs. A fixed
  // date would grow old.
  s.sql().x("INSERT INTO alerts(id, received_at) VALUES('old','2000-01-01T09:00:00.000+05:30'),(?,?)", {"new", iso()});
  alerts.prune_seen();
  EXPECT_EQ(Json(s.sql().q("SELECT id FROM alerts")), Json::parse(R"([{"id":"new"}])"));
}

// A strategy's last applied sequence number only ever moves up.
TEST(LedgerStrategies, SequenceNumbers) {
  test::TempDir dir;
  Store s((dir.path() / "executor.db").string());
  Strategies strategies(s);
  // A strategy with nothing recorded gives an absent value, which is distinct from a recorded 0.
  EXPECT_FALSE(strategies.last_seq("S1").has_value());
  strategies.set_last_seq("S1", 5);
  // The lower number is ignored without an error, so applying an older sequence late cannot take
  // the mark back from 5 to 3.
  strategies.set_last_seq("S1", 3);
  EXPECT_EQ(strategies.last_seq("S1"), 5);
}

// A held plan goes to one answer only, and a strategy's removal drops its
// own plans, never another's nor one that does not parse.
TEST(LedgerPlans, APlanIsTakenOnceAndDroppedOnlyWithItsStrategy) {
  test::TempDir dir;
  Store s((dir.path() / "executor.db").string());
  Plans plans(s);
  EXPECT_FALSE(plans.any());
  // The row has no strategy column of its own. The owner is found only inside the plan's JSON
  // text, which is what drop_of has to read.
  plans.hold(PlanRow{.alert_id = "a1:A1", .expires_at = "2026-01-05T09:20:00+05:30", .plan = R"({"strategy":"s1"})"});
  plans.hold(PlanRow{.alert_id = "a2:A1", .plan = R"({"strategy":"s2"})"});
  plans.hold(PlanRow{.alert_id = "a3:A1", .plan = "not json"});
  EXPECT_TRUE(plans.any());
  // An expiry that was not given is stored as NULL, and the plan is stored as the very text it was
  // given as.
  EXPECT_EQ(Json(s.sql().q("SELECT * FROM pending_confirm WHERE alert_id='a2:A1'")),
            Json::parse(R"([{"alert_id":"a2:A1","expires_at":null,"plan":"{\"strategy\":\"s2\"}"}])"));

  // Taking returns the row and removes it in one call, so the second take below finds nothing and
  // the plan cannot be acted on twice.
  const auto taken = plans.take("a1:A1");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->to_json(), Json::parse(R"({"alert_id":"a1:A1","expires_at":"2026-01-05T09:20:00+05:30",)"
                                          R"("plan":"{\"strategy\":\"s1\"}"})"));
  EXPECT_FALSE(plans.take("a1:A1"));

  // The plan was taken above, so it is held again to give drop_of a row of s1 to remove.
  plans.hold(PlanRow{.alert_id = "a1:A1", .plan = R"({"strategy":"s1"})"});
  // a3 does not parse, so no owner can be read from it. It must be kept, and must not stop a1 from
  // being dropped.
  plans.drop_of("s1");
  std::vector<std::string> left;
  for (const PlanRow& p : plans.all()) left.push_back(p.alert_id);
  EXPECT_EQ(left, (std::vector<std::string>{"a2:A1", "a3:A1"}));
}

// The marks keep their stored texts; a mark set once answers false the
// second time; a day's money keys are that day's only.
TEST(LedgerMarks, StoredTextsOnceMarksAndADaysMoneyKeys) {
  test::TempDir dir;
  Store s((dir.path() / "executor.db").string());
  Marks marks(s);
  marks.set_target("s1", TargetMark{.as_of = "T1", .target = Json::array(), .seq = Json(4)});
  marks.set_target("s2", TargetMark{.target = Json::array(), .snapshot = true});
  // The comparison is of the stored characters, spaces included. An as_of that is not set is
  // written as null, while seq and snapshot appear only when they are set.
  EXPECT_EQ(s.sql().one("SELECT v FROM kv WHERE k='target:s1'").value()["v"],
            R"({"as_of": "T1", "target": [], "seq": 4})");
  EXPECT_EQ(s.sql().one("SELECT v FROM kv WHERE k='target:s2'").value()["v"],
            R"({"as_of": null, "target": [], "snapshot": true})");
  s.kv().put("kill:s1", true);
  // The target and the kill mark must move together, or the strategy would lose one of them under
  // its new id.
  marks.move_strategy("s1", "s9");
  EXPECT_FALSE(marks.target("s1"));
  EXPECT_EQ(marks.target("s9")->seq, Json(4));
  EXPECT_EQ(s.kv().get("kill:s9"), true);
  marks.drop_strategy("s9");
  // Both marks of s9 are gone, and the target of s2 shows that the drop touched no other strategy.
  EXPECT_EQ(Json(s.sql().q("SELECT k FROM kv WHERE k LIKE 'target:%' OR k LIKE 'kill:%' ORDER BY k")),
            Json::parse(R"([{"k":"target:s2"}])"));

  EXPECT_TRUE(marks.mark_group_done("g1"));
  EXPECT_FALSE(marks.mark_group_done("g1"));
  EXPECT_TRUE(marks.group_done("g1"));
  // The mark belongs to a day and a strategy together, so the same strategy can be marked afresh
  // on the next day.
  EXPECT_TRUE(marks.mark_squared("2026-01-05", "s1"));
  EXPECT_FALSE(marks.mark_squared("2026-01-05", "s1"));
  EXPECT_TRUE(marks.mark_squared("2026-01-06", "s1"));

  // The strategy id contains a colon on purpose: reading the marks back must still split it from
  // the account as "a:b" and "A1".
  marks.set_money_state("2026-01-05", "a:b", "A1", MoneyState{.peak = 1, .mtm = -1.5, .at = "T0"});
  marks.set_money_state("2026-01-06", "s1", "A1", MoneyState{.peak = 2});
  marks.stop_money("2026-01-05", "a:b", "A1", "T1", "loss");
  EXPECT_TRUE(marks.money_stopped("2026-01-05", "a:b", "A1"));
  const std::vector<MoneyMark> day = marks.money_of_day("2026-01-05");
  // The state and the stop of one strategy and account are two separate marks, so the day has two
  // entries, and the state of 2026-01-06 is not among them.
  ASSERT_EQ(day.size(), 2u);
  EXPECT_FALSE(day[0].stop);
  EXPECT_EQ(day[0].strategy, "a:b");
  EXPECT_EQ(day[0].account_ref, "A1");
  // The peak was given as 1 but is stored as 1.0, and the floor that was never set is written as
  // null.
  EXPECT_EQ(day[0].text, R"({"peak": 1.0, "floor": null, "mtm": -1.5, "at": "T0"})");
  EXPECT_TRUE(day[1].stop);
  EXPECT_EQ(day[1].text, R"({"at": "T1", "why": "loss"})");
  // Clearing removes the state and the stop together, but for this day only: the peak of 2.0 on
  // the next day survives.
  marks.clear_money("2026-01-05", "a:b", "A1");
  EXPECT_FALSE(marks.money_stopped("2026-01-05", "a:b", "A1"));
  EXPECT_FALSE(marks.money_state("2026-01-05", "a:b", "A1"));
  EXPECT_EQ(marks.money_state("2026-01-06", "s1", "A1")->peak, 2.0);
}

// The targets and the fallback prices are the keys of their prefix byte for
// byte (no key of another letter case or of the next family), each text read
// as stored: a target that is no JSON comes back as its text, a fallback that
// is none is left out.
TEST(LedgerMarks, TargetsAndFallbacksAreTheirPrefixByteForByte) {
  test::TempDir dir;
  Store s((dir.path() / "executor.db").string());
  Marks marks(s);
  marks.set_target("s1", TargetMark{.as_of = "T1", .target = Json::array()});
  s.kv().put_text("target:bad", "{not json");
  // SQL LIKE ignores the case of ASCII letters in SQLite by default, so a read built on it would
  // take this key in. The next key would slip in if the prefix were matched without its colon.
  s.kv().put("TARGET:s3", Json{{"as_of", "T3"}});
  s.kv().put("targets", true);
  EXPECT_EQ(marks.targets(),
            (Json{{"target:bad", "{not json"}, {"target:s1", Json{{"as_of", "T1"}, {"target", Json::array()}}}}));

  // The key of s2 is stored before that of s1, yet ref1 is expected first: the prices come back in
  // key order. The one for s1 has no value where this one has 101.5, and is still listed.
  marks.set_fallback_price(FallbackPrice{"s2", "A1", "k1", "ref2", "T2", "101.5", "2026-01-05"});
  marks.set_fallback_price(FallbackPrice{"s1", "A1", "k1", "ref1", "T1", std::nullopt, "2026-01-05"});
  s.kv().put_text("fallback:s3|A1|k1", "{not json");
  // This text is a well-formed fallback, so only the letter case of its key keeps it out of the
  // list.
  s.kv().put("FALLBACK:s4|A1|k1", FallbackPrice{"s4", "A1", "k1", "ref4", "T4"}.to_json());
  std::vector<std::string> refs;
  for (const FallbackPrice& f : marks.fallback_prices()) refs.push_back(f.ref);
  EXPECT_EQ(refs, (std::vector<std::string>{"ref1", "ref2"}));
}

// A put replaces the position named by strategy, account and instrument key,
// every column as given; another instrument is another row.
TEST(LedgerBook, APutReplacesOnlyItsOwnPosition) {
  test::TempDir dir;
  Store s((dir.path() / "executor.db").string());
  Positions book(s);
  PositionRow row{.strategy = "s1",
              .account_ref = "A1",
              .inst_key = "k1",
              .inst = "{}",
              .avg_price = "101.5",
              .realized = "0",
              .updated_at = "T1",
              .qty = 75};
  book.put(row);
  // Only the instrument key differs from the first put, which is enough to make a second row.
  row.inst_key = "k2";
  book.put(row);
  row.inst_key = "k1";
  row.qty = 0;
  row.avg_price = "0";
  row.realized = "12.5";
  row.updated_at = "T2";
  // This put meets the row of the first one. The quantity of 0 is stored like another value: a
  // closed position keeps its row and its realized amount.
  book.put(row);
  EXPECT_EQ(Json(s.sql().q("SELECT inst_key, qty, avg_price, realized, updated_at FROM book ORDER BY inst_key")),
            Json::parse(R"([{"inst_key":"k1","qty":0,"avg_price":"0","realized":"12.5","updated_at":"T2"},)"
                        R"({"inst_key":"k2","qty":75,"avg_price":"101.5","realized":"0","updated_at":"T1"}])"));
}

// Each field of a filter narrows the book's rows, in the order it names.
TEST(LedgerBook, EachFilterFieldNarrowsTheRowsInItsOrder) {
  test::TempDir dir;
  Store s((dir.path() / "executor.db").string());
  Positions book(s);
  // s0 is put last so that the order of making and the order of keys differ. The quantities 0 and
  // -3 are there for the open filter, which must drop the first and keep the second.
  for (auto [strategy, account, key, qty] : std::vector<std::tuple<const char*, const char*, const char*, int>>{
           {"s1", "A1", "k1", 5}, {"s1", "A1", "k2", 0}, {"s1", "A2", "k1", -3}, {"s2", "A1", "k1", 2},
           {"s0", "A1", "k3", 1}})
    book.put(PositionRow{.strategy = strategy, .account_ref = account, .inst_key = key, .qty = qty});
  using Order = PositionFilter::Order;
  struct Case {
    PositionFilter filter;
    std::vector<std::string> rows;  // strategy/account/key
  };
  // An open position is one whose quantity is not 0, so a short one counts. With open set,
  // s1/A1/k2 disappears and s1/A2/k1 with its -3 remains.
  const std::vector<Case> cases = {
      {{.order = Order::made}, {"s1/A1/k1", "s1/A1/k2", "s1/A2/k1", "s2/A1/k1", "s0/A1/k3"}},
      {{.order = Order::key}, {"s0/A1/k3", "s1/A1/k1", "s1/A1/k2", "s1/A2/k1", "s2/A1/k1"}},
      {{.order = Order::strategy_account}, {"s0/A1/k3", "s1/A1/k1", "s1/A1/k2", "s1/A2/k1", "s2/A1/k1"}},
      {{.strategy = "s1"}, {"s1/A1/k1", "s1/A1/k2", "s1/A2/k1"}},
      {{.account_ref = "A1", .order = Order::key}, {"s0/A1/k3", "s1/A1/k1", "s1/A1/k2", "s2/A1/k1"}},
      {{.inst_key = "k1", .order = Order::made}, {"s1/A1/k1", "s1/A2/k1", "s2/A1/k1"}},
      {{.open = true, .order = Order::made}, {"s1/A1/k1", "s1/A2/k1", "s2/A1/k1", "s0/A1/k3"}},
      {{.strategy = "s1", .account_ref = "A1", .open = true}, {"s1/A1/k1"}},
      {{.strategy = "s1", .account_ref = "A1", .inst_key = "k2"}, {"s1/A1/k2"}},
      {{.strategy = "s9"}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::string> got;
    for (const PositionRow& b : book.rows(cases[i].filter))
      got.push_back(b.strategy + "/" + b.account_ref + "/" + b.inst_key);
    EXPECT_EQ(got, cases[i].rows) << "case " << i;
    // stored_rows takes the same filter and must select as many rows as rows() does.
    EXPECT_EQ(book.stored_rows(cases[i].filter).size(), cases[i].rows.size()) << "case " << i;
  }
  EXPECT_EQ(book.position("s1", "A2", "k1")->qty, -3);
  EXPECT_FALSE(book.position("s1", "A2", "k2"));
  // A1 has four rows, but the one for k2 has quantity 0, which leaves 5, 2 and 1 as the three open
  // ones.
  EXPECT_EQ(book.open_count("A1"), 3);
  EXPECT_EQ(book.open_strategies("A1"), (std::vector<std::string>{"s0", "s1", "s2"}));
}

// The day's fills of an account with their orders' instruments: the day and
// account always narrow them, an id and a time when given, in fill order.
TEST(LedgerViews, FillsWithTheirInstrumentsNarrowedByIdAndTime) {
  test::TempDir dir;
  Store s((dir.path() / "executor.db").string());
  // The five fills share this one order, so the instrument text returned with each must be the
  // order's, as a fill is given none of its own here.
  OrderRow o;
  o.order_ref = "o1";
  o.inst = R"({"exch_token":"7"})";
  Orders(s).insert(o);
  // The ids follow the order of adding, from 1 to 5. Fill 3 belongs to another account and fill 4
  // to another day, so 1, 2 and 5 are the most a case can return.
  for (auto [ts, day, account, side] : std::vector<std::tuple<const char*, const char*, const char*, Side>>{
           {"T1", "D1", "A1", Side::buy}, {"T2", "D1", "A1", Side::sell}, {"T3", "D1", "A2", Side::buy},
           {"T4", "D2", "A1", Side::buy}, {"T5", "D1", "A1", Side::buy}})
    Fills(s).add(FillRow{.ts = ts, .day = day, .order_ref = "o1", .account_ref = account, .side = side, .qty = 1});
  struct Case {
    std::optional<std::int64_t> after;
    std::optional<std::string> since;
    std::vector<std::int64_t> ids;
  };
  // The id bound leaves out the fill it names, while the time bound includes its own moment: after
  // 1 gives 2 and 5, and since T2 also gives 2 and 5. Together, after 2 and since T2 leave only 5.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {1, 2, 5}},
      {1, std::nullopt, {2, 5}},
      {std::nullopt, "T2", {2, 5}},
      {2, "T2", {5}},
      {5, std::nullopt, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::int64_t> ids;
    for (const Views::InstFill& f : Views(s).fills_with_inst("D1", "A1", cases[i].after, cases[i].since)) {
      ids.push_back(f.fill.id);
      EXPECT_EQ(f.inst, o.inst) << "case " << i;
    }
    EXPECT_EQ(ids, cases[i].ids) << "case " << i;
  }
  // The second fill is the one sold at T2. Its side must come from the fill itself, not from the
  // joined order, whose side was never set here.
  EXPECT_EQ(Views(s).fills_with_inst("D1", "A1", std::nullopt, std::nullopt)[1].fill.side, Side::sell);
}

}  // namespace test_ledger
}  // namespace executor
