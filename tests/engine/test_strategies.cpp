// The strategy registry: first sight per source and setting, names, codes,
// deletion marks and renames.
#include <gtest/gtest.h>

#include "tests/support/engine_env.h"
#include "tests/support/engine_peer.h"
#include "executor/ledger/strategies.h"
#include "executor/store/sql/sql.h"

namespace executor {
namespace test_strategies {

// The recorder is switched on in SetUp, before a test registers anything, so notices() counts from
// the first registration. `registry` and engine.registry() are the same object, and the tests use
// either.
class Registry : public ::testing::Test {
 protected:
  test::EngineEnv env;
  Engine& engine = env.engine;
  StrategyRegistry& registry = env.engine.registry();

  // Gives null JSON when the id has no row, so a test can tell a missing strategy from one with
  // empty columns by is_null().
  Json row(const std::string& id) {
    auto r = env.store.sql().one("SELECT * FROM strategies WHERE id=?", {id});
    return r ? *r : Json();
  }
  Json paper(const std::string& ref) { return Json{{"account_ref", ref}, {"multiplier", 1}}; }
  std::vector<Json> notices() { return env.rec.of("notice"); }
  void SetUp() override { env.record(); }
};

TEST_F(Registry, FirstSightOfAServiceStrategyGoesOnPaper) {
  env.add_paper("P2");
  env.add_paper("P1");
  // P3 is disabled and L1 is live, so neither may appear in the mapping below. P2 is added before
  // P1, yet the expected list starts with P1: it follows the account refs, not the order of
  // insertion.
  env.add_paper("P3", {{"enabled", 0}});
  env.add_live("L1");
  Strategy s = engine.registry().strategy("7:abc", "Alpha", "zentrovia", "7", "abc");
  EXPECT_EQ(s.added, 1);
  EXPECT_EQ(s.enabled, 1);
  EXPECT_EQ(s.client, "7");
  EXPECT_EQ(s.remote_id, "abc");
  EXPECT_EQ(s.code->size(), 4u);
  EXPECT_EQ(s.created_at, engine.stamp());
  EXPECT_EQ(s.settings["accounts"], Json::array({paper("P1"), paper("P2")}));
  // The stored settings hold the default keys beside the mapped accounts, so code that reads a
  // setting of a new strategy finds it there.
  for (const auto& [k, v] : STRATEGY_DEFAULTS.items()) EXPECT_TRUE(s.settings.contains(k)) << k;
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0]["text"],
            "New system \"Alpha\" from Zentrovia. It trades on paper. To use a real account, tick it under "
            "Edit in the system's row on the Strategies page.");
  EXPECT_EQ(notices()[0]["strategy"], "7:abc");
}

TEST_F(Registry, AServiceStrategyWaitsWithoutAutoPaperOrPaperAccount) {
  // Two ways to end up waiting. In the first pass a paper account exists but auto_paper is off; in
  // the second the setting is left alone and there is no paper account. Each pass has its own
  // environment, as a second sight of "7:abc" in the same store would find the existing row and
  // send no notice.
  for (bool auto_paper : {false, true}) {
    SCOPED_TRACE(auto_paper);
    test::EngineEnv fresh;
    fresh.record();
    if (!auto_paper) {
      fresh.add_paper("P1");
      fresh.set({{"new_strategy", {{"auto_paper", false}}}});
    }
    // No name: the remote id names it.
    Strategy s = fresh.engine.registry().strategy("7:abc", "", "zentrovia", "7", "abc");
    EXPECT_EQ(s.added, 0);
    EXPECT_EQ(s.enabled, 0);
    EXPECT_EQ(s.name, "abc");
    EXPECT_EQ(s.settings["accounts"], Json::array());
    auto n = fresh.rec.of("notice");
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0]["text"], "New system \"abc\" from Zentrovia. Add it on the Strategies page to trade it on paper "
                            "or live accounts.");
    // While the strategy waits the notice carries no strategy id. Once it is added on paper, as in
    // the test above, the notice names "7:abc".
    EXPECT_EQ(n[0]["strategy"], "");
  }
}

