// Prices and mark-to-market: one current price per instrument from the
// accounts, the paper market or today's alert reference, and the value of
// book rows per position and per strategy and account, in exact decimals.
#include <fmt/format.h>

#include <cstdio>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/reads.h"
#include "executor/brokers/base.h"
#include "executor/brokers/paper/venue.h"
#include "executor/core/json_reader.h"
#include "executor/engine/calendar/calendar.h"
#include "executor/engine/decider/decider.h"
#include "executor/engine/desk/desk.h"
#include "executor/engine/desk/desk_port.h"
#include "executor/engine/notices/notices.h"
#include "executor/engine/operations/figures.h"
#include "executor/engine/operations/last_mtm.h"
#include "executor/engine/operations/operations.h"
#include "executor/engine/records/ids.h"
#include "executor/engine/registry/registry.h"
#include "executor/ledger/fills.h"
#include "executor/ledger/marks.h"
#include "executor/ledger/positions.h"
#include "executor/net/loop.h"
#include "executor/store/kv/kv.h"

namespace executor {

namespace {

constexpr const char* LAST_MTM_KEY = "mtm_last";

bool nonzero(const std::optional<Decimal>& d) { return d && d->is_finite() && !d->is_zero(); }

// The paper market's price of a key, when its quote has a non-zero ltp or mid.
std::optional<Price> paper_price(brokers::PaperVenue& paper, const std::string& key) {
  const std::optional<Quote> q = paper.quote_of(key);
  // A close priced from an earlier day's mark leaves that mark as the
  // paper quote: no price of today.
  if (!q || q->src.starts_with(LAST_MARK)) return std::nullopt;
  std::optional<Decimal> ltp = nonzero(q->ltp) ? q->ltp : q->mid();
  if (!nonzero(ltp)) return std::nullopt;
  return Price{ltp, q->bid, q->ask, "paper market"};
}

// Today's last alert price of a key, when it is a readable non-zero amount.
std::optional<Price> alert_price(Store& store, const std::string& key, const std::string& today) {
  const Json last = Marks(store).last_ref(key, nullptr);
  if (reader::text_or_empty(reader::member(reader::first_object(last), "day")) != today) return std::nullopt;
  const Json* price = reader::member(reader::object_at(last, "ref"), "price");
  std::optional<Decimal> d = price ? dec(*price) : std::nullopt;
  if (!nonzero(d)) return std::nullopt;
  return Price{d, std::nullopt, std::nullopt, "last alert price"};
}

// How a priced key got its price: the paper market's quote counts as an
// alert's price when an alert set it (a paper account has no market of its
// own), and an alert's price carries that alert's time from the contract's
// record of today (absent when the record is older than that time).
struct PriceOrigin {
  PricedBy by = PricedBy::broker;
  std::optional<std::string> alert_at{};
};

PriceOrigin origin_of(brokers::PaperVenue& paper, Store& store, const std::string& key, const Price& p,
                      const std::string& today) {
  PriceOrigin o;
  if (p.source == "last alert price") {
    o.by = PricedBy::alert;
  } else if (p.source == "paper market") {
    const std::optional<Quote> q = paper.quote_of(key);
    o.by = q && q->src == "alert" ? PricedBy::alert : PricedBy::paper;
  }
  if (o.by == PricedBy::alert) o.alert_at = Marks(store).last_ref_at(key, today);
  return o;
}

// The close of a leg's contract once it is behind: on its expiry day from
// that day's close of the contract, and any day after ("15:30").
std::optional<std::string> expired_close(MarketCalendar& calendar, const Instrument& inst, const DateTime& now) {
  const std::optional<std::string>& expiry = inst.expiry();
  const std::string today = now.date_str();
  int y = 0, m = 0, d = 0;
  if (!expiry || expiry->size() != 10 || *expiry > today ||
      std::sscanf(expiry->c_str(), "%4d-%2d-%2d", &y, &m, &d) != 3)
    return std::nullopt;
  const std::chrono::year_month_day day{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  if (!day.ok()) return std::nullopt;
  const TimeOfDay close = calendar.contract_close(inst, day);
  if (*expiry == today && TimeOfDay{now.time_of_day().to_duration()} < close) return std::nullopt;
  return close.text().substr(0, 5);
}

// A book row's instrument: an empty map stands for an instrument of no
// exchange, symbol or type, so the row is still valued (as unpriced).
Instrument row_instrument(const PositionRow& b) {
  Json d = loads(b.inst);
  if (d.is_object() && d.empty()) d = Json{{"exch", ""}, {"symbol", ""}, {"type", ""}};
  return Instrument::from_dict(d);
}

Decimal avg_of(const PositionRow& b) {
  if (b.avg_price.empty()) return Decimal(0);
  std::optional<Decimal> d = dec(b.avg_price);
  if (!d || !d->is_finite())
    throw std::runtime_error(fmt::format("The book row {} of {} on {} holds the average price \"{}\", which is not a number.",
                                         b.inst_key, b.strategy, b.account_ref, b.avg_price));
  return *d;
}

using Pair = Fills::Pair;
using Realized = Fills::Realized;

struct Acc {
  Decimal unrealized = Decimal(0);
  std::int64_t missing = 0;
  FigureTally shown{};
};

// A pair's closes of the day booked by a fallback: the expiries the sweep
// settled, whose profit is unknown whatever price they were booked at, and
// the real closes priced from an earlier day's mark, with the oldest day of
// those marks ("" when none is known).
struct Fallbacks {
  std::int64_t settled = 0;
  std::int64_t old_marks = 0;
  std::string old_mark_day{};
};

std::map<Pair, Fallbacks> fallbacks_on(Store& store, const std::string& today) {
  std::map<Pair, Fallbacks> out;
  for (const FallbackPrice& f : Marks(store).fallback_prices()) {
    if (!f.at.starts_with(today)) continue;
    Fallbacks& p = out[Pair{f.strategy, f.account_ref}];
    if (f.settlement()) {
      ++p.settled;
    } else {
      ++p.old_marks;
      if (!f.day.empty() && (p.old_mark_day.empty() || f.day < p.old_mark_day)) p.old_mark_day = f.day;
    }
  }
  return out;
}

// What a line's unrealized rests on. An expired contract's leg is neither
// priced nor unpriced: whatever its last price, it settles with the broker.
LineFigure line_figure(const PositionRow& b, const Price* price, const std::optional<Decimal>& unrealized,
                       const std::map<std::string, PriceOrigin>& origins,
                       const std::map<std::string, std::optional<std::string>>& closes) {
  LineFigure f;
  if (b.qty == 0) return f;
  if (auto c = closes.find(b.inst_key); c != closes.end() && c->second) {
    f.state = LineBasis::expired;
    f.expiry = row_instrument(b).expiry().value_or("");
    f.close = *c->second;
    return f;
  }
  if (!price || !unrealized) {
    f.state = LineBasis::no_price;
    return f;
  }
  f.state = LineBasis::priced;
  f.unrealized = unrealized;
  f.source = price->source;
  if (auto o = origins.find(b.inst_key); o != origins.end()) {
    f.by = o->second.by;
    f.alert_at = o->second.alert_at;
  }
  return f;
}

}  // namespace

boost::asio::awaitable<std::map<std::string, Price>> Operations::prices_for(std::vector<Instrument> insts) {
  std::map<std::string, Price> prices = co_await accounts.reads.quotes(insts, placement_.preferred());
  const std::string today = clock.local_now().date_str();
  for (const Instrument& inst : insts) {
    const std::string key = inst.key();
    // A broker record stops the fall-backs, even one without an ltp.
    if (prices.contains(key)) continue;
    std::optional<Price> p = paper_price(accounts.paper, key);
    if (!p) p = alert_price(store, key, today);
    if (p) prices.emplace(key, std::move(*p));
  }
  co_return prices;
}

boost::asio::awaitable<Json> Operations::mtm(std::optional<std::string> strategy,
                                             std::optional<std::string> account_ref, std::optional<Json> rows) {
  const DateTime now = clock.local_now().astimezone(IST);
  const std::string today = now.date_str();
  const bool given = rows.has_value();
  if (!rows) {
    rows = Json::array();
    // An empty name narrows nothing.
    auto named = [](const std::optional<std::string>& v) { return v && !v->empty() ? v : std::nullopt; };
    for (Row& r : Positions(store).stored_rows({.strategy = named(strategy), .account_ref = named(account_ref)}))
      rows->push_back(std::move(r));
  }
  std::vector<PositionRow> book;
  for (const Json& r : *rows) book.push_back(PositionRow::from_row(r));
  // The average price as stored, whatever its kind.
  auto stored_avg = [&](std::size_t i) {
    const Json* v = reader::member((*rows)[i], "avg_price");
    return v ? *v : Json();
  };

  // Each key priced once: a later row's instrument replaces an earlier one.
  std::vector<std::string> order;
  std::map<std::string, Instrument> to_price;
  for (const PositionRow& b : book) {
    if (b.qty == 0 || b.inst.empty()) continue;
    Instrument inst = row_instrument(b);
    if (!to_price.contains(b.inst_key)) order.push_back(b.inst_key);
    to_price.insert_or_assign(b.inst_key, std::move(inst));
  }
  std::map<std::string, Price> prices;
  if (!order.empty()) {
    std::vector<Instrument> insts;
    for (const std::string& k : order) insts.push_back(to_price.at(k));
    prices = co_await prices_for(std::move(insts));
  }
  std::map<std::string, PriceOrigin> origins;
  for (const auto& [key, p] : prices) origins.emplace(key, origin_of(accounts.paper, store, key, p, today));
  std::map<std::string, std::optional<std::string>> closes;
  for (const auto& [key, inst] : to_price) closes.emplace(key, expired_close(decisions_.calendar, inst, now));
  std::set<std::string> strategies;
  for (const PositionRow& b : book) strategies.insert(b.strategy);
  const Realized realized = book.empty() ? Realized{} : Fills(store).realized_on(today, strategies);

  Json lines = Json::array();
  std::vector<Pair> pairs;
  std::map<Pair, Acc> accs;
  for (std::size_t i = 0; i < book.size(); ++i) {
    const PositionRow& b = book[i];
    const Pair pair{b.strategy, b.account_ref};
    if (realized.unreadable.contains(pair))
      throw std::runtime_error(fmt::format(
          "A fill of {} on {} today holds a realized amount that is not a number, so its day cannot be valued.",
          b.strategy, b.account_ref));
    auto it = prices.find(b.inst_key);
    const Price* price = it == prices.end() ? nullptr : &it->second;
    const Decimal avg = avg_of(b);
    std::optional<Decimal> unrealized;
    if (b.qty != 0 && price && price->ltp && price->ltp->is_finite()) unrealized = (*price->ltp - avg) * Decimal(b.qty);

    Json line = Json::object();
    line["strategy"] = b.strategy;
    line["account_ref"] = b.account_ref;
    line["inst_key"] = b.inst_key;
    line["qty"] = b.qty;
    line["avg_price"] = stored_avg(i);
    line["ltp"] = price && nonzero(price->ltp) ? Json(price->ltp->to_string()) : Json();
    line["price_source"] = price ? price->source : b.qty != 0 ? "no price" : "";
    line["unrealized"] = unrealized ? Json(money(*unrealized)) : Json();
    const LineFigure figure = line_figure(b, price, unrealized, origins, closes);
    line["figure"] = figure.to_json();
    lines.push_back(std::move(line));

    if (!accs.contains(pair)) pairs.push_back(pair);
    Acc& acc = accs[pair];
    acc.shown.add_line(figure);
    if (unrealized) {
      acc.unrealized += *unrealized;
    } else if (b.qty != 0) {
      ++acc.missing;
    }
  }

  const std::map<Pair, Fallbacks> fallbacks = pairs.empty() ? std::map<Pair, Fallbacks>{} : fallbacks_on(store, today);
  Json totals = Json::array();
  // The shown figures of each strategy and of the whole, in order of first sight.
  std::vector<std::string> strategy_order;
  std::map<std::string, FigureTally> by_strategy;
  FigureTally overall;
  for (const Pair& p : pairs) {
    Acc& acc = accs.at(p);
    auto rz = realized.sum.find(p);
    const Decimal day = rz == realized.sum.end() ? Decimal(0) : rz->second;
    const auto fb = fallbacks.find(p);
    const Fallbacks f = fb == fallbacks.end() ? Fallbacks{} : fb->second;
    FigureTally& shown = acc.shown;
    shown.realized = day;
    shown.settled = f.settled;
    shown.old_marks = f.old_marks;
    shown.old_mark_day = f.old_mark_day;
    if (!by_strategy.contains(p.first)) strategy_order.push_back(p.first);
    by_strategy[p.first] += shown;
    overall += shown;
    // The figures stay those of the books (the money check reads them);
    // the counts say which of them are not what happened at the exchange.
    totals.push_back(Json{{"strategy", p.first},
                          {"account_ref", p.second},
                          {"realized_today", money(day)},
                          {"unrealized", money(acc.unrealized)},
                          {"mtm", money(day + acc.unrealized)},
                          {"positions_without_price", acc.missing},
                          {"settled_without_price", f.settled},
                          {"closed_at_old_marks", f.old_marks},
                          {"old_mark_day", f.old_mark_day},
                          {"open_legs", shown.open_legs},
                          {"expired_legs", shown.expired},
                          {"figures", shown.figures()}});
  }
  Json strategies_shown = Json::array();
  for (const std::string& sid : strategy_order)
    strategies_shown.push_back(Json{{"strategy", sid}, {"figures", by_strategy.at(sid).figures()}});
  Json record = {{"at", stamp()},
                 {"lines", std::move(lines)},
                 {"totals", std::move(totals)},
                 {"strategies", std::move(strategies_shown)},
                 {"overall", Json{{"figures", overall.figures()}}}};
  // Only a call over the whole book stands for it: a caller's own rows (the
  // money check values one strategy at a time) must not replace it.
  if (!strategy && !account_ref && !given) LastMtm(store).keep(record);
  co_return record;
}

void LastMtm::keep(const Json& record) { store_.kv().put(LAST_MTM_KEY, record); }

Json LastMtm::record() {
  Json last = store_.kv().get(LAST_MTM_KEY);
  return last.is_object() ? last : Json::object();
}

}  // namespace executor
