// The dashboard's route handlers, one file per area, registered together by
// add_dashboard_routes.
#pragma once
#include <boost/asio/awaitable.hpp>

#include "executor/net/http_server.h"

namespace executor {
class Core;

namespace dash {
using Route = boost::asio::awaitable<net::HttpResponse>;
}

// The activity feed (dashboard_activity.cpp).
dash::Route activity(Core& core, net::HttpRequest& req);
// The journal lists (dashboard_journals.cpp).
dash::Route alerts(Core& core, net::HttpRequest& req);
dash::Route orders(Core& core, net::HttpRequest& req);
dash::Route positions(Core& core, net::HttpRequest& req);
dash::Route audit(Core& core, net::HttpRequest& req);
// Quit and the machine identity (dashboard_system.cpp).
dash::Route quit_executor(Core& core, net::HttpRequest& req);
dash::Route machine_get(Core& core, net::HttpRequest& req);
dash::Route machine_detect(Core& core, net::HttpRequest& req);

}  // namespace executor
