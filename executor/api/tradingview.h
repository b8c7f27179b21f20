// The routes of the two local alert sources: the TradingView switch and
// sources (behind the `tradingview` feature), the public TradingView webhook
// (behind the feature and the user's switch) and the test-alert route.
#pragma once
#include <boost/asio/awaitable.hpp>

#include "executor/core/json.h"
#include "executor/net/http_server.h"
#include "executor/sources/test_alerts.h"

namespace executor {
class Core;

// The test route's fields from its body, with their defaults; 400 with a
// sentence for a field that can't be read.
TestAlert test_alert_fields(const Json& body);

// The routes; they need `core.tv` and `core.source_engine`.
using Route = boost::asio::awaitable<net::HttpResponse>;
Route tv_switch(Core& core, net::HttpRequest& req);
Route tv_save(Core& core, net::HttpRequest& req);
Route tv_delete(Core& core, net::HttpRequest& req);
Route test_route(Core& core, net::HttpRequest& req);
// Reads the body only up to the webhook's limit, and answers a longer one
// itself (after the unknown-source check).
Route hook_tv(Core& core, net::HttpRequest& req);

}  // namespace executor
