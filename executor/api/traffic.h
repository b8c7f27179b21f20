// The traffic journal view: the journal's rows newest first, filtered by
// exact column values, with the values to filter by.
#pragma once
#include "executor/net/http_server.h"

namespace executor {
class Core;

// Most rows one page returns, whatever the caller asks for.
inline constexpr long long TRAFFIC_MAX_ROWS = 2000;
inline constexpr long long TRAFFIC_PAGE = 300;

// Row 88 of the route table.
void add_traffic_routes(Core& core, net::HttpServer& app);

}  // namespace executor
