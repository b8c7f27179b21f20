// The resync routes: start a full resync of one account or of all, and show
// the one under way and the last that completed. The work is the order
// sync's; the routes check the scope, the start-up and the cooldown first.
#pragma once
#include <boost/asio/awaitable.hpp>

#include "executor/net/http_server.h"

namespace executor {
class Core;

// POST /api/resync and GET /api/resync.
void add_resync_routes(Core& core, net::HttpServer& app);

using Route = boost::asio::awaitable<net::HttpResponse>;
Route resync_now(Core& core, net::HttpRequest& req);
Route resync_state(Core& core, net::HttpRequest& req);

}  // namespace executor
