// Must not compile beside a home of the key-value map, and is refused by the
// build's scan of the sources as well (store_doors_check): a file that
// reaches the map's header through an include whose name a backslash at the
// line's end splits over two lines, which the compiler joins before it reads.
#inc\
lude "executor/store/kv/kv.h"

void probe(executor::KeyText& kept) { kept.text.clear(); }
