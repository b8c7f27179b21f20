// Compiles in a library that owns tables and holds a home of the key-value
// map, and so is refused by the build's scan of the sources instead
// (store_doors_check): a file beside the home that writes the map's table
// through the statement functions, past the homes of its keys.
#include "executor/store/sql/sql.h"

void probe(executor::Store& s) { executor::own_sql(s).x("DELETE FROM kv WHERE k='pair_secret'"); }
