// The diagnostics routes: the report that would go to the signal service
// now, with the switch and today's sends, and the user's send button.
#pragma once
#include <boost/asio/awaitable.hpp>

#include "executor/net/http_server.h"

namespace executor {
class Core;

// GET /api/diagnostics and POST /api/diagnostics/send.
void add_diagnostics_routes(Core& core, net::HttpServer& app);

boost::asio::awaitable<net::HttpResponse> diagnostics_preview(Core& core, net::HttpRequest& req);
boost::asio::awaitable<net::HttpResponse> diagnostics_send(Core& core, net::HttpRequest& req);

}  // namespace executor
