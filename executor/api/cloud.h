// The cloud wizard's routes under /api/cloud: AWS keys, prices, creating,
// checking, the servers and their power, restart, removal, the signed-in
// link, and pairing this executor with its cloud copy. Admins only, and
// only on a server that listens on loopback (the desktop app).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "executor/core/json.h"
#include "executor/net/http_server.h"

namespace executor {
class Core;

// What pairing does to this executor's own pair, passed in by the route
// table: `pair_setup` takes the role, the code and the signed-in user whose
// change it is (the pair set-up route's work; a refusal is an HttpError) and
// answers the pair status with the set-up's result; `kick` asks the peer
// link to sync now.
struct CloudPairHooks {
  std::function<boost::asio::awaitable<Json>(std::string role, std::string code, std::string user)> pair_setup;
  std::function<void()> kick;
};

// Raises 403 "Only an admin can set up the cloud server" for anyone but an
// admin, then 409 when this server does not listen on loopback.
void _cloud_admin(Core& core, const net::HttpRequest& req);

// Hooks over the pair routes' own set-up (the signal service reconnects to
// hear the new role) and this executor's peer link.
CloudPairHooks pair_hooks_of(Core& core);

void add_cloud_routes(Core& core, net::HttpServer& app, CloudPairHooks hooks);

}  // namespace executor
