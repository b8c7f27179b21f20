#include "executor/api/diagnostics.h"

#include "executor/api/routes.h"
#include "executor/core/json_reader.h"
#include "executor/server/core.h"
#include "executor/diagnostics/diagnostics.h"
#include "executor/store/store.h"

namespace executor {

using net::HttpError;
using net::HttpRequest;
using net::HttpResponse;

boost::asio::awaitable<HttpResponse> diagnostics_preview(Core& core, HttpRequest&) {
  Diagnostics& d = core.diagnostics();
  co_return HttpResponse::json(Json{{"on", d.enabled()}, {"sent", d.sent()}, {"frame", d.frame("preview")}});
}

boost::asio::awaitable<HttpResponse> diagnostics_send(Core& core, HttpRequest& req) {
  // Written before the send, whatever comes of it.
  core.store().audit("ui:" + request_user(req), "diagnostics_send", Json::object());
  const Json r = co_await core.diagnostics().send("manual");
  if (reader::counts(reader::member(r, "sent")))
    co_return HttpResponse::json(Json{{"sent", true}, {"channel", r["channel"]}});
  if (reader::text_or_empty(reader::member(r, "reason")) == "off")
    throw HttpError(409, "Diagnostics are switched off (Settings > Signal sources > Zentrovia).");
  throw HttpError(409, "Not connected to Zentrovia right now; they go as soon as it connects.");
}

void add_diagnostics_routes(Core& core, net::HttpServer& app) {
  app.route({"GET"}, "/api/diagnostics", [&core](HttpRequest& req) { return diagnostics_preview(core, req); });
  app.route({"POST"}, "/api/diagnostics/send", [&core](HttpRequest& req) { return diagnostics_send(core, req); });
}

}  // namespace executor