TEST_F(Registry, OtherSourcesFollowTheNewStrategySettings) {
  struct Case {
    Json setting;
    std::int64_t enabled;
    bool mapped;
    std::string where;
  };
  // `enabled` and the mapping are independent: a strategy that starts disabled still gets P1. With
  // paper_only off no account is mapped at all, though P1 exists, and the notice says "no
  // account".
  for (const Case& c : std::vector<Case>{
           {Json::object(), 1, true, "paper accounts only"},
           {{{"enabled", false}}, 0, true, "paper accounts only"},
           {{{"paper_only", false}}, 1, false, "no account"},
       }) {
    SCOPED_TRACE(c.setting.dump());
    test::EngineEnv fresh;
    fresh.record();
    fresh.add_paper("P1");
    fresh.set({{"new_strategy", c.setting}});
    Strategy s = fresh.engine.registry().strategy("tvs", "", "tradingview");
    EXPECT_EQ(s.added, 1);
    EXPECT_EQ(s.enabled, c.enabled);
    // With no name given the strategy's id serves as its name. Client and remote id stay unset,
    // since the caller passed none.
    EXPECT_EQ(s.name, "tvs");
    EXPECT_EQ(s.client, std::nullopt);
    EXPECT_EQ(s.remote_id, std::nullopt);
    EXPECT_EQ(s.settings["accounts"], c.mapped ? Json::array({paper("P1")}) : Json::array());
    auto n = fresh.rec.of("notice");
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0]["text"], "New strategy \"tvs\" from tradingview. It trades on " + c.where +
                                " until you tick accounts under Edit in its row on the Strategies page.");
    EXPECT_EQ(n[0]["strategy"], "");
  }
}

TEST_F(Registry, AnExistingRowOnlyTakesANewNonEmptyName) {
  engine.registry().strategy("s1", "First", "test");
  env.store.sql().x("UPDATE strategies SET settings=NULL WHERE id='s1'");
  // Source, client and remote id are taken at first sight only. This call passes other ones and an
  // empty name, and the row keeps "First", "test" and no client. The NULL settings read back as
  // the defaults.
  Strategy same = engine.registry().strategy("s1", "", "zentrovia", "9", "zz");
  EXPECT_EQ(same.name, "First");
  EXPECT_EQ(same.source, "test");
  EXPECT_EQ(same.client, std::nullopt);
  EXPECT_EQ(same.settings, STRATEGY_DEFAULTS);
  Strategy renamed = engine.registry().strategy("s1", "Second");
  EXPECT_EQ(renamed.name, "Second");
  EXPECT_EQ(row("s1")["name"], "Second");
  // The one notice is from the first registration; neither the repeat nor the change of name adds
  // another.
  EXPECT_EQ(notices().size(), 1u);
}

TEST_F(Registry, ARowChangedByAnyConnectionIsReadAfresh) {
  engine.registry().strategy("s1", "First", "test");
  EXPECT_EQ(engine.registry().strategy("s1").kill, 0);
  // The update goes round the registry, straight to the table. A row cached by the lookup before
  // it would still show kill=0 below.
  env.store.sql().x("UPDATE strategies SET kill=1 WHERE id='s1'");
  EXPECT_EQ(engine.registry().strategy("s1").kill, 1);
  {
    // The block closes this second connection before the next lookup. The registry must see
    // changes that its own connection did not make, so noticing its own writes would not be
    // enough.
    Store other(env.store.path);  // another connection, as a second process would be
    other.sql().x("UPDATE strategies SET kill=0, settings='{\"lots\": 3}' WHERE id='s1'");
  }
  const Strategy s = engine.registry().strategy("s1");
  EXPECT_EQ(s.kill, 0);
  EXPECT_EQ(s.settings["lots"], 3);
  EXPECT_EQ(engine.registry().strategy("s1", "Second").name, "Second");
  EXPECT_EQ(row("s1")["name"], "Second");
}

TEST_F(Registry, UnreadableSettingsAreAnErrorNamingTheStrategy) {
  // The column holds text that does not parse as JSON. Falling back to the defaults here would
  // hide the damage and let the strategy run on settings nobody chose, so the lookup throws.
  env.add_strategy("s1", {{"settings", "{not json"}});
  try {
    engine.registry().strategy("s1");
    // FAIL() records the failure and returns from the test, so it is reached when strategy() did
    // not throw and it does not land in the catch below.
    FAIL();
  } catch (const RowError& e) {
    EXPECT_NE(std::string(e.what()).find("s1"), std::string::npos);
  }
  // The unreadable text is still in the row, so it can be looked at and repaired.
  EXPECT_EQ(row("s1")["settings"], "{not json");
}

