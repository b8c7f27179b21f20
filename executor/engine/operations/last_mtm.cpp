// The last whole-book valuation's record: the one key of the valuation kept
// in the key-value map.
#include "executor/engine/operations/last_mtm.h"

#include "executor/store/kv/kv.h"

namespace executor {

namespace {

constexpr const char* LAST_MTM_KEY = "mtm_last";

}  // namespace

void LastMtm::keep(const Json& record) { store_.kv().put(LAST_MTM_KEY, record); }

Json LastMtm::record() {
  Json last = store_.kv().get(LAST_MTM_KEY);
  return last.is_object() ? last : Json::object();
}

}  // namespace executor
