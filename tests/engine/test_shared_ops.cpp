// The operations the execution areas share: acknowledgements, order row
// changes, the product type and freeze quantities.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "tests/support/engine_env.h"
#include "tests/support/engine_peer.h"
#include "executor/store/sql/sql.h"

namespace executor {
namespace test_shared_ops {

// gtest builds a new fixture for each test, so settings, orders and recorded events don't carry
// over. `engine` is bound to a member of `env`, so `env` has to be declared before it.
class SharedOps : public ::testing::Test {
 protected:
  test::EngineEnv env;
  Engine& engine = env.engine;
  Json ack = {{"t", "ack"}, {"seq", 3}, {"id", "a1"}, {"result", "traded"}, {"reason", ""}};
};

TEST_F(SharedOps, AckGoesToTheSourcesSinkThenTheListeners) {
  env.record("zentrovia");
  env.run(env.notices().ack("zentrovia", ack));
  ASSERT_EQ(env.rec.acks.size(), 1u);
  EXPECT_EQ(env.rec.acks[0], std::make_pair(std::string("zentrovia"), ack));
  // The listeners get the same JSON as the sink, recorded as an "alert" event. The source name
  // goes to the sink beside it and isn't merged into the payload.
  EXPECT_EQ(env.rec.of("alert"), std::vector<Json>{ack});
  // A source without a sink: the listeners still hear of it.
  env.run(env.notices().ack("test", ack));
  EXPECT_EQ(env.rec.acks.size(), 1u);
  EXPECT_EQ(env.rec.of("alert").size(), 2u);
}

TEST_F(SharedOps, AFailingSinkCostsOneWarning) {
  test::LogCapture logs;
  env.record("zentrovia");
  env.rec.sink_fails = true;
  env.run(env.notices().ack("zentrovia", ack));
  // The sink's error is caught inside ack, or env.run would pass it on to the test. The whole list
  // is compared, so a second warning would fail here too.
  EXPECT_EQ(logs.messages("WARNING", "executor.engine"), std::vector<std::string>{"ack to zentrovia failed: sink is down"});
  EXPECT_EQ(env.rec.of("alert").size(), 1u);
}

TEST_F(SharedOps, TheListenersWaitForASlowSink) {
  env.record("zentrovia");
  bool later_listener_ran = false;
  std::vector<Notices::Listener>& listeners = test::EnginePeer(engine).listeners();
  // Put at the front, this listener throws before the recorder and the one added last get their
  // turn. Both must still be called, so a throw has to be contained per listener and not around
  // the whole loop.
  listeners.insert(listeners.begin(), [](const std::string&, const Json&) { throw std::logic_error("x"); });
  engine.notices().add_listener([&](const std::string&, const Json&) { later_listener_ran = true; });
  env.rec.hold();
  auto done = std::make_shared<bool>(false);
  // The ack is spawned and polled by hand because a held sink keeps it from finishing: a call that
  // waits for its end would never get to release().
  boost::asio::co_spawn(
      env.acc_env.io,
      // Parameters, not captures: they live in the coroutine's frame.
      [](Engine& e, Json a, std::shared_ptr<bool> d) -> boost::asio::awaitable<void> {
        co_await e.notices().ack("zentrovia", std::move(a));
        *d = true;
      }(engine, ack, done),
      boost::asio::detached);
  // An io_context that has run out of work stays stopped, and poll() would then return at once
  // without running anything. restart() clears that state, here and before the second poll.
  env.acc_env.io.restart();
  env.acc_env.io.poll();
  EXPECT_FALSE(*done);
  // No alert while the sink is held proves the order: ack awaits the sink first and calls the
  // listeners after it.
  EXPECT_TRUE(env.rec.of("alert").empty());
  env.rec.release();
  env.acc_env.io.restart();
  env.acc_env.io.poll();
  EXPECT_TRUE(*done);
  EXPECT_EQ(env.rec.acks.size(), 1u);
  EXPECT_EQ(env.rec.of("alert").size(), 1u);
  EXPECT_TRUE(later_listener_ran);
}

TEST_F(SharedOps, SetWritesTheColumnsAndTellsTheListeners) {
  env.add_order("o1", "s1", "A1", "k", "buy", 75);
  env.record();
  // The clock moves on so that updated_at has to be written by update(). A stamp left from the
  // insert would be two seconds behind engine.stamp().
  env.time.advance(2);
  OrderPlacement& desk = env.placement();
  desk.update("o1", OrderChange{.status = OrderStatus::open, .broker_order_id = "B9", .filled_qty = 25});
  auto row = env.store.sql().one("SELECT status, broker_order_id, filled_qty, updated_at, qty FROM orders").value();
  EXPECT_EQ(row, (Json{{"status", "open"}, {"broker_order_id", "B9"}, {"filled_qty", 25},
                       {"updated_at", engine.stamp()}, {"qty", 75}}));
  // The event carries the order_ref, the fields set in the OrderChange and the new updated_at. qty
  // is 75 in the row but was not changed, so it is absent here.
  Json want = {{"order_ref", "o1"}, {"status", "open"}, {"broker_order_id", "B9"}, {"filled_qty", 25},
               {"updated_at", engine.stamp()}};
  EXPECT_EQ(env.rec.of("order"), std::vector<Json>{want});
  // No such row: nothing changes, the listeners still hear of it.
  desk.update("ghost", OrderChange{.status = OrderStatus::failed});
  EXPECT_EQ(env.rec.of("order").size(), 2u);
  EXPECT_TRUE(env.store.sql().q("SELECT 1 FROM orders WHERE order_ref='ghost'").empty());
}

TEST_F(SharedOps, ADatabaseErrorInSetReachesTheCallerBeforeAnyListener) {
  env.record();
  // With the table gone the write itself fails. The empty event list below then shows that the row
  // is written before a listener is told, so listeners don't hear of a change that was never
  // stored.
  env.store.sql().x("DROP TABLE orders");
  EXPECT_THROW(env.placement().update("o1", OrderChange{.status = OrderStatus::failed}), DbError);
  EXPECT_TRUE(env.rec.of("order").empty());
}

TEST_F(SharedOps, ProductIsTheStrategysElseTheGlobalOne) {
  struct Case {
    Json strategy_product;
    Json global_product;
    std::string want;
  };
  // Matching is case-sensitive, so "mis" ends as NRML, as does "CNC". An empty or null strategy
  // product counts as not set and gives way to the global one; with both empty the result is NRML.
  // In the last row the strategy's NRML beats a global MIS.
  for (const Case& c : std::vector<Case>{{"MIS", nullptr, "MIS"},
                                         {"mis", nullptr, "NRML"},
                                         {"CNC", nullptr, "NRML"},
                                         {"", "MIS", "MIS"},
                                         {nullptr, "MIS", "MIS"},
                                         {"", "", "NRML"},
                                         {"NRML", "MIS", "NRML"}}) {
    // The settings row is removed so that the global product of the case before can't leak in. A
    // null global product then means the setting is absent, not stored as null.
    env.store.sql().x("DELETE FROM kv WHERE k='settings'");
    if (!c.global_product.is_null()) env.set({{"orders", {{"product", c.global_product}}}});
    Json cfg = STRATEGY_DEFAULTS;
    cfg["product"] = c.strategy_product;
    EXPECT_EQ(env.placement().product(nullptr, cfg), c.want) << c.strategy_product << " " << c.global_product;
  }
}

TEST_F(SharedOps, FreezeLimitFromTheInstrumentThenTheTable) {
  struct Case {
    Instrument inst;
    Json table;
    std::int64_t want;
  };
  auto inst = [](const std::string& sym, std::optional<std::int64_t> own = std::nullopt) {
    return Instrument("NFO", sym, "CE", "2026-03-26", "100", 75, std::nullopt, std::nullopt, own);
  };
  // The instrument's own 1200 wins over the table. An own value of 0 counts as none, so NIFTY
  // falls back to 1800, which holds even when the test passes an empty table. A 0 in the table is
  // passed over as well and "default" gives 900. Symbols match by case: "nifty" finds nothing and
  // gives 0.
  for (const Case& c : std::vector<Case>{{inst("NIFTY", 1200), Json::object(), 1200},
                                         {inst("NIFTY"), Json::object(), 1800},
                                         {inst("NIFTY", 0), Json::object(), 1800},
                                         {inst("TCS"), Json::object(), 0},
                                         {inst("TCS"), {{"default", 500}}, 500},
                                         {inst("NIFTY"), {{"NIFTY", 0}, {"default", 900}}, 900},
                                         {inst("nifty"), Json::object(), 0}}) {
    env.store.sql().x("DELETE FROM kv WHERE k='settings'");
    env.set({{"freeze_qty", c.table}});
    EXPECT_EQ(engine.placement().freeze_limit(c.inst), c.want) << c.inst.symbol() << c.table.dump();
  }
}

}  // namespace
}  // namespace executor
