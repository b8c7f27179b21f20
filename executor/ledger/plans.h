// The pending_confirm table: plans held for a user's answer, one per alert
// and account. Every statement on the table is here.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "executor/core/json.h"
#include "executor/store/store.h"

namespace executor {

// A held plan. The expiry is the alert's value as it came (null when it had
// none); the plan is its JSON text, absent when the column is null.
struct PlanRow {
  std::string alert_id;
  Json expires_at = nullptr;
  std::optional<std::string> plan{};

  static PlanRow from_row(const Row& r);
  // {alert_id, expires_at, plan}, null where the columns are.
  Json to_json() const;
};

class Plans {
 public:
  explicit Plans(Store& store) : store_(store) {}

  // Made or replaced by its alert id.
  void hold(const PlanRow& row);
  // The plan read and deleted; absent when there is none or another answer
  // deleted it first, so only one answer to a plan goes on.
  std::optional<PlanRow> take(const std::string& alert_id);
  std::vector<PlanRow> all();
  bool any();
  // Drops the plans of one strategy; a plan that does not parse belongs to none.
  void drop_of(const std::string& strategy);

 private:
  Store& store_;
};

}  // namespace executor
