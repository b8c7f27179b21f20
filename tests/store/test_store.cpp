#include "executor/store/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "executor/core/json.h"
#include "executor/core/util.h"
#include "executor/store/raw/raw.h"
#include "executor/store/sql/sql.h"
#include "executor/store/store_parts.h"
#include "tests/support/store_peer.h"
#include "tests/support/support.h"

using namespace executor;
using executor::test::TempDir;
namespace fs = std::filesystem;

namespace test_store {

// A second, independent connection, as another process would have.
class Raw {
 public:
  explicit Raw(const fs::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open failed");
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Raw() { sqlite3_close_v2(db_); }
  std::vector<Row> q(const std::string& text, const Args& args = {}) { return sql::query(db_, text, args); }
  void x(const std::string& text) { sql::exec(db_, text); }
  // Fails at once with SQLITE_BUSY instead of waiting for another writer.
  void no_wait() { sqlite3_busy_timeout(db_, 0); }

 private:
  sqlite3* db_ = nullptr;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void load_fixture(const fs::path& db, int format) {
  auto fixture = executor::test::fixture("store_format_" + std::to_string(format) + ".sql");
  auto r = executor::test::sh("sqlite3 '" + db.string() + "' < '" + fixture.string() + "'");
  ASSERT_EQ(r.status, 0) << r.output;
}

std::vector<std::string> keys(Store& s) {
  std::vector<std::string> out;
  for (auto& r : s.sql().q("SELECT k FROM kv WHERE k<>'schema_version' ORDER BY k"))
    out.push_back(r["k"].get<std::string>());
  return out;
}

std::vector<fs::path> backups(const fs::path& dir) {
  std::vector<fs::path> out;
  if (fs::is_directory(dir / "backups"))
    for (auto& e : fs::directory_iterator(dir / "backups")) out.push_back(e.path());
  return out;
}

Json rows(const std::vector<Row>& r) { return Json(r); }

// Every column as "name TYPE[=default][ notnull][ pkN]": the file format.
std::string layout(Store& s, const std::string& table) {
  std::string out;
  for (auto& c : s.sql().q("SELECT name, type, dflt_value, \"notnull\" AS nn, pk FROM pragma_table_info(?)", {table})) {
    out += (out.empty() ? "" : ", ") + c["name"].get<std::string>() + " " + c["type"].get<std::string>();
    if (!c["dflt_value"].is_null()) out += "=" + c["dflt_value"].get<std::string>();
    if (c["nn"] == 1) out += " notnull";
    if (c["pk"] != 0) out += " pk" + std::to_string(c["pk"].get<int>());
  }
  return out;
}

const std::vector<std::pair<std::string, std::string>> LAYOUT = {
    {"kv", "k TEXT pk1, v TEXT notnull"},
    {"alerts",
     "id TEXT pk1, seq INTEGER, source TEXT, kind TEXT, strategy TEXT, strategy_name TEXT, received_at TEXT, at TEXT, "
     "expires_at TEXT, replay INTEGER=0, result TEXT, reason TEXT, detail TEXT, msg TEXT, acked INTEGER=0, client TEXT"},
    {"strategy_seq", "strategy TEXT pk1, last_seq INTEGER"},
    {"opened_trades", "strategy TEXT pk1, trade_id TEXT pk2, at TEXT"},
    {"accounts",
     "account_ref TEXT pk1, broker TEXT, label TEXT, client_code TEXT, multiplier REAL=1, enabled INTEGER=1, "
     "mode TEXT='paper', creds TEXT, session TEXT, session_day TEXT, kill INTEGER=0, risk TEXT, created_at TEXT, "
     "draft INTEGER=0, profile TEXT"},
    {"strategies",
     "id TEXT pk1, name TEXT, source TEXT, code TEXT, enabled INTEGER=1, settings TEXT, kill INTEGER=0, "
     "created_at TEXT, added INTEGER=1, client TEXT, remote_id TEXT"},
    {"orders",
     "order_ref TEXT pk1, alert_id TEXT, strategy TEXT, account_ref TEXT, inst_key TEXT, inst TEXT, side TEXT, "
     "qty INTEGER, price TEXT, product TEXT, tag TEXT, purpose TEXT, status TEXT, broker_order_id TEXT, "
     "filled_qty INTEGER=0, avg_price TEXT, message TEXT, step INTEGER=0, created_at TEXT, sent_at TEXT, "
     "updated_at TEXT, applied_qty INTEGER=0, group_id TEXT"},
    {"book",
     "strategy TEXT pk1, account_ref TEXT pk2, inst_key TEXT pk3, inst TEXT, qty INTEGER, avg_price TEXT, "
     "realized TEXT='0', updated_at TEXT"},
    {"audit", "id INTEGER pk1, ts TEXT, who TEXT, what TEXT, detail TEXT"},
    {"pending_confirm", "alert_id TEXT pk1, expires_at TEXT, plan TEXT"},
    {"fills",
     "id INTEGER pk1, ts TEXT, day TEXT, order_ref TEXT, strategy TEXT, account_ref TEXT, inst_key TEXT, side TEXT, "
     "qty INTEGER, price TEXT, realized TEXT"},
    {"sessions", "token_hash TEXT pk1, user TEXT, expires REAL, created TEXT"},
    {"traffic",
     "id INTEGER pk1, ts TEXT, channel TEXT, direction TEXT, platform TEXT, source TEXT, strategy TEXT, kind TEXT, "
     "seq INTEGER, alert_id TEXT, status TEXT, detail TEXT, ip TEXT, size INTEGER"},
};

const char* INDEXES = R"j([
    {"name":"alerts_decided_seq","cols":"alerts(source,client,seq)"},
    {"name":"alerts_recv","cols":"alerts(received_at)"},
    {"name":"alerts_recv_result","cols":"alerts(received_at,result)"},
    {"name":"alerts_result_recv","cols":"alerts(result,received_at)"},
    {"name":"alerts_strategy","cols":"alerts(strategy,received_at)"},{"name":"audit_what","cols":"audit(what,ts)"},
    {"name":"book_holdings","cols":"book(strategy,account_ref,inst_key,qty,inst)"},
    {"name":"fills_day","cols":"fills(day,strategy,account_ref)"},{"name":"orders_alert","cols":"orders(alert_id)"},
    {"name":"orders_created","cols":"orders(created_at)"},
    {"name":"orders_group","cols":"orders(group_id)"},{"name":"orders_status","cols":"orders(status)"},
    {"name":"orders_strategy","cols":"orders(strategy,account_ref,inst_key)"},
    {"name":"orders_working","cols":"orders(strategy,account_ref,inst_key)"},
    {"name":"traffic_channel","cols":"traffic(channel)"},{"name":"traffic_platform","cols":"traffic(platform)"},
    {"name":"traffic_status","cols":"traffic(status)"},{"name":"traffic_strategy","cols":"traffic(strategy)"},
    {"name":"traffic_ts","cols":"traffic(ts)"}])j";

void expect_final_layout(Store& s) {
  for (auto& [table, cols] : LAYOUT) EXPECT_EQ(layout(s, table), cols) << table;
  auto idx = s.sql().q(
      "SELECT m.name, m.tbl_name || '(' || (SELECT group_concat(name, ',') FROM pragma_index_info(m.name)) || ')' "
      "AS cols FROM sqlite_master m WHERE m.type='index' AND m.sql IS NOT NULL ORDER BY m.name");
  EXPECT_EQ(rows(idx), Json::parse(INDEXES));
  auto tables = s.sql().q("SELECT count(*) AS n FROM sqlite_master WHERE type='table' AND name != 'sqlite_sequence'");
  EXPECT_EQ(tables[0]["n"], LAYOUT.size());
}

// Journal tables that no format step touches: every row must survive as is.
const std::vector<std::string> JOURNALS = {"alerts", "strategy_seq", "opened_trades", "audit",
                                           "pending_confirm", "fills", "traffic", "sessions"};

Json snapshot(Raw& raw, const std::vector<std::string>& tables) {
  Json out = Json::object();
  for (auto& t : tables) out[t] = rows(raw.q("SELECT * FROM " + t + " ORDER BY rowid"));
  return out;
}

Json same_columns(Store& s, const Json& before) {
  Json out = Json::object();
  for (auto& [table, old_rows] : before.items()) {
    std::string cols;
    if (!old_rows.empty())
      for (auto& [c, v] : old_rows[0].items()) cols += (cols.empty() ? "" : ",") + c;
    out[table] =
        cols.empty() ? Json::array() : rows(s.sql().q("SELECT " + cols + " FROM " + table + " ORDER BY rowid"));
  }
  return out;
}

struct Opened {
  TempDir dir;
  fs::path db = dir.path() / "executor.db";
};

// ---------------------------------------------------------------- operations

TEST(Store, FreshFileHasFinalLayoutAndOnlyTheFormatNumber) {
  Opened o;
  Store s(o.db.string());
  expect_final_layout(s);
  EXPECT_EQ(rows(s.sql().q("SELECT k, v FROM kv")), Json::parse(R"([{"k":"schema_version","v":"6"}])"));
  EXPECT_TRUE(backups(o.dir.path()).empty());
  EXPECT_EQ(s.sql().q("PRAGMA journal_mode")[0]["journal_mode"], "wal");
  EXPECT_EQ(s.sql().q("PRAGMA synchronous")[0]["synchronous"], 2);  // FULL
}

// A store in memory has the same tables and leaves no file in the working
// folder (SQLite's name for it is no path).
TEST(Store, InMemoryMakesNoFile) {
  std::error_code ec;
  fs::remove(":memory:", ec);
  {
    Store s(":memory:");
    expect_final_layout(s);
  }
  EXPECT_FALSE(fs::exists(":memory:"));
}

TEST(Store, DefaultsOfMinimalRows) {
  Opened o;
  Store s(o.db.string());
  s.sql().x("INSERT INTO accounts(account_ref) VALUES('A')");
  s.sql().x("INSERT INTO strategies(id) VALUES('S')");
  s.sql().x("INSERT INTO orders(order_ref) VALUES('O')");
  s.sql().x("INSERT INTO book(strategy,account_ref,inst_key) VALUES('S','A','K')");
  s.sql().x("INSERT INTO alerts(id) VALUES('L')");
  EXPECT_EQ(*s.sql().one("SELECT multiplier, enabled, mode, kill, draft FROM accounts"),
            Json::parse(R"({"multiplier":1.0,"enabled":1,"mode":"paper","kill":0,"draft":0})"));
  EXPECT_EQ(*s.sql().one("SELECT enabled, kill, added FROM strategies"),
            Json::parse(R"({"enabled":1,"kill":0,"added":1})"));
  EXPECT_EQ(*s.sql().one("SELECT filled_qty, step, applied_qty FROM orders"),
            Json::parse(R"({"filled_qty":0,"step":0,"applied_qty":0})"));
  EXPECT_EQ(*s.sql().one("SELECT realized FROM book"), Json::parse(R"({"realized":"0"})"));
  EXPECT_EQ(*s.sql().one("SELECT replay, acked FROM alerts"), Json::parse(R"({"replay":0,"acked":0})"));
  EXPECT_THROW(s.sql().x("INSERT INTO kv(k,v) VALUES('n',NULL)"), DbError);
}

TEST(Store, RawStatementsBindValuesAndKeepStorageClasses) {
  Opened o;
  Store s(o.db.string());
  const std::string hostile = "x'); DROP TABLE kv; --";
  EXPECT_EQ(s.sql().x("INSERT INTO orders(order_ref, qty, price, inst, avg_price) VALUES(?,?,?,?,?)",
                      {hostile, 75, "101.50", nullptr, 2.5}),
            1);
  EXPECT_EQ(*s.sql().one("SELECT order_ref, qty, price, inst, avg_price FROM orders"),
            (Json{{"order_ref", hostile}, {"qty", 75}, {"price", "101.50"}, {"inst", nullptr}, {"avg_price", "2.5"}}));
  EXPECT_EQ(*s.sql().one("SELECT multiplier FROM accounts UNION ALL SELECT 2.5"), Json::parse(R"({"multiplier":2.5})"));
  EXPECT_EQ(s.sql().one("SELECT MAX(qty) AS m FROM orders")->begin().key(), "m");
  EXPECT_EQ(s.sql().q("SELECT 1 FROM orders WHERE order_ref='nope'").size(), 0u);
  EXPECT_FALSE(s.sql().one("SELECT 1 FROM orders WHERE order_ref='nope'").has_value());
  EXPECT_EQ(s.sql().x("UPDATE orders SET qty=1 WHERE order_ref='nope'"), 0);
  EXPECT_EQ(s.sql().x("SELECT 1"), -1);
  EXPECT_EQ(s.sql().x("INSERT INTO orders(order_ref) VALUES('b') -- trailing note"), 1);
  EXPECT_EQ(s.sql().x("DELETE FROM orders"), 2);
}

TEST(Store, RefusedStatementsChangeNothingAndCarryTheDatabaseMessage) {
  Opened o;
  Store s(o.db.string());
  struct Case {
    std::string sql;
    Args args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"INSERT INTO kv(k,v) VALUES('a','1'); DELETE FROM kv", {}, "one statement"},
      {"INSERT INTO kv(k,v) VALUES(?,?)", {"a"}, "uses 2 values"},
      {"INSERT INTO kv(k,v) VALUES(?,?)", {"a", Json::object()}, "map or list"},
      {"INSERT INTO nope VALUES(1)", {}, "no such table: nope"},
      {"INSERT INTO kv(k,v) VALUES('schema_version','1')", {}, "UNIQUE constraint failed"},
  };
  for (auto& c : cases) {
    try {
      s.sql().x(c.sql, c.args);
      ADD_FAILURE() << c.sql;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(rows(s.sql().q("SELECT k FROM kv")), Json::parse(R"([{"k":"schema_version"}])"));
}

TEST(Store, KeyValuesStoreJsonText) {
  Opened o;
  Store s(o.db.string());
  EXPECT_EQ(s.kv().get("missing"), nullptr);
  EXPECT_EQ(s.kv().get("missing", 5), 5);
  s.kv().put("n", nullptr);
  EXPECT_EQ(s.kv().get("n", 5), nullptr);
  s.kv().put("m", Json{{"b", 1}, {"a", "é"}});
  s.kv().put("m", Json{{"b", 2}, {"a", "é"}, {"l", {1, 2.5}}});
  EXPECT_EQ(rows(s.sql().q("SELECT v FROM kv WHERE k='m'")),
            Json::parse(R"([{"v":"{\"b\": 2, \"a\": \"\\u00e9\", \"l\": [1, 2.5]}"}])"));
  EXPECT_EQ(s.kv().get("m")["a"], "é");
  s.sql().x("INSERT INTO kv(k,v) VALUES('compact','{\"x\":[1,2]}'), ('bad','{oops')");
  EXPECT_EQ(s.kv().get("compact"), Json::parse(R"({"x":[1,2]})"));
  EXPECT_THROW(s.kv().get("bad"), JsonError);
}

TEST(Store, AnyKeyFindsKeysByTheirFirstBytes) {
  Opened o;
  Store s(o.db.string());
  for (const char* k : {"stop:d1:", "stop:d2;", "stop:d3:x", "p\xff\xff"}) s.kv().put(k, 1);
  struct Case {
    std::string prefix;
    bool want;
  } cases[] = {
      {"stop:d1:", true},                        // the key itself
      {"stop:d3:", true},  {"stop:d2:", false},  // "stop:d2;" sorts just past the prefix
      {"stop:d0:", false}, {"stop:d3:y", false}, {"", true}, {"p\xff", true}, {"p\xff\xff\xff", false}, {"q", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.kv().any_key(c.prefix), c.want) << c.prefix;
}

TEST(Store, WithPrefixMatchesTheBytesNotPatterns) {
  Opened o;
  Store s(o.db.string());
  // Beside each wanted key, ones that LIKE ('%', '_', any case) or GLOB
  // ('*', '?') would match too, and ones sorting just outside the range.
  for (const char* k : {"a%b:1", "a%b:2", "aXb:1", "A%B:1", "a%b;", "a%b", "a_b:1", "aZb:1", "a*b:1", "aQb:1",
                        "a?b:1", "p\xff\xff", "p\xff", "\xff\xfe"})
    s.kv().put(k, 1);
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"a%b:", {"a%b:1", "a%b:2"}}, {"a_b:", {"a_b:1"}}, {"a*b:", {"a*b:1"}}, {"a?b:", {"a?b:1"}},
      {"p\xff", {"p\xff", "p\xff\xff"}}, {"\xff", {"\xff\xfe"}}, {"zz", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    for (const KeyText& kt : s.kv().with_prefix(c.prefix)) {
      EXPECT_EQ(kt.text, "1") << kt.key;
      keys.push_back(kt.key);
    }
    EXPECT_EQ(keys, c.want) << c.prefix;
  }
}

TEST(Store, GetTextAndEraseWorkOnOneKey) {
  Opened o;
  Store s(o.db.string());
  s.sql().x("INSERT INTO kv(k,v) VALUES('raw','{\"x\":[1,2]}'), ('raw2','{oops')");
  EXPECT_EQ(s.kv().get_text("raw"), std::optional<std::string>(R"({"x":[1,2]})"));  // as written, not re-dumped
  EXPECT_EQ(s.kv().get_text("raw2"), std::optional<std::string>("{oops"));
  EXPECT_EQ(s.kv().get_text("none"), std::nullopt);
  const std::uint64_t before = s.version("kv");
  EXPECT_TRUE(s.kv().erase("raw"));
  EXPECT_NE(s.version("kv"), before);  // readers caching kv see the change
  EXPECT_FALSE(s.kv().erase("raw"));
  EXPECT_FALSE(s.kv().erase("%"));
  EXPECT_EQ(s.kv().get_text("raw"), std::nullopt);
  EXPECT_EQ(s.kv().get_text("raw2"), std::optional<std::string>("{oops"));
}

// A key's read is kept while its family (the text before its first ':')
// stands: writes to other families leave it, and every change that can
// reach the key brings its fresh text to the next read.
TEST(Store, KeptKeyReadsFollowEveryChangeThatReachesTheirFamily) {
  Opened o;
  Store s(o.db.string());
  Raw other(o.db);
  KeyValues& kv = s.kv();
  kv.put("fam:a", 1);
  std::uint64_t at = kv.version("fam:a");
  auto moved = [&] {
    const std::uint64_t now = kv.version("fam:a");
    return std::exchange(at, now) != now;
  };
  kv.put("other:b", 2);
  kv.put("famous", 3);
  EXPECT_FALSE(moved()) << "writes to other families";
  EXPECT_EQ(kv.version("fam:"), at) << "a prefix that holds the family's ':'";
  EXPECT_TRUE(kv.any_key("fam:"));
  kv.put("fam:c", 4);
  EXPECT_TRUE(moved()) << "another key of the family";

  struct Case {
    const char* what;
    std::function<void()> change;
    Json want;
  };
  const std::vector<Case> cases = {
      {"a write of the key", [&] { kv.put("fam:a", 5); }, 5},
      {"a statement made past the key calls", [&] { s.sql().x("UPDATE kv SET v='6' WHERE k='fam:a'"); }, 6},
      {"a write rolled back",
       [&] {
         EXPECT_THROW(s.transaction([&] {
           kv.put("fam:a", 7);
           EXPECT_EQ(kv.get("fam:a"), 7) << "inside, its own write";
           throw std::runtime_error("undone");
         }),
                      std::runtime_error);
       },
       6},
      {"another connection's commit", [&] { other.x("UPDATE kv SET v='8' WHERE k='fam:a'"); }, 8},
      {"an erase", [&] { kv.erase("fam:a"); }, nullptr},
      {"a write after the erase", [&] { kv.put("fam:a", 9); }, 9},
      {"the table emptied at once", [&] { s.sql().x("DELETE FROM kv"); }, nullptr},
  };
  for (const Case& c : cases) {
    (void)kv.get("fam:a");  // kept
    c.change();
    EXPECT_EQ(kv.get("fam:a"), c.want) << c.what;
    EXPECT_EQ(kv.get_text("fam:a"), c.want.is_null() ? std::nullopt : std::optional<std::string>(dumps(c.want)))
        << c.what;
  }
  EXPECT_FALSE(kv.any_key("fam:")) << "a kept answer for a prefix follows the family too";
}

TEST(Store, TellsItsTablesAndTheirColumns) {
  Opened o;
  Store s(o.db.string());
  EXPECT_TRUE(s.has_tables());
  EXPECT_EQ(s.columns("kv"), (std::vector<std::string>{"k", "v"}));
  EXPECT_EQ(s.columns("audit"), (std::vector<std::string>{"id", "ts", "who", "what", "detail"}));
  EXPECT_TRUE(s.columns("no_such_table").empty());
  for (const char* bad : {"kv)", "kv; DROP TABLE kv", "", "1kv"}) EXPECT_THROW(s.columns(bad), std::invalid_argument);
}

TEST(Store, UpsertInsertsThenUpdatesOnlyGivenColumns) {
  Opened o;
  Store s(o.db.string());
  s.sql().upsert("strategies", {{"id", "S1"}, {"name", "Alpha"}, {"enabled", 0}}, "id");
  s.sql().upsert("strategies", {{"id", "S1"}, {"name", "Beta"}}, "id");
  EXPECT_EQ(rows(s.sql().q("SELECT id, name, enabled FROM strategies")),
            Json::parse(R"([{"id":"S1","name":"Beta","enabled":0}])"));
  const std::string key = "strategy, account_ref, inst_key";
  s.sql().upsert("book", {{"strategy", "S1"}, {"account_ref", "A"}, {"inst_key", "K"}, {"qty", 75}}, key);
  s.sql().upsert("book", {{"strategy", "S1"}, {"account_ref", "A"}, {"inst_key", "K"}, {"qty", 0}}, key);
  EXPECT_EQ(rows(s.sql().q("SELECT qty, realized FROM book")), Json::parse(R"([{"qty":0,"realized":"0"}])"));
}

TEST(Store, UpsertRefusesNamesThatAreNotIdentifiers) {
  Opened o;
  Store s(o.db.string());
  struct Case {
    std::string table;
    Json row;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"kv; DROP TABLE orders", {{"k", "a"}, {"v", "1"}}, "k"},
      {"kv", {{"k", "a"}, {"v=1, k", "1"}}, "k"},
      {"kv", {{"k", "a"}, {"v", "1"}}, "k) DO NOTHING; --"},
      {"kv", {{"k", "a"}, {"v", "1"}}, "k,"},
      {"kv", Json::object(), "k"},
  };
  for (auto& c : cases) EXPECT_THROW(s.sql().upsert(c.table, c.row, c.key), std::invalid_argument) << c.key;
  EXPECT_EQ(s.sql().q("SELECT k FROM kv").size(), 1u);
  EXPECT_EQ(s.sql().q("SELECT name FROM sqlite_master WHERE name='orders'").size(), 1u);
}

TEST(Store, AuditRecordsTheSignedInUserForUiActions) {
  Opened o;
  Store s(o.db.string());
  s.audit("ui", "a");
  {
    auto scope = CURRENT_USER.set("priya");
    s.audit("ui", "b", Json{{"n", 1}});
    s.audit("executor", "c", "text");
  }
  s.audit("ui", "d", nullptr);
  EXPECT_EQ(rows(s.sql().q("SELECT who, what, detail FROM audit ORDER BY id")),
            Json::parse(R"([{"who":"ui","what":"a","detail":null},{"who":"priya","what":"b","detail":"{\"n\": 1}"},
                            {"who":"executor","what":"c","detail":"\"text\""},{"who":"ui","what":"d","detail":"null"}])"));
  auto ts = s.sql().one("SELECT ts FROM audit")->at("ts").get<std::string>();
  EXPECT_EQ(ts.size(), 29u);
  EXPECT_TRUE(ts.ends_with("+05:30"));
}

TEST(Store, TrafficDetailIsCutTo2000Characters) {
  Opened o;
  Store s(o.db.string());
  s.traffic("rest", "out", "zerodha", {.detail = Json{{"body", std::string(5000, 'x')}}});
  s.traffic("websocket", "in", "zentrovia", {.kind = "entry", .seq = 7, .alert_id = "A1", .detail = "hello"});
  auto r = s.sql().q(
      "SELECT channel, direction, platform, source, kind, seq, alert_id, status, detail, ip, size "
      "FROM traffic ORDER BY id");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0]["detail"].get<std::string>(), "{\"body\": \"" + std::string(1990, 'x'));
  EXPECT_EQ(r[0]["seq"], nullptr);
  EXPECT_EQ(r[0]["status"], "ok");
  EXPECT_EQ(r[0]["size"], 0);
  EXPECT_EQ(r[1]["detail"], "\"hello\"");
  EXPECT_EQ(r[1]["seq"], 7);
}

