// Must not compile: a class that takes the statement functions' name gets
// none of the store's private functions.
#include "executor/store/store.h"

namespace executor {
class Sql {
 public:
  static void probe(Store& store) { store.x("SELECT 1"); }
};
}  // namespace executor
