#include "executor/brokers/margin.h"

#include "executor/core/json_reader.h"
#include "executor/core/text.h"

#include <algorithm>
#include <array>
#include <functional>

namespace executor::margin {

const std::vector<std::pair<std::string, std::string>> STD = {
    {"available", "Available margin"},
    {"used", "Margin used"},
    {"total", "Total margin"},
    {"fno_available", "Available for F&O"},
    {"option_buy_available", "Available for option buying"},
    {"option_sell_available", "Available for option selling"},
    {"futures_available", "Available for futures"},
    {"equity_available", "Available for equity"},
    {"equity_intraday_available", "Available for equity intraday"},
    {"equity_delivery_available", "Available for equity delivery"},
    {"opening", "Opening balance"},
    {"cash", "Cash (ledger) balance"},
    {"collateral", "Collateral (after haircut)"},
    {"payin", "Funds added today"},
    {"payout", "Withdrawal requested"},
    {"withdrawable", "Withdrawable"},
    {"span", "SPAN margin"},
    {"exposure", "Exposure margin"},
    {"premium", "Option premium paid"},
    {"blocked_orders", "Blocked for pending orders"},
    {"realized_mtm", "Realised P&L today"},
    {"unrealized_mtm", "Unrealised P&L (MTM)"},
    {"charges", "Brokerage and charges"},
    {"adhoc", "Adhoc limit"},
};

const std::map<std::string, std::string> LABEL = [] {
  std::map<std::string, std::string> m;
  for (const auto& [k, label] : STD) m[k] = label;
  return m;
}();

const std::map<std::string, int> ORDER = [] {
  std::map<std::string, int> m;
  for (std::size_t i = 0; i < STD.size(); ++i) m[STD[i].first] = static_cast<int>(i);
  return m;
}();

namespace {

const std::array<std::string_view, 5> WRAPPERS = {"payload", "data", "response", "result", "body"};
const std::array<std::string_view, 4> NAME_KEYS = {"particulars", "particular", "name", "head"};
const std::array<std::string_view, 3> AMOUNT_KEYS = {"amount", "value", "amt"};
constexpr std::string_view GROUP_SEP = " \u00b7 ";

using reader::counts;
using reader::member;

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// A member when it counts (see reader::counts), else an empty map: a zero,
// false or empty value falls back like a missing one.
const Json& member_or_map(const Json& d, std::string_view key) {
  const Json* v = member(d, key);
  return counts(v) ? *v : reader::empty_map();
}

const PathTable PAPER = {
    {"available", "available"},
    {"used", "used"},
    {"cash", "cash"},
    {"premium", "fno.premium_paid"},
    {"option_buy_available", "fno.option_buy_available"},
    {"option_sell_available", "fno.option_sell_available"},
    {"futures_available", "fno.futures_available"},
};

const PathTable GROWW = {
    {"used", "net_margin_used"},
    {"cash", "clear_cash"},
    {"collateral", "collateral_available"},
    {"option_buy_available", "fno_margin_details.option_buy_balance_available"},
    {"option_sell_available", "fno_margin_details.option_sell_balance_available"},
    {"futures_available", "fno_margin_details.future_balance_available"},
    {"span", "fno_margin_details.span_margin_used"},
    {"exposure", "fno_margin_details.exposure_margin_used"},
    {"equity_intraday_available", "equity_margin_details.mis_balance_available"},
    {"equity_delivery_available", "equity_margin_details.cnc_balance_available"},
    {"charges", "brokerage_and_charges"},
    {"adhoc", "adhoc_margin"},
};

const PathTable FIVEPAISA = {
    {"available", "NetAvailableMargin"},
    {"used", "MarginUtilized"},
    {"cash", "Ledgerbalance"},
    {"collateral", "CollateralValueAfterHairCut"},
    {"premium", "OptionsPremium"},
    {"withdrawable", "FundsWithdrawal"},
    {"payin", "FundsPayln"},
    {"blocked_orders", "MarginBlockedForPendingOrders"},
    {"adhoc", "AdhocMargin"},
    {"realized_mtm", "TodaysLoss"},
};

const PathTable INDSTOCKS = {
    {"opening", "sod_balance"},
    {"collateral", "pledge_remained"},
    {"withdrawable", "withdrawal_balance"},
    {"payin", "funds_added"},
    {"payout", "funds_withdrawn"},
    {"realized_mtm", "realized_pnl"},
    {"unrealized_mtm", "unrealized_pnl"},
    {"charges", "brokerage"},
    {"option_buy_available", "detailed_avl_balance.option_buy"},
    {"option_sell_available", "detailed_avl_balance.option_sell"},
    {"futures_available", "detailed_avl_balance.future"},
    {"equity_intraday_available", "detailed_avl_balance.eq_mis"},
    {"equity_delivery_available", "detailed_avl_balance.eq_cnc"},
};

const PathTable KOTAK = {
    {"available", "Net"},
    {"used", "MarginUsed"},
    {"collateral", "CollateralValue"},
    {"payin", "RmsPayInAmt"},
    {"payout", "RmsPayOutAmt"},
    {"span", "SpanMarginPrsnt"},
    {"exposure", "ExposureMarginPrsnt"},
    {"premium", "PremiumPrsnt"},
    {"realized_mtm", "RealizedMtomPrsnt"},
    {"unrealized_mtm", "UnrealizedMtomPrsnt"},
    {"charges", "BrokeragePrsnt"},
    {"adhoc", "AdhocMargin"},
};

const PathTable MSTOCK = {
    {"available", "AVAILABLE_BALANCE"},
    {"used", "AMOUNT_UTILIZED"},
    {"opening", "LIMIT_SOD"},
    {"premium", "OPT_BUY_PRIMIUM_UTILIZE"},
    {"payout", "PAY_OUT_AMT"},
    {"collateral", "COLLATERALS"},
    {"realized_mtm", "REALISED_PROFITS"},
    {"unrealized_mtm", "MTM_COMBINED"},
    {"adhoc", "ADHOC_LIMIT"},
};

// Particulars patterns; `anchored` means the text must begin with it.
struct MotilalPattern {
  std::string_view text;
  bool anchored;
  std::string key;
};
const std::vector<MotilalPattern> MOTILAL = {
    {"total available margin", true, "available"},
    {"available for fo segment", true, "fno_available"},
    {"available for cash", true, "equity_available"},
    {"total margin (a)", true, "total"},
    {"cash balance(ledger", true, "cash"},
    {"non-cash balance", true, "collateral"},
    {"option buy", false, "option_buy_available"},
};

Picked pick_motilal(const Json& js) {
  Picked out;
  const Json* data = member(js, "data");
  if (!data || !data->is_array()) return out;
  for (const Json& item : *data) {
    if (!item.is_object()) continue;
    const Json* part = member(item, "particulars");
    std::string text = to_lower(trim(counts(part) ? reader::text(*part) : std::string()));
    for (const auto& p : MOTILAL) {
      if (out.count(p.key)) continue;
      bool found = p.anchored ? text.starts_with(p.text) : text.find(p.text) != std::string::npos;
      if (!found) continue;
      const Json* amount = member(item, "amount");
      if (!amount) continue;
      if (auto n = num(*amount)) out[p.key] = *n;
    }
  }
  return out;
}

using Picker = std::function<Picked(const Json&)>;

const std::map<std::string, Picker> STD_MAPS = {
    {"paper", [](const Json& js) { return pick(js, PAPER); }},
    {"groww", [](const Json& js) { return pick(member_or_map(js, "payload"), GROWW); }},
    {"fivepaisa",
     [](const Json& js) { return pick(first(member_or_map(member_or_map(js, "body"), "EquityMargin")), FIVEPAISA); }},
    {"indstocks", [](const Json& js) { return pick(member_or_map(js, "data"), INDSTOCKS); }},
    {"kotak", [](const Json& js) { return pick(js, KOTAK); }},
    {"motilal", pick_motilal},
    {"mstock", [](const Json& js) { return pick(first(member_or_map(js, "data")), MSTOCK); }},
};

bool is_wrapper(const std::string& key) {
  std::string k = to_lower(key);
  return std::find(WRAPPERS.begin(), WRAPPERS.end(), k) != WRAPPERS.end();
}

std::string join_group(const std::string& group, const std::string& name) {
  if (group.empty()) return name;
  if (name.empty()) return group;
  return group + std::string(GROUP_SEP) + name;
}

Json row(const std::string& group, const std::string& label, const std::string& value) {
  return Json{{"group", group}, {"label", label}, {"value", value}};
}

// A map that is one labelled figure ({"particulars": ..., "amount": ...}).
bool particulars_row(const Json& d, const std::string& group, Json& rows) {
  const Json* name = nullptr;
  for (auto k : NAME_KEYS) {
    auto it = d.find(std::string(k));
    if (it != d.end() && it->is_string()) {
      name = &*it;
      break;
    }
  }
  if (!name) return false;
  for (auto k : AMOUNT_KEYS) {
    auto it = d.find(std::string(k));
    if (it == d.end()) continue;
    auto n = num(*it);
    if (!n) return false;
    rows.push_back(row(group, trim(name->get<std::string>()), *n));
    return true;
  }
  return false;
}

void walk(const Json& v, const std::string& group, int depth, Json& rows) {
  if (rows.size() >= MAX_ROWS || depth > MAX_DEPTH) return;
  if (v.is_object()) {
    if (particulars_row(v, group, rows)) return;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const Json& child = it.value();
      if (child.is_object() || child.is_array()) {
        std::string name = is_wrapper(it.key()) ? std::string() : pretty(it.key());
        walk(child, join_group(group, name), depth + 1, rows);
      } else if (!skip_key(it.key())) {
        if (auto n = num(child)) rows.push_back(row(group, pretty(it.key()), *n));
      }
    }
  } else if (v.is_array()) {
    std::size_t n = std::min(v.size(), LIST_CUT);
    for (std::size_t i = 0; i < n; ++i) walk(v[i], group, depth + 1, rows);
  }
}

}  // namespace

