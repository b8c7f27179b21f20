// Must not compile beside a home (store_unity_probe): the map's accessor called
// with a comment before its parentheses, which the scan of the calls reads
// past.
#include "executor/store/store.h"

// The spelling is the probe.
// clang-format off
void probe(executor::Store& s) { s.kv/**/().erase("pair_secret"); }
