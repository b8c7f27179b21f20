// Notices: the stored list, the audit row, the listeners; the alerts journal.
#include <gtest/gtest.h>

#include "executor/ledger/alerts.h"
#include "executor/store/sql/sql.h"
#include "tests/support/engine_env.h"

namespace executor {
namespace test_notices {

// Drives notify on a test engine and follows one notice into the places it reaches: the stored
// list under the key notices, the audit table and the listeners. The second fixture, built on the
// first, journals alerts through the decider's _record and update_alert and reads the rows back
// with SQL. Googletest builds a new fixture for each test, so store, strategies and listeners
// start afresh, while calls inside one test add to the same store.
class Notices : public ::testing::Test {
 protected:
  test::EngineEnv env;
  Engine& engine = env.engine;

  Json stored() { return env.store.kv().get("notices", Json::array()); }
};

TEST_F(Notices, TextGetsTheStrategyNameUnlessItHoldsItAlready) {
  env.add_strategy("s1", {{"name", "Alpha"}});
  // A null name makes the prefix fall back to the strategy's id, giving "s2: x".
  env.add_strategy("s2", {{"name", nullptr}});
  struct Case {
    std::string strategy, text, want;
  };
  // The name is looked for as a plain substring: "AlphaBeta stopped" holds "Alpha" and gets no
  // prefix, although it is another word. An unknown strategy is named by the id passed in, and an
  // empty id adds nothing.
  for (const Case& c : std::vector<Case>{{"s1", "order failed", "Alpha: order failed"},
                                         {"s1", "AlphaBeta stopped", "AlphaBeta stopped"},
                                         {"s2", "x", "s2: x"},
                                         {"ghost", "x", "ghost: x"},
                                         {"", "plain", "plain"}}) {
    engine.notices().notify("info", c.text, nullptr, std::nullopt, c.strategy);
    // The newest notice is at index 0, so this reads the one just sent.
    EXPECT_EQ(stored()[0]["text"], c.want) << c.strategy;
  }
}

TEST_F(Notices, TheListKeepsTheNewest200) {
  // One more than the cap: n201 goes in at the front and n1 falls off the end, which leaves n2 at
  // index 199.
  for (int i = 1; i <= 201; ++i) engine.notices().notify("info", "n" + std::to_string(i));
  Json list = stored();
  ASSERT_EQ(list.size(), 200u);
  EXPECT_EQ(list[0]["text"], "n201");
  EXPECT_EQ(list[199]["text"], "n2");
  EXPECT_EQ(list[0]["level"], "info");
  EXPECT_EQ(list[0]["ts"], env.engine.stamp());
  // The raw column must equal the dumps text exactly, spacing included.
  EXPECT_EQ(env.store.sql().one("SELECT v FROM kv WHERE k='notices'").value()["v"], dumps(list));
}

TEST_F(Notices, AListWrittenByAnotherHandIsReadAfresh) {
  engine.notices().notify("info", "one");
  engine.notices().notify("info", "two");
  // This replaces the whole list without going through the notifier. Had the notifier kept its own
  // copy, "one" and "two" would come back with the next notice.
  env.store.kv().put("notices", Json::array({Json{{"ts", "t"}, {"level", "info"}, {"text", "kept"}}}));
  engine.notices().notify("info", "three");
  Json list = stored();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["text"], "three");
  EXPECT_EQ(list[1]["text"], "kept");
  // Deleting the row with plain SQL also goes round the key-value interface; the next notice must
  // start a list of one.
  env.store.sql().x("DELETE FROM kv WHERE k='notices'");
  engine.notices().notify("info", "four");
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(Notices, AWrongShapedListStartsAfresh) {
  env.store.kv().put("notices", Json{{"not", "a list"}});
  engine.notices().notify("warn", "hello");
  // Comparing the whole list also shows that an entry has ts, level and text and no other member
  // when no detail is passed.
  EXPECT_EQ(stored(), Json::array({Json{{"ts", env.engine.stamp()}, {"level", "warn"}, {"text", "hello"}}}));
}

TEST_F(Notices, AuditRowAndListenerEventCarryWhatTheListDoesNot) {
  env.add_strategy("s1", {{"name", "Alpha"}});
  env.record();
  engine.notices().notify("error", "boom", Json{{"n", 1}}, "order_failed", "s1", "A1");
  engine.notices().notify("info", "quiet");
  auto audit = env.store.sql().q("SELECT who, what, detail FROM audit WHERE what LIKE 'notice_%' ORDER BY id");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0]["who"], "executor");
  EXPECT_EQ(audit[0]["what"], "notice_error");
  // The audit text carries the name prefix too, and the detail is nested beside it. A notice
  // without detail gets an explicit null, as in the second row.
  EXPECT_EQ(audit[0]["detail"], R"({"text": "Alpha: boom", "detail": {"n": 1}})");
  EXPECT_EQ(audit[1]["detail"], R"({"text": "quiet", "detail": null})");
  auto events = env.rec.of("notice");
  ASSERT_EQ(events.size(), 2u);
  // The event has problem, strategy and account, but neither the timestamp nor the detail; full
  // equality would fail on an extra member.
  EXPECT_EQ(events[0], (Json{{"level", "error"}, {"text", "Alpha: boom"}, {"problem", "order_failed"},
                             {"strategy", "s1"}, {"account", "A1"}}));
  EXPECT_EQ(events[1]["problem"], nullptr);
  EXPECT_FALSE(stored()[0].contains("problem"));
}