std::optional<std::string> num(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return shortest_float(v.get<double>());
  if (!v.is_string()) return std::nullopt;
  std::string s = trim(v.get_ref<const std::string&>());
  s.erase(std::remove(s.begin(), s.end(), ','), s.end());
  if (s.empty() || !Decimal::parse(s)) return std::nullopt;
  return s;
}

bool skip_key(std::string_view key) {
  std::string k = to_lower(key);
  for (std::string_view part : {"time", "stamp", "code", "srno", "status", "version", "lotlimit"}) {
    if (k.find(part) != std::string::npos) return true;
  }
  if (k.starts_with("seq") || k == "id" || k.ends_with("_id")) return true;
  // fooId and order1Id name identifiers; ClientID and valid do not.
  return key.size() >= 3 && key.ends_with("Id") && is_lower_or_digit(key[key.size() - 3]);
}

std::string pretty(const std::string& key) {
  std::string s = key;
  if (s.ends_with("Prsnt")) {
    s.resize(s.size() - 5);
  } else if (s.ends_with("Present")) {
    s.resize(s.size() - 7);
  }
  std::string spaced;
  for (std::size_t i = 0; i < s.size(); ++i) {
    spaced += s[i];
    if (i + 1 < s.size() && is_lower_or_digit(s[i]) && is_upper(s[i + 1])) spaced += ' ';
  }
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  std::replace(spaced.begin(), spaced.end(), '.', ' ');
  std::string out = trim(spaced);
  if (out.empty()) return key;
  out = to_lower(out);
  out[0] = to_upper(out[0]);
  return out;
}

