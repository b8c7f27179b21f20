// The money routes: every account's funds at once, one account's own broker
// book beside the executor's orders and positions, mark-to-market, and the
// lifting of a money-limit stop.
#pragma once
#include <string>
#include <vector>

#include "executor/core/json.h"
#include "executor/net/http_server.h"

namespace executor {
class Core;

// Broker orders, largest numeric id first, then the other ids; ties by
// placed_at, then by the id text, all descending.
void sort_broker_orders(std::vector<Json>& orders);

// Rows 83 to 87 of the route table.
void add_money_routes(Core& core, net::HttpServer& app);

}  // namespace executor
