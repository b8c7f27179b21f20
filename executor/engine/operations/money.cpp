// Money limits: every strategy with a money rule is valued per account from
// its mark-to-market; a pair that reaches its maximum loss, its target or
// its locked profit floor is stopped for the day, closed and reported.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

#include "executor/accounts/account_rows.h"
#include "executor/core/features.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/engine/calendar/calendar.h"
#include "executor/engine/decider/decider.h"
#include "executor/engine/desk/desk.h"
#include "executor/engine/desk/desk_port.h"
#include "executor/engine/notices/notices.h"
#include "executor/engine/operations/operations.h"
#include "executor/engine/operations/valuation.h"
#include "executor/engine/records/ids.h"
#include "executor/engine/registry/registry.h"
#include "executor/ledger/positions.h"
#include "executor/ledger/fills.h"
#include "executor/ledger/marks.h"
#include "executor/ledger/strategies.h"
#include "executor/net/loop.h"
#include "executor/store/settings.h"

namespace executor {

namespace {

constexpr std::array<const char*, 6> MONEY_KEYS = {"max_loss", "target", "lock_trigger",
                                                   "lock_floor", "trail_step", "trail_by"};

// One money amount: absent, null, empty and zero are 0; a text is read as a
// number. A value that is no finite number switches no rule off by accident:
// it is refused, and the caller leaves the strategy unjudged.
double money_value(const Json& money, const char* key) {
  const Json* v = reader::member(money, key);
  if (reader::blank(v)) return 0.0;
  std::optional<Decimal> d = dec(*v);
  if (!d || !d->is_finite())
    throw std::invalid_argument(fmt::format("money.{} = {} is not a number", key, dumps(*v)));
  return d->to_double();
}

// An amount as the reasons write it: whole, halves to even.
std::string whole(double v) { return fmt::format("{}", static_cast<std::int64_t>(std::nearbyint(v))); }

double num(const Json& rule, const char* key) { return rule[key].get<double>(); }

// One pair's verdict on its priced mark-to-market `v`: updates the state
// (peak, mtm, at, floor) and gives the reason of the first rule hit, "" when none.
std::string judge(const Json& rule, MoneyState& state, double v, const std::string& at) {
  const double peak = state.peak ? std::max(*state.peak, v) : v;
  state.peak = peak;
  state.mtm = v;
  state.at = at;
  const double trigger = num(rule, "lock_trigger"), step = num(rule, "trail_step"), by = num(rule, "trail_by");
  if (trigger != 0 && peak >= trigger) {
    double floor = num(rule, "lock_floor");
    if (step > 0 && by > 0) floor += std::floor((peak - trigger) / step) * by;
    // The floor never falls during the day, whatever the settings say now.
    state.floor = state.floor ? std::max(*state.floor, floor) : floor;
  }
  const double max_loss = num(rule, "max_loss"), target = num(rule, "target");
  if (max_loss != 0 && v <= -std::abs(max_loss)) return "max loss " + whole(max_loss) + " reached";
  if (target != 0 && v >= target) return "target " + whole(target) + " reached";
  if (state.floor && v <= *state.floor) return "profit lock: fell back to the locked level";
  return "";
}

struct Hit {
  std::string ref;
  std::string why;
};

// What a money stop's close did, as its notice says it: the orders it
// journalled (each order's own notice says what became of it) and the legs
// it left to settle with the broker; never a count of nothing.
std::string closing_words(int orders, std::size_t settling) {
  std::string text = orders > 0 ? fmt::format("Closing {} order(s)", orders) : "Nothing to close";
  if (settling == 0) return text;
  return text + fmt::format("{}{} whose contract stopped trading {} with the broker", orders > 0 ? "; " : ": ",
                            settling == 1 ? "1 leg" : fmt::format("{} legs", settling),
                            settling == 1 ? "settles" : "settle");
}

// The value a pair is judged on, as its MTM figure shows it: the day's
// realized that rests on real prices (a settlement without a price is no
// profit or loss of the day) and its open legs at the prices found, a leg
// whose contract stopped trading at the price its evening is valued at.
double judged_value(const FigureTally& t) { return (t.realized_known + t.unrealized).to_double(); }

// Why a pair is not judged, once a day: the contracts without a price, by
// label, and until when. A leg whose contract stopped trading gets no price
// before it settles.
std::string unpriced_words(const std::vector<const ValuedLine*>& lines) {
  std::vector<std::string> trading, ended;
  for (const ValuedLine* l : lines) {
    const LineFigure& f = l->figure;
    const std::string label = Instrument::from_key(l->row.inst_key).label();
    if (f.state == LineBasis::no_price) trading.push_back(label);
    if (f.state == LineBasis::expired && !f.unrealized) ended.push_back(label);
  }
  std::vector<std::string> all = trading;
  all.insert(all.end(), ended.begin(), ended.end());
  std::string until = "one is found";
  if (!ended.empty()) {
    const char* settles = ended.size() == 1 ? "settles" : "settle";
    until = trading.empty() ? fmt::format("{} {}", ended.size() == 1 ? "it" : "they", settles)
                          : fmt::format("{} {}", fmt::join(ended, " and "), settles);
    until += ", at tomorrow's first check";
  }
  return fmt::format("no price for {}, so its money limits are not checked until {}", fmt::join(all, ", "), until);
}

}  // namespace

Json Operations::_money_cfg(const Json& cfg) {
  const Json& money = reader::object_at(cfg, "money");
  Json rule = Json::object();
  for (const char* key : MONEY_KEYS) rule[key] = money_value(money, key);
  if (!features::enabled("profit_target_lock"))
    for (const char* key : MONEY_KEYS)
      if (std::string_view(key) != "max_loss") rule[key] = 0.0;
  return rule;
}

boost::asio::awaitable<void> Operations::money_check(DateTime now) {
  const std::string today = now.astimezone(IST).date_str();
  for (const StrategyText& srow : Strategies(store).settings_texts()) {
    // One strategy's failure is its own: the others are still judged.
    try {
      co_await money_check_strategy(srow, today, now);
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      LOG_WARN(log::get("executor.engine"), "money check: {}: {}", srow.id,
               e.what());
    }
    // Paper prices come without a wait: without this the whole check would
    // hold the loop from its first strategy to its last.
    co_await net::sleep_for(0);
  }
}

boost::asio::awaitable<void> Operations::money_check_strategy(const StrategyText& srow, const std::string& today,
                                                          const DateTime& now) {
  const std::string& sid = srow.id;
  const std::string& name = srow.name;
  const std::string& stored = srow.settings;
  Json rule;
  try {
    rule = _money_cfg(merged(STRATEGY_DEFAULTS, stored.empty() ? Json::object() : loads(stored)));
  } catch (const std::invalid_argument& e) {
    if (_money_warned.insert(today + ":" + sid).second)
      notify("warn",
             fmt::format("The money limits of {} cannot be read ({}), so they are not checked; correct them in the "
                         "strategy's settings.",
                         name, e.what()),
             nullptr, std::nullopt, sid);
    co_return;
  }
  if (std::all_of(MONEY_KEYS.begin(), MONEY_KEYS.end(), [&](const char* k) { return num(rule, k) == 0; })) co_return;

  // The rows go to the valuation as stored; this reads them strictly.
  const std::vector<Row> book = Positions(store).stored_rows({.strategy = sid});
  std::vector<PositionRow> held;
  for (const Row& r : book) held.push_back(PositionRow::from_row(r));
  std::set<std::string> accts;
  for (const PositionRow& b : held)
    if (b.qty != 0) accts.insert(b.account_ref);
  for (std::string& ref : Fills(store).accounts_on(sid, today)) accts.insert(std::move(ref));
  if (accts.empty()) co_return;
  Json rows = Json::array();
  for (std::size_t i = 0; i < book.size(); ++i)
    if (accts.contains(held[i].account_ref)) rows.push_back(book[i]);
  const Valuation valued = co_await value_rows(std::move(rows));

  auto lines_of = [&](const ValuedPair& pair) {
    std::vector<const ValuedLine*> out;
    for (const ValuedLine& l : valued.lines)
      if (l.row.strategy == pair.first && l.row.account_ref == pair.second) out.push_back(&l);
    return out;
  };
  const std::string at = iso(now);
  // The states and stops of one strategy go in one commit; the closes, which
  // wait on the engine lock and the brokers, follow once the stops are stored.
  std::vector<Hit> hits;
  std::vector<std::string> unpriced;
  store.transaction([&] {
    for (const PairTally& p : valued.pairs) {
      const std::string& ref = p.pair.second;
      Marks marks(store);
      if (marks.money_stopped(today, sid, ref)) continue;
      // A partial value is never judged.
      if (p.tally.unpriced() != 0) {
        unpriced.push_back(ref);
        continue;
      }
      // A pair without a stored state starts with no peak and no floor.
      MoneyState state = marks.money_state(today, sid, ref).value_or(MoneyState{});
      const double v = judged_value(p.tally);
      const std::string why = judge(rule, state, v, at);
      marks.set_money_state(today, sid, ref, state);
      if (why.empty()) continue;
      marks.stop_money(today, sid, ref, at, why);
      hits.push_back({ref, why});
    }
  });

  for (const std::string& ref : unpriced) {
    if (!_money_warned.insert(today + ":" + sid + ":" + ref).second) continue;
    notify("warn", fmt::format("{} on {}: {}.", name, account_label(ref), unpriced_words(lines_of({sid, ref}))),
           nullptr, std::nullopt, sid, ref);
  }

  for (const Hit& h : hits) {
    std::string text;
    try {
      CloseReport report;
      const int n = co_await close_strategy(sid, h.ref, "money_limit", false, std::nullopt, "", &report);
      text = fmt::format("{} on {}: {}. {}; no new entries for this strategy on this account today.", name,
                         account_label(h.ref), h.why, closing_words(n, report.settling.size()));
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      // The stop stays: the user must hear that the positions are still open.
      text = fmt::format("{} on {}: {}. Closing the positions failed ({}); close them by hand. No new entries for "
                         "this strategy on this account today.",
                         name, account_label(h.ref), h.why, e.what());
    }
    notify("urgent", text, nullptr, "money_limit", sid, h.ref);
  }
}

}  // namespace executor
