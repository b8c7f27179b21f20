// Must not compile: a statement on a bare connection through the store's own
// side of it, reached by its place in the tree.
#include "../../executor/store/raw/raw.h"

void probe(sqlite3* db) { executor::sql::exec(db, "SELECT 1"); }
