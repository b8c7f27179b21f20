// Compiles against the store's headers and SQLite's, which is a system
// header every library reaches, and so is caught by the build's scan of the
// sources instead (store_doors_check): a file outside the store that opens
// the database file itself and writes a table past its owner.
#include <sqlite3.h>

#include "executor/store/store.h"

void probe(executor::Store& store) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(store.path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(db, "UPDATE orders SET status = 'CANCELLED'", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}
