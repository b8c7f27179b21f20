// The strategy routes: save a strategy's settings, name and state, delete
// it, close its positions, the three kill switches, answers to held plans,
// and adoption of a position held at the broker.
#pragma once
#include "executor/net/http_server.h"

namespace executor {
class Core;

// Rows 89 to 94 of the route table.
void add_strategy_routes(Core& core, net::HttpServer& app);

}  // namespace executor
