// The live switch, read from the environment on every call so that it can be
// changed without a restart of the parts that ask.
#include "executor/accounts/live_switch.h"

#include <cstdlib>

#include "executor/brokers/kit_json.h"

namespace executor {

bool live_allowed() {
  const char* v = std::getenv(LIVE_ENV);
  return brokers::kit::trim(v ? v : "1") != "0";
}

}  // namespace executor
