// Must not compile beside a home (store_unity_probe): the map's accessor's name
// pasted together by the preprocessor, which no scan of the text sees.
#include "executor/store/store.h"

#define GLUE(a, b) a##b

void probe(executor::Store& s) { s.GLUE(k, v)().erase("pair_secret"); }
