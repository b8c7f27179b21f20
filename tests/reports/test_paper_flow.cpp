// A signed alert from the stand-in service through the real engine and paper
// exchange: the order the engine journals reaches the service as an orders
// delta moments later, and its paper fill as a trades delta with fresh
// positions, the executor's events alone driving them.
#include <gtest/gtest.h>

#include "executor/sources/source_engine.h"
#include "executor/store/sql/sql.h"
#include "tests/reports/reports_env.h"

namespace executor {
namespace test_paper_flow {

TEST(PaperFlow, AnAlertsOrderAndFillReachTheServiceAsDeltas) {
  test::ReportsEnv t;
  t.e.add_paper("P1");
  EngineSource adapter{t.e.engine};
  SignalSource link{adapter, {t.e.acc_env.rows, t.e.acc_env.roles}, t.e.store, t.e.settings, t.e.acc_env.vault, t.e.clock, t.e.keyring,
                    LinkOptions{t.service.ca.ca_cert.string()}};
  reports::Reporter reporter{
      t.e.engine, t.e.store, t.e.settings, t.e.acc_env.report_accounts, link, t.e.acc_env.io.get_executor()};
  net::Task task = net::spawn(t.e.acc_env.io.get_executor(), link.run());
  t.until([&] { return link.state() == "live"; }, "the link");
  t.until([&] { return !t.of_type("positions").empty(); }, "the first cycle");

  const Json msg = test::entry_alert("flow-1", "U1");
  t.ctl("POST", "/ctl/alert", Json{{"client", "U1"}, {"msg", msg}});
  std::vector<Json> deltas;
  t.until([&] {
    deltas.clear();
    for (const Json& f : t.of_type("orders"))
      if (f["snapshot"] == false) deltas.push_back(f);
    return !deltas.empty();
  }, "the orders delta");
  const Json row = deltas.back()["orders"][0];
  EXPECT_EQ(row["account_ref"], "P1");
  EXPECT_EQ(row["alert_id"], "flow-1");
  EXPECT_EQ(row["client"], "U1");
  EXPECT_EQ(row["origin"], "alert");
  EXPECT_EQ(row["simulated"], true);
  EXPECT_EQ(row["qty"], 75);
  const auto orders = t.e.store.sql().q("SELECT order_ref FROM orders");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(row["local_ref"], orders[0]["order_ref"]);

  // The paper fill follows as a trades delta, then the account's positions.
  t.until([&] { return t.of_type("positions").size() >= 2; }, "the positions after the fill");
  std::vector<Json> trades;
  for (const Json& f : t.of_type("trades"))
    if (f["snapshot"] == false) trades.push_back(f);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_FALSE(trades[0].contains("accounts"));
  EXPECT_EQ(trades[0]["trades"][0]["local_ref"], row["local_ref"]);
  EXPECT_EQ(trades[0]["trades"][0]["qty"], 75);
  EXPECT_EQ(trades[0]["trades"][0]["simulated"], true);
  EXPECT_EQ(t.of_type("positions").back()["positions"][0]["buy_qty"], 75);
  task.cancel();
  t.e.run(task.wait());
  t.e.run(link.stop_tasks());
  t.e.run(reporter.stop());
  t.e.run(t.e.engine.placement().tasks().stop());
}

}  // namespace test_paper_flow
}  // namespace executor
