// Must not compile: a library that holds no home of the key-value map
// writes a key.
#include "executor/store/store.h"

void probe(executor::Store& store) { store.kv().put("pair_secret", nullptr); }