TEST_F(Notices, AFailingListenerIsSkipped) {
  std::vector<std::string> got;
  // The throwing listener is added first, so the second one hears the notice only if the exception
  // is caught per listener and the loop goes on.
  engine.notices().add_listener([](const std::string&, const Json&) { throw std::runtime_error("down"); });
  engine.notices().add_listener([&](const std::string& e, const Json& d) { got.push_back(e + ":" + d["text"].get<std::string>()); });
  EXPECT_NO_THROW(engine.notices().notify("info", "hi"));
  EXPECT_EQ(got, std::vector<std::string>{"notice:hi"});
  EXPECT_EQ(stored().size(), 1u);
}

class AlertsJournal : public Notices {
 protected:
  // Gives a null Json when no row has this id.
  Json row(const std::string& id) {
    auto r = env.store.sql().one("SELECT * FROM alerts WHERE id=?", {id});
    return r ? *r : Json();
  }
};

TEST_F(AlertsJournal, RecordFillsEveryColumn) {
  // The client is a number here. It is journalled as the text "7" and also put before the strategy
  // id, so "s" becomes "7:s" and equal ids of different clients stay apart.
  Json env_msg = {{"v", 0},           {"id", "a1"},     {"kind", "entry"}, {"client", 7},
                  {"strategy", {{"id", "s"}, {"name", "Short"}}}, {"at", "2026-03-02T09:59:00+05:30"},
                  {"expires_at", "2026-03-02T10:01:00+05:30"}};
  env.decider()._record(env_msg, 12, "zentrovia", true, "pending", "", Json{{"x", 1}});
  Json r = row("a1");
  EXPECT_EQ(r["seq"], 12);
  EXPECT_EQ(r["source"], "zentrovia");
  EXPECT_EQ(r["client"], "7");
  EXPECT_EQ(r["kind"], "entry");
  EXPECT_EQ(r["strategy"], "7:s");
  EXPECT_EQ(r["strategy_name"], "Short");
  // The time of receipt comes from the engine's clock, while the at column keeps the time the
  // message itself states.
  EXPECT_EQ(r["received_at"], engine.stamp());
  EXPECT_EQ(r["at"], "2026-03-02T09:59:00+05:30");
  EXPECT_EQ(r["replay"], 1);
  EXPECT_EQ(r["result"], "pending");
  EXPECT_EQ(r["detail"], R"({"x": 1})");
  EXPECT_EQ(r["msg"], dumps(env_msg));
  EXPECT_EQ(r["acked"], 0);
  EXPECT_TRUE(Alerts(env.store).seen("a1"));
}