TEST_F(Registry, AddOnPaperMapsAWaitingStrategyOnce) {
  env.set({{"new_strategy", {{"auto_paper", false}}}});
  Strategy waiting = engine.registry().strategy("7:abc", "Alpha", "zentrovia", "7", "abc");
  // Nothing happens while auto_paper is off or no paper account exists.
  EXPECT_EQ(registry.add_on_paper(waiting).added, 0);
  // The two conditions are met one at a time: auto_paper goes on while there is still no paper
  // account, then P1 is added. The same `waiting` record is passed each time, because the refused
  // calls leave it and its row as they were.
  env.set({{"new_strategy", {{"auto_paper", true}}}});
  EXPECT_EQ(registry.add_on_paper(waiting).added, 0);
  env.add_paper("P1");
  Strategy added = registry.add_on_paper(waiting);
  EXPECT_EQ(added.added, 1);
  EXPECT_EQ(added.enabled, 1);
  EXPECT_EQ(added.settings["accounts"], Json::array({paper("P1")}));
  EXPECT_EQ(waiting.added, 0);  // the caller's record is left alone
  // The returned record and the stored row must agree, so the change was written and not just made
  // in the copy handed back.
  Strategy stored = engine.registry().strategy("7:abc");
  EXPECT_EQ(stored.added, 1);
  EXPECT_EQ(stored.settings, added.settings);
  EXPECT_EQ(notices().back()["text"], "\"Alpha\" got a signal, so it now trades on paper. To use a real account, "
                                      "tick it under Edit in the system's row on the Strategies page.");
  EXPECT_EQ(notices().back()["strategy"], "7:abc");
  // Already added, or added unknown (null): unchanged, nothing written.
  auto count = notices().size();
  EXPECT_EQ(registry.add_on_paper(added).settings, added.settings);
  Strategy unknown = waiting;
  // An unset `added` is not the same as 0. It doesn't say that the strategy is waiting, so nothing
  // is mapped for it.
  unknown.added.reset();
  EXPECT_EQ(registry.add_on_paper(unknown).added, std::nullopt);
  EXPECT_EQ(notices().size(), count);
}

TEST_F(Registry, AddOnPaperKeepsAccountsTheUserMapped) {
  env.set({{"new_strategy", {{"auto_paper", false}}}});
  Strategy waiting = engine.registry().strategy("7:abc", "Alpha", "zentrovia", "7", "abc");
  env.set({{"new_strategy", {{"auto_paper", true}}}});
  env.add_paper("P1");
  // The mapping is put on the record passed in and not in the store, so add_on_paper goes by its
  // argument. A list that isn't empty is kept whole: P1 is not appended and L1 keeps its
  // multiplier of 2.
  waiting.settings["accounts"] = Json::array({Json{{"account_ref", "L1"}, {"multiplier", 2}}});
  Strategy added = registry.add_on_paper(waiting);
  EXPECT_EQ(added.settings["accounts"], waiting.settings["accounts"]);
  EXPECT_EQ(added.added, 1);
}

TEST_F(Registry, CodesStepPastCollisions) {
  // Two ids whose codes collide, found once by search and kept here.
  const std::string first = "s-1584", second = "s-2057";
  // Guards the test itself. If short_code changed, these ids might no longer collide and the
  // checks below would prove nothing about collisions.
  ASSERT_EQ(short_code(first), short_code(second));
  EXPECT_EQ(*engine.registry().strategy(first, "", "test").code, short_code(first));
  // The first id takes its plain code. For the second that code is in use, so the code is made
  // from the id with "#1" appended.
  EXPECT_EQ(*engine.registry().strategy(second, "", "test").code, short_code(second + "#1"));
  // A row already holding "<sid>#1"'s code sends the next one to "#2".
  env.add_strategy("other", {{"code", short_code("s-303b#1")}});
  env.add_strategy("other2", {{"code", short_code("s-303b")}});
  // Three tries: the code of "s-303b" is held by other2, that of "s-303b#1" by other, and
  // "s-303b#2" is free. The suffix goes on the id before it is coded, not on the code.
  EXPECT_EQ(registry.new_code("s-303b"), short_code("s-303b#2"));
}

