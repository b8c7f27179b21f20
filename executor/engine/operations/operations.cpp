// The operations' collaborators and the helpers every operation shares.
#include "executor/engine/operations/operations.h"

#include "executor/engine/notices/notices.h"
#include "executor/engine/records/records.h"

namespace executor {

Operations::Operations(Store& store, Clock& clock, const OperationAccounts& accounts, Notices& notices,
                       StrategyRegistry& registry, PlacementPort& placement, TrackingPort& tracking,
                       const DecisionSide& decisions)
    : store(store),
      clock(clock),
      accounts(accounts),
      notices_(notices),
      registry_(registry),
      placement_(placement),
      tracking_(tracking),
      decisions_(decisions),
      ex_(decisions.loop),
      _manual_locks(ex_) {}

std::string Operations::stamp() const { return iso(clock.local_now()); }

void Operations::notify(const std::string& level, const std::string& text, const Json& detail,
                        const std::optional<std::string>& problem, const std::string& strategy,
                        const std::string& account) {
  notices_.notify(level, text, detail, problem, strategy, account);
}

void Operations::emit(const std::string& event, const Json& data) { notices_.emit(event, data); }

}  // namespace executor