TEST_F(AlertsJournal, RecordEdgeCases) {
  // No id: a fresh "x" id. Another source: no client, the strategy id as sent.
  env.decider()._record(Json{{"kind", "exit"}, {"strategy", {{"id", "tvs"}}}}, nullptr, "tv:1", false, "refused", "r",
                        nullptr);
  auto rows = env.store.sql().q("SELECT * FROM alerts");
  ASSERT_EQ(rows.size(), 1u);
  std::string id = rows[0]["id"];
  // The made-up id is the x and 26 more characters.
  EXPECT_EQ(id.size(), 27u);
  EXPECT_EQ(id[0], 'x');
  EXPECT_EQ(rows[0]["client"], nullptr);
  EXPECT_EQ(rows[0]["strategy"], "tvs");
  EXPECT_EQ(rows[0]["strategy_name"], nullptr);
  EXPECT_EQ(rows[0]["at"], nullptr);
  EXPECT_EQ(rows[0]["replay"], 0);
  // A manual operation is journalled under "manual"; a null strategy counts as empty.
  env.decider()._record(Json{{"id", "m1"}, {"kind", "manual"}, {"strategy", {{"id", "s9"}}}}, 3, "zentrovia", false,
                        "pending", "", nullptr);
  // The kind decides here: the id s9 in the message is not used for the column.
  EXPECT_EQ(row("m1")["strategy"], "manual");
  env.decider()._record(Json{{"id", "n1"}, {"strategy", nullptr}}, 4, "test", false, "refused", "", nullptr);
  EXPECT_EQ(row("n1")["strategy"], "");
}

TEST_F(AlertsJournal, RecordingAgainOverwritesAndUnacks) {
  Json msg = {{"id", "a1"}, {"kind", "entry"}};
  env.decider()._record(msg, 1, "zentrovia", false, "pending", "", nullptr);
  env.store.sql().x("UPDATE alerts SET acked=1");
  // Moving the clock makes the second receipt time differ from the first, so the check on
  // received_at fails if the old value is kept.
  env.time.advance(5);
  env.decider()._record(msg, 2, "zentrovia", true, "refused", "stale", Json::array());
  Json r = row("a1");
  EXPECT_EQ(r["seq"], 2);
  EXPECT_EQ(r["acked"], 0);
  EXPECT_EQ(r["reason"], "stale");
  EXPECT_EQ(r["received_at"], engine.stamp());
  // The id is the identity of a row: the second record replaces the first instead of adding one.
  EXPECT_EQ(env.store.sql().q("SELECT id FROM alerts").size(), 1u);
}

TEST_F(AlertsJournal, UpdateChangesOnlyResultReasonAndDetail) {
  env.decider()._record(Json{{"id", "a1"}}, 1, "zentrovia", false, "pending", "", nullptr);
  Json before = row("a1");
  env.decider().update_alert("a1", "traded", "", Json{{"orders", 2}});
  Json after = row("a1");
  EXPECT_EQ(after["result"], "traded");
  EXPECT_EQ(after["detail"], R"({"orders": 2})");
  // These columns must survive an update, since the result of an alert arrives after it was
  // journalled.
  for (const char* col : {"seq", "msg", "received_at", "acked", "source"}) EXPECT_EQ(after[col], before[col]) << col;
  // An unknown id is passed over silently and creates no row, so update_alert cannot stand in for
  // _record.
  EXPECT_NO_THROW(env.decider().update_alert("ghost", "traded", "", nullptr));
  EXPECT_FALSE(Alerts(env.store).seen("ghost"));
}

}  // namespace
}  // namespace executor
