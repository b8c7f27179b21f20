// Prices and mark-to-market: one current price per instrument from the
// accounts, the paper market or today's alert reference, and the value of
// book rows per position and per strategy and account, in exact decimals,
// in steps: the prices, a line a book row, a tally a pair, and the record
// made of them at the end.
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
#include "executor/engine/operations/figures.h"
#include "executor/engine/operations/last_mtm.h"
#include "executor/engine/operations/operations.h"
#include "executor/engine/operations/valuation.h"
#include "executor/engine/records/ids.h"
#include "executor/engine/registry/registry.h"
#include "executor/ledger/fills.h"
#include "executor/ledger/marks.h"
#include "executor/ledger/positions.h"
#include "executor/net/loop.h"

namespace executor {

namespace {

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
  const std::optional<LastRef> last = Marks(store).last_ref(key);
  if (!last || last->day != today) return std::nullopt;
  const Json* price = reader::member(last->ref, "price");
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

// The close of a leg's contract once it is behind ("15:30"), as the
// calendar's one rule has it.
std::optional<std::string> ended_close(MarketCalendar& calendar, const Instrument& inst, const DateTime& now) {
  const std::optional<TimeOfDay> close = calendar.trading_ended(inst, now);
  if (!close) return std::nullopt;
  return close->text().substr(0, 5);
}

std::optional<std::string> text_of(const std::optional<Decimal>& d) {
  return d ? std::optional(dec_str(*d)) : std::nullopt;
}

std::optional<Decimal> decimal_of(const std::optional<std::string>& t) { return t ? dec(*t) : std::nullopt; }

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

// A pair's closes of the day booked by a fallback: the expiries the sweep
// settled, whose profit is unknown whatever price they were booked at, and
// the real closes priced from an earlier day's mark, with the oldest day of
// those marks ("" when none is known).
struct Fallbacks {
  std::int64_t settled = 0;
  std::int64_t old_marks = 0;
  std::string old_mark_day{};
};

// Each pair's, with the orders of every close at an old mark.
struct DayFallbacks {
  std::map<Pair, Fallbacks> pairs;
  std::vector<std::string> old_mark_refs;
};

DayFallbacks fallbacks_on(Store& store, const std::string& today) {
  DayFallbacks out;
  for (const FallbackPrice& f : Marks(store).fallback_prices()) {
    if (!f.at.starts_with(today)) continue;
    Fallbacks& p = out.pairs[Pair{f.strategy, f.account_ref}];
    if (f.settlement()) {
      ++p.settled;
    } else {
      ++p.old_marks;
      out.old_mark_refs.push_back(f.ref);
      if (!f.day.empty() && (p.old_mark_day.empty() || f.day < p.old_mark_day)) p.old_mark_day = f.day;
    }
  }
  return out;
}

// The prices of a valuation's keys and what each rests on.
struct PriceBook {
  std::map<std::string, Price> prices;
  std::map<std::string, PriceOrigin> origins;
  // Each key's contract close once it is behind (absent while it trades).
  std::map<std::string, std::optional<std::string>> closes;
};

// A contract that stopped trading keeps one price from its close until it
// settles: a broker's quote while one comes with a non-zero ltp (a record
// with an ltp of 0 gives the middle of a book that may be left from the
// close, or 0 with one side of it);
// else the price its evening was first valued at, kept in the store; else,
// for that first valuation, the paper market's or today's alert's, which
// nothing writes after the close. The price found is kept for the
// valuations after it.
void price_ended(brokers::PaperVenue& paper, Store& store, const std::string& key, const std::string& today,
                 PriceBook& book) {
  Marks marks(store);
  std::optional<Price> p;
  PriceOrigin o;
  const auto it = book.prices.find(key);
  if (it != book.prices.end() && book.origins.at(key).by == PricedBy::broker && nonzero(it->second.ltp) &&
      !it->second.book_mid) {
    p = it->second;
  } else if (const std::optional<EndedPrice> kept = marks.ended_price(key)) {
    p = Price{dec(kept->price), decimal_of(kept->bid), decimal_of(kept->ask), kept->source};
    o = PriceOrigin{priced_by_named(kept->by), kept->alert_at};
  } else if ((p = paper_price(paper, key)) || (p = alert_price(store, key, today))) {
    o = origin_of(paper, store, key, *p, today);
  }
  book.prices.erase(key);
  book.origins.erase(key);
  if (!p || !nonzero(p->ltp)) return;
  marks.keep_ended_price(key, EndedPrice{.price = dec_str(*p->ltp),
                                         .bid = text_of(p->bid),
                                         .ask = text_of(p->ask),
                                         .source = p->source,
                                         .by = priced_by_word(o.by),
                                         .alert_at = o.alert_at});
  book.prices.emplace(key, std::move(*p));
  book.origins.emplace(key, std::move(o));
}

// What a line's unrealized rests on. A leg whose contract stopped trading
// is valued at the price found for it like any other, and says that it
// settles with the broker.
LineFigure line_figure(const PositionRow& b, const Price* price, const std::optional<Decimal>& unrealized,
                       const PriceBook& book) {
  LineFigure f;
  if (b.qty == 0) return f;
  const auto c = book.closes.find(b.inst_key);
  const bool ended = c != book.closes.end() && c->second;
  if (ended) {
    f.state = LineBasis::expired;
    f.expiry = row_instrument(b).expiry().value_or("");
    f.close = *c->second;
  }
  if (!price || !unrealized) {
    if (!ended) f.state = LineBasis::no_price;
    return f;
  }
  if (!ended) f.state = LineBasis::priced;
  f.unrealized = unrealized;
  f.source = price->source;
  if (auto o = book.origins.find(b.inst_key); o != book.origins.end()) {
    f.by = o->second.by;
    f.alert_at = o->second.alert_at;
  }
  return f;
}

// One book row valued at the price found for its key.
ValuedLine valued_line(PositionRow b, Json avg_stored, const PriceBook& book) {
  auto it = book.prices.find(b.inst_key);
  const Price* price = it == book.prices.end() ? nullptr : &it->second;
  const Decimal avg = avg_of(b);
  std::optional<Decimal> unrealized;
  if (b.qty != 0 && price && price->ltp && price->ltp->is_finite()) unrealized = (*price->ltp - avg) * Decimal(b.qty);
  ValuedLine line{.row = {}, .avg_stored = std::move(avg_stored)};
  if (price && nonzero(price->ltp)) line.ltp = price->ltp;
  line.price_source = price ? price->source : b.qty != 0 ? "no price" : "";
  line.figure = line_figure(b, price, unrealized, book);
  line.row = std::move(b);
  return line;
}

// The pairs' tallies of the lines, in order of first sight, with the day's
// realized and the fallback closes of each.
std::vector<PairTally> tallies_of(Store& store, const std::vector<ValuedLine>& lines, const std::string& today) {
  std::vector<PairTally> pairs;
  if (lines.empty()) return pairs;
  std::set<std::string> strategies;
  for (const ValuedLine& l : lines) strategies.insert(l.row.strategy);
  const DayFallbacks fallbacks = fallbacks_on(store, today);
  const Realized realized =
      Fills(store).realized_on(today, strategies, SWEEP_SETTLEMENT_TAG, fallbacks.old_mark_refs);
  std::map<Pair, std::size_t> at;
  for (const ValuedLine& l : lines) {
    const Pair pair{l.row.strategy, l.row.account_ref};
    if (realized.unreadable.contains(pair))
      throw std::runtime_error(fmt::format(
          "A fill of {} on {} today holds a realized amount that is not a number, so its day cannot be valued.",
          pair.first, pair.second));
    auto [it, added] = at.emplace(pair, pairs.size());
    if (added) pairs.push_back(PairTally{pair, {}});
    pairs[it->second].tally.add_line(l.figure);
  }
  auto sum_of = [](const std::map<Pair, Decimal>& sums, const Pair& p) {
    auto it = sums.find(p);
    return it == sums.end() ? Decimal(0) : it->second;
  };
  for (PairTally& p : pairs) {
    FigureTally& t = p.tally;
    t.realized = sum_of(realized.sum, p.pair);
    t.realized_known = sum_of(realized.known, p.pair);
    t.old_mark_realized = sum_of(realized.old_marks, p.pair);
    const auto fb = fallbacks.pairs.find(p.pair);
    const Fallbacks f = fb == fallbacks.pairs.end() ? Fallbacks{} : fb->second;
    t.settled = f.settled;
    t.old_marks = f.old_marks;
    t.old_mark_day = f.old_mark_day;
  }
  return pairs;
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

Json ValuedLine::to_json() const {
  return Json{{"strategy", row.strategy},
              {"account_ref", row.account_ref},
              {"inst_key", row.inst_key},
              {"qty", row.qty},
              {"avg_price", avg_stored},
              {"ltp", ltp ? Json(ltp->to_string()) : Json()},
              {"price_source", price_source},
              {"unrealized", figure.unrealized ? Json(money(*figure.unrealized)) : Json()},
              {"figure", figure.to_json()}};
}

Json PairTally::to_json() const {
  const FigureTally& t = tally;
  // The amounts stay those of the books; the counts and the figures say
  // which of them are not what happened at the exchange.
  return Json{{"strategy", pair.first},
              {"account_ref", pair.second},
              {"realized_today", money(t.realized)},
              {"unrealized", money(t.unrealized)},
              {"mtm", money(t.realized + t.unrealized)},
              {"positions_without_price", t.unpriced()},
              {"settled_without_price", t.settled},
              {"closed_at_old_marks", t.old_marks},
              {"old_mark_day", t.old_mark_day},
              {"open_legs", t.open_legs},
              {"expired_legs", t.expired},
              {"figures", t.figures()}};
}

Json Valuation::to_json() const {
  Json lines_j = Json::array();
  for (const ValuedLine& l : lines) lines_j.push_back(l.to_json());
  Json totals = Json::array();
  std::vector<std::string> strategy_order;
  std::map<std::string, FigureTally> by_strategy;
  FigureTally overall;
  for (const PairTally& p : pairs) {
    totals.push_back(p.to_json());
    if (!by_strategy.contains(p.pair.first)) strategy_order.push_back(p.pair.first);
    by_strategy[p.pair.first] += p.tally;
    overall += p.tally;
  }
  Json strategies = Json::array();
  for (const std::string& sid : strategy_order)
    strategies.push_back(Json{{"strategy", sid}, {"figures", by_strategy.at(sid).figures()}});
  return Json{{"at", at},
              {"lines", std::move(lines_j)},
              {"totals", std::move(totals)},
              {"strategies", std::move(strategies)},
              {"overall", Json{{"figures", overall.figures()}}}};
}

boost::asio::awaitable<Valuation> Operations::value_rows(Json rows) {
  const DateTime now = clock.local_now().astimezone(IST);
  const std::string today = now.date_str();
  std::vector<PositionRow> book;
  for (const Json& r : rows) book.push_back(PositionRow::from_row(r));

  // Each key priced once: a later row's instrument replaces an earlier one.
  std::vector<std::string> order;
  std::map<std::string, Instrument> to_price;
  for (const PositionRow& b : book) {
    if (b.qty == 0 || b.inst.empty()) continue;
    Instrument inst = row_instrument(b);
    if (!to_price.contains(b.inst_key)) order.push_back(b.inst_key);
    to_price.insert_or_assign(b.inst_key, std::move(inst));
  }
  PriceBook prices;
  if (!order.empty()) {
    std::vector<Instrument> insts;
    for (const std::string& k : order) insts.push_back(to_price.at(k));
    prices.prices = co_await prices_for(std::move(insts));
  }
  for (const auto& [key, p] : prices.prices)
    prices.origins.emplace(key, origin_of(accounts.paper, store, key, p, today));
  for (const auto& [key, inst] : to_price) {
    std::optional<std::string> close = ended_close(decisions_.calendar, inst, now);
    if (close) price_ended(accounts.paper, store, key, today, prices);
    prices.closes.emplace(key, std::move(close));
  }

  Valuation out{.at = stamp()};
  for (std::size_t i = 0; i < book.size(); ++i) {
    const Json* avg = reader::member(rows[i], "avg_price");
    out.lines.push_back(valued_line(std::move(book[i]), avg ? *avg : Json(), prices));
  }
  out.pairs = tallies_of(store, out.lines, today);
  co_return out;
}

boost::asio::awaitable<Json> Operations::mtm(std::optional<std::string> strategy,
                                             std::optional<std::string> account_ref, std::optional<Json> rows) {
  const bool given = rows.has_value();
  if (!rows) {
    rows = Json::array();
    // An empty name narrows nothing.
    auto named = [](const std::optional<std::string>& v) { return v && !v->empty() ? v : std::nullopt; };
    for (Row& r : Positions(store).stored_rows({.strategy = named(strategy), .account_ref = named(account_ref)}))
      rows->push_back(std::move(r));
  }
  Json record = (co_await value_rows(std::move(*rows))).to_json();
  // Only a call over the whole book stands for it: a caller's own rows must
  // not replace it.
  if (!strategy && !account_ref && !given) LastMtm(store).keep(record);
  co_return record;
}

}  // namespace executor