TEST_F(Registry, DeletedServiceStrategiesComeBackOnlyOnASignal) {
  engine.registry().strategy("7:abc", "Alpha", "zentrovia", "7", "abc");
  engine.registry().delete_strategy("7:abc", engine.decider().pair_block());
  Json deleted = engine.registry().deleted_systems();
  ASSERT_TRUE(deleted.contains("7:abc"));
  // The map goes from strategy id to the time of deletion.
  EXPECT_EQ(deleted["7:abc"], engine.stamp());
  // A fresh map each call.
  deleted["x"] = 1;
  EXPECT_FALSE(engine.registry().deleted_systems().contains("x"));
  // A later signal registers it again and drops the mark.
  auto before = notices().size();
  Strategy again = engine.registry().strategy("7:abc", "Alpha", "zentrovia", "7", "abc");
  EXPECT_EQ(again.id, "7:abc");
  EXPECT_FALSE(engine.registry().deleted_systems().contains("7:abc"));
  // A strategy that comes back is handled as a first sight, with a notice of its own, so its
  // return doesn't pass unseen.
  EXPECT_EQ(notices().size(), before + 1);
}

TEST_F(Registry, DeletedSystemsOfTheWrongShapeReadAsEmpty) {
  // Null, a list, a string and a number: values that parse as JSON but aren't maps. They have to
  // read as an empty map, because callers look ids up in the result.
  for (Json bad : {Json(nullptr), Json::array({1}), Json("x"), Json(3)}) {
    env.store.kv().put("deleted_systems", bad);
    EXPECT_EQ(engine.registry().deleted_systems(), Json::object()) << bad.dump();
  }
}

// Seeds one strategy, "old", with a row or key in each place that refers to a strategy id. A
// rename that misses one of these places then shows up in the counts. A new table or key that
// stores strategy ids belongs in this SetUp and in the table lists of the tests below.
class Rename : public Registry {
 protected:
  void SetUp() override {
    Registry::SetUp();
    // The id here is a bare "old", without the client in front. A rename builds the new id from
    // both parts, so client "8" and id "new" give "8:new".
    engine.registry().strategy("old", "Alpha", "zentrovia", "7", "old");
    env.store.sql().x("UPDATE strategies SET settings=? WHERE id='old'", {R"({"multiplier": 3})"});
    env.add_order("o1", "old", "P1", "NFO|NIFTY|CE|2026-03-26|22000", "buy", 75, {{"status", "complete"}});
    env.set_book("old", "P1", "NFO|NIFTY|CE|2026-03-26|22000", 75);
    env.store.sql().x("INSERT INTO fills(ts, order_ref, strategy, qty) VALUES('t', 'o1', 'old', 75)");
    env.store.sql().x("INSERT INTO opened_trades(strategy, trade_id, at) VALUES('old', 't1', 'now')");
    env.store.sql().x("INSERT INTO traffic(ts, strategy) VALUES('t', 'old')");
    env.decider()._record(Json{{"id", "a1"}, {"client", "7"}, {"strategy", {{"id", "old"}}}}, 5, "zentrovia", false,
                          "traded", "", nullptr);
    // Pins the alert to the bare id, whatever id _record stored for it, so that count("alerts",
    // "old") starts at 1.
    env.store.sql().x("UPDATE alerts SET strategy='old'");
    Strategies(env.store).set_last_seq("old", 5);
    env.store.kv().put("target:old", Json{{"qty", 75}});
    env.store.kv().put("money_stop:2026-03-02:old:P1", true);
  }
  // SQL can't bind a table name as a parameter, so it is joined into the text. Pass literals here,
  // as the tests do; the strategy id is bound.
  std::int64_t count(const std::string& table, const std::string& sid) {
    return env.store.sql().one("SELECT COUNT(*) AS n FROM " + table + " WHERE strategy=?", {sid}).value()["n"];
  }
};

