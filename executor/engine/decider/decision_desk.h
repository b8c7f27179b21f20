// What a decision asks of the order desk: the order rules its plans follow,
// the journal its orders go into, the start of the groups it journalled and
// the settling of a settle alert's legs. The decider sees nothing else of
// the desk; the engine binds this over the desk's two parts
// (engine/desk_for_decisions.h).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/engine/records/records.h"
#include "executor/ledger/orders.h"

namespace executor {

class DecisionDesk {
 public:
  virtual ~DecisionDesk() = default;

  // ---- order rules
  // "NRML" or "MIS": the strategy's product, else the global one.
  virtual std::string product(const Json& env, const Json& cfg) = 0;
  // The freeze quantity of an instrument in units, 0 when none is known.
  virtual std::int64_t freeze_limit(const Instrument& inst) = 0;
  // The sentence for a contract whose own trading has ended for good, none
  // while it still trades.
  virtual std::optional<std::string> contract_over(const Instrument& inst) const = 0;

  // ---- the journal and its groups
  // The planned orders of one account as orders rows of one group, before
  // any broker call.
  virtual std::vector<OrderRow> journal(const std::string& alert_id, const Strategy& s, const std::string& ref,
                                        const std::vector<Planned>& planned, const std::string& product) = 0;
  // Starts carrying a journalled group to the broker at once, or from the
  // loop's next turn: outside the caller's lock and after its answer.
  virtual void execute_group(const std::string& group_id, std::optional<double> late_entry) = 0;
  virtual void execute_group_next_turn(const std::string& group_id, std::optional<double> late_entry) = 0;

  // ---- settlement
  // A settle alert's legs settled on every account of the strategy holding
  // them, one record per account (or one "flat" record for a leg none holds).
  virtual std::vector<Settlement> settle_legs(const std::string& sid, const std::string& name, const Json& legs,
                                              const std::string& tag) = 0;

 protected:
  DecisionDesk() = default;
  DecisionDesk(const DecisionDesk&) = default;
  DecisionDesk& operator=(const DecisionDesk&) = default;
};

}  // namespace executor
