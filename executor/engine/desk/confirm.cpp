// Plans held for the user's confirmation: a held plan is traded exactly as
// planned or dropped.
#include <fmt/format.h>

#include "executor/core/json_reader.h"
#include "executor/engine/desk/placement.h"
#include "executor/engine/registry/registry.h"
#include "executor/ledger/plans.h"

namespace executor {

namespace {

// The planned orders of a held plan, in their stored order.
std::vector<Planned> planned_of(const Json& plan) {
  std::vector<Planned> out;
  for (const Json& item : reader::list_at(plan, "plan")) {
    const std::string side = reader::text_or_empty(reader::member(item, "side"));
    const std::string purpose = reader::text_or_empty(reader::member(item, "purpose"));
    auto s = side_of(side);
    auto p = purpose_of(purpose);
    if (!s || !p)
      throw std::invalid_argument(fmt::format("an order has side \"{}\" and purpose \"{}\"", side, purpose));
    const Json& ref = reader::object_at(item, "ref");
    out.push_back(Planned{Instrument::from_dict(reader::object_at(item, "inst")), *s,
                          reader::to_int(reader::member(item, "qty")), *p, ref.is_object() ? ref : Json::object()});
  }
  return out;
}

// Whether `now` is past the plan's expiry; a plan without a readable one
// counts as expired, so an undated plan is never traded.
bool past(const DateTime& now, const Json* expires_at) {
  const std::string text = reader::text_or_empty(expires_at);
  try {
    return text.empty() || now > parse_ts(text);
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace

boost::asio::awaitable<std::string> OrderPlacement::confirm(std::string key, bool accept, std::string user) {
  // Two answers to one plan: only the one whose delete took the row goes on.
  const std::optional<PlanRow> pending = Plans(store).take(key);
  if (!pending) co_return "not_found";
  const std::size_t colon = key.rfind(':');
  const std::string alert_id = colon == std::string::npos ? key : key.substr(0, colon);
  if (!accept) {
    store.audit(ui_actor(user), "confirm_rejected", Json{{"alert", key}});
    co_return "rejected";
  }
  if (past(clock.now(), &pending->expires_at)) {
    store.audit(ui_actor(user), "confirm_expired", Json{{"alert", key}});
    co_return "expired";
  }

  Json plan;
  std::vector<Planned> planned;
  try {
    plan = loads(pending->plan.value_or(""));
    if (!plan.is_object()) throw std::invalid_argument("it is not a map");
    planned = planned_of(plan);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("The held plan {} cannot be read ({}); it was dropped.", key, e.what()));
  }
  const Strategy s = strategy(reader::text_or_empty(reader::member(plan, "strategy")));
  const std::string account = reader::text_or_empty(reader::member(plan, "account"));
  const std::string product = reader::text_or_empty(reader::member(plan, "product"));
  const Json* late_v = reader::member(plan, "late");
  std::optional<double> late;
  if (late_v && late_v->is_number()) late = late_v->get<double>();

  std::vector<OrderRow> rows;
  {
    auto guard = co_await lock.scoped();
    rows = journal(alert_id, s, account, planned, product);
  }
  store.audit(ui_actor(user), "confirmed", Json{{"alert", key}, {"orders", rows.size()}});
  if (!rows.empty()) spawn(execute_group(rows.front().group_id, late));
  co_return "traded";
}

}  // namespace executor
