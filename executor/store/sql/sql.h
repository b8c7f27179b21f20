// The store's statement functions. Only the owners of tables link the library
// that holds this header (the ledger, the account rows, the store's own
// settings, vault and journals, the session store, the paper exchange), so a
// statement anywhere else fails to compile, as an upward include does; the
// rest of the program asks an owner through its typed functions. A quoted
// include that reaches the file by its place in the tree fails as well: the
// build defines EXECUTOR_TABLE_OWNER for the owners' libraries alone, as the
// name of the owner each is (TableOwner), and an owner runs its statements
// through its own door, own_sql(store).
//
// The store knows which owner holds each table, and SQLite names every
// table a statement reads or writes, triggers included, when it compiles
// it: a statement that reaches a table of another owner is refused in the
// test build (EXECUTOR_STRICT_TABLES) and logged in a release build.
//
// Callers write their own SQL and bind values through "?"; each text is
// compiled once and its statement kept for the next call. Every call runs
// under the store's lock, on disk when it returns (or when the transaction
// around it commits).
#pragma once
#ifndef EXECUTOR_TABLE_OWNER
#error "Statements are for the owners of tables: ask the table's owner through its typed functions."
#endif
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/store/store.h"

namespace executor {

// Made by the store alone, on its own connection: the functions behind it are
// the store's, reached through no friendship a class of the same name could
// claim.
class Sql {
 public:
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;
  virtual ~Sql() = default;

  // Runs one statement; every row as a map.
  virtual std::vector<Row> q(std::string_view sql, const Args& args = {}) = 0;
  // The first row, or nothing.
  std::optional<Row> one(std::string_view sql, const Args& args = {}) {
    auto rows = q(sql, args);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
  }
  // Runs one statement; rows inserted, changed or deleted (-1 for other kinds).
  virtual int64_t x(std::string_view sql, const Args& args = {}) = 0;
  // Runs one insert; the rowid of the row it added.
  virtual int64_t insert(std::string_view sql, const Args& args = {}) = 0;
  // Runs one statement, handing each result row to `row` as it is read, for
  // readers of many rows that need no maps of them.
  virtual void each(std::string_view sql, const Args& args, const Store::Each& row) = 0;
  // Inserts `row`, or updates the row that conflicts on `key` (which may name
  // several columns, "a, b"). Names come from code and must be identifiers.
  virtual void upsert(std::string_view table, const Json& row, std::string_view key) = 0;

  // A rewrite of one text: true with `out` set when the text changes.
  using TextRewrite = std::function<bool(std::string_view text, std::string& out)>;
  // The one operation over every table, whoever owns it: a text rewritten
  // wherever it is stored (the pair's rename of an account reference).
  // Runs `body` under the lock with the SQL function `name`(value) known to
  // the connection (texts through `rewrite`, other values as they are),
  // handing it the statement functions as an owner of every table. The
  // function is gone when `body` ends, since it points at `rewrite`.
  virtual void rewrite_everywhere(const char* name, const TextRewrite& rewrite,
                                  const std::function<void(Sql& every_table)>& body) = 0;

 protected:
  Sql() = default;
};

// The door of the owner this library compiles as: defined here alone, so
// that a file reaches no other owner's.
template <>
struct TableDoor<TableOwner::EXECUTOR_TABLE_OWNER> {
  static Sql& open(Store& store) { return store.door(TableOwner::EXECUTOR_TABLE_OWNER); }
};

namespace {

// The statement functions as this library's owner of tables. Local to each
// file, as the owner it names is to each library.
inline Sql& own_sql(Store& store) { return TableDoor<TableOwner::EXECUTOR_TABLE_OWNER>::open(store); }

}  // namespace

}  // namespace executor
