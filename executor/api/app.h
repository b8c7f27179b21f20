// The web application of one Core: its start and stop hook and the route
// table, registered in one fixed order (the order in which requests are
// matched). Handlers reach the components through the Core; they read its
// local token and bind address when a request arrives.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "executor/net/http_server.h"

namespace executor {
class Core;

// Installs the hook and every route on `app`, which keeps them for its life;
// `core` must outlive it.
void create_app(Core& core, net::HttpServer& app);

// ---- route helpers shared by the areas' route files
// A handler bound to the Core.
net::Handler bound(Core& core, boost::asio::awaitable<net::HttpResponse> (*route)(Core&, net::HttpRequest&));
// A whole-number query parameter, `fallback` when absent; text that is no
// whole number is refused with 422 and a `detail` list naming the parameter.
int64_t int_query(const net::HttpRequest& req, std::string_view name, int64_t fallback);
// The request's signed-in user is an enabled administrator.
bool is_admin(Core& core, const net::HttpRequest& req);
// The user a route names to the audit journal or a component: the signed-in
// user, or "ui" when there is none.
std::string acting_name(Core& core, const net::HttpRequest& req);

}  // namespace executor
