// The day's trading tables read out of one database and replaced into
// another come back as they were stored, but for the orders still in flight
// (then unknown), the fills' ids and what the receiving side kept of other
// days.
#include <gtest/gtest.h>

#include "executor/ledger/day_state.h"
#include "executor/store/sql/sql.h"
#include "tests/support/support.h"

namespace executor {
namespace test_day_state {

constexpr const char* DAY = "2026-01-05";

struct Db {
  test::TempDir dir;
  Store store{(dir.path() / "executor.db").string()};
};

Json export_day(Store& store) {
  Json rows = Json::object();
  for (const DayTable& t : DAY_TABLES) rows[t.name] = DayState(store).rows(t, DAY);
  return rows;
}

TEST(LedgerDayState, ADayReadOutAndReplacedElsewhereKeepsItsRows) {
  Db from;
  from.store.sql().x("INSERT INTO strategies(id, name) VALUES('s1', 'One')");
  from.store.sql().x("INSERT INTO book(strategy, account_ref, inst_key, qty) VALUES('s1', 'A1', 'k', 75)");
  from.store.sql().x(
      "INSERT INTO orders(order_ref, strategy, status, created_at) VALUES"
      "('o_day', 's1', 'complete', '2026-01-05T09:15:00'), ('o_sent', 's1', 'sent', '2026-01-05T10:00:00'),"
      "('o_open_old', 's1', 'open', '2026-01-02T10:00:00'), ('o_done_old', 's1', 'complete', '2026-01-02T10:00:00')");
  from.store.sql().x(
      "INSERT INTO fills(id, day, account_ref, qty) VALUES(7, '2026-01-05', 'A1', 75), (8, '2026-01-02', 'A1', 1)");
  from.store.sql().x(
      "INSERT INTO alerts(id, received_at) VALUES('al_day', '2026-01-05T09:14:00'), ('al_old', '2026-01-02T09:00:00')");
  const Json rows = export_day(from.store);
  ASSERT_EQ(rows["orders"].size(), 3u);
  ASSERT_EQ(rows["fills"].size(), 1u);
  ASSERT_EQ(rows["alerts"].size(), 1u);

  Db to;
  to.store.sql().x("INSERT INTO strategies(id, name) VALUES('local', 'Local')");
  to.store.sql().x(
      "INSERT INTO orders(order_ref, status, created_at) VALUES('o_local', 'complete', '2026-01-05T09:00:00')");
  to.store.sql().x("INSERT INTO fills(id, day, qty) VALUES(7, '2026-01-02', 3), (9, '2026-01-05', 4)");
  const DayState::Counts counts = DayState(to.store).replace(rows, DAY, nullptr, {});
  EXPECT_EQ(counts, (DayState::Counts{{"strategies", 1},
                                      {"strategy_seq", 0},
                                      {"book", 1},
                                      {"opened_trades", 0},
                                      {"pending_confirm", 0},
                                      {"orders", 3},
                                      {"fills", 1},
                                      {"alerts", 1}}));

  Json back = export_day(to.store);
  EXPECT_EQ(back["strategies"], rows["strategies"]);
  EXPECT_EQ(back["book"], rows["book"]);
  EXPECT_EQ(back["alerts"], rows["alerts"]);
  const auto status = [&](const std::string& ref) {
    return to.store.sql().one("SELECT status FROM orders WHERE order_ref=?", {ref}).value()["status"];
  };
  EXPECT_EQ(status("o_sent"), "unknown");
  EXPECT_EQ(status("o_open_old"), "open");
  EXPECT_EQ(status("o_local"), "complete");  // merged by key, not emptied
  // The other day's fill keeps its id; the day's own fills are theirs, under a new id.
  EXPECT_EQ(to.store.sql().q("SELECT id, day, qty FROM fills WHERE day<>? ORDER BY id", {DAY}),
            (std::vector<Row>{{{"id", 7}, {"day", "2026-01-02"}, {"qty", 3}}}));
  const auto day_fills = to.store.sql().q("SELECT id, qty FROM fills WHERE day=?", {DAY});
  ASSERT_EQ(day_fills.size(), 1u);
  EXPECT_EQ(day_fills[0]["qty"], 75);
  EXPECT_NE(day_fills[0]["id"], 7);
}

}  // namespace test_day_state
}  // namespace executor
