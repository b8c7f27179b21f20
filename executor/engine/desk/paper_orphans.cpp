// The clean-up of paper orders a restart left working: the restored paper
// exchange is the record of what it still holds.
#include <fmt/format.h>

#include <map>
#include <set>

#include "executor/accounts/driver_accounts.h"
#include "executor/brokers/base.h"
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
  for (brokers::PaperVenue::HeldOrder& order : accounts.paper.held_orders()) {
    held.insert(order.order_id);
    if (!order.tag.empty()) by_tag.emplace(std::pair{std::move(order.account), std::move(order.tag)}, order.order_id);
  }
  int n = 0, unsent_closes = 0, lost = 0;
  std::set<std::string> groups;
  for (OrderRow& o : orders_.working()) {
    const brokers::BrokerDriver* d = nullptr;
    try {
      d = &accounts.drivers.order_driver(o.account_ref);
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      continue;
    }
    if (!d->paper) continue;
    if (!o.broker_order_id.empty() && held.contains(o.broker_order_id)) continue;
    if (o.broker_order_id.empty() && adopt_by_tag(o, *d, by_tag)) continue;
    ++n;
    if (!o.broker_order_id.empty()) {
      update(o.order_ref,
             OrderChange{.status = OrderStatus::cancelled, .message = "lost when the executor restarted (paper)"});
      ++lost;
      continue;
    }
    // Without a broker id the exchange never had it: a refused placement,
    // whose group's end corrects its alert and says so once per account.
    update(o.order_ref,
           OrderChange{.status = OrderStatus::failed, .message = std::string(NEVER_SENT)});
    placement_._after_failure(o);
    if (o.purpose != Purpose::open) ++unsent_closes;
    groups.insert(o.group_id);
  }
  // An entry's group tells of itself when it ends; closes and lost orders
  // have no such notice.
  if (unsent_closes > 0)
    notify("warn", fmt::format("{} paper closing order{} never sent (the executor stopped before sending {}); the "
                               "positions stay open until closed again.",
                               unsent_closes, unsent_closes == 1 ? " was" : "s were", unsent_closes == 1 ? "it" : "them"),
           nullptr, "order_failed");
  if (lost > 0)
    notify("warn", fmt::format("{} paper order{} still working before the restart {} closed out (the paper exchange "
                               "had lost {}). Check the positions of the systems involved.",
                               lost, lost == 1 ? "" : "s", lost == 1 ? "was" : "were", lost == 1 ? "it" : "them"));
  if (n > 0) store.audit("executor", "paper_orphans", Json{{"orders", n}});
  for (const std::string& g : groups) placement_.spawn(_group_maybe_done(g));
  return n;
}

}  // namespace executor
