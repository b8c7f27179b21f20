// Must not compile beside a home (store_unity_probe): the map's accessor taken as a
// member pointer, its name on the line after the class's.
#include "executor/store/store.h"

// The spelling is the probe.
// clang-format off
void probe(executor::Store& s) {
  auto door = &executor::Store::
      kv;
  (s.*door)().erase("pair_secret");
}
