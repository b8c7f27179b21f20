// Compiles: what every library may ask of the store.
#include "executor/store/store.h"

void probe(executor::Store& store) {
  store.put("k", 1);
  store.transaction([&] { store.erase("k"); });
  store.read([&] { store.get("k"); });
  if (!store.busy()) store.version("kv");
}
