// The engine's decision side as its operations see it: the decider, the
// reads its decisions share, the market calendar, and the decisions' lock
// on the engine's loop.
#pragma once
#include <boost/asio/any_io_executor.hpp>

#include "executor/engine/operations/operations_decisions.h"

namespace executor {

class Decider;
class DecisionReads;
class MarketCalendar;

class DecisionsForOperations final : public OperationsDecisions {
 public:
  DecisionsForOperations(Decider& decider, DecisionReads& reads, MarketCalendar& calendar, net::AsyncMutex& lock,
                         boost::asio::any_io_executor ex);

  bool kill_all() const override;
  std::string pair_block() const override;
  bool logged_in(const AccountRow& acct) override;

  std::shared_ptr<const Json> setting(const std::string& name) override;
  std::string account_role(const std::string& ref) override;
  bool in_window(AccountMode acct_mode, std::string_view purpose, const DateTime& now, const InstRef& inst) override;
  TimeOfDay contract_close(const InstRef& inst, std::chrono::year_month_day day) override;

  void update_alert(const std::string& alert_id, const std::string& result, const std::string& reason,
                    const Json& detail) override;
  Json record_failure(const Json& env, const Json& seq, const std::string& source, bool replay,
                      const AckBuilder& done, const std::exception& e, const Json& partial) override;

  net::AsyncMutex& lock() override { return lock_; }
  const boost::asio::any_io_executor& loop() const override { return ex_; }

 private:
  Decider& decider_;
  DecisionReads& reads_;
  MarketCalendar& calendar_;
  net::AsyncMutex& lock_;
  boost::asio::any_io_executor ex_;
};

}  // namespace executor
