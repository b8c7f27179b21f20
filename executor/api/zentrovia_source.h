// The signal-service source panel: the users' pasted keys, the operator, the
// book sharing and the source's switches, saved in one checked step; and the
// replay of missed alerts on demand.
#pragma once
#include "executor/net/http_server.h"

namespace executor {
class Core;

// Rows 97 and 98 of the route table.
void add_signal_source_routes(Core& core, net::HttpServer& app);

}  // namespace executor
