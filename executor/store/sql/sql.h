// The store's statement functions. Only the owners of tables link the library
// that holds this header (the ledger, the account book, the store's own
// settings, vault and journals, the session store, the paper exchange), so a
// statement anywhere else fails to compile, as an upward include does; the
// rest of the program asks an owner through its typed functions.
//
// Callers write their own SQL and bind values through "?"; each text is
// compiled once and its statement kept for the next call. Every call runs
// under the store's lock, on disk when it returns (or when the transaction
// around it commits).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "executor/store/store.h"

namespace executor {

class Sql {
 public:
  explicit Sql(Store& store) : store_(store) {}
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  // Runs one statement; every row as a map.
  std::vector<Row> q(std::string_view sql, const Args& args = {}) { return store_.q(sql, args); }
  // The first row, or nothing.
  std::optional<Row> one(std::string_view sql, const Args& args = {}) { return store_.one(sql, args); }
  // Runs one statement; rows inserted, changed or deleted (-1 for other kinds).
  int64_t x(std::string_view sql, const Args& args = {}) { return store_.x(sql, args); }
  // Runs one statement, handing each result row to `row` as it is read, for
  // readers of many rows that need no maps of them.
  void each(std::string_view sql, const Args& args, const Store::Each& row) { store_.each(sql, args, row); }
  // Inserts `row`, or updates the row that conflicts on `key` (which may name
  // several columns, "a, b"). Names come from code and must be identifiers.
  void upsert(std::string_view table, const Json& row, std::string_view key) { store_.upsert(table, row, key); }

 private:
  Store& store_;
};

}  // namespace executor
