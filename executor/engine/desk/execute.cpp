// The order journal and group execution: every order is an orders row before
// any broker call, and one task per group places its rows, buys first.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <chrono>
#include <stdexcept>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/driver_accounts.h"
#include "executor/brokers/base.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/engine/desk/placement.h"
#include "executor/engine/registry/registry.h"
#include "executor/store/settings.h"

namespace executor {

namespace {

// The planned quantity cut into slices of whole lots under the freeze limit.
std::int64_t slice_size(std::int64_t cap, std::int64_t lot, std::int64_t qty) {
  std::int64_t size = cap > 0 ? (cap / lot) * lot : qty;
  return size <= 0 ? lot : size;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

OrderPlacement::OrderPlacement(Store& store, Clock& clock, const DeskAccounts& accounts, Notices& notices,
                               StrategyRegistry& registry, DecisionReads& reads, net::AsyncMutex& decisions,
                               boost::asio::any_io_executor ex)
    : DeskCollaborators(store, clock, accounts, notices, registry, reads),
      lock(decisions),
      orders_(store),
      tasks_(ex),
      mono_(steady_seconds) {}

OrderFollowUp& OrderPlacement::tracking() {
  if (!follow_up_) throw std::logic_error("the order tracking is not set");
  return *follow_up_;
}

void OrderPlacement::update(const std::string& order_ref, const OrderChange& change) {
  emit("order", orders_.apply(order_ref, change, stamp()));
}

void OrderPlacement::forget_order_counts() {
  order_counts_.clear();
  counts_started_ = false;
}

std::vector<OrderRow> OrderPlacement::journal(const std::string& alert_id, const Strategy& s, const std::string& ref,
                                              const std::vector<Planned>& planned, const std::string& product) {
  const std::string group = new_id("g");
  const bool slicing = [&] {
    const std::shared_ptr<const Json> orders = setting("orders");
    const Json* v = reader::member(*orders, "slice_above_freeze");
    return !v || v->is_null() || reader::counts(v);
  }();
  // Without its own code (a strategy row since removed) the tag takes one
  // made from the id, so tags of different strategies stay apart.
  const std::string code = s.code && !s.code->empty() ? *s.code : registry_.new_code(s.id);
  std::vector<OrderRow> rows;
  std::int64_t n = count_orders(s.id);
  for (const Planned& p : planned) {
    const std::string key = p.inst.key(), inst = inst_text(p.inst);
    const std::string message = dumps(Json{{"ref", p.ref.is_object() ? p.ref : Json::object()}});
    const std::int64_t lot = std::max<std::int64_t>(1, p.inst.lot_size());
    const std::int64_t size = slice_size(slicing ? freeze_limit(p.inst) : 0, lot, p.qty);
    for (std::int64_t left = p.qty; left > 0;) {
      const std::int64_t q = std::min(size, left);
      left -= q;
      OrderRow& o = rows.emplace_back();
      o.order_ref = new_id("o");
      o.alert_id = alert_id;
      o.strategy = s.id;
      o.account_ref = ref;
      o.inst_key = key;
      o.inst = inst;
      o.side = p.side;
      o.qty = q;
      o.product = product;
      o.tag = fmt::format("{}{:05}", code, ++n);
      o.purpose = p.purpose;
      o.status = OrderStatus::new_;
      o.message = message;
      o.created_at = o.updated_at = stamp();
      o.group_id = group;
    }
  }
  std::optional<std::int64_t> newest;
  auto insert_all = [&] {
    for (const OrderRow& o : rows) newest = orders_.insert(o);
  };
  // One row is written whole or not at all; several need a savepoint, so
  // that a failing one leaves none of the others. A savepoint copies every
  // page it changes aside, so a single row goes without.
  if (rows.size() > 1)
    store.transaction(insert_all);
  else
    insert_all();
  order_counts_[s.id] = n;
  // A new row has the highest rowid there is.
  counted_at_ = newest ? OrdersMark{*newest, store.rollbacks()} : orders_mark();
  counted_version_ = orders_.version();
  return rows;
}

const std::string& OrderPlacement::inst_text(const Instrument& inst) {
  if (!inst_text_ || inst_text_->first != inst) inst_text_.emplace(inst, dumps(inst.to_dict()));
  return inst_text_->second;
}

OrderPlacement::OrdersMark OrderPlacement::orders_mark() {
  return OrdersMark{orders_.newest_rowid(), store.rollbacks()};
}

std::int64_t OrderPlacement::count_orders(const std::string& sid) {
  // Unless the orders table changed since, the counts stand as they are.
  if (const std::uint64_t version = orders_.version(); !counts_started_ || version != counted_version_) {
    recount_orders();
    counted_version_ = version;
  }
  if (auto known = order_counts_.find(sid); known != order_counts_.end()) return known->second;
  if (counts_whole_) return 0;
  return order_counts_[sid] = orders_.count_of(sid);
}

void OrderPlacement::recount_orders() {
  const OrdersMark mark = orders_mark();
  if (!counts_started_) {
    counts_started_ = counts_whole_ = true;
    for (auto& [strategy, n] : orders_.counts_by_strategy()) order_counts_[strategy] = n;
  } else if (mark.rollbacks != counted_at_.rollbacks || mark.newest < counted_at_.newest) {
    order_counts_.clear();
    counts_whole_ = false;
  } else if (mark.newest > counted_at_.newest) {
    for (auto& [strategy, n] : orders_.counts_by_strategy_after(counted_at_.newest)) {
      if (auto known = order_counts_.find(strategy); known != order_counts_.end())
        known->second += n;
      else if (counts_whole_)
        order_counts_[strategy] = n;
    }
  }
  counted_at_ = mark;
}

void OrderPlacement::spawn(boost::asio::awaitable<void> op) {
  tasks_.spawn([](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<void> {
    try {
      co_await std::move(inner);
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      LOG_ERROR(log::get("executor.engine"), "engine task failed: {}", e.what());
    }
  }(std::move(op)));
}

void OrderPlacement::spawn_next_turn(boost::asio::awaitable<void> op) {
  spawn([](boost::asio::awaitable<void> run, Store& store) -> boost::asio::awaitable<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    // Two turns: the decision that spawned it asks for its sync in the
    // next one. This asks after it, so the decision is answered first.
    for (int turn = 0; turn < 2; ++turn) {
      auto next_turn = boost::asio::post(ex, boost::asio::use_awaitable);
      co_await std::move(next_turn);
    }
    try {
      auto synced = net::finished_elsewhere([&store](net::Finish done) { store.sync_log_apart(std::move(done)); });
      co_await std::move(synced);
    } catch (const DbError&) {
      // The decision's caller is told of the failure; its orders go out
      // as they would have, and a live order's synced sent mark covers it.
    }
    co_await std::move(run);
  }(std::move(op), store));
}

boost::asio::awaitable<void> OrderPlacement::execute_group(std::string group_id, std::optional<double> late_entry) {
  std::vector<OrderRow> buys, sells;
  for (OrderRow& row : orders_.group(group_id)) (row.side == Side::buy ? buys : sells).push_back(std::move(row));
  if (buys.empty() && sells.empty()) co_return;
  const std::string ref = (buys.empty() ? sells : buys).front().account_ref;
  auto log = log::get("executor.engine");
  held_notices_.try_emplace(group_id);
  // A task ended early (a cancellation) holds nothing back.
  struct Release {
    OrderPlacement& p;
    const std::string& group;
    ~Release() { p.held_notices_.erase(group); }
  } release{*this, group_id};

  // One row's unexpected error fails that row (when it never left) and the
  // rest of the group still goes out.
  auto place = [&](const OrderRow& row) -> boost::asio::awaitable<void> {
    std::optional<std::string> error;
    try {
      co_await send_new(row, late_entry);
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      error = e.what();
    }
    if (!error) co_return;
    LOG_ERROR(log, "placing {} failed: {}", row.order_ref, *error);
    if (orders_.status(row.order_ref) != OrderStatus::new_) co_return;
    fail_unplaced(row, *error);
  };

  for (const OrderRow& row : buys) co_await place(row);
  if (!buys.empty() && !sells.empty()) {
    const Json timing = *setting("timing");
    const Json* v = reader::member(timing, "buys_first_wait_s");
    auto d = v ? dec(*v) : std::nullopt;
    const double limit = d && d->is_finite() ? d->to_double() : 5.0;
    const double start = mono();
    while (mono() - start < limit) {
      try {
        co_await tracking().read_and_apply(ref);
      } catch (const std::exception& e) {
        if (net::is_cancellation(e)) throw;
        LOG_WARN(log, "order book poll for {} failed: {}", ref, e.what());
      }
      bool done = true;
      for (const OrderRow& b : buys) {
        const std::optional<OrderStatus> st = orders_.status(b.order_ref);
        if (!st || is_working(*st)) done = false;
      }
      if (done) break;
      co_await net::sleep_for(0.5);
    }
  }
  for (const OrderRow& row : sells) co_await place(row);
  release_notices(group_id);
  co_await tracking()._group_maybe_done(group_id);
}

void OrderPlacement::notify_order(const OrderRow& row, const std::string& level, const std::string& text,
                                  const std::string& problem) {
  if (auto held = held_notices_.find(row.group_id); held != held_notices_.end() && row.purpose == Purpose::open) {
    held->second.push_back(HeldNotice{level, text, problem});
    return;
  }
  notify(level, text, nullptr, problem, row.strategy, row.account_ref);
}

void OrderPlacement::release_notices(const std::string& group_id) {
  auto held = held_notices_.find(group_id);
  if (held == held_notices_.end()) return;
  std::vector<HeldNotice> notices = std::move(held->second);
  held_notices_.erase(held);
  if (notices.empty()) return;
  const std::vector<OrderRow> rows = orders_.group(group_id);
  const bool none_out = std::all_of(rows.begin(), rows.end(), [](const OrderRow& r) {
    return r.purpose != Purpose::open ||
           ((r.status == OrderStatus::rejected || r.status == OrderStatus::failed) && r.filled_qty == 0);
  });
  const OrderRow& first = rows.front();
  for (const HeldNotice& n : notices) {
    // The entry's rejection is the trader's one notice of a group none of
    // whose entries went out; the service still hears of each refusal.
    if (none_out)
      notices_.report(n.level, n.text, n.problem, first.strategy, first.account_ref);
    else
      notify(n.level, n.text, nullptr, n.problem, first.strategy, first.account_ref);
  }
}

void OrderPlacement::fail_unplaced(const OrderRow& row, const std::string& error) {
  update(row.order_ref, OrderChange{.status = OrderStatus::failed, .message = "not placed: " + error});
  const std::string label = Instrument::from_key(row.inst_key).label();
  notify_order(row, "error", with_settling(row, fmt::format("Order not placed ({}): {}", label, error)),
               "order_failed");
  _after_failure(row);
}

int OrderPlacement::resume_orders() {
  int changed = 0, failed = 0;
  std::set<std::string> groups;
  for (const OrderRow& row : orders_.unanswered()) {
    if (accounts.drivers.order_driver(row.account_ref).paper) continue;
    ++changed;
    if (row.status == OrderStatus::sent) {
      update(row.order_ref,
             OrderChange{.status = OrderStatus::unknown, .message = "no reply: the executor stopped during the call"});
      continue;
    }
    update(row.order_ref,
           OrderChange{.status = OrderStatus::failed, .message = "not placed: the executor stopped before sending it"});
    _after_failure(row);
    ++failed;
    groups.insert(row.group_id);
  }
  if (failed)
    notify("warn", fmt::format("{} order(s) were not placed because the executor stopped before sending them", failed),
           nullptr, "order_failed");
  for (const std::string& g : groups) spawn(tracking()._group_maybe_done(g));
  tracking().resume_group_ends();
  return changed;
}

}  // namespace executor