TEST(Store, JournalIdsAreNeverReused) {
  Opened o;
  Store s(o.db.string());
  for (const char* t : {"audit", "fills", "traffic"}) {
    s.sql().x(std::string("INSERT INTO ") + t + "(ts) VALUES('a')");
    s.sql().x(std::string("INSERT INTO ") + t + "(ts) VALUES('b')");
    s.sql().x(std::string("DELETE FROM ") + t);
    s.sql().x(std::string("INSERT INTO ") + t + "(ts) VALUES('c')");
    EXPECT_EQ(s.sql().one(std::string("SELECT id FROM ") + t)->at("id"), 3) << t;
  }
}

TEST(Store, KeptStatementsFollowSchemaChangesAndHoldNothingAfterAFailure) {
  Opened o;
  Store s(o.db.string());
  s.sql().x("CREATE TABLE t(a)");
  s.sql().x("INSERT INTO t(a) VALUES(?)", {1});
  s.sql().x("INSERT INTO t(a) VALUES(?)", {2});
  EXPECT_EQ(rows(s.sql().q("SELECT * FROM t ORDER BY a")), Json::parse(R"([{"a":1},{"a":2}])"));
  // The same text after the table gained a column, and after it was made anew.
  s.sql().x("ALTER TABLE t ADD COLUMN b");
  EXPECT_EQ(rows(s.sql().q("SELECT * FROM t ORDER BY a")), Json::parse(R"([{"a":1,"b":null},{"a":2,"b":null}])"));
  s.sql().x("DROP TABLE t");
  EXPECT_THROW(s.sql().q("SELECT * FROM t ORDER BY a"), DbError);
  s.sql().x("CREATE TABLE t(a, c)");
  s.sql().x("INSERT INTO t(a) VALUES(?)", {5});
  EXPECT_EQ(rows(s.sql().q("SELECT * FROM t ORDER BY a")), Json::parse(R"([{"a":5,"c":null}])"));

  // A statement that failed part-way is undone whole and leaves no read or
  // write open: another connection writes at once.
  s.sql().x("INSERT INTO kv(k,v) VALUES('a','1')");
  EXPECT_THROW(s.sql().x("INSERT INTO kv(k,v) SELECT k || 'x', CASE WHEN k='a' THEN NULL ELSE v END FROM kv"), DbError);
  Raw other(o.db);
  other.no_wait();
  EXPECT_NO_THROW(other.x("INSERT INTO kv(k,v) VALUES('b','2')"));
  EXPECT_NO_THROW(other.x("DROP TABLE t"));
  EXPECT_EQ(keys(s), (std::vector<std::string>{"a", "b"}));
}

