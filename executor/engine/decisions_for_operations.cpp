#include "executor/engine/decisions_for_operations.h"

#include <utility>

#include "executor/accounts/account_rows.h"
#include "executor/engine/calendar/calendar.h"
#include "executor/engine/decider/decider.h"
#include "executor/engine/reads/reads.h"

namespace executor {

DecisionsForOperations::DecisionsForOperations(Decider& decider, DecisionReads& reads, MarketCalendar& calendar,
                                               net::AsyncMutex& lock, boost::asio::any_io_executor ex)
    : decider_(decider), reads_(reads), calendar_(calendar), lock_(lock), ex_(std::move(ex)) {}

bool DecisionsForOperations::kill_all() const { return decider_.kill_all(); }

std::string DecisionsForOperations::pair_block() const { return decider_.pair_block()(); }

bool DecisionsForOperations::logged_in(const AccountRow& acct) { return decider_.logged_in(acct); }

std::shared_ptr<const Json> DecisionsForOperations::setting(const std::string& name) { return reads_.setting(name); }

std::string DecisionsForOperations::account_role(const std::string& ref) { return reads_.account_role(ref); }

bool DecisionsForOperations::in_window(AccountMode acct_mode, std::string_view purpose, const DateTime& now,
                                       const InstRef& inst) {
  return reads_.in_window(acct_mode, purpose, now, inst);
}

TimeOfDay DecisionsForOperations::contract_close(const InstRef& inst, std::chrono::year_month_day day) {
  return calendar_.contract_close(inst, day);
}

void DecisionsForOperations::update_alert(const std::string& alert_id, const std::string& result,
                                          const std::string& reason, const Json& detail) {
  decider_.update_alert(alert_id, result, reason, detail);
}

Json DecisionsForOperations::record_failure(const Json& env, const Json& seq, const std::string& source, bool replay,
                                            const AckBuilder& done, const std::exception& e, const Json& partial) {
  return decider_.record_failure(env, seq, source, replay, done, e, partial);
}

}  // namespace executor
