// Compiles: what every library may ask of the store.
#include "executor/store/store.h"

void probe(executor::Store& store) {
  store.put("k", 1);
  store.transaction([&] { store.erase("k"); });
}
