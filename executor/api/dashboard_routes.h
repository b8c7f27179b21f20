// The dashboard's route handlers, one file per area, registered together by
// add_dashboard_routes.
#pragma once
#include "executor/api/routes.h"

namespace executor {

// The activity feed (dashboard_activity.cpp).
Route activity(Core& core, net::HttpRequest& req);
// The journal lists (dashboard_journals.cpp).
Route alerts(Core& core, net::HttpRequest& req);
Route orders(Core& core, net::HttpRequest& req);
Route positions(Core& core, net::HttpRequest& req);
Route audit(Core& core, net::HttpRequest& req);
// The update status, check and install (updates.cpp).
Route updates_get(Core& core, net::HttpRequest& req);
Route updates_check(Core& core, net::HttpRequest& req);
Route updates_install(Core& core, net::HttpRequest& req);
// The market's state now, or at the query's "at" (dashboard_market.cpp).
Route market(Core& core, net::HttpRequest& req);
// Quit and the machine identity (dashboard_system.cpp).
Route quit_executor(Core& core, net::HttpRequest& req);
Route machine_get(Core& core, net::HttpRequest& req);
Route machine_detect(Core& core, net::HttpRequest& req);

}  // namespace executor
