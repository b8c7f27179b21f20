// Expiry settlement: the exchange settles expired contracts itself, so their
// positions leave the engine's book without any broker call, either as a
// settle alert names them or by the daily sweep of contracts past expiry.
#include <fmt/format.h>

#include <map>

#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/engine/desk/tracking.h"
#include "executor/ledger/marks.h"
#include "executor/ledger/positions.h"
#include "executor/ledger/strategies.h"

namespace executor {

namespace {

constexpr const char* DEFAULT_REASON = "expiry settlement";
constexpr const char* FALLBACK_REASON = "expiry settlement (fallback)";

// A money column: empty or null is 0; anything else must be a number, since
// a guess would book a wrong profit.
Decimal money_column(const std::string& text, const PositionRow& row, std::string_view col) {
  if (text.empty()) return Decimal(0);
  auto d = dec(text);
  if (!d || !d->is_finite())
    throw RowError(fmt::format("The book row {}|{}|{} holds \"{}\" in its {} column, which the engine cannot read.",
                               row.strategy, row.account_ref, row.inst_key, text, col));
  return *d;
}

// A settlement price as given: a finite decimal (0 included, a worthless expiry).
std::optional<Decimal> settle_price(const Json* v) {
  auto d = v ? dec(*v) : std::nullopt;
  if (!d || !d->is_finite()) return std::nullopt;
  return d;
}

std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

// A leg the sweep closed, with the price its figure in the books rests on.
std::string booked_words(const std::string& leg, const std::optional<Decimal>& price, const std::string& day) {
  if (!price) return leg + " booked at its own average price, no price at all being known";
  return leg + " booked at " + fallback_words(FallbackPrice{.price = dec_str(*price), .day = day});
}

struct SettleLeg {
  Instrument inst;
  Decimal price;
  std::string reason;
};

// A leg of a settle alert; absent (and logged) when it cannot be settled safely.
std::optional<SettleLeg> read_leg(const Json& leg) {
  auto log = log::get("executor.engine");
  std::optional<Instrument> inst;
  try {
    inst = Instrument::from_dict(reader::object_at(leg, "inst"));
  } catch (const std::exception& e) {
    LOG_WARN(log, "settle leg skipped: unreadable instrument: {}", e.what());
    return std::nullopt;
  }
  if (inst->symbol().empty()) {
    LOG_WARN(log, "settle leg skipped: the instrument names no symbol: {}", dumps(leg));
    return std::nullopt;
  }
  auto price = settle_price(reader::member(leg, "price"));
  if (!price) {
    LOG_WARN(log, "settle leg skipped: no usable settlement price for {}: {}", inst->key(), dumps(leg));
    return std::nullopt;
  }
  std::string reason = reader::text_or_empty(reader::member(leg, "reason"));
  return SettleLeg{std::move(*inst), *price, reason.empty() ? DEFAULT_REASON : reason};
}

}  // namespace

Json Settlement::to_json() const {
  Json j = {{"strategy", strategy},
            {"account", account},
            {"inst_key", inst_key},
            {"qty_closed", qty_closed},
            {"price", price}};
  if (realized) j["realized"] = *realized;
  j["result"] = result;
  return j;
}

std::optional<Settlement> OrderTracking::_book_settle(const std::string& strategy, const std::string& account_ref,
                                                      const std::string& inst_key, const std::optional<Decimal>& price,
                                                      const std::string& tag, const std::string& reason,
                                                      const std::optional<std::string>& fallback_day) {
  std::optional<Settlement> rec;
  std::int64_t units = 0;
  // The flat row, the fills row and the audit commit together: a settlement
  // is never half booked nor booked twice.
  store.transaction([&] {
    rec.reset();
    const auto found = Positions(store).position(strategy, account_ref, inst_key);
    if (!found) return;
    const PositionRow& row = *found;
    if (row.qty == 0) return;
    const Decimal avg = money_column(row.avg_price, row, "avg_price");
    const Decimal at = price.value_or(avg);
    units = row.qty < 0 ? -row.qty : row.qty;
    // Signed by the order of the difference, not by a factor of -1, so an
    // even close books "0" and not "-0".
    const Decimal pnl = (row.qty > 0 ? at - avg : avg - at) * Decimal(units);
    const std::string total = money(money_column(row.realized, row, "realized") + pnl);
    const DateTime now = clock.local_now();
    const std::string ts = iso(now);
    Positions(store).put(PositionRow{.strategy = strategy,
                            .account_ref = account_ref,
                            .inst_key = inst_key,
                            .inst = row.inst,
                            .avg_price = "0",
                            .realized = total,
                            .updated_at = ts,
                            .qty = 0});
    rec = Settlement{strategy, account_ref, inst_key, row.qty, dec_str(at), money(pnl), "settled"};
    fills_.add(FillRow{.ts = ts,
                       .day = now.date_str(),
                       .order_ref = tag,
                       .strategy = strategy,
                       .account_ref = account_ref,
                       .inst_key = inst_key,
                       .price = rec->price,
                       .realized = *rec->realized,
                       .side = row.qty > 0 ? Side::sell : Side::buy,
                       .qty = units});
    if (fallback_day)
      Marks(store).set_fallback_price(FallbackPrice{strategy, account_ref, inst_key, tag, ts,
                                                    price ? std::optional(rec->price) : std::nullopt, *fallback_day});
    Json detail = rec->to_json();
    detail["reason"] = reason;
    detail["tag"] = tag;
    store.audit("executor", "expiry_settled", detail);
  });
  if (rec) emit("fill", Json{{"order_ref", tag}, {"qty", units}, {"price", rec->price}});
  return rec;
}

std::vector<Settlement> OrderTracking::settle_legs(const std::string& sid, const std::string& name, const Json& legs,
                                                   const std::string& tag) {
  std::vector<Settlement> records;
  for (const Json& raw : legs) {
    auto leg = read_leg(raw);
    if (!leg) continue;
    const std::string key = leg->inst.key();
    bool closed = false;
    for (const PositionRow& b : Positions(store).rows({.strategy = sid, .inst_key = key})) {
      auto rec = _book_settle(sid, b.account_ref, key, leg->price, tag, leg->reason);
      if (!rec) continue;
      records.push_back(std::move(*rec));
      closed = true;
    }
    if (!closed) records.push_back(Settlement{sid, "*", key, 0, dec_str(leg->price), std::nullopt, "flat"});
  }
  const auto settled = static_cast<std::size_t>(
      std::count_if(records.begin(), records.end(), [](const Settlement& r) { return r.result == "settled"; }));
  if (settled > 0)
    notify("info",
           fmt::format("Expiry settlement: {} position{} of {} closed at the expiry price (no order; the exchange "
                       "settles them)",
                       settled, plural(settled), name),
           nullptr, std::nullopt, sid);
  return records;
}

int OrderTracking::settle_expired() {
  const std::string today = clock.local_now().date_str();
  std::vector<std::string> closed;
  std::map<std::string, std::string> names;  // each strategy's name, read once
  std::exception_ptr failed;
  for (const PositionRow& b : Positions(store).rows({.open = true, .order = PositionFilter::Order::key})) {
    const std::string& sid = b.strategy;
    const std::string& acct = b.account_ref;
    const std::string& key = b.inst_key;
    Json inst;
    try {
      inst = b.inst.empty() ? Json::object() : loads(b.inst);
    } catch (const std::exception&) {
      continue;
    }
    const std::string exp = inst.is_object() ? reader::text_or_empty(reader::member(inst, "expiry")) : "";
    if (exp.empty() || !(exp < today)) continue;
    // Without a last price the position closes at its own average: booking
    // its whole cost as a loss could trip the money limits for nothing.
    const std::optional<LastRef> last = Marks(store).last_ref(key);
    auto price = last ? settle_price(reader::member(last->ref, "price")) : std::nullopt;
    if (price && !(*price > Decimal(0))) price.reset();
    // No settlement price comes with the sweep: the price it takes is the
    // last one known, of its own day, and each close is marked so.
    const std::string day = price ? last->day : "";
    // A row that cannot be booked (an unreadable average, a failing write)
    // stops only itself: the others settle, and the sweep then fails so
    // that it is tried again.
    try {
      if (!_book_settle(sid, acct, key, price, std::string(SWEEP_SETTLEMENT_TAG) + exp, FALLBACK_REASON, day)) continue;
    } catch (const std::exception&) {
      if (!failed) failed = std::current_exception();
      continue;
    }
    if (!names.contains(sid)) {
      const std::optional<Strategy> s = Strategies(store).identity(sid);
      names.emplace(sid, s ? s->display_name() : sid);
    }
    closed.push_back(booked_words(
        fmt::format("{} ({}, {})", Instrument::from_key(key).label(), names.at(sid), account_label(acct)), price, day));
  }
  if (!closed.empty()) notify_fallback(closed);
  if (failed) std::rethrow_exception(failed);
  // Every leg of an earlier expiry is settled: the prices their evenings
  // were valued at have done their work.
  Marks(store).drop_ended_prices(today);
  return static_cast<int>(closed.size());
}

void OrderTracking::notify_fallback(const std::vector<std::string>& closed) {
  const std::size_t n = closed.size();
  log::get("executor.engine")->info("expiry settlement (fallback): {} leg(s) closed", n);
  std::string legs;
  for (const std::string& c : closed) legs += (legs.empty() ? "" : "; ") + c;
  // The price a leg was booked at is only what its figure in the books
  // rests on: the exchange's settlement price never came, so its profit is
  // not known, whatever price that was.
  notify("info", fmt::format("Expiry settlement: {} position{} on contracts that have expired were closed in this "
                             "executor's books (no order; the exchange settles them). No settlement price came with "
                             "{}, so {} realized profit is unknown until the broker's settlement shows it: {}",
                             n, plural(n), n == 1 ? "it" : "them", n == 1 ? "its" : "their", legs));
}

}  // namespace executor