// Each owner's statements stay on its own tables, whatever their text: the
// tables SQLite names for a statement are checked against the owner that
// runs it, so neither a text split at the table's name, a join by comma, a
// comment before the name nor a name held in a constant reaches the map's
// table, and one owner's library writes no other owner's table.
TEST(StoreOwners, AStatementOnAnotherOwnersTableIsRefusedWithItsOwnerAndCaller) {
  Opened o;
  Store s(o.db.string());
  s.kv().put("pair_secret", "kept");
  s.sql().x("INSERT INTO accounts(account_ref, label) VALUES('A1', 'mine')");
  s.sql().x("INSERT INTO orders(order_ref, status) VALUES('O1', 'open')");
  constexpr const char* MAP_TABLE = "kv";
  const std::string map_reads = "read the table kv, which belongs to the key-value map";
  const std::string map_writes = "write the table kv, which belongs to the key-value map";
  struct Case {
    const char* what;
    TableOwner who;
    std::string text;
    std::string refused;
  };
  const Case cases[] = {
      {"a text split at the table's name", TableOwner::ledger, std::string("DELETE FROM ") + "kv WHERE k='pair_secret'",
       "The ledger may not " + map_writes},
      {"a join by comma", TableOwner::ledger, "SELECT o.order_ref FROM orders o, kv WHERE kv.k = o.order_ref",
       "The ledger may not " + map_reads},
      {"a comment between the word and the table", TableOwner::ledger, "DELETE FROM /* the map */ kv",
       "The ledger may not " + map_writes},
      {"the table's name in a constant", TableOwner::ledger, std::string("SELECT v FROM ") + MAP_TABLE,
       "The ledger may not " + map_reads},
      {"the account rows from the ledger", TableOwner::ledger, "UPDATE accounts SET label='theirs'",
       "The ledger may not write the table accounts, which belongs to the account rows"},
      {"the orders from the account rows", TableOwner::accounts, "UPDATE orders SET status='cancelled'",
       "The account rows may not write the table orders, which belongs to the ledger"},
      {"the layout from the paper exchange", TableOwner::paper, "SELECT name FROM sqlite_master",
       "The paper exchange may not read the table sqlite_master, which belongs to the store"},
      {"a table on no list", TableOwner::sessions, "CREATE TABLE scratch(a)",
       "The session store may not write the table scratch, which has no owner in the store's list"},
  };
  for (const Case& c : cases) {
    try {
      test::StorePeer::sql_as(s, c.who).x(c.text);
      ADD_FAILURE() << c.what << " ran";
    } catch (const DbError& e) {
      EXPECT_EQ(e.code(), SQLITE_AUTH) << c.what;
      EXPECT_TRUE(std::string(e.what()).starts_with(c.refused)) << c.what << ": " << e.what();
    }
  }
  // Nothing was run: the rows stand as they were, and no table was made.
  EXPECT_EQ(s.kv().get("pair_secret"), "kept");
  EXPECT_EQ(s.sql().one("SELECT label FROM accounts")->at("label"), "mine");
  EXPECT_EQ(s.sql().one("SELECT status FROM orders")->at("status"), "open");
  EXPECT_FALSE(s.has_table("scratch"));

  // An owner's own statements run, and one kept text serves each caller as
  // its own: the ledger's count of its orders is refused to the accounts.
  Sql& ledger = test::StorePeer::sql_as(s, TableOwner::ledger);
  const std::string count = "SELECT COUNT(*) AS n FROM orders";
  EXPECT_EQ(ledger.one(count)->at("n"), 1);
  EXPECT_THROW(test::StorePeer::sql_as(s, TableOwner::accounts).one(count), DbError);
  EXPECT_EQ(ledger.one(count)->at("n"), 1);
  ledger.x("INSERT INTO alerts(id, strategy) VALUES('A1', 's1')");
  ledger.x("CREATE TABLE IF NOT EXISTS alert_tally(strategy TEXT PRIMARY KEY, n INTEGER NOT NULL)");
  Sql& accounts = test::StorePeer::sql_as(s, TableOwner::accounts);
  EXPECT_EQ(accounts.x("UPDATE accounts SET label='renamed'"), 1);
  // A statement run from the rows of another is its own caller's.
  std::vector<Json> labels;
  ledger.each("SELECT order_ref FROM orders", {}, [&](const Cells&) {
    labels.push_back(accounts.one("SELECT label FROM accounts WHERE account_ref='A1'")->at("label"));
  });
  EXPECT_EQ(labels, std::vector<Json>{"renamed"});
}

