// The layout of executor.db. Existing files already use these names, types,
// defaults and column order, so changes here are format changes. Columns
// added by format steps are not in this script: the steps add them at the
// end of their tables, on fresh files too, so every file has one order.
#include <string>
#include <string_view>

#include "executor/store/raw/raw.h"

namespace executor {

const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS kv (
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS alerts (
  id TEXT PRIMARY KEY,
  seq INTEGER,
  source TEXT,
  kind TEXT,
  strategy TEXT,
  strategy_name TEXT,
  received_at TEXT,
  at TEXT,
  expires_at TEXT,
  replay INTEGER DEFAULT 0,
  result TEXT,
  reason TEXT,
  detail TEXT,
  msg TEXT,
  acked INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS alerts_recv ON alerts(received_at);
CREATE TABLE IF NOT EXISTS strategy_seq (
  strategy TEXT PRIMARY KEY,
  last_seq INTEGER
);
CREATE TABLE IF NOT EXISTS opened_trades (
  strategy TEXT,
  trade_id TEXT,
  at TEXT,
  PRIMARY KEY (strategy, trade_id)
);
CREATE TABLE IF NOT EXISTS accounts (
  account_ref TEXT PRIMARY KEY,
  broker TEXT,
  label TEXT,
  client_code TEXT,
  multiplier REAL DEFAULT 1,
  enabled INTEGER DEFAULT 1,
  mode TEXT DEFAULT 'paper',
  creds TEXT,
  session TEXT,
  session_day TEXT,
  kill INTEGER DEFAULT 0,
  risk TEXT,
  created_at TEXT
);
CREATE TABLE IF NOT EXISTS strategies (
  id TEXT PRIMARY KEY,
  name TEXT,
  source TEXT,
  code TEXT,
  enabled INTEGER DEFAULT 1,
  settings TEXT,
  kill INTEGER DEFAULT 0,
  created_at TEXT
);
CREATE TABLE IF NOT EXISTS orders (
  order_ref TEXT PRIMARY KEY,
  alert_id TEXT,
  strategy TEXT,
  account_ref TEXT,
  inst_key TEXT,
  inst TEXT,
  side TEXT,
  qty INTEGER,
  price TEXT,
  product TEXT,
  tag TEXT,
  purpose TEXT,
  status TEXT,
  broker_order_id TEXT,
  filled_qty INTEGER DEFAULT 0,
  avg_price TEXT,
  message TEXT,
  step INTEGER DEFAULT 0,
  created_at TEXT,
  sent_at TEXT,
  updated_at TEXT,
  applied_qty INTEGER DEFAULT 0,
  group_id TEXT
);
CREATE INDEX IF NOT EXISTS orders_status ON orders(status);
CREATE INDEX IF NOT EXISTS orders_alert ON orders(alert_id);
CREATE TABLE IF NOT EXISTS book (
  strategy TEXT,
  account_ref TEXT,
  inst_key TEXT,
  inst TEXT,
  qty INTEGER,
  avg_price TEXT,
  realized TEXT DEFAULT '0',
  updated_at TEXT,
  PRIMARY KEY (strategy, account_ref, inst_key)
);
CREATE TABLE IF NOT EXISTS audit (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts TEXT,
  who TEXT,
  what TEXT,
  detail TEXT
);
CREATE INDEX IF NOT EXISTS audit_what ON audit(what, ts);
CREATE TABLE IF NOT EXISTS pending_confirm (
  alert_id TEXT PRIMARY KEY,
  expires_at TEXT,
  plan TEXT
);
CREATE TABLE IF NOT EXISTS fills (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts TEXT,
  day TEXT,
  order_ref TEXT,
  strategy TEXT,
  account_ref TEXT,
  inst_key TEXT,
  side TEXT,
  qty INTEGER,
  price TEXT,
  realized TEXT
);
CREATE INDEX IF NOT EXISTS fills_day ON fills(day, strategy, account_ref);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash TEXT PRIMARY KEY,
  user TEXT,
  expires REAL,
  created TEXT
);
CREATE TABLE IF NOT EXISTS traffic (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts TEXT,
  channel TEXT,
  direction TEXT,
  platform TEXT,
  source TEXT,
  strategy TEXT,
  kind TEXT,
  seq INTEGER,
  alert_id TEXT,
  status TEXT,
  detail TEXT,
  ip TEXT,
  size INTEGER
);
CREATE INDEX IF NOT EXISTS traffic_ts ON traffic(ts);
)sql";

// The indexes made after the format steps, so that an old file's upgrade
// is the first thing that writes to it; some are on columns the steps add.
const char* const LATER_INDEXES[] = {
    // Resume points and the link status read the highest decided sequence
    // number per user.
    "CREATE INDEX IF NOT EXISTS alerts_decided_seq ON alerts(source, client, seq) WHERE result IS NOT NULL",
    // Account plans and the order journal read orders per strategy, account
    // and instrument.
    "CREATE INDEX IF NOT EXISTS orders_strategy ON orders(strategy, account_ref, inst_key)",
    // Every account plan reads the strategy's holdings on the account; the
    // index holds all the plan reads, so no row is looked up a second time.
    "CREATE INDEX IF NOT EXISTS book_holdings ON book(strategy, account_ref, inst_key, qty, inst)",
    // Group completion reads a group's rows after every outcome.
    "CREATE INDEX IF NOT EXISTS orders_group ON orders(group_id)",
    // The state reports and the executor pair's state read the day's orders
    // by their creation time.
    "CREATE INDEX IF NOT EXISTS orders_created ON orders(created_at)",
    // The dashboard counts each strategy's alerts of the day.
    "CREATE INDEX IF NOT EXISTS alerts_strategy ON alerts(strategy, received_at)",
    // The day's alert tally by result is read from the index alone.
    "CREATE INDEX IF NOT EXISTS alerts_recv_result ON alerts(received_at, result)",
    // The dashboard's tally of the day's alerts by result seeks each result
    // and counts its rows of the day in this index, without a sort.
    "CREATE INDEX IF NOT EXISTS alerts_result_recv ON alerts(result, received_at)",
    // The traffic journal is filtered by any of its facets.
    "CREATE INDEX IF NOT EXISTS traffic_channel ON traffic(channel)",
    "CREATE INDEX IF NOT EXISTS traffic_platform ON traffic(platform)",
    "CREATE INDEX IF NOT EXISTS traffic_strategy ON traffic(strategy)",
    "CREATE INDEX IF NOT EXISTS traffic_status ON traffic(status)",
};

void create_indexes(sqlite3* db) {
  for (const char* text : LATER_INDEXES) sql::exec(db, text);
  // Plans, exits and removal rules read a strategy's working orders on an
  // account; only these few rows are indexed, however long the history.
  // The statuses are the engine's working ones, in the very text it queries,
  // as comparisons: SQLite tests a list of more than two values through a
  // temporary table it builds for every row written. A file indexed with
  // the list is indexed afresh.
  static constexpr std::string_view WORKING_ORDERS =
      "(status='new' OR status='sent' OR status='open' OR status='pending' OR status='unknown')";
  auto made = sql::query(db, "SELECT sql FROM sqlite_master WHERE type='index' AND name='orders_working'");
  if (!made.empty() && made.front().value("sql", "").find(WORKING_ORDERS) == std::string::npos)
    sql::exec(db, "DROP INDEX orders_working");
  sql::exec(db, "CREATE INDEX IF NOT EXISTS orders_working ON orders(strategy, account_ref, inst_key) WHERE " +
                    std::string(WORKING_ORDERS));
}

}  // namespace executor
