// Stopping the executor from the interface and its machine identity, plus
// the broker-page login test of the broker list.
#include <cstdlib>
#include <string_view>

#include "executor/accounts/driver_accounts.h"
#include "executor/api/routes.h"
#include "executor/api/auth.h"
#include "executor/api/dashboard.h"
#include "executor/api/dashboard_routes.h"
#include "executor/brokers/base.h"
#include "executor/core/json_reader.h"
#include "executor/net/machine.h"
#include "executor/server/core.h"
#include "executor/updates/updater.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"

namespace executor {

using net::HttpError;
using net::HttpRequest;
using net::HttpResponse;

namespace {
// The user a route names to the audit journal: the signed-in one, else "ui".
std::string acting_name(Core& core, const HttpRequest& req) {
  std::string name = Auth(core).session_user(req);
  return name.empty() ? "ui" : name;
}
}  // namespace

Route quit_executor(Core& core, HttpRequest& req) {
  if (!is_admin(core, req)) throw HttpError(403, "Only an admin can stop the executor");
  // Only the Windows launcher sets an install kind starting with "windows";
  // a server install is stopped from its host.
  const char* kind = std::getenv("EXECUTOR_UPDATE_KIND");
  if (!kind || !std::string_view(kind).starts_with("windows"))
    throw HttpError(409, "Stop a server install from its host (docker stop)");
  core.store().audit(acting_name(core, req), "quit", Json::object());
  core.updater().request_quit("quit from the web interface");
  co_return HttpResponse::json(Json{{"result", "stopping"}});
}

// Why the machine has no public address, when it has none: the start asks
// no echo service, so an empty field would otherwise say nothing.
Json public_ip_why(const Json& in_use, bool looked_up) {
  if (!reader::text_at(in_use, "public_ip").empty()) return nullptr;
  const std::string none = "the installer set none and no cloud metadata service answered";
  if (!machine::echo_url())
    return "Not known: " + none + ", and the public IP lookup is off here (EXECUTOR_IP_ECHO_URL is empty). A broker "
           "that needs it takes the one typed in the settings (machine.public_ip)";
  const std::string host = machine::echo_source();
  if (looked_up) return "Not known: " + none + ", and " + host + " gave no public address";
  return "Not looked up yet: " + none + "; \"Detect again\" asks " + host;
}

Route machine_get(Core& core, HttpRequest&) {
  Json in_use = core.driver_accounts().machine();
  Json why = public_ip_why(in_use, false);
  co_return HttpResponse::json(Json{{"in_use", std::move(in_use)},
                                    {"detected", core.driver_accounts().detected()},
                                    {"settings", core.settings().section("machine")},
                                    {"public_ip_why", std::move(why)}});
}

Route machine_detect(Core& core, HttpRequest& req) {
  Json found = co_await machine::detect(true);
  core.driver_accounts().set_detected(found);
  // Only where the values came from: the addresses stay out of the journal.
  Json sources = Json::object();
  for (const auto& [k, v] : found.items())
    if (std::string_view(k).ends_with("source")) sources[k] = v;
  {
    auto user = acting_user(req);
    core.store().audit("ui", "machine_detect", sources);
  }
  Json in_use = core.driver_accounts().machine();
  Json why = public_ip_why(in_use, true);
  co_return HttpResponse::json(Json{{"in_use", std::move(in_use)},
                                    {"detected", core.driver_accounts().detected()},
                                    {"public_ip_why", std::move(why)}});
}

bool _redirectable(const brokers::BrokerDriver& d) { return d.login_kind == "redirect" || d.redirect_login; }

}  // namespace executor
