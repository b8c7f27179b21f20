/*
 * Passes a decision's calls on to two ports held by reference, which must outlive this object; it
 * keeps no state of its own, and the group starts hand back nothing.
 */
#include "executor/engine/desk_for_decisions.h"

#include "executor/engine/desk/desk_port.h"

namespace executor {

std::string DeskForDecisions::product(const Json& env, const Json& cfg) { return placement_.product(env, cfg); }

std::int64_t DeskForDecisions::freeze_limit(const Instrument& inst) { return placement_.freeze_limit(inst); }

std::optional<std::string> DeskForDecisions::contract_over(const Instrument& inst) const {
  return placement_.contract_over(inst);
}

std::vector<OrderRow> DeskForDecisions::journal(const std::string& alert_id, const Strategy& s, const std::string& ref,
                                                const std::vector<Planned>& planned, const std::string& product) {
  return placement_.journal(alert_id, s, ref, planned, product);
}

void DeskForDecisions::execute_group(const std::string& group_id, std::optional<double> late_entry) {
  // The call to execute_group only makes an awaitable; its body runs once spawn starts it, so the
  // caller learns no outcome here.
  placement_.spawn(placement_.execute_group(group_id, late_entry));
}

void DeskForDecisions::execute_group_next_turn(const std::string& group_id, std::optional<double> late_entry) {
  // The same work with the same arguments as execute_group above; only the way it is started
  // differs.
  placement_.spawn_next_turn(placement_.execute_group(group_id, late_entry));
}

std::vector<Settlement> DeskForDecisions::settle_legs(const std::string& sid, const std::string& name,
                                                      const Json& legs, const std::string& tag) {
  return tracking_.settle_legs(sid, name, legs, tag);
}

}  // namespace executor