// The tables a statement reaches include those its triggers write, and a
// kept statement that SQLite compiles afresh after another connection
// changed the layout is checked again before it runs.
TEST(StoreOwners, TriggersCountAsTheStatementsOwnTablesAfterEveryChangeOfTheLayout) {
  Opened o;
  Store s(o.db.string());
  Sql& ledger = test::StorePeer::sql_as(s, TableOwner::ledger);
  const std::string add = "INSERT INTO alerts(id, strategy) VALUES(?, 's1')";
  ledger.x(add, {"A1"});
  Raw other(o.db);
  other.x("CREATE TRIGGER alerts_into_map AFTER INSERT ON alerts BEGIN INSERT INTO kv(k, v) VALUES(NEW.id, '1'); END");
  try {
    ledger.x(add, {"A2"});
    ADD_FAILURE() << "the insert ran its trigger on the map's table";
  } catch (const DbError& e) {
    EXPECT_EQ(e.code(), SQLITE_AUTH);
    EXPECT_TRUE(std::string(e.what()).starts_with("The ledger may not write the table kv")) << e.what();
  }
  // A text first compiled now names the trigger's table as well.
  EXPECT_THROW(ledger.x("INSERT INTO alerts(id) VALUES('A9')"), DbError);
  EXPECT_EQ(s.sql().one("SELECT COUNT(*) AS n FROM alerts")->at("n"), 1);
  EXPECT_FALSE(s.kv().get_text("A2"));
  // Without the trigger, it is the ledger's own again.
  s.sql().x("DROP TRIGGER alerts_into_map");
  ledger.x(add, {"A3"});
  EXPECT_EQ(s.sql().one("SELECT COUNT(*) AS n FROM alerts")->at("n"), 2);
}

TEST(Store, ManyDifferentTextsStillRunAfterTheKeptOnesAreDropped) {
  Opened o;
  Store s(o.db.string());
  for (int i = 0; i < 1200; ++i) s.kv().put("k" + std::to_string(i), i);
  for (int i = 0; i < 1200; i += 7)
    EXPECT_EQ(s.sql().one("SELECT v FROM kv WHERE k='k" + std::to_string(i) + "'")->at("v"), std::to_string(i));
  EXPECT_EQ(s.kv().get("k0"), 0);
  // Large texts are stored whole, each value bound to its own call.
  const std::string big(3'000'000, 'x');
  s.kv().put_text("big", dumps(Json(big)));
  s.kv().put_text("small", "\"y\"");
  EXPECT_EQ(s.kv().get("big"), big);
  EXPECT_EQ(s.kv().get("small"), "y");
}

