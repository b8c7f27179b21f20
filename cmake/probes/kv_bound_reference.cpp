// Compiles in a library that holds a home of the key-value map, where
// another file of its unit includes the map's header, and so is caught by
// the build's scan of the sources instead (store_doors_check): a file beside
// the home that binds the map to a name and calls it through that.
#include "executor/store/store.h"

void probe(executor::Store& s) {
  auto& m = s.kv();
  m.erase("pair_secret");
}
