/*
 * Keeps held plans in pending_confirm, one row per alert id, from hold() until take() or drop_of()
 * deletes them. PlanRow carries a row between the table and JSON. The expiry is stored and
 * returned but never checked here, so judging it is left to the caller.
 */
#include "executor/ledger/plans.h"

#include "executor/core/json_reader.h"
#include "executor/store/sql/sql.h"

namespace executor {

PlanRow PlanRow::from_row(const Row& r) {
  PlanRow p;
  p.alert_id = reader::text_at(r, "alert_id");
  if (const Json* e = reader::member(r, "expires_at")) p.expires_at = *e;
  // A missing column and a null one both leave the plan absent.
  if (const Json* v = reader::member(r, "plan"); v && !v->is_null()) p.plan = reader::text(*v);
  return p;
}

Json PlanRow::to_json() const {
  return Json{{"alert_id", alert_id}, {"expires_at", expires_at}, {"plan", plan ? Json(*plan) : Json(nullptr)}};
}

void Plans::hold(const PlanRow& row) {
  own_sql(store_).upsert("pending_confirm",
                         Json{{"alert_id", row.alert_id},
                              {"expires_at", row.expires_at},
                              {"plan", row.plan ? Json(*row.plan) : Json(nullptr)}},
                         "alert_id");
}

std::optional<PlanRow> Plans::take(const std::string& alert_id) {
  auto found = own_sql(store_).one("SELECT * FROM pending_confirm WHERE alert_id=?", {alert_id});
  // The delete decides: if two answers both read the row, the one whose delete changes 0 rows gets
  // nothing.
  if (!found || own_sql(store_).x("DELETE FROM pending_confirm WHERE alert_id=?", {alert_id}) == 0) return std::nullopt;
  return PlanRow::from_row(*found);
}

std::vector<PlanRow> Plans::all() {
  std::vector<PlanRow> out;
  for (const Row& r : own_sql(store_).q("SELECT alert_id, expires_at, plan FROM pending_confirm"))
    out.push_back(PlanRow::from_row(r));
  return out;
}

bool Plans::any() { return own_sql(store_).one("SELECT 1 FROM pending_confirm LIMIT 1").has_value(); }

void Plans::drop_of(const std::string& strategy) {
  // The strategy is found only inside the plan's JSON, so every plan is parsed.
  for (const PlanRow& p : all()) {
    Json plan;
    try {
      // An absent or empty plan is read as {}, which names no strategy and so is kept.
      plan = loads(p.plan && !p.plan->empty() ? *p.plan : "{}");
    } catch (const JsonError&) {
      continue;  // a plan that does not parse belongs to no strategy
    }
    const Json* owner = reader::member(plan, "strategy");
    if (owner && *owner == strategy) own_sql(store_).x("DELETE FROM pending_confirm WHERE alert_id=?", {p.alert_id});
  }
}

}  // namespace executor