TEST(Store, CommittedStatementsAreVisibleToOtherConnectionsAtOnce) {
  Opened o;
  Store s(o.db.string());
  s.kv().put("k", 1);
  Raw other(o.db);
  EXPECT_EQ(other.q("SELECT v FROM kv WHERE k='k'")[0]["v"], "1");
}

TEST(Store, ATablesVersionMovesWithAnyChangeToItsRowsAndOnlyThen) {
  Opened o;
  Store s(o.db.string());
  Raw other(o.db);
  std::uint64_t kv = s.version("kv");
  auto moved = [&] {
    const std::uint64_t now = s.version("kv");
    return std::exchange(kv, now) != now;
  };
  s.sql().x("INSERT INTO orders (order_ref) VALUES ('o1')");
  s.sql().q("SELECT v FROM kv");
  EXPECT_FALSE(moved()) << "other tables' rows and reads";
  s.kv().put("k", 1);
  EXPECT_TRUE(moved()) << "a write of its own";
  EXPECT_THROW(s.transaction([&] {
    s.sql().x("INSERT INTO orders (order_ref) VALUES ('o2')");
    throw std::runtime_error("undone");
  }),
               std::runtime_error);
  EXPECT_TRUE(moved()) << "a rollback";
  s.sql().x("DELETE FROM kv");
  EXPECT_TRUE(moved()) << "a table emptied at once, which reports no row";
  s.sql().x("DELETE FROM orders");
  EXPECT_FALSE(moved()) << "another table emptied at once";
  s.sql().x("CREATE TABLE loose (k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID");
  kv = s.version("kv");
  const std::uint64_t loose = s.version("loose");
  s.sql().x("INSERT INTO loose (k, v) VALUES ('a', '1')");
  EXPECT_FALSE(moved()) << "a table without rowids, whose rows SQLite does not report";
  EXPECT_NE(s.version("loose"), loose) << "the table without rowids itself";
  other.x("INSERT INTO kv (k, v) VALUES ('k', '2')");
  EXPECT_TRUE(moved()) << "another connection's commit";
  EXPECT_FALSE(moved());
}

// On the event loop, one look at the other connections' commits serves the
// rest of the turn: the turn's end (the queued forgetting) and a caller off
// the loop look again, and the connection's own writes count at once.
TEST(Store, OnTheLoopOtherConnectionsAreLookedAtOncePerTurn) {
  Opened o;
  Store s(o.db.string());
  Raw other(o.db);
  bool on_loop = true;
  std::vector<std::function<void()>> queued;
  s.glance_per_turn([&] { return on_loop; }, [&](std::function<void()> forget) { queued.push_back(std::move(forget)); });
  const std::uint64_t first = s.version("kv");
  ASSERT_EQ(queued.size(), 1u);
  other.x("INSERT INTO kv (k, v) VALUES ('k', '2')");
  EXPECT_EQ(s.version("kv"), first) << "the same turn";
  EXPECT_EQ(queued.size(), 1u) << "one forgetting per look";
  on_loop = false;
  EXPECT_NE(s.version("kv"), first) << "a caller off the loop";
  on_loop = true;
  for (auto& forget : std::exchange(queued, {})) forget();
  const std::uint64_t next = s.version("kv");
  EXPECT_NE(next, first) << "the next turn";
  s.kv().put("k", 3);
  EXPECT_NE(s.version("kv"), next) << "a write of its own, in the same turn";
}

// A caller that would rather skip than wait sees the connection busy only
// while another thread holds it.
TEST(Store, BusyWhileAnotherThreadHoldsTheConnection) {
  Opened o;
  Store s(o.db.string());
  EXPECT_FALSE(s.busy());
  {
    std::lock_guard mine(raw_lock(s));
    EXPECT_FALSE(s.busy()) << "the holder's own thread";
    bool seen = false;
    std::thread([&] { seen = s.busy(); }).join();
    EXPECT_TRUE(seen);
  }
  bool after = true;
  std::thread([&] { after = s.busy(); }).join();
  EXPECT_FALSE(after);
}

TEST(Store, ThreadsShareTheConnectionAndGroupStatementsUnderTheLock) {
  Opened o;
  Store s(o.db.string());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 25; ++i) {
        std::lock_guard group(raw_lock(s));
        s.sql().x("BEGIN");
        s.sql().x("INSERT INTO fills(order_ref, qty) VALUES(?, ?)", {"o" + std::to_string(t), i});
        s.sql().upsert("book", {{"strategy", "S"}, {"account_ref", "A"}, {"inst_key", std::to_string(t)}, {"qty", i}},
                       "strategy, account_ref, inst_key");
        s.sql().x("COMMIT");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(s.sql().one("SELECT count(*) AS n FROM fills")->at("n"), 100);
  EXPECT_EQ(rows(s.sql().q("SELECT DISTINCT qty FROM book")), Json::parse(R"([{"qty":24}])"));
}

