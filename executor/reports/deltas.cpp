// Deltas within moments: order and fill events mark what changed; one flush
// task gathers them for a moment and sends one orders delta, one trades
// delta per account and asks for fresh positions; each order-book read
// reports the broker's extra orders that changed.
#include "executor/accounts/account_rows.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/ledger/views.h"
#include "executor/reports/reporter.h"
#include "executor/store/store.h"

namespace executor::reports {

namespace {

// Collects order and fill events in two sets, _dirty_orders and _dirty_fills, and lets one flush
// task at a time turn them into frames. start_flush does nothing while that task runs, because its
// loop looks at the sets again after each pass. Position and book reports have one task per
// account: a position request made meanwhile causes another round, a book read made meanwhile is
// skipped. The tasks log their errors and rethrow cancellation.
bool running(const net::Task& t) { return t.valid() && !t.done(); }

}  // namespace

// An empty account name is treated like an unknown order, so callers have only one case to test.
std::optional<std::string> Reporter::order_account(const std::string& order_ref) {
  std::optional<std::string> ref = Views(store).order_account(order_ref);
  if (!ref || ref->empty()) return std::nullopt;
  return ref;
}

// Absent also for an account that exists but is not among the reported ones.
std::optional<AccountRow> Reporter::reported_row(const std::string& ref) {
  for (AccountRow& r : account_rows())
    if (r.account_ref == ref) return std::move(r);
  return std::nullopt;
}

void Reporter::_on_event(const std::string& kind, const Json& data) {
  if ((kind != "order" && kind != "fill") || !enabled()) return;
  const Json& order_ref = reader::member_or_null(data, "order_ref");
  std::optional<std::string> ref;
  if (!order_ref.is_null()) ref = reader::text(order_ref);
  // An event without an order_ref enters as an empty optional. That still starts a flush, and
  // _flush_once leaves it out when it gathers the refs.
  _dirty_orders.insert(ref);
  if (kind == "fill" && ref)
    if (auto acct = order_account(*ref)) _dirty_fills.insert(std::move(*acct));
  start_flush();
}

void Reporter::start_flush() {
  if (running(_flush_task)) return;
  _flush_task = tasks_->spawn(_flush());
}

boost::asio::awaitable<void> Reporter::_flush() {
  for (;;) {
    auto gathering = net::sleep_for(FLUSH_GATHER_S);
    co_await std::move(gathering);
    // The task ends only when a whole gathering pause brought nothing; marks set during a pass are
    // found here and get a pass of their own.
    if (_dirty_orders.empty() && _dirty_fills.empty()) co_return;
    try {
      auto pass = _flush_once();
      co_await std::move(pass);
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      LOG_WARN(log::get("executor.reports"), "reports flush: {}", e.what());
    }
  }
}

boost::asio::awaitable<void> Reporter::_flush_once() {
  // Taken before the first suspension: what arrives meanwhile is the next pass's.
  const auto orders = std::exchange(_dirty_orders, {});
  const auto fills = std::exchange(_dirty_fills, {});
  const Json ids = _zentrovia_ids();
  std::map<std::string, AccountRow> reported;
  for (AccountRow& r : account_rows()) reported.emplace(r.account_ref, std::move(r));
  std::set<std::string> refs;
  for (const auto& ref : orders)
    if (ref) refs.insert(*ref);
  Json rows = Json::array();
  for (const Json& o : _local_orders("", refs)) {
    auto it = reported.find(reader::text_at(o, "account_ref"));
    // An order whose account is not reported is still sent, built with an empty row.
    rows.push_back(local_order(o, ids, it == reported.end() ? AccountRow{} : it->second));
  }
  if (!rows.empty()) {
    const auto n = static_cast<std::int64_t>(rows.size());
    Json frame = object_of("t", "report", "type", "orders", "at", _now(), "snapshot", false, "orders", std::move(rows));
    auto sending = send(std::move(frame), "orders-delta", n);
    co_await std::move(sending);
  }
  for (const std::string& acct : fills) {
    const std::string key = "fill_id:" + acct;
    // The number of the last fill reported for this account, absent if none is on record yet.
    std::optional<std::int64_t> mark;
    if (auto it = _last.find(key); it != _last.end()) mark = reader::int_of_text(it->second);
    Json picked = Json::array();
    for (Json& t : trades(acct, mark.value_or(0))) {
      const std::string id = reader::text_at(t, "fill_id");
      // A fill id is one leading character followed by a number, so "f120" gives 120.
      const auto n = id.size() > 1 ? reader::int_of_text(std::string_view(id).substr(1)) : std::nullopt;
      // With a mark of 118, fill 120 is new and 118 is not. Without a mark only fills of the
      // orders changed in this pass count, so an account's first delta does not carry all its
      // earlier trades.
      const bool fresh = mark ? n && *n > *mark : refs.contains(reader::text_at(t, "local_ref"));
      if (fresh) picked.push_back(std::move(t));
    }
    if (!picked.empty()) {
      const std::string last_id = reader::text_at(picked.back(), "fill_id").substr(1);
      const auto n = static_cast<std::int64_t>(picked.size());
      Json frame =
          object_of("t", "report", "type", "trades", "at", _now(), "snapshot", false, "trades", std::move(picked));
      auto sending = send(std::move(frame), "trades-delta", n);
      co_await std::move(sending);
      // Moved forward only after the send has finished without an exception, to the id of the last
      // trade picked.
      keep(key, last_id);
    }
    // Asked for even when no trade was picked, since the fill may have changed the position
    // anyway.
    if (reported.contains(acct)) _positions_soon(acct);
  }
}

void Reporter::_positions_soon(const std::string& ref) {
  auto it = _pos_tasks.find(ref);
  if (it != _pos_tasks.end() && running(it->second)) {
    // The running task may already have read the positions, so it is told to go round once more.
    // Any number of requests in that time lead to one extra round.
    _pos_again.insert(ref);
    return;
  }
  _pos_tasks[ref] = tasks_->spawn(_positions_task(ref));
}

boost::asio::awaitable<void> Reporter::_positions_task(std::string ref) {
  do {
    // Cleared before the positions are read, so a request arriving during the send survives until
    // the loop condition and is not lost.
    _pos_again.erase(ref);
    try {
      std::optional<AccountRow> row = reported_row(ref);
      // In a do-while loop this jumps to the condition, so an account no longer reported ends the
      // task unless it was asked for again.
      if (!row) continue;
      std::int64_t n = 0;
      auto sending = send_positions(std::move(*row), n);
      co_await std::move(sending);
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      LOG_WARN(log::get("executor.reports"), "reports positions {}: {}", ref, e.what());
    }
  } while (_pos_again.contains(ref));
}

void Reporter::_on_book(const std::string& ref, const std::vector<OrderState>& book) {
  if (!enabled()) return;
  auto it = _book_tasks.find(ref);
  // A read during the account's running report gets none of its own.
  if (it != _book_tasks.end() && running(it->second)) return;
  // The lambda captures nothing and takes everything as parameters: a coroutine copies its
  // parameters into its own frame, while captures would vanish with the temporary lambda at the
  // first suspension. The book is copied for the same reason, as the caller's vector may be gone
  // by then.
  _book_tasks[ref] = tasks_->spawn(
      [](Reporter* self, std::string account, std::vector<OrderState> rows) -> boost::asio::awaitable<void> {
        try {
          auto reporting = self->_book_report(account, std::move(rows));
          co_await std::move(reporting);
        } catch (const std::exception& e) {
          if (net::is_cancellation(e)) throw;
          LOG_WARN(log::get("executor.reports"), "reports book {}: {}", account, e.what());
        }
      }(this, ref, book));
}

}  // namespace executor::reports
