// Must not compile: a library that does not own a table runs a statement.
#include "executor/store/store.h"

void probe(executor::Store& store) { store.q("SELECT 1"); }
