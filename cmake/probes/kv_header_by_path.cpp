// Must not compile: a library that holds no home of the key-value map
// reaches its header by its place in the tree.
#include "../../executor/store/kv/kv.h"

void probe(executor::Store& store) { store.kv().erase("pair_secret"); }
