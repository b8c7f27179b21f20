// Risk limits on a plan's opening orders: order size and open lots (feature
// `lot_limits`), entry pace, orders of the day and errors of the day
// (`rate_limits`), and, always, no new position in an underlying whose exit
// failed today while the strategy still holds it there. Counts use the
// machine's own India time.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/reads.h"
#include "executor/core/features.h"
#include "executor/core/json_reader.h"
#include "executor/engine/decider/decider.h"
#include "executor/engine/desk/desk.h"
#include "executor/engine/desk/desk_port.h"
#include "executor/engine/desk/failed_exits.h"
#include "executor/engine/reads/reads.h"
#include "executor/engine/records/ids.h"
#include "executor/engine/registry/registry.h"
#include "executor/ledger/positions.h"
#include "executor/ledger/orders.h"
#include "executor/store/settings.h"

namespace executor {

namespace {

// A limit that cannot be read; the caller holds the openings back.
struct BadLimit {
  std::string where;
  bool number = false;  // a number past the bounds, not one that cannot be read
};

// The SYMBOL field of an "EXCH|SYMBOL|TYPE|EXPIRY|STRIKE" key.
std::string_view symbol_of(std::string_view key) {
  const std::size_t a = key.find('|');
  if (a == std::string_view::npos) return {};
  const std::size_t b = key.find('|', a + 1);
  return key.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
}

// A limit's value: 0 (none) when absent, null or empty; BadLimit when not a
// number within the range the settings take (a fraction inside it counts
// its whole part). Nothing out of range is converted.
std::int64_t limit_of(const Json& limits, std::string_view key) {
  const Json* v = reader::member(limits, key);
  if (reader::blank(v)) return 0;
  const Json whole = v->is_number_float() && std::isfinite(v->get<double>()) ? Json(std::trunc(v->get<double>())) : *v;
  const std::optional<std::int64_t> n = whole_in(whole, RISK_LIMIT);
  if (!n) throw BadLimit{fmt::format("{} = {}", key, dumps(*v)), v->is_number()};
  return *n;
}

// The account's own limits, {} when it names none; BadLimit when its
// settings cannot be read as a map.
Json account_risk_of(const AccountRow& acct_row) {
  Json account_risk = Json::object();
  if (!acct_row.risk.empty()) {
    try {
      account_risk = loads(acct_row.risk);
    } catch (const std::exception&) {
      throw BadLimit{"the account's risk settings are not readable"};
    }
    if (account_risk.is_null()) account_risk = Json::object();
    if (!account_risk.is_object()) throw BadLimit{"the account's risk settings are not a map"};
  }
  return account_risk;
}

// Order size and open lots: "risk_limit" when an opening order or the
// positions with the openings go past their limit, else "".
std::string lot_limit_reached(Store& store, const Json& limits, const Strategy& s, const std::string& ref,
                              const std::vector<Planned>& opening) {
  if (const std::int64_t per_order = limit_of(limits, "max_lots_per_order"))
    for (const Planned& p : opening)
      if (_lots(p.qty, p.inst.lot_size()) > per_order) return "risk_limit";
  if (const std::int64_t max_open = limit_of(limits, "max_open_lots")) {
    std::int64_t lots = 0;
    for (const PositionRow& b : Positions(store).rows({.strategy = s.id, .account_ref = ref})) {
      const std::int64_t lot = b.inst.empty() ? 1 : reader::to_int(reader::member(loads(b.inst), "lot_size"));
      lots += std::abs(b.qty) / std::max<std::int64_t>(1, lot);
    }
    for (const Planned& p : opening) lots += _lots(p.qty, p.inst.lot_size());
    if (lots > max_open) return "risk_limit";
  }
  return "";
}

// Entry pace and orders of the day ("risk_limit"), errors of the day
// ("too_many_errors"); "" when none is reached.
std::string rate_limit_reached(Store& store, const Json& limits, const Strategy& s, const std::string& ref,
                               const DateTime& local, const std::string& today) {
  if (const std::int64_t per_min = limit_of(limits, "max_entries_per_min")) {
    const std::string since = iso(local - std::chrono::seconds(60));
    if (Orders(store).entries_since(s.id, ref, since) >= per_min) return "risk_limit";
  }
  if (const std::int64_t per_day = limit_of(limits, "max_orders_per_day")) {
    if (Orders(store).rows_since(ref, today) >= per_day) return "risk_limit";
  }
  if (const std::int64_t max_errors = limit_of(limits, "max_errors")) {
    if (Orders(store).errors_since(s.id, ref, today) >= max_errors) return "too_many_errors";
  }
  return "";
}

// "exit_failed_today" when an opening order's underlying is one whose exit
// by the strategy failed today (`failed`) while the strategy still holds it
// there. The underlying is matched as the key's whole symbol field, never
// through a pattern built from it.
std::string failed_exit_reached(Store& store, const std::set<std::string>& failed, const Strategy& s,
                                const std::string& ref, const std::vector<Planned>& opening) {
  std::set<std::string> blocked;
  for (const Planned& p : opening)
    if (failed.contains(p.inst.symbol())) blocked.insert(p.inst.symbol());
  if (!blocked.empty())
    for (const PositionRow& b : Positions(store).rows({.strategy = s.id, .account_ref = ref, .open = true}))
      if (blocked.contains(std::string(symbol_of(b.inst_key))))
        return "exit_failed_today";
  return "";
}

}  // namespace

std::string Decider::_risk_check(const Strategy& s, const Json& cfg, const std::string& ref,
                                const std::vector<Planned>& opening) {
  const std::shared_ptr<const AccountRow> acct_row = reads_.account_row(ref);
  const DateTime local = clock.local_now();
  const std::string today = local.date_str();
  try {
    // The most specific level naming a limit decides it.
    const Json account_risk = acct_row ? account_risk_of(*acct_row) : Json::object();
    const Json& strategy_risk = reader::object_at(cfg, "risk");
    // Most plans name no limit of their own: the section then stands as read.
    const std::shared_ptr<const Json> defaults = reads_.setting("risk");
    Json own_limits;
    if (!strategy_risk.empty() || !account_risk.empty())
      own_limits = merged(merged(*defaults, strategy_risk), account_risk);
    const Json& limits = own_limits.is_null() ? *defaults : own_limits;

    if (features::enabled("lot_limits"))
      if (std::string word = lot_limit_reached(store, limits, s, ref, opening); !word.empty()) return word;
    if (features::enabled("rate_limits"))
      if (std::string word = rate_limit_reached(store, limits, s, ref, local, today); !word.empty()) return word;
  } catch (const BadLimit& bad) {
    const std::string label = acct_row ? acct_row->label : "";
    const std::string what = bad.number ? fmt::format("a risk limit is out of range ({}; limits run from {} to {})",
                                                      bad.where, RISK_LIMIT.least, RISK_LIMIT.most)
                                        : fmt::format("a risk limit is not a number ({})", bad.where);
    notify("warn",
           fmt::format("{} on {}: new entries held back: {}. Fix it in the risk settings.", s.display_name(),
                       label.empty() ? ref : label, what),
           nullptr, std::nullopt, s.id, ref);
    return "risk_limit";
  }
  const std::set<std::string> failed = reads_.key_may_exist(FailedExits::day_prefix(today))
                                           ? FailedExits(store).symbols(today, ref, s.id)
                                           : std::set<std::string>();
  return failed_exit_reached(store, failed, s, ref, opening);
}

}  // namespace executor