TEST(Store, TheLogIsCopiedIntoTheFileWhileTheStoreStaysOpen) {
  Opened o;
  Store s(o.db.string());
  s.sql().x("PRAGMA synchronous=OFF");  // only the copying matters here
  // Some twice the copying mark's pages of log, two a commit, while the
  // store stays open.
  const std::string page(3000, 'x');
  const int commits = store_parts::LOG_COPY_PAGES;
  for (int i = 0; i < commits; ++i) s.kv().put_text("k" + std::to_string(i), dumps(Json(page)));
  // The database file alone, read past the log, ends up holding most rows.
  auto in_file = [&]() -> std::int64_t {
    sqlite3* f = nullptr;
    const std::string uri = "file:" + o.db.string() + "?immutable=1";
    std::int64_t n = -1;
    if (sqlite3_open_v2(uri.c_str(), &f, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) try {
        n = sql::query(f, "SELECT COUNT(*) AS n FROM kv WHERE k LIKE 'k%'")[0]["n"].get<std::int64_t>();
      } catch (const std::exception&) {
        // read while a checkpoint was writing it: look again
      }
    sqlite3_close_v2(f);
    return n;
  };
  std::int64_t n = in_file();
  for (int i = 0; i < 200 && n < commits / 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    n = in_file();
  }
  EXPECT_GE(n, commits / 2);
}

TEST(Store, TheLogStartsAfreshUnderWritesThatNeverPause) {
  Opened o;
  Store s(o.db.string());
  s.sql().x("PRAGMA synchronous=OFF");  // only the log's length matters here
  // Three times the bound's pages of log, two a commit, each commit begun as
  // soon as the last ended, so that a copy is always still running when the
  // next write begins.
  const std::string page(3000, 'x');
  const int commits = 3 * store_parts::LOG_BOUND_PAGES / 2;
  for (int i = 0; i < commits; ++i) s.kv().put_text("k" + std::to_string(i), dumps(Json(page)));
  // The log file keeps its greatest length; a frame is a page and its header.
  // Past the bound the writer waits for the copy under way and the one due,
  // so the log ends a little past it.
  const fs::path wal = o.db.string() + "-wal";
  ASSERT_TRUE(fs::exists(wal));
  const std::uintmax_t most = store_parts::LOG_BOUND_PAGES + store_parts::LOG_COPY_PAGES / 2;
  EXPECT_LT(fs::file_size(wal), most * (4096 + 24)) << fs::file_size(wal) / (4096 + 24) << " pages";
  EXPECT_EQ(s.sql().one("SELECT COUNT(*) AS n FROM kv WHERE k LIKE 'k%'")->at("n"), commits);
}

// ---------------------------------------------------------------- transactions

// Whether `e` is an E.
template <typename E>
bool holds(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

TEST(StoreTransaction, CommitsAsOneWriteHeldAgainstOthersUntilTheEnd) {
  Opened o;
  Store s(o.db.string());
  Raw other(o.db);
  other.no_wait();
  s.transaction([&] {
    // BEGIN IMMEDIATE: other writers are kept out before the first statement.
    EXPECT_THROW(other.x("INSERT INTO kv(k,v) VALUES('other','1')"), DbError);
    s.kv().put("a", 1);
    s.kv().put("b", 2);
    EXPECT_TRUE(other.q("SELECT k FROM kv WHERE k IN ('a','b')").empty()) << "seen before the commit";
    bool free = true;
    std::thread([&] {
      free = raw_lock(s).try_lock();
      if (free) raw_lock(s).unlock();
    }).join();
    EXPECT_FALSE(free) << "the lock is held for the whole transaction";
  });
  EXPECT_EQ(other.q("SELECT k FROM kv WHERE k IN ('a','b') ORDER BY k").size(), 2u);
  EXPECT_NE(sqlite3_get_autocommit(raw_connection(s)), 0);
}

TEST(StoreTransaction, AnyErrorRollsEverythingBackAndReachesTheCaller) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    bool (*same)(const std::exception_ptr&);
  };
  Opened o;
  Store s(o.db.string());
  s.kv().put("kept", 1);
  const std::vector<Case> cases = {
      {"an error of the body", [] { throw std::runtime_error("no"); }, holds<std::runtime_error>},
      {"a refused statement", [&] { s.sql().x("INSERT INTO kv(k,v) VALUES('kept','dup')"); }, holds<DbError>},
      {"a cancellation", [] { throw boost::system::system_error(boost::asio::error::operation_aborted); },
       holds<boost::system::system_error>},
      {"not an exception class", [] { throw 7; }, holds<int>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::exception_ptr caught;
    try {
      s.transaction([&] {
        s.kv().put("new", 1);
        s.sql().x("UPDATE kv SET v='2' WHERE k='kept'");
        c.fail();
      });
    } catch (...) {
      caught = std::current_exception();
    }
    ASSERT_TRUE(caught);
    EXPECT_TRUE(c.same(caught));
    EXPECT_EQ(keys(s), std::vector<std::string>{"kept"});
    EXPECT_EQ(s.kv().get("kept"), 1);
    EXPECT_NE(sqlite3_get_autocommit(raw_connection(s)), 0);
  }
}

TEST(StoreTransaction, NestedFailureRollsBackOnlyItsOwnStatements) {
  Opened o;
  Store s(o.db.string());
  const std::uint64_t rollbacks = s.rollbacks();
  s.transaction([&] {
    s.kv().put("outer", 1);
    EXPECT_THROW(s.transaction([&] {
      s.kv().put("inner", 1);
      s.sql().x("UPDATE kv SET v='2' WHERE k='outer'");
      throw std::runtime_error("inner fails");
    }),
                 std::runtime_error);
    EXPECT_EQ(s.kv().get("outer"), 1);
    // Caches of what rows held learn that some were undone.
    EXPECT_EQ(s.rollbacks(), rollbacks + 1);
    s.transaction([&] { s.kv().put("second", 1); });
    s.kv().put("after", 1);
  });
  EXPECT_EQ(keys(s), (std::vector<std::string>{"after", "outer", "second"}));
  Raw other(o.db);
  EXPECT_EQ(other.q("SELECT k FROM kv WHERE k<>'schema_version'").size(), 3u);
  EXPECT_NE(sqlite3_get_autocommit(raw_connection(s)), 0);
}

TEST(StoreTransaction, NestedErrorLeftToPropagateRollsBackTheOuter) {
  Opened o;
  Store s(o.db.string());
  s.kv().put("kept", 1);
  EXPECT_THROW(s.transaction([&] {
    s.kv().put("outer", 1);
    s.transaction([&] {
      s.kv().put("inner", 1);
      s.sql().x("INSERT INTO kv(k,v) VALUES('kept','dup')");
    });
    s.kv().put("never", 1);
  }),
               DbError);
  EXPECT_EQ(keys(s), std::vector<std::string>{"kept"});
  EXPECT_NE(sqlite3_get_autocommit(raw_connection(s)), 0);
  // The store is usable at once.
  s.transaction([&] { s.kv().put("next", 1); });
  EXPECT_EQ(keys(s), (std::vector<std::string>{"kept", "next"}));
}

// A read sees one moment of the file: another connection's commit in the
// middle is not seen until it ends, and the table versions stay put.
TEST(StoreRead, ReadsOneMomentAndLeavesNoTransactionOpen) {
  Opened o;
  Store s(o.db.string());
  Raw other(o.db);
  s.kv().put("a", 1);
  s.read([&] {
    EXPECT_EQ(s.kv().get("a"), 1);
    const std::uint64_t version = s.version("kv");
    other.x("UPDATE kv SET v='2' WHERE k='a'");
    EXPECT_EQ(s.kv().get("a"), 1) << "another connection's commit seen inside the read";
    EXPECT_EQ(s.version("kv"), version);
  });
  EXPECT_NE(sqlite3_get_autocommit(raw_connection(s)), 0);
  EXPECT_EQ(s.kv().get("a"), 2);
}

// What a read's body writes is kept as if written on its own, also when the
// body fails afterwards; inside a transaction a read is part of it.
TEST(StoreRead, WritesInsideAreCommittedAndErrorsReachTheCaller) {
  Opened o;
  Store s(o.db.string());
  Raw other(o.db);
  s.read([&] { s.kv().put("written", 1); });
  EXPECT_EQ(other.q("SELECT k FROM kv WHERE k='written'").size(), 1u);
  EXPECT_THROW(s.read([&] {
    s.kv().put("before", 1);
    throw std::runtime_error("no");
  }),
               std::runtime_error);
  EXPECT_NE(sqlite3_get_autocommit(raw_connection(s)), 0);
  EXPECT_EQ(other.q("SELECT k FROM kv WHERE k='before'").size(), 1u);
  EXPECT_THROW(s.transaction([&] {
    s.read([&] { s.kv().put("undone", 1); });
    throw std::runtime_error("outer fails");
  }),
               std::runtime_error);
  EXPECT_TRUE(other.q("SELECT k FROM kv WHERE k='undone'").empty());
  EXPECT_NE(sqlite3_get_autocommit(raw_connection(s)), 0);
}

TEST(Store, UserContextRestoresTheOuterValue) {
  EXPECT_EQ(CURRENT_USER.get(), "");
  {
    auto a = CURRENT_USER.set("a");
    {
      auto b = CURRENT_USER.set("b");
      EXPECT_EQ(CURRENT_USER.get(), "b");
    }
    EXPECT_EQ(CURRENT_USER.get(), "a");
    std::string other;
    std::thread([&other] { other = CURRENT_USER.get(); }).join();
    EXPECT_EQ(other, "");
  }
  EXPECT_EQ(CURRENT_USER.get(), "");
}

// ---------------------------------------------------------------- backups

TEST(Store, BackupsCopyTheWholeDatabase) {
  Opened o;
  Store s(o.db.string());
  s.kv().put("marker", "first");
  // Two copies with one label in one second leave one file: the later copy.
  std::string a, b;
  for (int tries = 0; tries < 5 && (a.empty() || a != b); ++tries) {
    fs::remove_all(o.dir.path() / "backups");
    s.kv().put("marker", "first");
    a = s.backup("before-takeover");
    s.kv().put("marker", "second");
    b = s.backup("before-takeover");
  }
  ASSERT_EQ(a, b);
  ASSERT_EQ(backups(o.dir.path()).size(), 1u);
  auto name = fs::path(a).filename().string();
  EXPECT_TRUE(name.starts_with("executor-")) << name;
  EXPECT_TRUE(name.ends_with("-before-takeover.db")) << name;
  EXPECT_EQ(name.size(), std::string("executor-20260105-091500-before-takeover.db").size());
  {
    Raw copy(a);
    EXPECT_EQ(copy.q("SELECT v FROM kv WHERE k='marker'")[0]["v"], "\"second\"");
  }
  s.kv().put("after", 1);
  EXPECT_EQ(s.kv().get("after"), 1);
  {
    std::lock_guard held(raw_lock(s));  // a caller holding the lock may back up
    s.backup("held");
  }
  EXPECT_EQ(backups(o.dir.path()).size(), 2u);
}

TEST(Store, ItsFilesAndBackupsAreTheOwnersAlone) {
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000u;
  };
  Opened o;
  {
    Store s(o.db.string());
    s.kv().put("k", 1);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode(o.db.string() + suffix), 0600u) << suffix;
    EXPECT_EQ(mode(s.backup("check")), 0600u);
  }
  // A file an earlier run left readable by others is narrowed when opened.
  ASSERT_EQ(::chmod(o.db.c_str(), 0644), 0);
  Store s(o.db.string());
  EXPECT_EQ(mode(o.db), 0600u);
}

// ---------------------------------------------------------------- formats

struct UpgradeCase {
  int format;
  std::vector<std::pair<std::string, const char*>> rows;  // query, expected rows
  std::vector<std::pair<std::string, const char*>> kv;    // key, expected value (nullptr: absent)
  std::string notice;                                     // empty: no notices written
  size_t notices = 0;
};

