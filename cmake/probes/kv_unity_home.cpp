// A home of the key-value map, for the probes of the files beside it
// (store_unity_probe): it includes the map's header and calls it.
#include "executor/store/kv/kv.h"
#include "executor/store/store.h"

void kept(executor::Store& s) { s.kv().erase("probe"); }