// Follows a dotted path through nested maps; null when it leads nowhere.
static const Json* follow(const Json& d, const std::string& path) {
  const Json* cur = &d;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string::npos) return cur;
    start = dot + 1;
  }
}

Picked pick(const Json& d, const PathTable& m) {
  Picked out;
  for (const auto& [key, path] : m) {
    const Json* v = follow(d, path);
    if (!v) continue;
    if (auto n = num(*v)) out[key] = *n;
  }
  return out;
}

const Json& first(const Json& x) { return reader::first_object(x); }

Json rows_of(const Json& js) {
  Json rows = Json::array();
  walk(js, "", 0, rows);
  return rows;
}

Json detail(const std::string& broker, const Json& js, const FundsFigures& funds) {
  Picked std_values;
  auto picker = STD_MAPS.find(broker);
  if (picker != STD_MAPS.end() && js.is_object()) {
    try {
      std_values = picker->second(js);
    } catch (...) {
      // An unexpected reply shape leaves the picked figures empty.
      std_values.clear();
    }
  }
  const std::array<std::pair<const char*, const std::optional<Decimal>*>, 3> figures = {{
      {"available", &funds.available},
      {"used", &funds.used},
      {"total", &funds.total},
  }};
  for (const auto& [key, value] : figures) {
    if (*value && !std_values.count(key)) std_values[key] = (*value)->to_string();
  }
  std::vector<std::pair<std::string, std::string>> sorted(std_values.begin(), std_values.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return ORDER.at(a.first) < ORDER.at(b.first); });
  Json std_rows = Json::array();
  for (const auto& [key, value] : sorted) {
    std_rows.push_back(Json{{"key", key}, {"label", LABEL.at(key)}, {"value", value}});
  }
  return Json{{"std", std_rows}, {"rows", rows_of(js)}};
}

}  // namespace executor::margin