TEST_F(Rename, MovesRowsAndKeysToTheNewId) {
  // The row under the new id has no orders, so it is replaced. An order there would make the
  // rename skip instead, as the next test shows.
  engine.registry().strategy("8:new", "", "zentrovia", "8", "new");  // gives way: it never had an order
  int n = engine.rename_strategies(Json::array({Json{{"old_id", "old"}, {"client", "8"}, {"id", "new"}}}));
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(row("old").is_null());
  Json moved = row("8:new");
  EXPECT_EQ(moved["name"], "Alpha");
  EXPECT_EQ(moved["client"], "8");
  EXPECT_EQ(moved["remote_id"], "new");
  // The code stays the one made from "old". It is carried along with the row and not worked out
  // again from the new id.
  EXPECT_EQ(moved["code"], short_code("old"));
  EXPECT_EQ(engine.registry().strategy("8:new").settings["multiplier"], 3);
  for (const char* table : {"orders", "book", "fills", "alerts", "opened_trades", "traffic"}) {
    EXPECT_EQ(count(table, "8:new"), 1) << table;
    EXPECT_EQ(count(table, "old"), 0) << table;
  }
  EXPECT_EQ(Strategies(env.store).last_seq("old"), std::nullopt);
  // The last sequence number is dropped and not moved: neither id has one afterwards, although
  // "old" stood at 5.
  EXPECT_EQ(Strategies(env.store).last_seq("8:new"), std::nullopt);
  EXPECT_EQ(env.store.kv().get("target:8:new"), (Json{{"qty", 75}}));
  EXPECT_TRUE(env.store.kv().get("target:old").is_null());
  // No kill key existed for "old", so the move must not create one for the new id.
  EXPECT_TRUE(env.store.kv().get("kill:8:new").is_null());
  // The dated money_stop key is not moved, unlike the target key, and still stands under the old
  // id.
  EXPECT_EQ(env.store.kv().get("money_stop:2026-03-02:old:P1"), true);
  EXPECT_EQ(
      env.store.sql()
          .q("SELECT 1 FROM audit WHERE what='strategy_renamed' AND detail=?", {R"({"old": "old", "new": "8:new"})"})
          .size(),
      1u);
}

TEST_F(Rename, ANewIdWithOrdersIsSkippedWithAWarning) {
  test::LogCapture logs;
  // An order alone is enough to block the rename; "8:new" has no strategies row here. Moving onto
  // it would mix the orders of two strategies under one id.
  env.add_order("o2", "8:new", "P1", "k", "buy", 75);
  EXPECT_EQ(engine.rename_strategies(Json::array({Json{{"old_id", "old"}, {"client", "8"}, {"id", "new"}}})), 0);
  EXPECT_EQ(count("orders", "old"), 1);
  EXPECT_EQ(logs.messages("WARNING", "executor.engine"),
            std::vector<std::string>{"rename old -> 8:new skipped: the new id already has orders"});
}

TEST_F(Rename, AClashHalfWayLeavesEverythingUnderTheOldId) {
  test::LogCapture logs;
  // The new id already has a trade of the same key: the move of
  // opened_trades fails after strategies, orders, book and fills moved.
  env.store.sql().x("INSERT INTO opened_trades(strategy, trade_id, at) VALUES('8:new', 't1', 'then')");
  engine.registry().strategy("8:new", "Newer", "zentrovia", "8", "new");  // would give way
  // The second entry names an id that doesn't exist. It is passed over silently, so the single
  // warning checked below is the one for the clash.
  int n = engine.rename_strategies(Json::array({Json{{"old_id", "old"}, {"client", "8"}, {"id", "new"}},
                                                Json{{"old_id", "gone"}, {"client", "8"}, {"id", "g"}}}));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(row("old")["name"], "Alpha");
  // The row that was to give way is back as well, so its removal is part of what the failed rename
  // undoes.
  EXPECT_EQ(row("8:new")["name"], "Newer");
  for (const char* table : {"orders", "book", "fills", "alerts", "opened_trades", "traffic"})
    EXPECT_EQ(count(table, "old"), 1) << table;
  EXPECT_EQ(Strategies(env.store).last_seq("old"), 5);
  EXPECT_EQ(env.store.kv().get("target:old"), (Json{{"qty", 75}}));
  auto warnings = logs.messages("WARNING", "executor.engine");
  ASSERT_EQ(warnings.size(), 1u);
  // Just the start is compared, since what follows is the text of the error.
  EXPECT_TRUE(warnings[0].starts_with("rename old -> 8:new failed and was undone: ")) << warnings[0];
  // The audit row may not outlive the undone rename, or the log would tell of a change that never
  // took hold.
  EXPECT_TRUE(env.store.sql().q("SELECT 1 FROM audit WHERE what='strategy_renamed'").empty());
}

