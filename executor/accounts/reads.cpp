// What the brokers themselves report: an account's funds (kept as its health
// record, with the last good figures shown beside a failed read), the
// broker's own order book and positions, and quotes for instruments.
#include "executor/accounts/reads.h"

#include <exception>

#include "executor/accounts/account_health.h"
#include "executor/accounts/account_sessions.h"
#include "executor/accounts/driver_accounts.h"
#include "executor/accounts/gateway.h"
#include "executor/accounts/masters.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/core/log.h"
#include "executor/net/loop.h"

namespace executor {

namespace {
// An absent figure becomes JSON null, so a reader can tell "not reported" from a reported zero. A
// present one is stored as text by _money.
Json money_or_null(const std::optional<Decimal>& d) { return d ? Json(_money(*d)) : Json(); }

// All three keys are written even when their figures are null, so a successful read always leaves
// a "funds" map that present() accepts.
Json funds_map(const Funds& f) {
  return Json{{"available", money_or_null(f.available)},
              {"used", money_or_null(f.used)},
              {"total", money_or_null(f.total)}};
}

bool present(const Json& rec, const char* key) {
  return rec.contains(key) && !rec[key].is_null() && !rec[key].empty();
}

// Figures of an earlier read from the same source stay beside a new error.
void carry_over(Json& rec, const Json& prev) {
  // Figures move over only when the earlier record names the same source; a record without one
  // counts as "" here. After an account changes driver, the old broker's money is therefore not
  // shown under the new name.
  if (!present(prev, "funds") || prev.value("source", "") != rec["source"]) return;
  rec["funds"] = prev["funds"];
  // The old read time travels with the old figures, so "funds_at" lags behind "checked_at" after a
  // failure. As the merged record is stored again, a run of failures keeps passing on the last
  // good read.
  rec["funds_at"] = prev.contains("funds_at") ? prev["funds_at"] : Json();
  if (present(prev, "funds_detail")) rec["funds_detail"] = prev["funds_detail"];
}

// Treats a zero price like a missing one; used on quotes only, since zero funds are a real figure.
std::optional<Decimal> nonzero(const std::optional<Decimal>& d) {
  return d && !d->is_zero() ? d : std::nullopt;
}

// A missing side becomes an empty string, while a missing token or price becomes null.
Json order_state_map(const OrderState& s) {
  return Json{{"broker_order_id", s.broker_order_id}, {"status", text(s.status)},
              {"qty", s.qty},                         {"filled_qty", s.filled_qty},
              {"avg_price", money_or_null(s.avg_price)}, {"price", money_or_null(s.price)},
              {"side", s.side ? text(*s.side) : ""},   {"tag", s.tag},
              {"symbol", s.symbol},                   {"exch_token", s.exch_token ? Json(*s.exch_token) : Json()},
              {"message", s.message},                 {"placed_on", s.placed_on},
              {"exch", s.exch}};
}

Json position_map(const Position& p) {
  return Json{{"symbol", p.symbol},
              {"net_qty", p.net_qty},
              {"avg_price", money_or_null(p.avg_price)},
              {"product", p.product},
              {"exch_token", p.exch_token ? Json(*p.exch_token) : Json()},
              {"pnl", money_or_null(p.pnl)},
              {"exch", p.exch}};
}
}  // namespace

std::string _money(const Decimal& d) {
  // Only values with more than two decimals are rounded: 12.3456 gives 12.35, while 12.5 keeps its
  // single decimal. Non-finite values skip quantize and are printed as they are.
  if (d.is_finite() && d.exponent() < -2) return d.quantize(Decimal("0.01")).to_string();
  return d.to_string();
}

std::string _money(const Json& v) {
  std::string text = reader::text(v);
  auto d = dec(text);
  // Text that is not a finite number is handed back unchanged instead of failing.
  if (!d || !d->is_finite()) return text;
  return _money(*d);
}

Reads::Reads(AccountRows& rows, DriverAccounts& drivers, AccountSessions& sessions, AccountHealth& health,
             Gateway& gateway, Masters& masters, const WallClock& wall)
    : rows_(rows),
      drivers_(drivers),
      sessions_(sessions),
      health_(health),
      gateway_(gateway),
      masters_(masters),
      wall_(wall) {}

awaitable<Json> Reads::funds(std::string ref) {
  const brokers::BrokerDriver& d = drivers_.read_driver(ref);
  brokers::Account a = drivers_.account(ref);
  // Taken once before the broker is asked, so a good read carries the same "checked_at" and
  // "funds_at".
  std::string stamp = iso(wall_.now());
  Json prev = health_.health_of(ref);
  Json rec = {{"checked_at", stamp}, {"source", d.name}};
  brokers::Send send = gateway_.asked_send(ref);
  const std::optional<AccountRow> row = rows_.get(ref, true);
  std::string error;
  try {
    if (!d.paper && row) {
      // Thrown inside the try so that a missing login ends up in the account's health record like
      // any failed read. Paper drivers need no login and skip the check.
      if (!sessions_.may_trade(*row)) throw BrokerError("not logged in: log in to this account on the executor first");
    }
    Funds f = co_await d.fetch_margin(a, send);
    rec["funds"] = funds_map(f);
    rec["funds_at"] = stamp;
    if (f.detail && !f.detail->is_null() && !f.detail->empty()) rec["funds_detail"] = *f.detail;
  } catch (const std::exception& e) {
    // Cancellation leaves before set_health, so an abandoned read does not overwrite the stored
    // record.
    if (net::is_cancellation(e)) throw;
    error = e.what();
    rec["error"] = error;
    if (dynamic_cast<const BrokerUnreachable*>(&e)) rec["unreachable"] = true;
    carry_over(rec, prev);
  }
  // Reached after success and failure alike; the caller gets the same record that is stored.
  health_.set_health(ref, rec);
  co_return rec;
}

// Reads orders and positions in separate tries, so one can fail and the other still be shown. An
// empty list next to its "_error" key means unknown, not none. Unlike funds, nothing is stored.
awaitable<Json> Reads::broker_book(std::string ref) {
  const brokers::BrokerDriver& d = drivers_.read_driver(ref);
  brokers::Account a = drivers_.account(ref);
  Json rec = {{"checked_at", iso(wall_.now())}, {"source", d.name}, {"orders", Json::array()}, {"positions", Json::array()}};
  brokers::Send send = gateway_.asked_send(ref);
  try {
    std::vector<OrderState> orders = co_await d.fetch_order_book(a, send);
    for (const auto& o : orders) rec["orders"].push_back(order_state_map(o));
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    rec["orders_error"] = e.what();
    if (dynamic_cast<const BrokerUnreachable*>(&e)) rec["unreachable"] = true;
  }
  try {
    std::vector<Position> positions = co_await d.fetch_positions(a, send);
    for (const auto& p : positions) rec["positions"].push_back(position_map(p));
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    rec["positions_error"] = e.what();
    if (dynamic_cast<const BrokerUnreachable*>(&e)) rec["unreachable"] = true;
  }
  co_return rec;
}

// ---------------------------------------------------------------- quotes

awaitable<brokers::MasterRow> Reads::symbol(std::string ref, Instrument inst, const brokers::BrokerDriver* d) {
  // A coroutine, so that a missing account fails where the caller awaits.
  const brokers::BrokerDriver& drv = d ? *d : drivers_.driver(ref);
  co_return co_await masters_.symbol(drv, std::move(inst));
}

// Asks the accounts one after another, each only for what the earlier ones left unpriced.
// Instruments that nobody could price are simply absent from the result.
awaitable<std::map<std::string, Price>> Reads::quotes(std::vector<Instrument> insts,
                                                      std::vector<std::string> preferred) {
  std::map<std::string, Price> result;
  // Unpriced instruments by key, in first-seen order; a repeat replaces the earlier one.
  std::vector<std::string> order;
  std::map<std::string, Instrument> unpriced;
  for (const Instrument& i : insts) {
    if (!unpriced.contains(i.key())) order.push_back(i.key());
    // For keys A, B, A the order stays A, B and the second A's instrument is the one kept.
    unpriced.insert_or_assign(i.key(), i);
  }
  for (const std::string& ref : sessions_.price_accounts(preferred)) {
    if (unpriced.empty()) break;
    const brokers::BrokerDriver& d = drivers_.driver(ref);
    try {
      // Prices are written straight into `result`, so those found before a failure survive it, and
      // the next account sees only the remainder.
      co_await price_from(ref, d, order, unpriced, result);
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      log::get("executor.accounts")->info("prices from {} failed: {}", ref, e.what());
    }
  }
  co_return result;
}

// One account's turn: finds the broker's rows, sends a single quote request for them, then moves
// each usable price from `unpriced` to `result`.
awaitable<void> Reads::price_from(std::string ref, const brokers::BrokerDriver& d,
                                  const std::vector<std::string>& order, std::map<std::string, Instrument>& unpriced,
                                  std::map<std::string, Price>& result) {
  std::vector<MasterRow> rows;
  for (const std::string& key : order) {
    auto it = unpriced.find(key);
    // `order` is never shortened, so keys priced by an earlier account are skipped here.
    if (it == unpriced.end()) continue;
    Instrument inst = it->second;
    try {
      rows.push_back(co_await masters_.symbol(d, inst));
    } catch (const BrokerError&) {
      // Not in this broker's list: left to the next account.
    }
  }
  if (rows.empty()) co_return;
  std::optional<Request> req = d.quote(drivers_.account(ref), rows);
  // A driver that builds no request leaves its instruments to the next account.
  if (!req) co_return;
  Response resp = co_await gateway_.send(ref, std::move(*req), false, false);
  const std::optional<AccountRow> row = rows_.get(ref, true);
  std::string source = d.label + " (" + (row ? row->label : "") + ")";
  for (const auto& [key, q] : d.parse_quote(resp, rows)) {
    // A quote with no last price, bid or ask stays unpriced, so another account may still supply
    // it.
    if (!nonzero(q.ltp) && !nonzero(q.bid) && !nonzero(q.ask)) continue;
    // The last price wins; without one the quote's mid() is used and the final field is true to
    // mark it. With ltp 101.5 the price is 101.5 and the flag false; with ltp 0 and a bid of 100,
    // mid() is used and the flag is true.
    result[key] = Price{nonzero(q.ltp) ? q.ltp : q.mid(), q.bid, q.ask, source, !nonzero(q.ltp)};
    // The key from parse_quote must equal the instrument's key(), or the entry stays and is asked
    // for again.
    unpriced.erase(key);
  }
}

}  // namespace executor
