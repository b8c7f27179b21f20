// Cancel and reprice of an order working at the broker. Neither sets the
// row's status: the book read that follows (or the order sync) does.
#include <fmt/format.h>

#include "executor/accounts/driver_accounts.h"
#include "executor/accounts/reads.h"
#include "executor/brokers/base.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/engine/desk/placement.h"
#include "executor/ledger/marks.h"

namespace executor {

namespace {

// Cancels the user asked for, directly or through a strategy close: group
// completion must not read them as a refusal nor unwind around them.
bool user_why(std::string_view why) { return why == "manual" || why == "manual_cancel_all" || why == "close"; }

}  // namespace

Order order_of(const OrderRow& o, const Instrument& inst, const Decimal& price) {
  Order order;
  order.order_ref = o.order_ref;
  order.inst = inst;
  order.side = o.side;
  order.qty = o.qty;
  order.price = price;
  order.product = o.product;
  order.tag = o.tag;
  order.filled_qty = o.filled_qty;
  return order;
}

bool OrderPlacement::cancel_unsent(const OrderRow& o) {
  auto event = orders_.mark_cancelled_unsent(o.order_ref, "cancelled before it was sent", stamp());
  if (!event) return false;
  emit("order", *event);
  return true;
}

boost::asio::awaitable<void> OrderPlacement::cancel(OrderRow o, std::string why, std::set<std::string>* read_later) {
  const brokers::BrokerDriver& d = accounts.drivers.order_driver(o.account_ref);
  const Instrument inst = o.instrument();
  // Written before the broker call, so that an order sync read of the
  // cancelled order never reaches group completion without it.
  if (user_why(why)) Marks(store).mark_user_cancel(o.order_ref);
  bool unsent = false;
  if (o.status == OrderStatus::new_) {
    unsent = cancel_unsent(o);
    if (!unsent) {
      // Placing took it meanwhile: cancel what the broker now holds.
      if (auto now = orders_.get(o.order_ref)) o = std::move(*now);
    }
  }
  if (!unsent) {
    try {
      const brokers::MasterRow sym = co_await accounts.reads.symbol(o.account_ref, inst, &d);
      // Arguments built before the co_await: GCC 12 destroys temporaries of
      // a conditional inside an awaited call twice.
      std::optional<Decimal> price = dec(o.price);
      if (!price || !price->is_finite()) price = Decimal(0);
      Order order = order_of(o, inst, *price);
      brokers::Account acct = accounts.drivers.account(o.account_ref);
      co_await d.fetch_cancel(std::move(acct), o.broker_order_id, std::move(order), sym,
                              order_sender(o.account_ref, true));
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      log::get("executor.engine")->info("cancel failed {}: {}", o.order_ref, e.what());
    }
  }
  store.audit("executor", "cancel", Json{{"order_ref", o.order_ref}, {"why", why}});
  if (unsent) {
    co_await tracking()._group_maybe_done(o.group_id);
    co_return;
  }
  if (read_later)
    read_later->insert(o.account_ref);
  else
    co_await tracking().read_and_apply(o.account_ref);
}

boost::asio::awaitable<void> OrderPlacement::reprice(OrderRow o, double pct, std::int64_t step) {
  const brokers::BrokerDriver& d = accounts.drivers.order_driver(o.account_ref);
  const Instrument inst = o.instrument();
  const Json reference = row_ref(o);
  std::optional<std::string> error;
  try {
    const Quote q = co_await quote(o.account_ref, inst, reference, o.purpose == Purpose::close, nullptr, o.created_at);
    const Decimal price = _limit(inst, o.side, q, pct);
    const brokers::MasterRow sym = co_await accounts.reads.symbol(o.account_ref, inst, &d);
    Order order = order_of(o, inst, price);
    brokers::Account acct = accounts.drivers.account(o.account_ref);
    const OrderAck ack = co_await d.fetch_modify(std::move(acct), o.broker_order_id, std::move(order), sym, o.qty,
                                                 price, order_sender(o.account_ref, o.purpose == Purpose::close));
    if (ack.ok) {
      update(o.order_ref, OrderChange{.price = dec_str(price), .step = step});
    } else {
      update(o.order_ref, OrderChange{.step = step, .message = ack.message});
    }
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    error = e.what();
  }
  if (!error) co_return;
  update(o.order_ref, OrderChange{.step = step});
  log::get("executor.engine")->info("reprice failed {}: {}", o.order_ref, *error);
}

}  // namespace executor
