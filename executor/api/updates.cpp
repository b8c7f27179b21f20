// The update status, a check started by an admin, and an install asked for
// from the interface: thin routes over the updater.
#include "executor/api/dashboard_routes.h"
#include "executor/core/json_reader.h"
#include "executor/engine/engine.h"
#include "executor/server/core.h"
#include "executor/updates/updater.h"

namespace executor {

using net::HttpError;
using net::HttpRequest;
using net::HttpResponse;

namespace {


// An unreadable or false body counts as {}; any other value that is no map
// is refused rather than read as one.
Json install_body(const HttpRequest& req) {
  Json body;
  try {
    body = loads(req.body);
  } catch (const JsonError&) {
    return Json::object();
  }
  if (!reader::counts(body)) return Json::object();
  if (!body.is_object()) throw HttpError(400, "The request body must be a JSON object");
  return body;
}

}  // namespace

Route updates_get(Core& core, HttpRequest&) { co_return HttpResponse::json(core.updater().status()); }

Route updates_check(Core& core, HttpRequest& req) {
  if (!is_admin(core, req)) throw HttpError(403, "Only an admin can check for updates");
  co_await core.updater().check();
  Json st = core.updater().status();
  // The answer carries the failure for the page; the notice keeps it.
  if (const std::string error = reader::text_at(st, "error"); !error.empty())
    core.engine().notices().notify("warn", "The update check failed: " + error + (error.ends_with('.') ? "" : "."));
  co_return HttpResponse::json(st);
}

Route updates_install(Core& core, HttpRequest& req) {
  if (!is_admin(core, req)) throw HttpError(403, "Only an admin can install an update");
  const Json body = install_body(req);
  const Json* anyway_v = reader::member(body, "anyway");
  const bool anyway = anyway_v && reader::counts(*anyway_v);
  const std::string who = "ui:" + request_user(req) + (anyway ? ":market_hours" : "");
  const std::string why = core.updater().install(who, std::nullopt, anyway);
  if (!why.empty()) throw HttpError(409, why);
  co_return HttpResponse::json(Json{{"result", "installing"}});
}

}  // namespace executor
