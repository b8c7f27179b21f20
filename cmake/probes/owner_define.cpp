// Compiles, and so is caught by the build's scan of the sources instead
// (store_doors_check): a file that defines an owner's macro itself before
// the header reached by its place in the tree.
#define EXECUTOR_TABLE_OWNER
#include "../../executor/store/sql/sql.h"

void probe(executor::Store& store) { store.sql().q("SELECT 1"); }
