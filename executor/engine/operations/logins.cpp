// Logins and the positions they leave exposed: exits that failed for want of
// a login are sent again once the account logs in, and live accounts that
// hold positions without a login are warned once a day.
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/reads.h"
#include "executor/core/json_reader.h"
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
#include "executor/ledger/positions.h"
#include "executor/ledger/strategies.h"
#include "executor/net/loop.h"
#include "executor/store/kv/kv.h"

namespace executor {

namespace {

// Whether the calling thread is running the loop of `ex`. An executor of
// another kind cannot say, and is taken to be the caller's own.
bool on_loop_of(const boost::asio::any_io_executor& ex) {
  const auto* io = ex.target<boost::asio::io_context::executor_type>();
  return !io || io->running_in_this_thread();
}

// The marks of logins in the key-value map, each set once with when: an
// account warned that day of positions held without a login, and a failed
// exit taken up again after one. Each is false when it was set already.
class LoginMarks {
 public:
  explicit LoginMarks(Store& store) : store_(store) {}

  bool warn_once(const std::string& day, const std::string& ref, const std::string& at) {
    return set_once("logged_out_positions:" + day + ":" + ref, at);
  }
  bool retry_once(const std::string& order_ref, const std::string& at) {
    return set_once("exit_retry:" + order_ref, at);
  }

 private:
  bool set_once(const std::string& key, const std::string& at) {
    if (reader::counts(store_.kv().get(key, nullptr))) return false;
    store_.kv().put(key, at);
    return true;
  }

  Store& store_;
};

// The closing quantity still held on the side a failed exit closes.
std::int64_t still_held(Side side, std::int64_t qty, std::int64_t held) {
  const std::int64_t open = side == Side::sell ? held : -held;
  return std::min(qty, std::max<std::int64_t>(0, open));
}

}  // namespace

void Operations::on_login(const std::string& ref) {
  if (!ex_ || !on_loop_of(ex_)) return;
  placement_.spawn([](Operations& self, std::string r) -> boost::asio::awaitable<void> {
    co_await self._retry_exits(std::move(r));
  }(*this, ref));
}

std::vector<std::string> Operations::check_logged_out_positions() {
  const std::string today = clock.local_now().date_str();
  std::vector<std::string> warned;
  for (const AccountRow& row :
       accounts.rows.rows({.enabled_only = true, .brokers_only = true, .live_only = true, .with_roles = false})) {
    if (decisions_.decider.logged_in(row)) continue;
    const std::string& ref = row.account_ref;
    const std::int64_t n = Positions(store).open_count(ref);
    if (n == 0 || !LoginMarks(store).warn_once(today, ref, stamp())) continue;
    notify("warn",
           fmt::format("{} is not logged in but holds {} open position{}. Log in to it so its exits can go out.",
                       row.label, n, n > 1 ? "s" : ""),
           nullptr, "logged_out_with_positions", "", ref);
    warned.push_back(ref);
  }
  return warned;
}

boost::asio::awaitable<std::vector<std::string>> Operations::_retry_exits(std::string ref) {
  std::vector<std::string> sent;
  const std::optional<AccountRow> acct = accounts.rows.get(ref);
  if (!acct || !decisions_.decider.logged_in(*acct)) co_return sent;
  const DateTime now = clock.local_now();
  const std::string day = now.date_str();

  const std::vector<OrderRow> failed =
      Orders(store).failed_exits(ref, day, std::vector<std::string_view>(LOGIN_WORDS.begin(), LOGIN_WORDS.end()));
  // Only a row stored as paper has the paper account's window.
  const AccountMode mode = mode_of(acct->mode_word).value_or(AccountMode::live);
  const std::string label = acct->label;
  for (const OrderRow& o : failed) {
    // Marked before the tests: an exit they skip is not taken up again.
    if (!LoginMarks(store).retry_once(o.order_ref, stamp())) continue;
    const Json inst_map = o.inst.empty() ? Json() : loads(o.inst);
    const InstRef window_inst = inst_map.is_object() && !inst_map.empty() ? InstRef(inst_map) : InstRef();
    if (!decisions_.reads.in_window(mode, "close", now, window_inst)) continue;
    const auto [booked, pending] = registry_.book_qty(o.strategy, ref, o.inst_key);
    const std::int64_t qty = still_held(o.side, o.qty, booked + pending);
    if (qty <= 0) continue;

    // A strategy removed since keeps its id as its name; the journal makes
    // its order tags from the id.
    std::optional<Strategy> stored = Strategies(store).get(o.strategy);
    Strategy s;
    if (stored) {
      s = std::move(*stored);
    } else {
      s.id = o.strategy;
      s.name = o.strategy;
    }
    const Instrument inst = o.instrument();
    const std::vector<OrderRow> rows = placement_.journal(
        (o.alert_id.empty() ? o.order_ref : o.alert_id) + ":after_login", s, ref,
        {Planned{inst, o.side, qty, Purpose::close, Json::object()}}, o.product.empty() ? "NRML" : o.product);
    if (rows.empty()) continue;
    placement_.spawn(placement_.execute_group(rows.front().group_id));
    sent.push_back(rows.front().order_ref);
    notify("info",
           fmt::format("Exit sent again after login: {} {} {} on {} (it failed earlier because the account was not "
                       "logged in)",
                       text(o.side), qty, inst.label(), label),
           nullptr, std::nullopt, o.strategy, ref);
  }
  co_return sent;
}

}  // namespace executor
