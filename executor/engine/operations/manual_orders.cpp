// Manual order execution: the broker calls behind a manual operation that
// has already answered. Rows go strictly one after another; a priced call
// places each at exactly the user's price, without quote, band or notice.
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
#include "executor/engine/records/ids.h"
#include "executor/engine/registry/registry.h"
#include "executor/ledger/orders.h"
#include "executor/net/loop.h"

namespace executor {

boost::asio::awaitable<void> Operations::_execute_manual(std::vector<OrderRow> orders, std::optional<Decimal> price) {
  for (const OrderRow& row : orders) {
    // A row that escapes with an unexpected error never stays "new" (a
    // restart would fail it much later); the next rows still go out.
    std::optional<std::string> error;
    try {
      if (price)
        co_await place_at(row, *price);
      else
        co_await placement_.send_new(row);
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      error = e.what();
    }
    if (!error) continue;
    LOG_ERROR(log::get("executor.engine"), "placing {} failed: {}", row.order_ref, *error);
    if (Orders(store).status(row.order_ref) != OrderStatus::new_) continue;
    if (price)
      placement_.mark_failed(row.order_ref, "not placed: " + *error);
    else
      placement_.fail_unplaced(row, *error);
  }
}

boost::asio::awaitable<void> Operations::place_at(OrderRow row, Decimal price) {
  const Instrument inst = row.instrument();
  const std::string ref = row.account_ref;
  if (ref.empty()) throw std::runtime_error("the order names no account");
  if (placement_.expired(inst)) {
    placement_.mark_failed(row.order_ref, "contract expired on " + *inst.expiry());
    co_return;
  }
  if (std::optional<std::string> over = placement_.paper_contract_over(ref, inst)) {
    placement_.mark_failed(row.order_ref, *over);
    co_return;
  }
  const brokers::BrokerDriver* od = nullptr;
  brokers::MasterRow sym;
  brokers::Account acct;
  std::optional<std::string> error;
  try {
    od = &accounts.drivers.order_driver(ref);
    sym = co_await accounts.reads.symbol(ref, inst, od);
    acct = accounts.drivers.account(ref);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    error = e.what();
  }
  if (error) {
    placement_.mark_failed(row.order_ref, *error);
    co_return;
  }
  Order order = order_of(row, inst, price);
  if (co_await placement_.place_marked(row, *od, std::move(acct), std::move(order), std::move(sym), true))
    co_await tracking_.read_and_apply(ref);
}

}  // namespace executor
