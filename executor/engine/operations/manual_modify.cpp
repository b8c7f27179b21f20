// Manual modify of one working order: only the user's own manual orders (and
// the price of a manual limit close) may change. Unlike a placement, the
// broker's answer is awaited, within a time limit, and is the result.
#include "executor/accounts/driver_accounts.h"
#include "executor/accounts/reads.h"
#include "executor/brokers/base.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/engine/calendar/calendar.h"
#include "executor/engine/decider/decider.h"
#include "executor/engine/desk/desk.h"
#include "executor/engine/desk/desk_port.h"
#include "executor/engine/notices/notices.h"
#include "executor/engine/operations/manual_ops.h"
#include "executor/engine/operations/operations.h"
#include "executor/engine/records/ids.h"
#include "executor/engine/registry/registry.h"
#include "executor/ledger/orders.h"
#include "executor/net/loop.h"

namespace executor {

namespace {

using manual_ops::order_item;
using manual_ops::refused;

// The longest wait for the broker's answer to a modify, pacing included.
constexpr double MODIFY_TIMEOUT_S = 6.0;

}  // namespace

boost::asio::awaitable<Json> Operations::_manual_modify(Json b, std::string ref) {
  std::optional<OrderRow> o;
  o = Orders(store).get_on(reader::text_or_empty(reader::member(b, "order_ref")), ref);
  const Json* order_id = reader::member(b, "order_id");
  if (!o && !reader::blank(order_id)) {
    auto [found, why] = co_await tracking_.outside_order(ref, *order_id);
    if (!found) co_return refused(why.empty() ? "order_not_found" : why);
    o = std::move(found);
  }
  if (!o) co_return refused("order_not_found");
  const bool user_close = o->alert_id.starts_with("manual_limit_close:");
  if (!((o->strategy == "manual" && o->purpose == Purpose::open) || user_close)) co_return refused("strategy_order");
  if (o->status != OrderStatus::open || o->broker_order_id.empty()) co_return refused("order_not_open");
  const Json* new_qty = reader::member(b, "qty");
  const Json* new_price = reader::member(b, "price");
  if (user_close && !reader::blank(new_qty)) co_return refused("close_price_only");

  const Instrument inst = o->instrument();
  std::int64_t qty = 0;
  std::optional<Decimal> price;
  try {
    qty = manual_ops::qty(new_qty).value_or(o->qty);
    // A price text that is no number reads as none and is refused below.
    price = reader::blank(new_price) ? dec(o->price) : manual_ops::price(new_price, false);
  } catch (const std::exception&) {
    co_return refused("bad_order");
  }
  if (reader::blank(new_qty) && reader::blank(new_price)) co_return refused("bad_order");
  if (!price || !price->is_finite() || !(*price > Decimal(0)) || qty <= 0) co_return refused("bad_order");
  if (inst.lot_size() != 0 && qty % inst.lot_size() != 0) co_return refused("not_whole_lots");
  if (qty <= o->filled_qty) co_return refused("qty_below_filled");
  if (const std::int64_t limit = placement_.freeze_limit(inst); limit != 0 && qty > limit)
    co_return refused("above_freeze_qty");

  const brokers::BrokerDriver& d = accounts.drivers.order_driver(ref);
  OrderAck ack;
  try {
    const brokers::MasterRow sym = co_await accounts.reads.symbol(ref, inst, &d);
    // The order as it stands at the broker; the new quantity and price go
    // beside it (a broker may need its current quantity to change it).
    Order order = order_of(*o, inst, *price);
    ack = co_await net::with_timeout(d.fetch_modify(accounts.drivers.account(ref), o->broker_order_id, std::move(order),
                                                    sym, qty, *price, placement_.order_sender(ref)),
                                     MODIFY_TIMEOUT_S);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    // A time-out has no text of its own to show.
    const std::string error = dynamic_cast<const net::TimeoutError*>(&e) ? "" : cut_utf8(e.what(), 200);
    store.audit("executor", "manual_modify_failed", Json{{"order_ref", o->order_ref}, {"error", error}});
    co_return refused("modify_failed", error);
  }
  if (!ack.ok) co_return refused("broker_rejected", ack.message);
  placement_.update(o->order_ref, OrderChange{.qty = qty, .price = dec_str(*price)});
  store.audit("executor", "manual_modify", Json{{"order_ref", o->order_ref}, {"qty", qty}, {"price", dec_str(*price)}});
  placement_.spawn_next_turn([](Operations& en, std::string acct) -> boost::asio::awaitable<void> {
    co_await en.tracking_.read_and_apply(std::move(acct));
  }(*this, ref));
  co_return Json{{"result", "traded"}, {"orders", Json::array({order_item(ref, o->order_ref)})}};
}

}  // namespace executor