std::vector<UpgradeCase> upgrade_cases() {
  return {
      {1,
       {{"SELECT account_ref, mode, draft FROM accounts ORDER BY account_ref",
         R"([{"account_ref":"L1","mode":"live","draft":0},{"account_ref":"PAPER","mode":"paper","draft":0},
             {"account_ref":"Z1","mode":"live","draft":0}])"},
        {"SELECT multiplier, risk, profile FROM accounts WHERE account_ref='Z1'",
         R"([{"multiplier":2.0,"risk":"{\"max_loss\": \"5000\"}","profile":null}])"},
        {"SELECT id, added, client, remote_id, settings FROM strategies ORDER BY id",
         R"([{"id":"S1","added":1,"client":null,"remote_id":"S1",
              "settings":"{\"accounts\": [{\"account_ref\": \"L1\", \"multiplier\": 2}]}"},
             {"id":"S2","added":1,"client":null,"remote_id":null,"settings":"{\"accounts\": []}"}])"},
        {"SELECT account_ref, qty FROM book ORDER BY account_ref",
         R"([{"account_ref":"L1","qty":150},{"account_ref":"PAPER","qty":-75}])"},
        {"SELECT order_ref, status, message FROM orders ORDER BY order_ref",
         R"([{"order_ref":"O-1","status":"cancelled","message":"simulated order closed when Paper mode was removed"},
             {"order_ref":"O-2","status":"complete","message":"filled"},
             {"order_ref":"O-3","status":"open","message":"placed"},
             {"order_ref":"O-4","status":"pending","message":"placed"}])"}},
       {{"settings",
         R"({"sources": {"zentrovia": {"delivery": "websocket", "enabled": false, "address": "https://sig.example.in"}}})"},
        {"src_secret:zentrovia", nullptr}},
       "Paper mode is gone: broker accounts now always place real orders. Zed was set to Paper, so it was taken off "
       "Alpha, Beta. Add it back in the strategy's Settings to trade for real.",
       1},
      {2,
       {{"SELECT account_ref, mode, draft, profile FROM accounts ORDER BY account_ref",
         R"([{"account_ref":"D1","mode":"live","draft":1,"profile":"{\"name\": \"D\"}"},
             {"account_ref":"PAPER","mode":"paper","draft":0,"profile":null}])"},
        {"SELECT account_ref FROM book", R"([{"account_ref":"D1"}])"},
        {"SELECT order_ref, status FROM orders", R"([{"order_ref":"O-1","status":"open"}])"},
        {"SELECT id, added, remote_id FROM strategies", R"([{"id":"S1","added":1,"remote_id":"S1"}])"}},
       {{"settings",
         R"({"sources": {"zentrovia": {"address": "https://api.sig.example.in", "delivery": "websocket",
             "enabled": false}}, "global_paper": null})"},
        {"notices", nullptr}},
       "",
       0},
      {3,
       {{"SELECT account_ref, mode FROM accounts ORDER BY account_ref",
         R"([{"account_ref":"A1","mode":"live"},{"account_ref":"B1","mode":"live"},{"account_ref":"PAPER","mode":"paper"}])"},
        {"SELECT account_ref FROM book", R"([{"account_ref":"PAPER"}])"},
        {"SELECT order_ref, status, message FROM orders ORDER BY order_ref",
         R"([{"order_ref":"O-1","status":"cancelled","message":"simulated order closed when Paper mode was removed"},
             {"order_ref":"O-2","status":"cancelled","message":"simulated order closed when Paper mode was removed"},
             {"order_ref":"O-3","status":"cancelled","message":"simulated order closed when Paper mode was removed"},
             {"order_ref":"O-4","status":"rejected","message":"no margin"},
             {"order_ref":"O-5","status":"failed","message":"timeout"},
             {"order_ref":"O-6","status":"open","message":"placed"}])"},
        {"SELECT id, settings FROM strategies WHERE remote_id=id ORDER BY rowid",
         R"([{"id":"S1","settings":"{\"accounts\": []}"},
             {"id":"S2","settings":"{\"accounts\": [{\"account_ref\": \"PAPER\"}], \"lots\": 2}"},
             {"id":"S3","settings":"{\"accounts\": []}"},
             {"id":"S4","settings":"{\"accounts\": [{\"account_ref\": \"PAPER\"}]}"},
             {"id":"S5","settings":"not json {"},
             {"id":"S6","settings":"{\"accounts\": []}"},
             {"id":"S7","settings":"{\"accounts\": []}"},
             {"id":"S8","settings":null},
             {"id":"S9","settings":"{\"accounts\": []}"},
             {"id":"S10","settings":"{\"accounts\": []}"}])"}},
       {{"settings", R"({"sources": {"zentrovia": {"address": "https://keep.example", "delivery": "webhook"}}})"}},
       "Paper mode is gone: broker accounts now always place real orders. A, B were set to Paper, so they were taken "
       "off One, Two, S3, Six, Seven and more. Add them back in the strategy's Settings to trade for real.",
       200},
      {4,
       {{"SELECT account_ref, mode FROM accounts", R"([{"account_ref":"Z1","mode":"live"}])"},
        {"SELECT count(*) AS n FROM book", R"([{"n":0}])"},
        {"SELECT order_ref, status, message FROM orders ORDER BY order_ref",
         R"([{"order_ref":"O-1","status":"cancelled","message":"simulated order closed when Paper mode was removed"},
             {"order_ref":"O-2","status":"cancelled","message":null}])"},
        {"SELECT id, added, remote_id, settings FROM strategies ORDER BY id",
         R"([{"id":"S1","added":0,"remote_id":"S1","settings":"{\"accounts\": []}"},
             {"id":"S2","added":1,"remote_id":null,"settings":"{}"}])"}},
       {{"settings", R"({"sources": {"zentrovia": {}}, "ui": {"theme": "dark"}})"},
        {"src_secret:zentrovia", nullptr},
        {"src_secret:zentrovia:k1", R"("gAAAAB-sealed-k1")"},
        {"notices", nullptr}},
       "",
       0},
      {5,
       {{"SELECT account_ref, mode FROM accounts ORDER BY account_ref",
         R"([{"account_ref":"K1","mode":"live"},{"account_ref":"PAPER","mode":"paper"}])"},
        {"SELECT account_ref FROM book", R"([{"account_ref":"PAPER"}])"},
        {"SELECT order_ref, status FROM orders", R"([{"order_ref":"O-1","status":"open"}])"},
        {"SELECT id, client, remote_id FROM strategies", R"([{"id":"S1","client":"C1","remote_id":"R-77"}])"}},
       {{"settings", R"({"risk": {"max": 1}})"}, {"notices", nullptr}},
       "",
       0},
  };
}

void check_upgraded(Store& s, const UpgradeCase& c) {
  for (auto& [query, expected] : c.rows) EXPECT_EQ(rows(s.sql().q(query)), Json::parse(expected)) << query;
  for (auto& [key, expected] : c.kv) {
    auto stored = s.sql().one("SELECT v FROM kv WHERE k=?", {key});
    if (!expected) {
      EXPECT_FALSE(stored.has_value()) << key;
    } else {
      EXPECT_EQ(s.kv().get(key), Json::parse(expected)) << key;
      EXPECT_EQ(stored->at("v"), dumps(Json::parse(expected))) << key;  // written in the stored form
    }
  }
  if (c.notice.empty()) return;
  Json notices = s.kv().get("notices");
  ASSERT_EQ(notices.size(), c.notices);
  EXPECT_EQ(notices[0]["level"], "warn");
  EXPECT_EQ(notices[0]["text"], c.notice);
  EXPECT_EQ(notices[0]["ts"].get<std::string>().size(), 29u);
  EXPECT_EQ(notices[0].begin().key(), "ts");
  if (c.notices == 200) {
    EXPECT_EQ(notices[199]["text"], "notice 199");  // the oldest one went
  }
}

TEST(StoreFormats, OlderFormatsAreUpgradedWithTheirRowsIntact) {
  for (auto& c : upgrade_cases()) {
    SCOPED_TRACE("format " + std::to_string(c.format));
    Opened o;
    load_fixture(o.db, c.format);
    Json journals;
    {
      Raw raw(o.db);
      journals = snapshot(raw, JOURNALS);
    }
    {
      Store s(o.db.string());
      EXPECT_EQ(s.kv().get("schema_version"), 6);
      expect_final_layout(s);
      check_upgraded(s, c);
      EXPECT_EQ(same_columns(s, journals), journals);
    }
    auto made = backups(o.dir.path());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].filename().string().ends_with("-before-v6-from-v" + std::to_string(c.format) + ".db"));
    {
      Raw copy(made[0]);  // the backup holds the file as it was
      auto version = copy.q("SELECT v FROM kv WHERE k='schema_version'");
      EXPECT_EQ(version.empty() ? 1 : std::stoi(version[0]["v"].get<std::string>()), c.format);
      EXPECT_EQ(copy.q("SELECT name FROM pragma_table_info('accounts') WHERE name='draft'").empty(), c.format < 2);
    }
    // An up-to-date file opens without a backup and without changes.
    Json all;
    {
      Raw raw(o.db);
      all = snapshot(raw, {"kv", "accounts", "strategies", "orders", "book"});
    }
    {
      Store again(o.db.string());
    }
    Raw raw(o.db);
    EXPECT_EQ(snapshot(raw, {"kv", "accounts", "strategies", "orders", "book"}), all);
    EXPECT_EQ(backups(o.dir.path()).size(), 1u);
  }
}

