/*
 * Checks the queries that read the audit and traffic journals, each test on a fresh database file.
 * Rows go in by direct INSERT, which lets a test choose the timestamp, or through the store's own
 * audit and traffic calls, which show the form it writes. Ids follow the order of insertion, so
 * most expectations are lists of ids, newest first. An extra row placed before the others would
 * shift those numbers.
 */
#include "executor/store/journals.h"
#include "executor/store/sql/sql.h"

#include <gtest/gtest.h>

#include "tests/support/support.h"

using namespace executor;
using executor::test::TempDir;

namespace test_journals {

struct Journals {
  TempDir dir;
  // Built from the directory's path, so it must be declared after it. Members are destroyed in
  // reverse order, so the store goes before its directory does.
  Store store{(dir.path() / "executor.db").string()};

  // A null `detail` is stored as NULL, which the reader gives back as no value rather than as
  // text.
  void audit_at(const std::string& ts, const std::string& what, const Json& detail) {
    store.sql().x("INSERT INTO audit(ts,who,what,detail) VALUES(?,?,?,?)", {ts, "ui", what, detail});
  }
  // A traffic row at `ts` of the given columns; the rest keep their defaults.
  void traffic_at(const std::string& ts, const std::string& channel, const std::string& platform,
                  const std::string& status, const std::string& kind = "", const std::string& source = "") {
    // Direction, strategy and size are the same in each row, so a filter on "in" or "S1" matches
    // all of them.
    store.sql().x(
        "INSERT INTO traffic(ts,channel,direction,platform,source,strategy,kind,status,size) "
        "VALUES(?,?,'in',?,?,'S1',?,?,0)",
        {ts, channel, platform, source, kind, status});
  }
};

// Keeps the order of the rows, so comparing ids checks the sorting as well as the selection.
std::vector<std::int64_t> audit_ids(const std::vector<AuditRow>& rows) {
  std::vector<std::int64_t> out;
  for (const AuditRow& r : rows) out.push_back(r.id);
  return out;
}

std::vector<std::int64_t> traffic_ids(const std::vector<TrafficRow>& rows) {
  std::vector<std::int64_t> out;
  for (const TrafficRow& r : rows) out.push_back(r.id);
  return out;
}

TEST(Journals, AuditReadsNewestFirstByKindAndTime) {
  Journals j;
  j.audit_at("2026-01-01T09:00:00", "account_merged", R"({"from":"A"})");  // 1
  j.audit_at("2026-01-02T09:00:00", "account_deleted", nullptr);            // 2
  j.audit_at("2026-01-03T09:00:00", "login", "{}");                         // 3
  j.audit_at("2026-01-04T09:00:00", "account_merged", "{}");                // 4
  // Stamped with the current time, so the `since` cases below need a clock later than the dates
  // they use.
  j.store.audit("ui", "account_merged", Json{{"from", "B"}});               // 5, now
  const std::vector<AuditRow> latest = latest_audit(j.store, 2);
  EXPECT_EQ(audit_ids(latest), (std::vector<std::int64_t>{5, 4}));
  EXPECT_EQ(latest[0].who, "ui");
  EXPECT_EQ(latest[0].detail, std::optional<std::string>(R"({"from": "B"})"));
  // A limit of zero means no rows, not no limit.
  EXPECT_EQ(audit_ids(latest_audit(j.store, 0)), std::vector<std::int64_t>{});

  // An empty `since` sets no lower bound, so row 1 comes back. An empty list of kinds gives
  // nothing rather than everything, and an unknown kind beside a known one adds nothing. One
  // second past row 2's time leaves that row out.
  struct Case {
    std::vector<std::string> whats;
    std::string since;
    std::vector<std::int64_t> want;
  } cases[] = {
      {{"account_merged", "account_deleted"}, "2026-01-02T09:00:00", {5, 4, 2}},  // `since` itself counts
      {{"account_merged"}, "", {5, 4, 1}},
      {{"account_deleted"}, "2026-01-02T09:00:01", {}},
      {{"login", "nothing"}, "", {3}},
      {{"account_%"}, "", {}},  // a kind is a value, never a pattern
      {{}, "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(audit_ids(audit_since(j.store, c.whats, c.since)), c.want) << c.since;
  const std::vector<AuditRow> deleted = audit_since(j.store, {"account_deleted"}, "");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].ts, "2026-01-02T09:00:00");
  EXPECT_EQ(deleted[0].detail, std::nullopt);
}

TEST(Journals, TrafficRowsKeepEveryFilter) {
  Journals j;
  j.traffic_at("t1", "signal", "zentrovia", "ok");     // 1
  j.traffic_at("t2", "broker", "zerodha", "ok");       // 2
  j.traffic_at("t3", "broker", "zerodha", "error");    // 3
  j.traffic_at("t4", "broker", "upstox", "ok");        // 4
  j.traffic_at("t5", "signal", "zentrovia", "error");  // 5
  using C = TrafficColumn;
  // Filters must all hold: channel "broker" gives 4, 3, 2, and adding status "ok" drops row 3.
  // `after_id` is exclusive, so 3 leaves 5 and 4. A limit of 2 keeps the newest two.
  struct Case {
    std::map<TrafficColumn, std::string> equal;
    std::optional<std::int64_t> after_id;
    std::int64_t limit;
    std::vector<std::int64_t> want;
  } cases[] = {
      {{}, std::nullopt, 10, {5, 4, 3, 2, 1}},
      {{{C::Channel, "broker"}}, std::nullopt, 10, {4, 3, 2}},
      {{{C::Channel, "broker"}, {C::Status, "ok"}}, std::nullopt, 10, {4, 2}},
      {{{C::Platform, "zerodha"}, {C::Channel, ""}}, std::nullopt, 10, {3, 2}},  // empty filters nothing
      {{{C::Strategy, "S1"}, {C::Direction, "in"}}, 3, 10, {5, 4}},
      {{}, std::nullopt, 2, {5, 4}},
      {{}, std::nullopt, 0, {}},
      {{{C::Status, "ok' OR '1'='1"}}, std::nullopt, 10, {}},  // values are bound, not spliced
      {{{C::Direction, "out"}}, std::nullopt, 10, {}},
  };
  for (const auto& c : cases) {
    const TrafficFilter filter{c.equal, c.after_id, c.limit};
    EXPECT_EQ(traffic_ids(traffic_rows(j.store, filter)), c.want) << c.equal.size() << " " << c.limit;
  }
}

TEST(Journals, TrafficRowsCarryWhatTheJournalWrote) {
  Journals j;
  j.store.traffic("signal", "in", "zentrovia",
                  {.source = "hook", .strategy = "S1", .kind = "alert", .seq = 7, .alert_id = "A1", .status = "ok",
                   .detail = Json{{"n", 1}}, .ip = "10.0.0.1", .size = 42});
  // Without options the status falls back to "ok", while the sequence number and the detail stay
  // unset.
  j.store.traffic("broker", "out", "zerodha");
  const std::vector<TrafficRow> rows = traffic_rows(j.store, {.limit = 5});
  // Ends the test on a wrong count, since the indexing below could run past the end.
  ASSERT_EQ(rows.size(), 2u);
  const TrafficRow& bare = rows[0];
  EXPECT_EQ(bare.channel, "broker");
  EXPECT_EQ(bare.seq, std::nullopt);
  EXPECT_EQ(bare.detail, std::nullopt);
  EXPECT_EQ(bare.status, "ok");
  const TrafficRow& full = rows[1];
  EXPECT_EQ(full.id, 1);
  EXPECT_FALSE(full.ts.empty());
  EXPECT_EQ((std::vector<std::string>{full.channel, full.direction, full.platform, full.source, full.strategy,
                                      full.kind, full.alert_id, full.status, full.ip}),
            (std::vector<std::string>{"signal", "in", "zentrovia", "hook", "S1", "alert", "A1", "ok", "10.0.0.1"}));
  EXPECT_EQ(full.seq, std::optional<std::int64_t>(7));
  // The detail comes back as JSON text, not parsed, with the space after the colon that the store
  // writes.
  EXPECT_EQ(full.detail, std::optional<std::string>(R"({"n": 1})"));
  EXPECT_EQ(full.size, 42);
}

TEST(Journals, TrafficValuesAndStreamDrops) {
  Journals j;
  j.traffic_at("2026-01-01T10:00", "signal", "zentrovia", "ok");
  j.traffic_at("2026-01-02T10:00", "broker", "", "dropped", "stream", "ws:z");
  j.traffic_at("2026-01-02T11:00", "broker", "zerodha", "connected", "stream", "ws:z");
  j.traffic_at("2026-01-02T12:00", "broker", "zerodha", "closed", "stream", "ws:z");
  j.traffic_at("2026-01-02T12:30", "broker", "upstox", "error", "stream", "ws:u");
  j.traffic_at("2026-01-02T12:40", "broker", "upstox", "error", "order", "ws:u");
  j.traffic_at("2026-01-01T23:59", "broker", "upstox", "error", "stream", "ws:u");
  EXPECT_EQ(traffic_values(j.store, TrafficColumn::Channel), (std::vector<std::string>{"broker", "signal"}));
  EXPECT_EQ(traffic_values(j.store, TrafficColumn::Platform),
            (std::vector<std::string>{"upstox", "zentrovia", "zerodha"}));  // the empty text left out
  EXPECT_EQ(traffic_values(j.store, TrafficColumn::Status),
            (std::vector<std::string>{"closed", "connected", "dropped", "error", "ok"}));
  // Of the "ws:z" rows, "dropped" and "closed" count and "connected" does not, which makes 2. Of
  // the three "ws:u" errors, one has the kind "order" and one is from the day before, which leaves
  // 1.
  EXPECT_EQ(stream_drops_since(j.store, "2026-01-02T00:00"),
            (std::map<std::string, std::int64_t>{{"ws:u", 1}, {"ws:z", 2}}));
  // A source without drops is absent from the map, not listed with zero.
  EXPECT_EQ(stream_drops_since(j.store, "2026-01-03T00:00"), (std::map<std::string, std::int64_t>{}));
}

}  // namespace test_journals
