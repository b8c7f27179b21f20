// Must not compile beside a home of the key-value map, even where the map's
// header comes from elsewhere (another file of its unit), and is refused by
// the build's scan of the sources as well (store_doors_check): a file beside
// the home that binds the map to a name and calls it through that.
#include "executor/store/store.h"

void probe(executor::Store& s) {
  auto& m = s.kv();
  m.erase("pair_secret");
}
