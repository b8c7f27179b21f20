// Position reports: a paper account's rows from our own book and fills, a
// live account's from the broker's list, matched to instruments by our order
// history and corrected by our own fills of the last seconds, because a
// broker's positions list lags behind its fills.
#include <algorithm>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/driver_accounts.h"
#include "executor/accounts/masters.h"
#include "executor/brokers/base.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/engine/engine.h"
#include "executor/ledger/positions.h"
#include "executor/ledger/views.h"
#include "executor/reports/reporter.h"
#include "executor/store/store.h"

namespace executor::reports {

namespace {

Decimal price_of(const Json& v) {
  auto d = dec(v);
  return d && d->is_finite() ? *d : Decimal(0);
}

// The quantities and values of a net position valued at `avg`.
void set_net(Json& row, std::int64_t net, const Decimal& avg) {
  const std::string value = money(avg * Decimal(net < 0 ? -net : net));
  row["buy_qty"] = net > 0 ? net : 0;
  row["buy_value"] = net > 0 ? value : "0";
  row["sell_qty"] = net < 0 ? -net : 0;
  row["sell_value"] = net < 0 ? value : "0";
}

struct PaperKey {
  std::int64_t net = 0;
  bool in_book = false;
  Json inst = Json::object();
  std::vector<FillRow> fills;
};

// A fill's quantity signed by its side.
std::int64_t signed_qty(const FillRow& f) { return f.side == Side::sell ? -f.qty : f.qty; }

// The average of the position that earlier days' fills leave: (position,
// average).
std::pair<std::int64_t, Decimal> carried(const std::vector<const FillRow*>& earlier) {
  std::int64_t p = 0;
  Decimal a(0);
  for (const FillRow* f : earlier) {
    const std::int64_t q = signed_qty(*f);
    const Decimal x = price_of(Json(f->price));
    const std::int64_t n = p + q;
    if (p == 0 || (p > 0) == (q > 0)) {
      a = n == 0 ? Decimal(0)
                 : (a * Decimal(p < 0 ? -p : p) + x * Decimal(q < 0 ? -q : q)) / Decimal(n < 0 ? -n : n);
    } else if (n != 0 && (n > 0) != (p > 0)) {
      a = x;
    }
    p = n;
  }
  return {p, a};
}

}  // namespace

Json Reporter::paper_positions(const std::string& ref) {
  const std::string today = _today();
  std::map<std::string, PaperKey> keys;
  for (const PositionRow& b : Positions(store).rows({.account_ref = ref, .order = PositionFilter::Order::key})) {
    PaperKey& k = keys[b.inst_key];
    k.net += b.qty;
    k.in_book = true;
    k.inst = stored_map(Json(b.inst), "book instrument");
  }
  for (FillRow& f : Views(store).account_fills(ref)) keys[f.inst_key].fills.push_back(std::move(f));
  Json out = Json::array();
  for (auto& [key, k] : keys) {
    std::vector<const FillRow*> earlier, now;
    for (const FillRow& f : k.fills) (f.day == today ? now : earlier).push_back(&f);
    if (now.empty() && k.net == 0) continue;
    auto [p, a] = carried(earlier);
    std::int64_t bq = 0, sq = 0;
    Decimal bv(0), sv(0);
    for (const FillRow* f : now) {
      const Decimal value = price_of(Json(f->price)) * Decimal(f->qty);
      if (f->side == Side::buy) {
        bq += f->qty;
        bv += value;
      } else {
        sq += f->qty;
        sv += value;
      }
    }
    const std::int64_t c = k.net - (bq - sq);
    if (c != 0 && c != p) a = Decimal(0);
    if (c > 0) {
      bq += c;
      bv += a * Decimal(c);
    } else if (c < 0) {
      sq += -c;
      sv += a * Decimal(-c);
    }
    Json inst = k.inst;
    if (inst.empty()) inst = Instrument::from_key(key).to_dict();
    const std::string product = Views(store).newest_product(ref, key);
    out.push_back(object_of("inst", _inst(inst), "product", product.empty() ? "NRML" : product, "buy_qty", bq,
                            "buy_value", money(bv), "sell_qty", sq, "sell_value", money(sv)));
  }
  return out;
}

boost::asio::awaitable<Json> Reporter::positions_frame(AccountRow r) {
  const std::string ref = r.account_ref;
  if (effective_mode(r) == "paper")
    co_return object_of("t", "report", "type", "positions", "at", _now(), "account_ref", ref, "simulated", true,
                        "positions", paper_positions(ref));
  if (!_reads_broker(r)) co_return nullptr;
  auto reading = broker_positions(r);
  Json rows = co_await std::move(reading);
  if (rows.is_null()) co_return nullptr;
  co_return object_of("t", "report", "type", "positions", "at", _now(), "account_ref", ref, "positions",
                      std::move(rows));
}

Json Reporter::position_inst(const std::string& broker, const Position& p, const Json* matched) {
  Json inst = matched ? _inst(*matched) : Json::object();
  if (!inst.empty()) return inst;
  if (!p.exch.empty()) inst["exch"] = p.exch;
  if (!p.symbol.empty()) inst["trading_symbol"] = p.symbol;
  const std::string token = p.exch_token.value_or("");
  if (!token.empty()) inst["exch_token"] = token;
  const Json master = accounts.masters.inst_for_token(broker, Json(token), p.exch);
  if (master.is_object())
    for (const auto& [k, v] : master.items()) inst[k] = v;
  return inst;
}

boost::asio::awaitable<Json> Reporter::broker_positions(AccountRow r) {
  const std::string ref = r.account_ref;
  const brokers::BrokerDriver& driver = accounts.drivers.driver(ref);
  std::vector<Position> positions;
  try {
    brokers::Account acct = accounts.drivers.account(ref);
    auto reading = driver.fetch_positions(std::move(acct), engine.tracking().read_sender(ref));
    positions = co_await std::move(reading);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    log::get("executor.reports")->info("positions for reports, {}: {}", ref, e.what());
    co_return nullptr;
  }
  // Our newest order of each token, and the names each is known by.
  std::vector<std::pair<std::string, Json>> entered;
  std::map<std::string, std::size_t> by_token;
  for (const std::string& stored : Views(store).newest_order_insts(ref, POSITION_HISTORY)) {
    Json inst = stored_map(Json(stored), "order instrument");
    std::string token = reader::text_at(inst, "exch_token");
    if (token.empty() || by_token.contains(token)) continue;
    by_token.emplace(token, entered.size());
    entered.emplace_back(std::move(token), std::move(inst));
  }
  std::map<std::string, std::size_t> by_name;
  for (std::size_t i = 0; i < entered.size(); ++i) {
    const Json& m = entered[i].second;
    try {
      const Instrument inst = Instrument::from_dict(m);
      std::vector<std::string> names{reader::text_at(m, "trading_symbol")};
      for (std::string& n : driver.position_names(inst, accounts.masters.loaded_row(driver.name, inst.key())))
        names.push_back(std::move(n));
      for (const std::string& n : names) {
        std::string name = to_upper(trim(n));
        if (!name.empty()) by_name.emplace(std::move(name), i);
      }
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
    }
  }
  const std::string broker = r.broker;
  Json rows = Json::array();
  for (const Position& p : positions) {
    std::string token = p.exch_token.value_or("");
    const Json* matched = nullptr;
    if (!token.empty()) {
      if (auto it = by_token.find(token); it != by_token.end()) matched = &entered[it->second].second;
    } else if (auto it = by_name.find(to_upper(trim(p.symbol))); it != by_name.end()) {
      matched = &entered[it->second].second;
      token = entered[it->second].first;
    }
    const Decimal avg = p.avg_price.value_or(Decimal(0));
    Json row = object_of("inst", position_inst(broker, p, matched), "product", p.product.empty() ? "NRML" : p.product);
    set_net(row, p.net_qty, avg);
    row["values_from"] = "net_avg";
    row["_token"] = token;
    row["_avg"] = dec_str(avg);
    rows.push_back(std::move(row));
  }
  _fresh_positions(ref, rows);
  for (Json& row : rows) {
    row.erase("_token");
    row.erase("_avg");
  }
  co_return rows;
}

void Reporter::_fresh_positions(const std::string& ref, Json& rows) {
  const std::string today = _today();
  const std::int64_t since = _pos_fill_id[ref];
  std::map<std::string, std::int64_t> fresh;
  for (const Views::InstFill& f : Views(store).fills_with_inst(today, ref, since, std::nullopt)) {
    _pos_fill_id[ref] = std::max(_pos_fill_id[ref], f.fill.id);
    const std::string token = reader::text_at(stored_map(Json(f.inst), "order instrument"), "exch_token");
    if (token.empty()) continue;
    fresh[token] += signed_qty(f.fill);
  }
  std::map<std::string, Json*> row_of;
  for (Json& row : rows) {
    const std::string token = reader::text_at(row, "_token");
    if (!token.empty() && !row_of.contains(token)) row_of[token] = &row;
  }
  auto broker_net = [](const Json* row) {
    return row ? reader::to_int(reader::member(*row, "buy_qty")) - reader::to_int(reader::member(*row, "sell_qty")) : 0;
  };
  auto known = _pos_net.find(ref);
  if (known == _pos_net.end()) {
    auto& net = _pos_net[ref];
    for (auto& [token, row] : row_of) net[token] = broker_net(row);
    return;
  }
  auto& net = known->second;
  // Our fills of the last seconds, newest last: per token its instrument and price.
  const DateTime now = parse_ts(_now());
  struct Recent {
    Json inst;
    Decimal price;
  };
  std::map<std::string, Recent> recent;
  const auto window = std::chrono::microseconds(static_cast<std::int64_t>((RECENT_FILL_S + 5) * 1e6));
  for (const Views::InstFill& f : Views(store).fills_with_inst(today, ref, std::nullopt, iso(now - window))) {
    DateTime at;
    try {
      at = parse_ts(f.fill.ts);
    } catch (const std::invalid_argument&) {
      continue;
    }
    if (now - at > std::chrono::microseconds(static_cast<std::int64_t>(RECENT_FILL_S * 1e6))) continue;
    Json inst = stored_map(Json(f.inst), "order instrument");
    const std::string token = reader::text_at(inst, "exch_token");
    if (token.empty()) continue;
    recent[token] = {std::move(inst), price_of(Json(f.fill.price))};
  }
  std::set<std::string> tokens;
  for (auto& [t, n] : net) tokens.insert(t);
  for (auto& [t, row] : row_of) tokens.insert(t);
  for (auto& [t, n] : fresh) tokens.insert(t);
  for (const std::string& token : tokens) {
    Json* row = row_of.contains(token) ? row_of[token] : nullptr;
    const std::int64_t own = net[token] + (fresh.contains(token) ? fresh[token] : 0);
    const std::int64_t broker = broker_net(row);
    auto hit = recent.find(token);
    if (own == broker || hit == recent.end()) {
      net[token] = broker;
      continue;
    }
    log::get("executor.reports")
        ->info("positions {} token {}: broker says {}, our fills say {}; reporting ours", ref, token, broker, own);
    Decimal avg = row ? price_of(reader::member_or_null(*row, "_avg")) : Decimal(0);
    if (avg.is_zero()) avg = hit->second.price;
    if (!row) {
      rows.push_back(object_of("inst", _inst(hit->second.inst), "product", "NRML"));
      row = &rows.back();
      // The pointers into `rows` may have moved: find the others again.
      row_of.clear();
      for (Json& r : rows) {
        const std::string t = reader::text_at(r, "_token");
        if (!t.empty() && !row_of.contains(t)) row_of[t] = &r;
      }
    }
    set_net(*row, own, avg);
    (*row)["values_from"] = "net_avg";
    (*row)["pending_broker"] = true;
    (*row)["_token"] = token;
    row_of[token] = row;
    net[token] = own;
  }
}

}  // namespace executor::reports
