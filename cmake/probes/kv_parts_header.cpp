// Caught by the build's scan of the sources (store_doors_check): a file
// beside a home that reaches the key-value map through a header of the
// store that includes it, not through the map's own header.
#include "executor/store/store_parts.h"

void probe(executor::KeyText& kept) { kept.text.clear(); }
