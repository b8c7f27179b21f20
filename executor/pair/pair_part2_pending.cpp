// Adding the other executor's accounts needs the received state's reader,
// which this build does not have yet: with no state received it says so,
// and with one it refuses plainly instead of creating nothing as success.
#include "executor/pair/pair.h"
#include "executor/store/store.h"

namespace executor {

std::vector<std::string> Pair::add_missing() {
  const Json in = store.get("pair_in");
  if (!in.is_object() || in.empty()) throw PairError("No state from the other executor yet");
  throw std::runtime_error("adding the other executor's accounts is not available in this build");
}

}  // namespace executor
