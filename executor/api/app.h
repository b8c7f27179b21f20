// The web application of one Core: its start and stop hook and the route
// table, registered in one fixed order (the order in which requests are
// matched). Handlers reach the components through the Core; they read its
// local token and bind address when a request arrives.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "executor/core/json.h"
#include "executor/net/http_server.h"

namespace executor {
class Core;

// Installs the hook and every route on `app`, which keeps them for its life;
// `core` must outlive it.
void create_app(Core& core, net::HttpServer& app);

// ---- shared route helpers ------------------------------------------------
using Route = boost::asio::awaitable<net::HttpResponse>;
// A route handler bound to the Core.
net::Handler bound(Core& core, Route (*route)(Core&, net::HttpRequest&));
// Whether the request's signed-in user is an admin.
bool is_admin(Core& core, const net::HttpRequest& req);
// A whole number of a body: an integer, a number cut toward zero, or a text
// that spells one; `fallback` when missing or null; 400 "<key> must be a
// whole number" otherwise.
std::int64_t whole_field(const Json& body, const char* key, std::int64_t fallback);
// A declared whole-number query parameter; `fallback` when absent; 422 with
// a detail list naming the parameter when it does not read as one.
std::optional<std::int64_t> query_whole(const net::HttpRequest& req, std::string_view name,
                                        std::optional<std::int64_t> fallback);
// The request's own base address as it reached the server: scheme, Host,
// no trailing "/" ("http://127.0.0.1:8770"). The guard has refused foreign
// Host names before any route runs.
std::string request_base(const net::HttpRequest& req);
// The request's signed-in user as the guard found it; empty when none.
std::string request_user(const net::HttpRequest& req);
// ---- end of shared route helpers

}  // namespace executor
