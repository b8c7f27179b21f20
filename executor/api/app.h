// The web application of one Core: its start and stop hook and the route
// table, registered in one fixed order (the order in which requests are
// matched). Handlers reach the components through the Core; they read its
// local token and bind address when a request arrives.
#pragma once
#include "executor/net/http_server.h"

namespace executor {
class Core;

// Installs the hook and every route on `app`, which keeps them for its life;
// `core` must outlive it.
void create_app(Core& core, net::HttpServer& app);

}  // namespace executor
