// Must not compile: a library that does not own a table reaches for the
// statement functions' header.
#include "executor/store/sql/sql.h"

void probe(executor::Store& store) { store.sql().q("SELECT 1"); }
