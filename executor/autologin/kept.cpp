#include "executor/autologin/kept.h"

#include "executor/autologin/autologin.h"
#include "executor/store/kv/kv.h"
#include "executor/store/store.h"

namespace executor {

Json AutoLoginKept::days() { return store_.kv().get(AutoLogin::KV); }

void AutoLoginKept::keep_days(const Json& days) { store_.kv().put(AutoLogin::KV, days); }

}  // namespace executor
