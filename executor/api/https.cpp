#include "executor/api/https.h"

#include "executor/api/local.h"
#include "executor/api/routes.h"
#include "executor/certs/manager.h"
#include "executor/core/json_reader.h"
#include "executor/net/loop.h"
#include "executor/server/core.h"

namespace executor {

using net::HttpError;
using net::HttpRequest;
using net::HttpResponse;

namespace {

// How long the request route lets a started request run before it answers.
constexpr double FIRST_LOOK_S = 0.3;
constexpr char NOT_ADMIN[] = "Only an admin can change the certificate";

std::string text_or(const Json& body, const char* key, const char* fallback) {
  const Json* v = reader::member(body, key);
  if (!v) return fallback;
  if (!v->is_string()) throw HttpError(400, std::string("Send ") + key + " as text");
  return v->get<std::string>();
}

bool flag(const Json& body, const char* key) { return reader::counts(reader::member(body, key)); }

Route https_status(Core& core, HttpRequest&) { co_return HttpResponse::json(core.certs().status()); }

Route https_check(Core& core, HttpRequest& req) {
  const Json body = body_object(req, false);
  auto checking = core.certs().precheck(text_or(body, "address_type", "ip"), text_or(body, "domain", ""),
                                       flag(body, "force"));
  const certs::Readiness verdict = co_await std::move(checking);
  co_return HttpResponse::json(verdict.json());
}

net::awaitable<void> run_issue(certs::CertManager& certs, std::string type, std::string domain, std::string email,
                               bool agreed, bool force, std::string who) {
  auto issuing = certs.issue(std::move(type), std::move(domain), std::move(email), agreed, force, std::move(who));
  co_await std::move(issuing);
}

Route https_issue(Core& core, HttpRequest& req) {
  if (!is_admin(core, req)) throw HttpError(403, NOT_ADMIN);
  const Json body = body_object(req, false);
  certs::CertManager& certs = core.certs();
  if (!certs.busy()) {
    core.route_tasks().spawn(run_issue(certs, text_or(body, "address_type", "ip"), text_or(body, "domain", ""),
                                      text_or(body, "email", ""), flag(body, "agreed"), flag(body, "force"),
                                      request_who(req)));
    co_await net::sleep_for(FIRST_LOOK_S);
  }
  co_return HttpResponse::json(certs.job.json());
}

Route https_builtin(Core& core, HttpRequest& req) {
  if (!is_admin(core, req)) throw HttpError(403, NOT_ADMIN);
  co_return HttpResponse::json(core.certs().use_builtin(request_who(req)));
}

}  // namespace

void add_https_routes(Core& core, net::HttpServer& app) {
  app.route({"GET"}, "/api/https", bound(core, https_status));
  app.route({"POST"}, "/api/https/check", bound(core, https_check));
  app.route({"POST"}, "/api/https/issue", bound(core, https_issue));
  app.route({"POST"}, "/api/https/builtin", bound(core, https_builtin));
}

}  // namespace executor
