// The order desk as a decision sees it: its placement for the order rules,
// the journal and the groups' start, its tracking for settling a settle
// alert's legs.
#pragma once
#include "executor/engine/decider/decision_desk.h"

namespace executor {

class PlacementPort;
class TrackingPort;

class DeskForDecisions final : public DecisionDesk {
 public:
  DeskForDecisions(PlacementPort& placement, TrackingPort& tracking) : placement_(placement), tracking_(tracking) {}

  std::string product(const Json& env, const Json& cfg) override;
  std::int64_t freeze_limit(const Instrument& inst) override;
  std::optional<std::string> contract_over(const Instrument& inst) const override;
  std::vector<OrderRow> journal(const std::string& alert_id, const Strategy& s, const std::string& ref,
                                const std::vector<Planned>& planned, const std::string& product) override;
  void execute_group(const std::string& group_id, std::optional<double> late_entry) override;
  void execute_group_next_turn(const std::string& group_id, std::optional<double> late_entry) override;
  std::vector<Settlement> settle_legs(const std::string& sid, const std::string& name, const Json& legs,
                                      const std::string& tag) override;

 private:
  PlacementPort& placement_;
  TrackingPort& tracking_;
};

}  // namespace executor
