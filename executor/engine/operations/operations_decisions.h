// What the operations ask of the engine's decision side: the decider's
// switches, its login rule and its alerts journal, the settings, roles and
// trading windows as a decision reads them, a contract's close on the
// market calendar, and the lock decisions run under (closes journal under
// it too). The engine binds it (engine/decisions_for_operations.h).
#pragma once
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/core/util.h"
#include "executor/engine/records/records.h"
#include "executor/net/async_mutex.h"

namespace executor {

struct AccountRow;
struct InstRef;
struct TimeOfDay;

class OperationsDecisions {
 public:
  virtual ~OperationsDecisions() = default;

  // ---- the decider's switches and rules
  // The global kill switch: no new entries while on.
  virtual bool kill_all() const = 0;
  // The pair's standby sentence, "" while this executor may trade.
  virtual std::string pair_block() const = 0;
  // Whether the account may trade live now (see Decider::logged_in).
  virtual bool logged_in(const AccountRow& acct) = 0;

  // ---- as a decision reads them
  virtual std::shared_ptr<const Json> setting(const std::string& name) = 0;
  virtual std::string account_role(const std::string& ref) = 0;
  virtual bool in_window(AccountMode acct_mode, std::string_view purpose, const DateTime& now,
                         const InstRef& inst) = 0;
  // The contract's close on `day`, from the market calendar.
  virtual TimeOfDay contract_close(const InstRef& inst, std::chrono::year_month_day day) = 0;

  // ---- the alerts journal: a manual job's outcome on its alert's row
  virtual void update_alert(const std::string& alert_id, const std::string& result, const std::string& reason,
                            const Json& detail) = 0;
  virtual Json record_failure(const Json& env, const Json& seq, const std::string& source, bool replay,
                              const AckBuilder& done, const std::exception& e, const Json& partial) = 0;

  // ---- the decisions' lock, and the engine's loop it is on
  virtual net::AsyncMutex& lock() = 0;
  virtual const boost::asio::any_io_executor& loop() const = 0;

 protected:
  OperationsDecisions() = default;
  OperationsDecisions(const OperationsDecisions&) = default;
  OperationsDecisions& operator=(const OperationsDecisions&) = default;
};

}  // namespace executor