TEST_F(Rename, EntriesThatNameNothingAreSkipped) {
  engine.registry().strategy("tvs", "", "tradingview");
  // In order: a null client, no client at all, a strategy that came from tradingview, an unknown
  // old id, an entry whose old and new ids are both "7:old", and two items that aren't maps. Each
  // must be passed over without throwing, as one bad entry would otherwise stop those after it.
  Json entries = Json::array({Json{{"old_id", "old"}, {"client", nullptr}, {"id", "x"}},
                              Json{{"old_id", "old"}, {"id", "x"}},
                              Json{{"old_id", "tvs"}, {"client", "8"}, {"id", "x"}},
                              Json{{"old_id", "nope"}, {"client", "8"}, {"id", "x"}},
                              Json{{"old_id", "7:old"}, {"client", "7"}, {"id", "old"}},
                              Json("not a map"),
                              Json(5)});
  EXPECT_EQ(engine.rename_strategies(entries), 0);
  EXPECT_EQ(engine.rename_strategies(Json::array()), 0);
  EXPECT_EQ(engine.rename_strategies(nullptr), 0);
  EXPECT_FALSE(row("old").is_null());
  EXPECT_FALSE(row("tvs").is_null());
}

TEST_F(Rename, NumericFieldsAreReadAsText) {
  // Client 8 and id 5 arrive as JSON numbers and give the id "8:5". The client column is then
  // stored as the text "8", so it compares equal to clients that arrived as strings.
  EXPECT_EQ(engine.rename_strategies(Json::array({Json{{"old_id", "old"}, {"client", 8}, {"id", 5}}})), 1);
  EXPECT_FALSE(row("8:5").is_null());
  EXPECT_EQ(row("8:5")["client"], "8");
}

TEST_F(Rename, OldClientIsBackFilledOnUnclaimedAlerts) {
  // Sets the client column and the client inside the stored message apart from each other, because
  // the back-fill reads the second to fill the first.
  auto add = [&](const std::string& id, const Json& msg_client, const Json& client, const std::string& source) {
    env.store.sql().upsert(
        "alerts",
        Json{{"id", id}, {"source", source}, {"client", client}, {"msg", dumps(Json{{"client", msg_client}})}}, "id");
  };
  add("b1", "7", nullptr, "zentrovia");
  add("b2", 7, nullptr, "zentrovia");
  add("b3", "7", "9", "zentrovia");
  add("b4", "7", nullptr, "test");
  add("b5", "6", nullptr, "zentrovia");
  env.store.sql().upsert("alerts", Json{{"id", "b6"}, {"source", "zentrovia"}, {"msg", "{broken"}}, "id");
  // No strategy "x" exists, so nothing is renamed, but the alerts are filled in all the same: the
  // back-fill goes by old_client and not by a successful rename.
  engine.rename_strategies(Json::array({Json{{"old_id", "x"}, {"client", "8"}, {"id", "y"}, {"old_client", "7"}}}));
  auto client = [&](const std::string& id) {
    return env.store.sql().one("SELECT client FROM alerts WHERE id=?", {id}).value()["client"];
  };
  // The message's client matches as "7" and as 7. b3 already has a client and keeps it, b4 came
  // from another source, b5 names another client, and b6 can't be parsed but must not stop the
  // rest.
  EXPECT_EQ(client("b1"), "8");
  EXPECT_EQ(client("b2"), "8");
  EXPECT_EQ(client("b3"), "9");
  EXPECT_EQ(client("b4"), nullptr);
  EXPECT_EQ(client("b5"), nullptr);
  EXPECT_EQ(client("b6"), nullptr);
}

}  // namespace
}  // namespace executor
