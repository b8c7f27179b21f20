#include "executor/api/app.h"

#include <algorithm>

#include "executor/api/accounts.h"
#include "executor/api/auth.h"
#include "executor/api/cloud.h"
#include "executor/api/dashboard.h"
#include "executor/api/diagnostics.h"
#include "executor/api/inbound.h"
#include "executor/api/local.h"
#include "executor/api/money.h"
#include "executor/api/settings.h"
#include "executor/api/setup_file.h"
#include "executor/api/strategies.h"
#include "executor/api/resync.h"
#include "executor/api/routes.h"
#include "executor/api/tradingview.h"
#include "executor/api/traffic.h"
#include "executor/api/zentrovia_source.h"
#include "executor/core/util.h"
#include "executor/net/compression.h"
#include "executor/net/http_server.h"
#include "executor/server/core.h"
#include "executor/sources/tradingview.h"

namespace executor {

namespace {

// The start and stop hook: Core.start before the first request is taken,
// Core.stop once the server has stopped taking them.
void lifespan(Core& core, net::HttpServer& app) {
  app.on_startup([&core] { return core.start(); });
  app.on_shutdown([&core] { return core.stop(); });
}

// A route of the sign-in helpers, bound to the application's one Auth.
net::Handler bound(Auth& auth, Auth::Route (Auth::*route)(net::HttpRequest&)) {
  return [&auth, route](net::HttpRequest& req) { return (auth.*route)(req); };
}

}  // namespace

void create_app(Core& core, net::HttpServer& app) {
  lifespan(core, app);
  // Taken once per process; a folder that can't be read stops the start.
  UI_BUILD();
  // The users, sessions and failure list (`fails`, shared with the account
  // keys route) of this application; kept by the server's handlers.
  auto auth = std::make_shared<Auth>(core);
  // Outermost, so that every JSON answer, a refusal's too, goes compressed to
  // a browser on another computer (a cloud executor's); on this one gzip
  // only costs CPU.
  app.use(net::json_compression({.remote = [](const net::HttpRequest& req) {
    return std::find(LOOPBACK.begin(), LOOPBACK.end(), req.client) == LOOPBACK.end();
  }}));
  // Then the disk, so that the guard's own writes are answered in words too:
  // a disk that refuses the store's writes.
  app.use(disk_refusals(core));
  // Sign-in on /api/, the request's user, refusals of other sites and
  // foreign Host names.
  app.use([auth](net::HttpRequest& req, net::Next next) { return auth->guard(req, std::move(next)); });
  // And its refusals again from the head, before any body is waited for.
  app.use_head([auth](net::HttpRequest& req) { return auth->head_refusal(req); });

  const net::RouteLimits local{LOCAL_MAX_BODY, "The request body is larger than 64 KiB"};
  const net::RouteLimits signin{SIGNIN_MAX_BODY, "The request body is larger than 64 KiB"};
  // Routes in matching order.
  //  1-8: users and sessions.
  app.route({"GET"}, "/api/auth", bound(*auth, &Auth::auth_state));
  app.route({"POST"}, "/api/setup", bound(*auth, &Auth::setup), signin);
  app.route({"POST"}, "/api/login", bound(*auth, &Auth::login), signin);
  app.route({"POST"}, "/api/logout", bound(*auth, &Auth::logout));
  app.route({"GET"}, "/api/users", bound(*auth, &Auth::users_list));
  app.route({"POST"}, "/api/users", bound(*auth, &Auth::users_save));
  app.route({"DELETE"}, "/api/users/{name}", bound(*auth, &Auth::users_delete));
  app.route({"POST"}, "/api/me/password", bound(*auth, &Auth::my_password));
  //  9-12: the interface files; / also signs in a plain local visit. HEAD
  //  answers GET's head without the body, as HTTP has it.
  app.route({"GET", "HEAD"}, "/", bound(*auth, &Auth::index));
  add_file_routes(app);
  // 13: the app window's sign-in.
  app.route({"GET"}, "/local/signin", bound(*auth, &Auth::local_signin), local);
  // 14-15: the cloud copy's link sign-in, and the tray's link to it.
  app.route({"GET"}, "/link/signin", bound(*auth, &Auth::link_signin), local);
  app.route({"GET"}, "/local/cloud_open", bound(core, local_cloud_open), local);
  app.route({"GET"}, "/local/status", bound(core, local_status), local);
  app.route({"GET"}, "/local/accounts", bound(core, local_accounts), local);
  app.route({"POST"}, "/local/auto_login/run", bound(core, local_auto_login_now), local);
  app.route({"POST"}, "/api/auto_login/run", bound(core, auto_login_now));
  app.route({"POST"}, "/local/profiles/refresh", bound(core, local_profiles_refresh), local);
  app.route({"POST"}, "/local/stream_test", bound(core, local_stream_test), local);
  app.route({"GET"}, "/local/recording", bound(core, local_recording), local);
  app.route({"POST"}, "/local/recording", bound(core, local_recording_set), local);
  app.route({"GET"}, "/api/recording", bound(core, recording_status));
  app.route({"POST"}, "/api/recording", bound(core, recording_set));
  app.route({"POST"}, "/local/restart", bound(core, local_restart), local);
  app.route({"POST"}, "/local/quit", bound(core, local_quit), local);
  // 28-50: the dashboard.
  add_dashboard_routes(core, app);
  // 51-52, 67-68, 71, 74-82: the broker list, accounts, keys, logins and the
  // broker callback (the cloud, setup-file, diagnostics and resync rows in
  // between have paths of their own).
  add_accounts_routes(core, app, *auth);
  // 53-64: the cloud wizard and pairing with the cloud copy.
  add_cloud_routes(core, app, pair_hooks_of(core));
  // 65-66: the setup file's export and import.
  add_setup_file_routes(core, app);
  // 69-70: GET /api/diagnostics and POST /api/diagnostics/send.
  add_diagnostics_routes(core, app);
  // 72-73: POST and GET /api/resync.
  add_resync_routes(core, app);
  // 83-87: funds, the broker book, mark-to-market and money stops.
  add_money_routes(core, app);
  // 88: the traffic journal.
  add_traffic_routes(core, app);
  // 89-94: strategies, kill switches, confirmations and adoption.
  add_strategy_routes(core, app);
  // 95-96: the settings document.
  add_settings_routes(core, app);
  // 97-98: the signal-service source.
  add_signal_source_routes(core, app);
  // 99-111: the hook routes join here in order.
  // The TradingView sources, their webhook and test alerts.
  app.route({"POST"}, "/api/sources/tradingview", bound(core, tv_switch));
  app.route({"POST"}, "/api/sources/tv", bound(core, tv_save));
  app.route({"DELETE"}, "/api/sources/tv/{sid}", bound(core, tv_delete));
  app.route({"POST"}, "/api/test-alert", bound(core, test_route));
  // 103-110: the signal-service webhook, broker postbacks and login notifiers.
  add_inbound_routes(core, app);
  app.route({"POST"}, "/hook/tv/{sid}", bound(core, hook_tv), net::RouteLimits{TV_MAX_BODY, "too large", true});
}

}  // namespace executor
