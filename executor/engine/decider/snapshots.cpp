// Snapshots (the service's current target of each strategy, stored, never
// traded) and the warning when an exit or adjustment placed orders on some
// accounts of a strategy while others had nothing to do.
#include <fmt/format.h>

#include <algorithm>

#include "executor/accounts/account_rows.h"
#include "executor/core/json_reader.h"
#include "executor/engine/decider/decider.h"
#include "executor/engine/desk/desk.h"
#include "executor/engine/desk/desk_port.h"
#include "executor/engine/reads/reads.h"
#include "executor/engine/records/ids.h"
#include "executor/engine/registry/registry.h"
#include "executor/ledger/marks.h"
#include "executor/ledger/strategies.h"

namespace executor {

namespace {

std::string text_of_member(const Json& obj, std::string_view key) {
  return reader::text_or_empty(reader::member(obj, key));
}

}  // namespace

Json Decider::_snapshot(const Json& env, const AckBuilder& done, const std::string& source) {
  const std::string client = source == "zentrovia" ? text_of_member(env, "client") : "";
  const Json* list = reader::member(reader::object_at(env, "body"), "strategies");
  if (list && list->is_array())
    for (const Json& item : *list) {
      const Json& strat = reader::object_at(item, "strategy");
      const std::string rid = text_of_member(strat, "id");
      const std::string sid = local_sid(client, rid);
      if (sid.empty()) continue;
      if (!source.empty()) {
        // An existing strategy keeps its name: only a new one takes the item's.
        const bool known = Strategies(store).exists(sid);
        strategy(sid, known ? "" : text_of_member(strat, "name"), source, client, rid);
      }
      const Json* as_of = reader::member(item, "as_of");
      const Json* target = reader::member(item, "target");
      Marks(store).set_target(sid, TargetMark{.as_of = as_of ? *as_of : Json(nullptr),
                                              .target = reader::counts(target) ? *target : Json::array(),
                                              .snapshot = true});
    }
  return done("duplicate", "snapshot_shown", Json::object());
}

void Decider::_warn_out_of_step(const std::string& kind, const Json& per_account) {
  auto label_of = [&](const std::string& ref) {
    const std::optional<AccountRow> row = accounts.rows.get(ref);
    const std::string label = row ? row->label : "";
    return label.empty() ? ref : label;
  };
  std::vector<std::string> order;
  std::map<std::string, std::vector<const Json*>> groups;
  for (const Json& r : per_account) {
    const std::string sid = text_of_member(r, "strategy");
    if (!groups.contains(sid)) order.push_back(sid);
    groups[sid].push_back(&r);
  }
  const std::string what = kind == "exit" ? "Exit" : "Adjustment";
  for (const std::string& sid : order) {
    std::vector<std::string> placed;
    std::vector<std::string> idle;
    for (const Json* r : groups[sid]) {
      const std::string result = text_of_member(*r, "result");
      const Json* acct = reader::member(*r, "account");
      const std::string ref = acct ? reader::text(*acct) : "";
      if (result == "traded") placed.push_back(label_of(ref));
      if (acct && ref != "*" && (result == "duplicate" || text_of_member(*r, "reason") == "difference_not_in_legs"))
        idle.push_back(ref);
    }
    if (placed.empty() || idle.empty()) continue;
    std::sort(placed.begin(), placed.end());
    placed.erase(std::unique(placed.begin(), placed.end()), placed.end());
    std::string list;
    for (const std::string& p : placed) (list += list.empty() ? "" : ", ") += p;
    for (const std::string& ref : idle) {
      const std::string name = label_of(ref);
      notify("warn",
             fmt::format("{} placed on {}, but nothing to do on {}: this executor holds no position for the strategy "
                         "there (its entry may have been rejected or not filled). Check {} at the broker.",
                         what, list, name, name),
             nullptr, "accounts_out_of_step", sid, ref);
    }
  }
}

}  // namespace executor
