// Must not compile: a library that does not own a table reaches the
// statement functions' header by its place in the tree.
#include "../../executor/store/sql/sql.h"

void probe(executor::Store& store) { store.sql().q("SELECT 1"); }
