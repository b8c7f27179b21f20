#include "executor/updates/kept.h"

#include "executor/store/kv/kv.h"
#include "executor/store/store.h"

namespace executor {

namespace {

constexpr const char* UPDATE_STATE = "update_state";

}  // namespace

Json UpdateKept::state() { return store_.kv().get(UPDATE_STATE); }

void UpdateKept::keep_state(const Json& state) { store_.kv().put(UPDATE_STATE, state); }

}  // namespace executor