TEST(StoreFormats, OneSignalAddressFromTheOldUrls) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"sources": {"zentrovia": {"url": "wss://h.example/v0/ws/", "on": 1}}})",
       R"({"sources": {"zentrovia": {"on": 1, "address": "https://h.example", "delivery": "websocket"}}})"},
      {R"({"sources": {"zentrovia": {"rest_url": "https://r.example//", "delivery": "webhook"}}})",
       R"({"sources": {"zentrovia": {"delivery": "webhook", "address": "https://r.example"}}})"},
      {R"({"sources": {"zentrovia": {"url": "wss://u.example/v0/ws", "rest_url": "ws://r.example/v0/ws"}}})",
       R"({"sources": {"zentrovia": {"address": "http://r.example", "delivery": "websocket"}}})"},
      {R"({"sources": {"zentrovia": {"address": "https://keep", "url": "wss://x/v0/ws", "delivery": "poll"}}})",
       R"({"sources": {"zentrovia": {"address": "https://keep", "delivery": "websocket"}}})"},
      {R"({"sources":{"zentrovia":{}},"ui":{"a":1}})", R"({"sources":{"zentrovia":{}},"ui":{"a":1}})"},
  };
  Opened o;
  Store s(o.db.string());
  for (auto& [before, after] : cases) {
    s.sql().x("INSERT OR REPLACE INTO kv(k,v) VALUES('settings',?)", {before});
    _m3_one_signal_address(raw_connection(s));
    EXPECT_EQ(s.kv().get("settings"), Json::parse(after)) << before;
  }
  // Without a signal section the stored text is not rewritten at all.
  EXPECT_EQ(s.sql().one("SELECT v FROM kv WHERE k='settings'")->at("v"), cases.back().first);
}

TEST(StoreFormats, FailedStepKeepsTheLastCommittedFormatAndResumes) {
  Opened o;
  load_fixture(o.db, 3);
  {
    Raw raw(o.db);
    raw.x("CREATE TRIGGER block BEFORE UPDATE ON strategies BEGIN SELECT RAISE(ABORT, 'updates blocked'); END");
  }
  try {
    Store s(o.db.string());
    FAIL() << "the upgrade went through";
  } catch (const DbError& e) {
    EXPECT_EQ(std::string(e.what()), "Upgrading the data to format 5 failed: updates blocked.");
  }
  {
    Raw raw(o.db);
    EXPECT_EQ(raw.q("SELECT v FROM kv WHERE k='schema_version'")[0]["v"], "4");
    EXPECT_EQ(raw.q("SELECT name FROM pragma_table_info('strategies') WHERE name IN ('added','client')").size(), 1u);
    EXPECT_TRUE(raw.q("SELECT name FROM pragma_table_info('alerts') WHERE name='client'").empty());
    EXPECT_EQ(raw.q("SELECT 1 FROM kv WHERE k='notices' AND v LIKE '%Paper mode%'").size(), 0u);
    raw.x("DROP TRIGGER block");
  }
  Store s(o.db.string());
  EXPECT_EQ(s.kv().get("schema_version"), 6);
  std::set<std::string> labels;
  for (auto& p : backups(o.dir.path())) labels.insert(p.filename().string().substr(25));
  EXPECT_EQ(labels, (std::set<std::string>{"before-v6-from-v3.db", "before-v6-from-v4.db"}));
}

TEST(StoreFormats, ColumnStepsFailOnAnythingButAnExistingColumn) {
  struct Case {
    std::string name;
    std::string setup;  // run by another connection, which keeps it open
    std::string message;
  };
  const std::vector<Case> cases = {
      // A writer that keeps the file locked past the wait.
      {"locked", "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE; INSERT INTO kv VALUES('x','1');", "database is locked"},
      // A table that cannot take new columns.
      {"not a table", "ALTER TABLE accounts RENAME TO old_accounts; CREATE VIEW accounts AS SELECT * FROM old_accounts;",
       "Cannot add a column to a view"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o;
    load_fixture(o.db, 1);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(o.db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, c.setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    try {
      Store s(o.db.string());
      ADD_FAILURE() << "the upgrade went through";
    } catch (const DbError& e) {
      EXPECT_EQ(std::string(e.what()), "Upgrading the data to format 2 failed: " + c.message + ".");
    }
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(other);
    Raw raw(o.db);
    EXPECT_TRUE(raw.q("SELECT 1 FROM kv WHERE k='schema_version'").empty());
    EXPECT_TRUE(raw.q("SELECT name FROM pragma_table_info('accounts') WHERE name='draft'").empty());
  }
}

TEST(StoreFormats, FilesThatCannotBeUsedAreLeftUntouched) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"newer format",
       [](const fs::path& db) {
         load_fixture(db, 5);
         Raw(db).x("UPDATE kv SET v='7' WHERE k='schema_version'");
       },
       "This data was written by a newer version (format 7); this executor reads up to 6. Install the newer "
       "version, or restore a backup from data/backups."},
      {"not a database",
       [](const fs::path& db) { std::ofstream(db) << std::string(200, 'z') << "not a database"; },
       "cannot be opened: file is not a database."},
      {"damaged",
       [](const fs::path& db) {
         load_fixture(db, 1);
         int page = Raw(db).q("SELECT rootpage FROM sqlite_master WHERE name='orders'")[0]["rootpage"].get<int>();
         std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(std::streamoff(page - 1) * 4096);
         f << std::string(4096, '\xab');
       },
       "cannot be opened: database disk image is malformed."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o;
    c.make(o.db);
    std::string before = slurp(o.db);
    try {
      Store s(o.db.string());
      ADD_FAILURE() << "opened";
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string(e.what()).ends_with(c.message)) << e.what();
    }
    EXPECT_EQ(slurp(o.db), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(o.dir.path()), fs::directory_iterator()), 1);
  }
}

// A file too large to be checked page by page at every start is checked
// table by table, the history tables at their ends: damage the check reaches
// is refused as on a small file, and an intact file opens.
TEST(StoreFormats, ALargeFileIsCheckedWhereItsDamageWouldBeMet) {
  for (const std::string damaged : {"accounts", "orders", ""}) {
    SCOPED_TRACE(damaged.empty() ? "intact" : damaged);
    Opened o;
    load_fixture(o.db, 5);
    Raw(o.db).x("INSERT INTO kv VALUES('padding', zeroblob(40 * 1024 * 1024))");
    if (!damaged.empty()) {
      int page = Raw(o.db).q("SELECT rootpage FROM sqlite_master WHERE name=?", {damaged})[0]["rootpage"].get<int>();
      std::fstream f(o.db, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(std::streamoff(page - 1) * 4096);
      f << std::string(4096, '\xab');
    }
    const std::string before = slurp(o.db);
    try {
      Store s(o.db.string());
      EXPECT_TRUE(damaged.empty()) << "opened";
    } catch (const DbError& e) {
      EXPECT_TRUE(std::string(e.what()).ends_with("cannot be opened: database disk image is malformed.")) << e.what();
      EXPECT_FALSE(damaged.empty());
      EXPECT_EQ(slurp(o.db), before);
    }
  }
}

TEST(StoreFormats, UnwritableLocationsAreRefusedBeforeAnyChange) {
  Opened o;
  std::ofstream(o.dir.path() / "file") << "x";
  try {
    Store s((o.dir.path() / "file" / "executor.db").string());
    ADD_FAILURE() << "opened";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot be opened: unable to open database file."), std::string::npos);
  }
  // No backup can be made: the upgrade stops before its first step.
  load_fixture(o.db, 1);
  std::ofstream(o.dir.path() / "backups") << "in the way";
  EXPECT_THROW(Store(o.db.string()), std::runtime_error);
  Raw raw(o.db);
  EXPECT_TRUE(raw.q("SELECT 1 FROM kv WHERE k='schema_version'").empty());
  EXPECT_TRUE(raw.q("SELECT name FROM pragma_table_info('accounts') WHERE name='draft'").empty());
  EXPECT_EQ(raw.q("SELECT mode FROM accounts WHERE account_ref='Z1'")[0]["mode"], "paper");
}

}  // namespace test_store
