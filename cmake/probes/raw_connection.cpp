// Must not compile: a raw call on the store's connection.
#include <sqlite3.h>

#include "executor/store/store.h"

void probe(executor::Store& store) { sqlite3_exec(store.db, "SELECT 1", nullptr, nullptr, nullptr); }
