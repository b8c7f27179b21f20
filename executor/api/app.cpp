#include "executor/api/app.h"

#include "executor/api/local.h"
#include "executor/net/http_server.h"
#include "executor/server/core.h"

namespace executor {

namespace {

// The start and stop hook: Core.start before the first request is taken,
// Core.stop once the server has stopped taking them.
void lifespan(Core& core, net::HttpServer& app) {
  app.on_startup([&core] { return core.start(); });
  app.on_shutdown([&core] { return core.stop(); });
}

// A handler of a /local/ route, bound to the Core.
net::Handler bound(Core& core, Route (*route)(Core&, net::HttpRequest&)) {
  return [&core, route](net::HttpRequest& req) { return route(core, req); };
}

}  // namespace

void create_app(Core& core, net::HttpServer& app) {
  lifespan(core, app);
  // The request guard (sign-in on /api/, CURRENT_USER, Connection: close
  // after a certificate switch) joins here as the only middleware.

  const net::RouteLimits local{LOCAL_MAX_BODY, "The request body is larger than 64 KiB"};
  // Routes in matching order.
  //  1-8  /api/auth, /api/setup, /api/login, /api/logout, /api/users,
  //       /api/users/{name}, /api/me/password: with users and sessions.
  //  9-12 /, /app.js, /app.css, /icon.png: with the interface files.
  // 13-15 /local/signin, /link/signin, /local/cloud_open: with the trusted
  //       sign-ins.
  app.route({"GET"}, "/local/status", bound(core, local_status), local);
  app.route({"GET"}, "/local/accounts", bound(core, local_accounts), local);
  // 18-19 POST /local/auto_login/run and /api/auto_login/run: with automatic login.
  app.route({"POST"}, "/local/profiles/refresh", bound(core, local_profiles_refresh), local);
  app.route({"POST"}, "/local/stream_test", bound(core, local_stream_test), local);
  // 22-25 GET and POST /local/recording and /api/recording: with the traffic recorder.
  app.route({"POST"}, "/local/restart", bound(core, local_restart), local);
  app.route({"POST"}, "/local/quit", bound(core, local_quit), local);
  // 28-111: the dashboard, account, strategy and hook routes join here in order.
}

}  // namespace executor
