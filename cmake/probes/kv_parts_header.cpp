// Must not compile beside a home of the key-value map, and is refused by the
// build's scan of the sources as well (store_doors_check): a file beside a
// home that reaches the map through a header of the store that includes it,
// not through the map's own header.
#include "executor/store/store_parts.h"

void probe(executor::KeyText& kept) { kept.text.clear(); }
