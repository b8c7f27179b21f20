// Compiles: what every library may ask of the store.
#include "executor/store/store.h"

void probe(executor::Store& store) {
  store.transaction([&] { store.unsynced([] {}); });
  store.read([&] { store.has_tables(); });
  if (!store.busy()) store.version("kv");
}
