#include "executor/brokers/paper/kept.h"

#include <utility>

#include "executor/brokers/paper/paper_exchange.h"
#include "executor/store/kv/kv.h"
#include "executor/store/store.h"

namespace executor::brokers {

Json PaperKept::state() { return store_.kv().get(STATE_KEY); }

void PaperKept::keep_state_text(std::string text) { store_.kv().put_text(STATE_KEY, std::move(text)); }

}  // namespace executor::brokers
