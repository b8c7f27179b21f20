// The clean-up of paper orders a restart left working: the restored paper
// exchange is the record of what it still holds.
#include <fmt/format.h>

#include <map>
#include <set>

#include "executor/accounts/accounts.h"
#include "executor/brokers/paper/venue.h"
#include "executor/engine/desk/tracking.h"

namespace executor {

bool OrderTracking::adopt_by_tag(const OrderRow& o, const brokers::BrokerDriver& d,
                                 const std::map<std::pair<std::string, std::string>, std::string>& by_tag) {
  // A row marked "sent" may have reached the exchange before a stop that came
  // ahead of recording its id: the exchange then holds it under the row's tag.
  // A "new" row never went out.
  if (o.status == OrderStatus::new_ || o.tag.empty()) return false;
  auto it = by_tag.find({o.account_ref, d.make_tag(o.tag)});
  if (it == by_tag.end()) return false;
  if (orders_.broker_id_taken(o.account_ref, it->second)) return false;  // another row's order
  update(o.order_ref, OrderChange{.broker_order_id = it->second});
  return true;
}

int OrderTracking::paper_orphans() {
  // The restored exchange's order ids, and per account its orders by tag.
  std::set<std::string> held;
  std::map<std::pair<std::string, std::string>, std::string> by_tag;
  for (brokers::PaperVenue::HeldOrder& order : paper_.held_orders()) {
    held.insert(order.order_id);
    if (!order.tag.empty()) by_tag.emplace(std::pair{std::move(order.account), std::move(order.tag)}, order.order_id);
  }
  int n = 0;
  for (OrderRow& o : orders_.working()) {
    const brokers::BrokerDriver* d = nullptr;
    try {
      d = &accounts.order_driver(o.account_ref);
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      continue;
    }
    if (!d->paper) continue;
    if (!o.broker_order_id.empty() && held.contains(o.broker_order_id)) continue;
    if (o.broker_order_id.empty() && adopt_by_tag(o, *d, by_tag)) continue;
    if (o.broker_order_id.empty())
      update(o.order_ref, OrderChange{.status = OrderStatus::failed,
                                      .message = "not placed: the executor restarted while sending it (paper)"});
    else
      update(o.order_ref,
             OrderChange{.status = OrderStatus::cancelled, .message = "lost when the executor restarted (paper)"});
    ++n;
  }
  if (n > 0) {
    const bool many = n != 1;
    notify("warn", fmt::format("{} paper order{} still working before the restart {} closed out (the paper exchange "
                               "had lost {}). Check the positions of the systems involved.",
                               n, many ? "s" : "", many ? "were" : "was", many ? "them" : "it"));
    store.audit("executor", "paper_orphans", Json{{"orders", n}});
  }
  return n;
}

}  // namespace executor
