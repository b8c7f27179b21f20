// Compiles, and so is caught by the build's scan of the sources instead
// (store_doors_check): a file that defines an owner's macro itself before
// the header reached by its place in the tree, taking that owner's door.
#define EXECUTOR_TABLE_OWNER ledger
#include "../../executor/store/sql/sql.h"

void probe(executor::Store& store) { executor::own_sql(store).q("SELECT 1"); }
