// The operations' collaborators and the helpers every operation shares.
#include "executor/engine/operations/operations.h"

#include "executor/engine/notices/notices.h"
#include "executor/engine/records/records.h"

namespace executor {

Operations::Operations(Store& store, Clock& clock, EngineAccounts& accounts, Notices& notices,
                       MarketCalendar& calendar, StrategyRegistry& registry, DecisionReads& reads,
                       PlacementPort& placement, TrackingPort& tracking, Decider& decider, net::AsyncMutex& decisions,
                       boost::asio::any_io_executor ex)
    : store(store),
      clock(clock),
      accounts(accounts),
      notices_(notices),
      calendar_(calendar),
      registry_(registry),
      reads_(reads),
      placement_(placement),
      tracking_(tracking),
      decider_(decider),
      lock(decisions),
      ex_(ex),
      _manual_locks(ex) {}

std::string Operations::stamp() const { return iso(clock.local_now()); }

void Operations::notify(const std::string& level, const std::string& text, const Json& detail,
                        const std::optional<std::string>& problem, const std::string& strategy,
                        const std::string& account) {
  notices_.notify(level, text, detail, problem, strategy, account);
}

void Operations::emit(const std::string& event, const Json& data) { notices_.emit(event, data); }

}  // namespace executor
