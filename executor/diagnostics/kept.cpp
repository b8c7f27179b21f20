#include "executor/diagnostics/kept.h"

#include "executor/diagnostics/diagnostics.h"
#include "executor/store/kv/kv.h"
#include "executor/store/store.h"

namespace executor {

Json DiagnosticsKept::today() { return store_.kv().get(diagnostics::KV); }

void DiagnosticsKept::keep_today(const Json& record) { store_.kv().put(diagnostics::KV, record); }

}  // namespace executor
