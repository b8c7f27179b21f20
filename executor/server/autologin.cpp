#include "executor/server/autologin.h"

#include "executor/core/json.h"
#include "executor/store/store.h"

namespace executor {

void AutoLogin::reset(const std::string& ref) {
  // Read, changed and written without a pause: no other task of the loop
  // can slip a save in between.
  Json all = store_.get(KV);
  if (!all.is_object() || !all.contains(ref)) return;
  all.erase(ref);
  store_.put(KV, all);
}

}  // namespace executor
