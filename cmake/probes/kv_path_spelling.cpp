// Must not compile beside a home of the key-value map, and is refused by the
// build's scan of the sources as well (store_doors_check): a file beside the
// home that reaches the map's header by another spelling of its path than
// the one written in the homes.
#include "executor/store/kv//kv.h"

void probe(executor::KeyText& kept) { kept.text.clear(); }
