// The strategy rows of the state snapshot: each stored strategy with its
// effective settings, owner label, stored target, counts, latest alert and
// the day's money stops. The per-strategy counts and the latest alert ride
// on the index of alerts by strategy and receipt time.
#include <map>

#include "executor/api/dashboard.h"
#include "executor/core/json_reader.h"
#include "executor/engine/engine.h"
#include "executor/engine/records/records.h"
#include "executor/ledger/positions.h"
#include "executor/ledger/marks.h"
#include "executor/ledger/views.h"
#include "executor/server/core.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"

namespace executor {

namespace {

constexpr const char* ZENTROVIA_USER = "Zentrovia user";

int64_t count_of(const std::map<std::string, int64_t>& m, const std::string& id) {
  auto it = m.find(id);
  return it == m.end() ? 0 : it->second;
}

// client -> label of the signal-service keys; a later entry wins.
std::map<std::string, std::string> owner_labels(const Json& sources) {
  std::map<std::string, std::string> out;
  for (const Json& k : reader::list_at(reader::object_at(sources, "zentrovia"), "keys")) {
    if (!k.is_object()) continue;
    const std::string label = reader::text_or_empty(reader::member(k, "label"));
    out[reader::text_or_empty(reader::member(k, "client"))] = label.empty() ? ZENTROVIA_USER : label;
  }
  return out;
}

Json last_alert(Store& S, const std::string& id) {
  auto row = Views(S).last_alert(id);
  if (!row) return nullptr;
  (*row)["detail"] = dash::decoded((*row)["detail"]);
  Json orders = Json::array();
  for (Row& o : Views(S).alert_orders((*row)["id"])) {
    const Json inst = dash::decoded(o["inst"]);
    o.erase("inst");
    o["inst_label"] = dash::instrument(inst).label();
    orders.push_back(std::move(o));
  }
  (*row)["orders"] = std::move(orders);
  return std::move(*row);
}

// A strategy's legs with a quantity, and those of them whose contract has
// stopped trading for good (before today, or past its close on its expiry
// day, by the order desk's own rule): they settle with the broker, and the
// page counts them apart from the legs still trading.
struct Legs {
  std::int64_t open = 0, expired = 0;
};

std::map<std::string, Legs> legs_per_strategy(Core& core, const std::string& day, bool* expiring) {
  PlacementPort& desk = core.engine().placement();
  std::map<std::string, Legs> out;
  for (const PositionRow& r : Positions(core.store()).rows({.open = true})) {
    const Instrument inst = dash::instrument(dash::decoded(r.inst));
    Legs& legs = out[r.strategy];
    ++legs.open;
    if (desk.expired(inst) || desk.contract_over(inst)) {
      ++legs.expired;
    } else if (expiring && inst.expiry() == day) {
      *expiring = true;
    }
  }
  return out;
}

// strategy -> the day's money stops, one per account ({account_ref, at, why}).
std::map<std::string, Json> money_stops(Store& S, const std::string& day) {
  std::map<std::string, Json> out;
  for (const MoneyMark& m : Marks(S).money_of_day(day)) {
    if (!m.stop) continue;
    const Json stop = dash::decoded(m.text);
    Json& list = out.try_emplace(m.strategy, Json::array()).first->second;
    list.push_back(Json{{"account_ref", m.account_ref},
                        {"at", stop.is_object() ? dash::member_or_null(stop, "at") : Json()},
                        {"why", stop.is_object() ? dash::member_or_null(stop, "why") : Json()}});
  }
  return out;
}

}  // namespace

Json _strategies(Core& core, const AlertCounts* counts, bool* expiring) {
  Store& S = core.store();
  const std::string day = dash::today(core);
  const auto legs = legs_per_strategy(core, day, expiring);
  const auto stops = money_stops(S, day);
  const auto working = Views(S).working_per_strategy();
  const auto owners = owner_labels(core.settings().section("sources"));
  Json out = Json::array();
  for (Row& row : Views(S).strategies_by_age()) {
    const std::string id = reader::text_or_empty(reader::member(row, "id"));
    const std::string client = reader::text_or_empty(reader::member(row, "client"));
    row.erase("client");
    const Json stored = dash::decoded(row["settings"]);
    row["settings"] = merged(STRATEGY_DEFAULTS, stored.is_object() ? stored : Json::object());
    std::string owner;
    if (!client.empty()) {
      auto it = owners.find(client);
      owner = it == owners.end() ? ZENTROVIA_USER : it->second;
    }
    row["owner"] = owner;
    row["target"] = Marks(S).target_as_stored(id);
    const auto held = legs.find(id);
    row["open_legs"] = held == legs.end() ? 0 : held->second.open;
    row["expired_legs"] = held == legs.end() ? 0 : held->second.expired;
    row["working_orders"] = count_of(working, id);
    row["signals"] = counts ? counts->signals(id) : Views(S).alert_count(id);
    row["last_alert"] = last_alert(S, id);
    const auto stopped = stops.find(id);
    row["money_stops"] = stopped == stops.end() ? Json::array() : stopped->second;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace executor
