// The dashboard's alert counts kept between reads, against the counts read
// afresh, after every kind of change; and the store's hold on the rows they
// were counted from.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "executor/core/json.h"
#include "executor/ledger/views.h"
#include "executor/store/store.h"
#include "executor/store/raw/raw.h"
#include "executor/store/sql/sql.h"
#include "tests/support/support.h"

using namespace executor;
using executor::test::TempDir;

namespace test_alert_counts {

struct Case {
  const char* what;
  std::function<void()> change;
};

class AlertCountsTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = (dir.path() / "executor.db").string();
  Store S{path};
  int next = 0;

  void alert(const std::string& strategy, const std::string& day, const char* result = "traded") {
    S.sql().x("INSERT INTO alerts(id, strategy, received_at, result) VALUES(?, ?, ?, ?)",
              {"a" + std::to_string(next++), strategy, day + "T09:00:00+05:30", result ? Json(result) : Json()});
  }
  // A commit of a second connection to the same file.
  void other_connection(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // What the kept counts show and what a fresh count gives, as one value.
  static Json shown(const AlertCounts& c) {
    Json out = Json::object();
    for (const char* s : {"s1", "s2", "s3"}) out["signals"][s] = c.signals(s);
    out["results"] = Json(c.results());
    return out;
  }
  // A strategy's count as the views give it (from the tally, where the file
  // keeps one).
  Json viewed() {
    Json out = Json::object();
    for (const char* s : {"s1", "s2", "s3"}) out[s] = Views(S).alert_count(s);
    return out;
  }
  Json counted(const std::string& since) {
    Json out = Json::object();
    for (const char* s : {"s1", "s2", "s3"})
      out["signals"][s] = S.sql().one("SELECT COUNT(*) AS n FROM alerts WHERE strategy=?", {s})->at("n");
    out["results"] = Json(Views(S).alert_results_since(since));
    return out;
  }
};

// The newest two rows are counted afresh on every read; older ones are kept.
TEST_F(AlertCountsTest, KeptCountsEqualAFreshCountAfterEveryKindOfChange) {
  const std::string today = "2026-03-02", before = "2026-03-01";
  for (int i = 0; i < 6; ++i) alert(i % 2 ? "s1" : "s2", i < 3 ? before : today);
  AlertCounts counts(S, 2);
  std::string since = today;
  const std::vector<Case> cases = {
      {"nothing", [] {}},
      {"new alerts past the kept ones",
       [&] {
         for (int i = 0; i < 5; ++i) alert("s1", today, i % 2 ? nullptr : "refused");
       }},
      {"the newest alert's result",
       [&] { S.sql().x("UPDATE alerts SET result='late' WHERE id=?", {"a" + std::to_string(next - 1)}); }},
      {"a kept alert's result", [&] { S.sql().x("UPDATE alerts SET result='refused' WHERE id='a4'"); }},
      {"a kept alert moved to another strategy", [&] { S.sql().x("UPDATE alerts SET strategy='s3' WHERE id='a1'"); }},
      {"a kept alert deleted", [&] { S.sql().x("DELETE FROM alerts WHERE id='a0'"); }},
      {"the alerts pruned", [&] { S.sql().x("DELETE FROM alerts WHERE received_at < ?", {today}); }},
      {"a kept alert replaced",
       [&] {
         S.sql().x("INSERT OR REPLACE INTO alerts(id, strategy, received_at, result) VALUES('a5', 's3', ?, 'traded')",
                   {before + "T10:00:00+05:30"});
       }},
      {"an insert rolled back after a read",
       [&] {
         EXPECT_THROW(S.transaction([&] {
           for (int i = 0; i < 4; ++i) alert("s2", today);
           S.read([&] { counts.read(since); });
           EXPECT_EQ(shown(counts), counted(since)) << "inside the transaction";
           EXPECT_EQ(viewed(), counted(since)["signals"]) << "inside the transaction";
           throw std::runtime_error("undone");
         }),
                      std::runtime_error);
       }},
      {"another connection's alert",
       [&] {
         other_connection("INSERT INTO alerts(id, strategy, received_at, result) VALUES('x1', 's3', '" + today +
                          "T11:00:00+05:30', 'traded')");
       }},
      {"the whole table emptied", [&] { S.sql().x("DELETE FROM alerts"); }},
      {"alerts after it",
       [&] {
         for (int i = 0; i < 4; ++i) alert("s2", today);
       }},
      {"the next day", [&] { since = "2026-03-03"; }},
  };
  for (const Case& c : cases) {
    c.change();
    S.read([&] { counts.read(since); });
    EXPECT_EQ(shown(counts), counted(since)) << c.what;
    EXPECT_EQ(viewed(), counted(since)["signals"]) << c.what;
  }
  EXPECT_EQ(shown(counts)["signals"]["s2"], 4) << "the last case counts something";
}

// The counts a first read gives after the store is opened again, on a file
// of an earlier build that kept no tally and on one kept since, whoever wrote.
TEST_F(AlertCountsTest, AFirstReadAfterReopeningEqualsAFreshCount) {
  const std::string today = "2026-03-02";
  // The running executor's counts, which make the file keep its tally.
  { AlertCounts running(S); }
  EXPECT_TRUE(S.sql().one("SELECT 1 FROM sqlite_master WHERE type='table' AND name='alert_tally'"));
  for (int i = 0; i < 7; ++i) alert(i % 3 ? "s1" : "s2", i < 4 ? "2026-03-01" : today);
  other_connection(
      "DROP TRIGGER alert_tally_added; DROP TRIGGER alert_tally_removed; DROP TRIGGER alert_tally_moved; "
      "DROP TABLE alert_tally; INSERT INTO alerts(id, strategy, received_at, result) VALUES('e1', 's3', '" +
      today + "T10:00:00+05:30', 'traded')");
  EXPECT_EQ(viewed(), counted(today)["signals"]) << "a file without the tally, before the counts keep one";
  const std::vector<Case> cases = {
      {"a file without the tally", [] {}},
      {"another connection's writes", [&] {
         other_connection("UPDATE alerts SET strategy='s3' WHERE id='a1'; DELETE FROM alerts WHERE id='a2'; "
                          "INSERT INTO alerts(id, strategy, received_at) VALUES('e2', 's2', '" + today +
                          "T11:00:00+05:30')");
       }},
  };
  for (const Case& c : cases) {
    c.change();
    Store again(path);
    AlertCounts counts(again, 2);
    again.read([&] { counts.read(today); });
    EXPECT_EQ(shown(counts), counted(today)) << c.what;
    EXPECT_EQ(viewed(), counted(today)["signals"]) << c.what;
  }
  EXPECT_EQ(counted(today)["signals"]["s3"], 2) << "the cases change the counts";
}

// A hold on rows up to a rowid is lost by any change to them, and only by one.
TEST_F(AlertCountsTest, HeldRowsStayIntactOnlyWhileNoneOfThemChanges) {
  for (int i = 0; i < 4; ++i) alert("s1", "2026-03-01");
  const auto held = S.hold_rows("alerts");
  EXPECT_FALSE(S.intact(*held)) << "a hold on nothing yet";
  const std::vector<std::pair<Case, bool>> cases = {
      {{"an insert past the held rows", [&] { alert("s1", "2026-03-01"); }}, true},
      {{"a change past the held rows", [&] { S.sql().x("UPDATE alerts SET result='x' WHERE id='a4'"); }}, true},
      {{"another table's rows", [&] { S.kv().put("k", 1); }}, true},
      {{"an update", [&] { S.sql().x("UPDATE alerts SET acked=1 WHERE id='a1'"); }}, false},
      {{"a delete", [&] { S.sql().x("DELETE FROM alerts WHERE id='a2'"); }}, false},
      {{"an insert into a gap", [&] { S.sql().x("INSERT INTO alerts(rowid, id) VALUES(3, 'g')"); }}, false},
      {{"a replacing insert", [&] { S.sql().x("INSERT OR REPLACE INTO alerts(id, strategy) VALUES('a0', 's2')"); }},
       false},
      {{"a rollback",
        [&] { EXPECT_THROW(S.transaction([&] { throw std::runtime_error("undone"); }), std::runtime_error); }},
       false},
      {{"another connection's commit", [&] { other_connection("INSERT INTO kv(k, v) VALUES('o', '1')"); }}, false},
  };
  for (const auto& [c, intact] : cases) {
    S.hold_upto(*held, 4);
    ASSERT_TRUE(S.intact(*held)) << c.what;
    c.change();
    EXPECT_EQ(S.intact(*held), intact) << c.what;
  }
}

}  // namespace test_alert_counts
