// The pair routes: the pair's status with its peer link's, the set-up of
// this executor's role, the link's settings, the pair code, an exchange on
// request and the accounts the other executor uses; and the peer sync
// endpoint where the other executor delivers its sealed request.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <string>

#include "executor/core/json.h"

namespace executor {
class Core;
namespace net {
class HttpServer;
}

// The pair's status with the link's status added last as "link".
Json pair_view(Core& core);
void add_pair_routes(Core& core, net::HttpServer& app);

// The role change, shared with the cloud executor's pairing: the pair's
// status with a new code when one was made; a refusal is an HttpError.
// `user` (the signed-in user, "" for none) is the actor of its audit row.
boost::asio::awaitable<Json> _pair_setup(Core& core, const std::string& role, const std::string& code,
                                         const std::string& user);

}  // namespace executor
