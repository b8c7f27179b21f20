// The store's own side of the connection: statements on a bare connection,
// the schema and the format steps, and the connection itself for the tests
// that watch it. Published to the store and the tests alone; a quoted
// include that reaches the file by its place in the tree fails, since only
// they define EXECUTOR_STORE_INSIDE.
#pragma once
#ifndef EXECUTOR_STORE_INSIDE
#error "The raw connection is the store's own: ask the table's owner through its typed functions."
#endif
#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "executor/store/sql/sql.h"
#include "executor/store/store.h"

namespace executor {

// Statements on a bare connection, for the format steps, which run before
// the store is shared and so take no lock. Exactly one statement per call.
namespace sql {
std::vector<Row> query(sqlite3* db, std::string_view text, const Args& args = {});
int64_t exec(sqlite3* db, std::string_view text, const Args& args = {});
}  // namespace sql

// Creates every table and index that is missing; run at every open.
extern const char* const SCHEMA;
// Creates the indexes made after the format steps (see schema.cpp); run at
// every open.
void create_indexes(sqlite3* db);

// One format step: changes the schema and data of the format before it.
using Migration = void (*)(sqlite3* db);
struct MigrationStep {
  int target;
  const char* name;
  Migration run;
};
// Format steps 2 to 6, in ascending order.
extern const std::vector<MigrationStep> MIGRATIONS;

// The format a file carries: kv schema_version, else SCHEMA_VERSION for a
// fresh file and 1 for one that predates the stored number. Refuses a format
// newer than this build reads.
int stored_format(sqlite3* db, bool fresh);

void _m2_accounts_draft_profile(sqlite3* db);
void _m3_one_signal_address(sqlite3* db);
void _m4_strategy_added(sqlite3* db);
void _m5_several_zentrovia_users(sqlite3* db);
void _m6_broker_accounts_are_live(sqlite3* db);

// The statement functions with the connection behind them, as the store
// makes them.
class RawSql : public Sql {
 public:
  virtual sqlite3* connection() = 0;
  virtual std::recursive_mutex& lock() = 0;
};

// The store's connection and its lock, for tests that watch its statements
// and commits or hold it from another thread.
inline sqlite3* raw_connection(Store& store) { return static_cast<RawSql&>(store.sql()).connection(); }
inline std::recursive_mutex& raw_lock(Store& store) { return static_cast<RawSql&>(store.sql()).lock(); }

// Runs `body` with the SQL function `name`(value) on `db`: texts through
// `rewrite`, other values as they are; gone again when `body` ends.
void with_rewrite(sqlite3* db, const char* name, const Sql::TextRewrite& rewrite, const std::function<void()>& body);

}  // namespace executor
