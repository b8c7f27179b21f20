// Prices and mark-to-market: one current price per instrument from the
// accounts, the paper market or today's alert reference, and the value of
// book rows per position and per strategy and account, in exact decimals.
#include <fmt/format.h>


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
  const std::string today = clock.local_now().date_str();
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
    lines.push_back(std::move(line));

    if (!accs.contains(pair)) pairs.push_back(pair);
    Acc& acc = accs[pair];
    if (unrealized) {
      acc.unrealized += *unrealized;
    } else if (b.qty != 0) {
      ++acc.missing;
    }
  }

  const std::map<Pair, Fallbacks> fallbacks = pairs.empty() ? std::map<Pair, Fallbacks>{} : fallbacks_on(store, today);
  Json totals = Json::array();
  for (const Pair& p : pairs) {
    const Acc& acc = accs.at(p);
    auto rz = realized.sum.find(p);
    const Decimal day = rz == realized.sum.end() ? Decimal(0) : rz->second;
    const auto fb = fallbacks.find(p);
    const Fallbacks f = fb == fallbacks.end() ? Fallbacks{} : fb->second;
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
                          {"old_mark_day", f.old_mark_day}});
  }
  Json record = {{"at", stamp()}, {"lines", std::move(lines)}, {"totals", std::move(totals)}};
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
