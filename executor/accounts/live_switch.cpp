// The live switch, read from the environment on every call so that it can be
// changed without a restart of the parts that ask.
#include "executor/accounts/live_switch.h"

#include <cstdlib>

#include "executor/core/json_reader.h"
#include "executor/core/text.h"

namespace executor {

bool live_allowed() {
  const char* v = std::getenv(LIVE_ENV);
  return trim(v ? v : "1") != "0";
}

}  // namespace executor
