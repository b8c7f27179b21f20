// The engine's work without signals, about once a second: the daily
// settlement fallback, the logged-out positions check, polling while no
// order sync runs, entry time-outs, exit price steps, paper day orders, the
// square-off check and the money check.
#include <fmt/format.h>

#include <set>

#include "executor/accounts/driver_accounts.h"
#include "executor/accounts/reads.h"
#include "executor/brokers/base.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/engine/calendar/calendar.h"
#include "executor/engine/decider/decider.h"
#include "executor/engine/desk/desk.h"
#include "executor/engine/desk/desk_port.h"
#include "executor/engine/notices/notices.h"
#include "executor/engine/operations/operations.h"
#include "executor/engine/reads/reads.h"
#include "executor/engine/records/ids.h"
#include "executor/engine/registry/registry.h"
#include "executor/ledger/orders.h"
#include "executor/net/loop.h"
#include "executor/store/settings.h"

namespace executor {

namespace {

constexpr double DEFAULT_ENTRY_TIMEOUT_S = 10.0;
constexpr double DEFAULT_EXIT_STEP_S = 5.0;
// Rows looked at between two yields of the loop when none needs work.
constexpr int ROWS_PER_SLICE = 100;

// Lets the loop's other tasks run: calls to the paper exchange complete
// without suspending, so a tick over a long book would otherwise hold the
// loop from its first row to its last.
boost::asio::awaitable<void> breathe() { co_await net::sleep_for(0); }

bool manual_day_order(const OrderRow& o) {
  return (o.purpose == Purpose::open && o.strategy == "manual") || o.alert_id.starts_with("manual_limit_close:");
}

// Seconds from the row's first sending (or journalling) to now; a reprice
// keeps sent_at, so the exit ladder counts from the first price.
double age_of(const OrderRow& o, const DateTime& now) {
  return now.timestamp() - parse_ts(o.sent_at.empty() ? o.created_at : o.sent_at).timestamp();
}

constexpr double LOGGED_OUT_EVERY_S = 60.0;

// Seconds between money checks; absent, empty or unreadable is 0 (off).
double money_check_s(const Json& section) {
  const Json* v = reader::member(section, "check_s");
  std::optional<Decimal> d = v ? dec(*v) : std::nullopt;
  return d && d->is_finite() ? d->to_double() : 0.0;
}

// A step percentage as the notice shows it: the setting's own text.
std::string step_text(const Json& v) { return v.is_string() ? v.get<std::string>() : dumps(v); }

}  // namespace

Operations::Timing Operations::tick_timing() {
  const Json section = *decisions_.reads.setting("timing");
  std::vector<std::string> bad;
  auto number = [&](const char* key, double fallback) {
    const Json* v = reader::member(section, key);
    if (!v || v->is_null()) return fallback;
    auto d = dec(*v);
    if (d && d->is_finite()) return d->to_double();
    bad.push_back(fmt::format("timing.{} = {}", key, dumps(*v)));
    return fallback;
  };
  Timing t{number("entry_timeout_s", DEFAULT_ENTRY_TIMEOUT_S), number("exit_step_s", DEFAULT_EXIT_STEP_S), {}};
  const Json* steps = reader::member(section, "exit_steps_pct");
  if (steps && steps->is_array() && !steps->empty()) {
    for (const Json& s : *steps) {
      auto d = dec(s);
      if (!d || !d->is_finite()) {
        t.steps.clear();
        break;
      }
      t.steps.emplace_back(d->to_double(), step_text(s));
    }
  }
  if (t.steps.empty()) {
    if (steps && !steps->is_null()) bad.push_back("timing.exit_steps_pct = " + dumps(*steps));
    t.steps = {{2.0, "2.0"}, {5.0, "5.0"}};
  }
  // One warning per distinct bad setting, not one a second.
  std::string warned;
  for (const std::string& b : bad) warned += (warned.empty() ? "" : "; ") + b;
  if (!warned.empty() && warned != _timing_warned)
    LOG_WARN(log::get("executor.engine"), "unusable timing settings, defaults used: {}", warned);
  _timing_warned = warned;
  return t;
}

boost::asio::awaitable<void> Operations::tick() {
  if (!decisions_.decider.pair_block()().empty()) co_return;
  auto log = log::get("executor.engine");

  const std::string today = clock.local_now().date_str();
  // The day counts as settled only once its sweep went through: one that
  // failed (a busy or failing disk) is tried again a minute later, not left
  // until the next day with expired positions open.
  const bool retry_due = !_settle_failed || _settle_failed->first != today ||
                         placement_.mono() - _settle_failed->second >= SETTLE_RETRY_S;
  if (_settled_day != today && retry_due) {
    try {
      tracking_.settle_expired();
      _settled_day = today;
      _settle_failed.reset();
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      _settle_failed.emplace(today, placement_.mono());
      LOG_WARN(log, "expiry settlement (fallback): {}; tried again in {} s", e.what(), SETTLE_RETRY_S);
    }
  }

  // Marked before the call, so a failing check waits for its next turn.
  if (placement_.mono() - _lo_checked.value_or(-1e9) >= LOGGED_OUT_EVERY_S) {
    _lo_checked = placement_.mono();
    try {
      check_logged_out_positions();
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      log->info("logged-out positions check: {}", e.what());
    }
  }

  const Timing timing = tick_timing();

  if (!order_sync_) {
    for (const std::string& ref : Orders(store).working_accounts()) {
      co_await tracking_.read_and_apply(ref);
      co_await breathe();
    }
  }

  const DateTime now = clock.local_now();
  // One row that cannot be handled (unreadable columns, a failing cancel)
  // must not hold back the rows after it, the square-off or the money check.
  // Read in pages, each row once: a long book read whole would hold the loop.
  std::int64_t after = 0;
  // A book read per cancel would read the whole book once per due row: the
  // accounts with cancels are read once, after the rows.
  std::set<std::string> read_later;
  for (;;) {
    std::vector<Orders::Paged> page = Orders(store).open_after(after, ROWS_PER_SLICE);
    if (page.empty()) break;
    int quiet = 0;
    for (Orders::Paged& r : page) {
      after = r.rowid;
      bool acted = true;
      try {
        if (!r.row) throw RowError(r.error);
        acted = co_await tick_row(std::move(*r.row), timing, now, &read_later);
      } catch (const std::exception& e) {
        if (net::is_cancellation(e)) throw;
        LOG_WARN(log, "tick: {}", e.what());
      }
      if (acted) co_await breathe();
      quiet += acted ? 0 : 1;
    }
    if (quiet > 0) co_await breathe();
  }
  for (const std::string& ref : read_later) {
    try {
      co_await tracking_.read_and_apply(ref);
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      LOG_WARN(log, "tick: {}", e.what());
    }
    co_await breathe();
  }

  try {
    co_await _square_off_check(now);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    LOG_WARN(log, "tick: {}", e.what());
  }

  const double check_s = money_check_s(*decisions_.reads.setting("money_limits"));
  if (check_s > 0 && (!_money_at || now.timestamp() - _money_at->timestamp() >= check_s)) {
    _money_at = now;
    try {
      co_await money_check(now);
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      LOG_WARN(log, "money check: {}", e.what());
    }
  }
}

boost::asio::awaitable<bool> Operations::tick_row(OrderRow o, const Timing& timing, DateTime now,
                                              std::set<std::string>* read_later) {
  const double age = age_of(o, now);
  if (manual_day_order(o)) {
    if (!accounts.drivers.order_driver(o.account_ref).paper) co_return false;
    const Json inst = o.inst.empty() ? Json() : loads(o.inst);
    const InstRef ref = inst.is_object() && !inst.empty() ? InstRef(inst) : InstRef();
    const DateTime placed = parse_ts(o.sent_at.empty() ? o.created_at : o.sent_at);
    const TimeOfDay time{now.astimezone(IST).time_of_day().to_duration()};
    if (now.astimezone(IST).date_str() > placed.astimezone(IST).date_str() ||
        time >= decisions_.calendar.contract_close(ref, now.astimezone(IST).date())) {
      co_await placement_.cancel(std::move(o), "day ended", read_later);
      co_return true;
    }
    co_return false;
  }
  if (o.purpose == Purpose::open) {
    if (!(age > timing.entry_timeout_s)) co_return false;
    co_await placement_.cancel(std::move(o), "entry timeout", read_later);
    co_return true;
  }
  const auto steps = static_cast<std::int64_t>(timing.steps.size());
  const std::int64_t next = o.step + 1;
  if (!(age > timing.exit_step_s * static_cast<double>(next))) co_return false;
  if (next < steps) {
    co_await placement_.reprice(std::move(o), timing.steps[static_cast<std::size_t>(next)].first, next);
    co_return true;
  }
  if (!_urgent_sent.insert(o.order_ref).second) co_return false;
  notify("urgent",
         fmt::format("Exit still not filled: {} {} {} at {} (kept working at {}%)", text(o.side), o.qty - o.filled_qty,
                     o.instrument().label(), o.price, timing.steps.back().second),
         nullptr, "exit_open", o.strategy, o.account_ref);
  co_return true;
}

}  // namespace executor
