// What every route file shares: the route type, the binding of a route to
// the Core, the admin check and the readers of whole numbers, the request's
// base address and its signed-in user. The route table (app.h) and the route
// files both build on this header, so neither includes the other.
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
class Store;
enum class DiskFault;

using Route = boost::asio::awaitable<net::HttpResponse>;
// A route handler bound to the Core.
net::Handler bound(Core& core, Route (*route)(Core&, net::HttpRequest&));
// Whether the request's signed-in user is an admin.
bool is_admin(Core& core, const net::HttpRequest& req);
// Refuses a user who is not an admin from the request head, 403 with
// `refusal`, so that such a request's body is never read.
net::HeadCheck admins_only(Core& core, const char* refusal);
// A whole number of a body: an integer, a number cut toward zero, or a text
// that spells one; `fallback` when missing or null; 400 "<key> must be a
// whole number" otherwise.
std::int64_t whole_field(const Json& body, const char* key, std::int64_t fallback);
// A 400 refusal of one field: its sentence as "detail", and "field" (the
// form's name of it) with `more` beside, so the form shows it there.
net::HttpError field_refusal(const std::string& sentence, const std::string& field, Json more = Json::object());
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
// The signed-in user for the audit journal; "ui" when none.
std::string request_who(const net::HttpRequest& req);

// A disk that refuses the database's writes, in words. A request that failed
// on one is answered 503 with what happened and what to do, naming the data
// folder. An alert's sentence says the alert was not taken when the disk
// failed before its decision was committed; after that, it names the alert
// and what became of it, and asks not to send it again. Every other failure
// passes on as it was.
net::Middleware disk_refusals(Core& core);

// The sentence for a request that failed on `fault`.
std::string disk_refusal(DiskFault fault, const std::string& folder, bool alert);

// The warning while the store's writes fail, else null.
Json disk_warning(Store& store);

// Drops the signal service's connection so that it comes back with what a
// route just changed (keys, roles), and waits up to LINK_CLOSE_WAIT_S for
// it to close, so the route's answer finds the link already reconnecting.
boost::asio::awaitable<void> reconnect_signal(Core& core);

}  // namespace executor
