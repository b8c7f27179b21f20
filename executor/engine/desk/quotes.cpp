// Quotes and limit prices: the price every placed or repriced order starts from.
#include <fmt/format.h>

#include "executor/accounts/driver_accounts.h"
#include "executor/accounts/gateway.h"
#include "executor/accounts/reads.h"
#include "executor/brokers/base.h"
#include "executor/brokers/paper/venue.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/engine/desk/placement.h"
#include "executor/ledger/marks.h"
#include "executor/store/settings.h"

namespace executor {

namespace {

// A reference or quote value that can price an order: a finite decimal above 0.
std::optional<Decimal> usable(const std::optional<Decimal>& d) {
  if (!d || !d->is_finite() || !(*d > Decimal(0))) return std::nullopt;
  return d;
}
std::optional<Decimal> usable(const Json& ref, std::string_view key) {
  const Json* v = reader::member(ref, key);
  return v ? usable(dec(*v)) : std::nullopt;
}

Quote alert_quote(const Json& ref) {
  auto price = usable(ref, "price");
  Quote q;
  q.bid = usable(ref, "bid");
  if (!q.bid) q.bid = price;
  q.ask = usable(ref, "ask");
  if (!q.ask) q.ask = price;
  q.ltp = price;
  q.src = "alert";
  return q;
}

bool has_price(const Quote& q) { return q.bid || q.ask; }

bool fallback_on(const Json& pricing) {
  const Json* v = reader::member(pricing, "fallback_to_alert_ref");
  return !v || v->is_null() || reader::counts(v);
}

void log_quote_failure(const Instrument& inst, const std::exception& e) {
  log::get("executor.engine")->info("quote failed for {}: {}", inst.key(), e.what());
}

// Today's stored reference of a contract, when there is one.
std::optional<Json> todays_ref(Store& store, const std::string& key, const std::string& today) {
  std::optional<LastRef> last = Marks(store).last_ref(key);
  if (!last || last->day != today) return std::nullopt;
  return std::move(last->ref);
}

brokers::BrokerError no_price(const Instrument& inst, bool live) {
  return brokers::BrokerError(
      "No price for " + inst.label() +
      (live ? " (broker quote failed and the alert has none)" : " (no broker price and no alert price today)"));
}

std::string today_text(const Clock& clock) { return clock.local_now().date_str(); }

// A paper position's last known mark: the paper exchange's last quote of
// it, else its last alert price of any day. Its source names the day the
// price is of ("last mark of 2027-01-01"), so that a close filled at it can
// say how old it was; a paper quote holds only today's prices, unless it is
// such a mark itself.
std::optional<Quote> last_mark(brokers::PaperVenue& paper, Store& store, const std::string& key,
                               const std::string& today) {
  if (std::optional<Quote> q = paper.quote_of(key); q && (usable(q->bid) || usable(q->ask) || usable(q->ltp))) {
    if (!usable(q->bid)) q->bid = usable(q->ltp) ? q->ltp : q->ask;
    if (!usable(q->ask)) q->ask = usable(q->ltp) ? q->ltp : q->bid;
    if (!q->src.starts_with(LAST_MARK)) q->src = std::string(LAST_MARK) + today;
    return q;
  }
  const std::optional<LastRef> last = Marks(store).last_ref(key);
  if (!last) return std::nullopt;
  Quote q = alert_quote(last->ref);
  if (!has_price(q)) return std::nullopt;
  q.src = std::string(LAST_MARK) + last->day;
  return q;
}

brokers::BrokerError no_mark(const Instrument& inst) {
  return brokers::BrokerError("No price for " + inst.label() +
                              ": the paper exchange has none today and no earlier mark of it. Give it a price with a "
                              "test alert for this contract (its Price field), then close again");
}

}  // namespace

boost::asio::awaitable<Quote> OrderPlacement::quote(std::string ref, Instrument inst, Json alert_ref, bool closing,
                                                    const brokers::BrokerDriver* d_known, std::string alert_at) {
  const std::string today = today_text(clock);
  const std::string key = inst.key();
  // Past its contract's close no price is the contract's any more: neither
  // the reference nor the paper market keeps one, so a leg that settles
  // keeps the price it had at its close.
  const bool trades = !trading_over(inst);
  if (!alert_ref.is_object()) alert_ref = Json::object();
  if (ref_has_price(&alert_ref)) {
    // The decision step has usually stored this very reference: an equal
    // one is not written again, which saves a disk sync on every order.
    Marks(store).keep_last_ref(key, today, alert_ref, alert_at,
                               trades ? RefStanding::trading : RefStanding::trading_over);
  } else {
    if (auto r = todays_ref(store, key, today)) alert_ref = *r;
  }
  const Quote aq = alert_quote(alert_ref);

  const brokers::BrokerDriver& od = d_known ? *d_known : accounts.drivers.order_driver(ref);
  if (od.paper) {
    auto paper_quote = [&](const Quote& q) {
      if (trades) accounts.paper.set_quote(key, q);
    };
    if (aq.bid || aq.ask || aq.ltp) paper_quote(aq);
    std::vector<Instrument> insts(1, inst);
    auto prices = co_await accounts.reads.quotes(std::move(insts), preferred(ref));
    if (auto it = prices.find(inst.key()); it != prices.end()) {
      const auto& e = it->second;
      Quote q;
      q.bid = e.bid ? e.bid : e.ltp;
      q.ask = e.ask ? e.ask : e.ltp;
      q.ltp = e.ltp;
      q.src = e.source;
      paper_quote(q);
      co_return q;
    }
    if (has_price(aq)) co_return aq;
    // A market close on a live account fills at the market; paper has only
    // the position's mark to close at.
    if (!closing) throw no_price(inst, false);
    std::optional<Quote> mark = last_mark(accounts.paper, store, key, today);
    if (!mark) throw no_mark(inst);
    paper_quote(*mark);
    co_return *mark;
  }

  const brokers::BrokerDriver& d = accounts.drivers.driver(ref);
  try {
    brokers::MasterRow sym = co_await accounts.reads.symbol(ref, inst);
    const std::vector<brokers::MasterRow> syms(1, sym);
    if (auto req = d.quote(accounts.drivers.account(ref), syms)) {
      Response resp = co_await accounts.gateway.send(ref, *req);
      auto quotes = d.parse_quote(resp, syms);
      if (auto it = quotes.find(inst.key()); it != quotes.end()) {
        Quote q = it->second;
        auto nonzero = [](const std::optional<Decimal>& v) { return v && !v->is_zero(); };
        if (nonzero(q.bid) || nonzero(q.ask) || nonzero(q.ltp)) {
          if (nonzero(sym.tick)) q.tick = *sym.tick;
          co_return q;
        }
      }
    }
  } catch (const brokers::LiveBlocked&) {
    throw;
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    log_quote_failure(inst, e);
  }
  if (fallback_on(*setting("pricing")) && has_price(aq)) co_return aq;
  throw no_price(inst, true);
}

Decimal OrderPlacement::_limit(const Instrument& inst, Side side, const Quote& q, double pct) {
  const bool buy = side == Side::buy;
  std::optional<Decimal> base = usable(buy ? q.ask : q.bid);
  if (!base) base = usable(q.ltp);
  if (!base) throw brokers::BrokerError("No usable price for " + inst.label());
  const Decimal f = *dec(fmt::format("{}", pct)) / Decimal(100);
  const Decimal raw = buy ? *base * (Decimal(1) + f) : *base * (Decimal(1) - f);
  const Decimal tick = q.tick.is_finite() && q.tick > Decimal(0) ? q.tick : Decimal::from_parts(false, "5", -2);
  Decimal price = round_tick(raw, tick, buy);
  return price > tick ? price : tick;
}

double OrderPlacement::_buffer(const Instrument& inst) {
  Json pricing = *setting("pricing");
  const Json* v = reader::member(pricing, inst.is_option() ? "buffer_pct_options" : "buffer_pct_futures");
  auto d = v ? dec(*v) : std::nullopt;
  return d && d->is_finite() ? d->to_double() : (inst.is_option() ? 2.0 : 0.2);
}

std::vector<std::string> OrderPlacement::preferred(const std::string& first) {
  std::vector<std::string> out;
  if (!first.empty()) out.push_back(first);
  // Kept by name: a range over a member of a temporary would outlive it.
  const Json prices = *setting("prices");
  for (const Json& v : reader::list_at(prices, "preferred_accounts")) {
    std::string r = reader::text(v);
    if (!r.empty() && r != first) out.push_back(r);
  }
  return out;
}

}  // namespace executor
