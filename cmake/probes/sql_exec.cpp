// Must not compile: a statement on the store's connection through the format
// steps' bare functions.
#include <sqlite3.h>

#include "executor/store/store.h"

void probe(sqlite3* db) { executor::sql::exec(db, "SELECT 1"); }
