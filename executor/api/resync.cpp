/*
 * Starts a resync on request and reports on the one running and the last one. The start route runs
 * a chain of checks, each with its own refusal, and then hands the work to the order sync without
 * awaiting it. The caller gets an id at once and follows progress through the state route.
 */
#include "executor/api/resync.h"

#include "executor/api/routes.h"
#include "executor/api/local.h"
#include "executor/accounts/account_rows.h"
#include "executor/core/json_reader.h"
#include "executor/engine/engine.h"
#include "executor/server/core.h"
#include "executor/sync/sync.h"

namespace executor {

using net::HttpError;
using net::HttpRequest;
using net::HttpResponse;

namespace {

// One account, or none (absent, null or empty: every account).
std::optional<std::string> account_of(const Json& body) {
  const Json* v = reader::member(body, "account_ref");
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw HttpError(400, "Send the account reference as text");
  if (v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

Route resync_now(Core& core, HttpRequest& req) {
  const Json body = body_object(req, true);
  const auto account_ref = account_of(body);
  // Anything that counts as true turns this on; left out, it is off.
  const bool hard = reader::counts(reader::member(body, "hard"));
  BookSync& sync = core.sync();
  std::vector<std::string> refs = sync.resync_scope(account_ref);
  // Also reached with no account named, when the scope of every account turns out empty.
  if (refs.empty()) throw HttpError(404, "No such account");
  if (!core.engine().operations().order_sync()) throw HttpError(409, "The executor is starting; try again in a moment");
  // A book that can't be read would only end in a failed resync later.
  if (account_ref) {
    // Only a named account is tested for its login. In a resync of every account, one that is
    // logged out does not refuse the request here.
    const std::optional<AccountRow> row = core.account_rows().get(*account_ref);
    if (row && !core.engine().decider().logged_in(row)) {
      std::string label = row->label;
      if (label.empty()) label = *account_ref;
      throw HttpError(409, label +
                               " isn't logged in, so its orders can't be read: log in to it on the Accounts page, "
                               "then resync.");
    }
  }
  // No wait between this check and the start: the two can't be interleaved.
  if (const int wait = sync.resync_wait(account_ref))
    throw HttpError(409, "A resync ran less than a minute ago; try again in " + std::to_string(wait) + " s");
  // The same id goes to the sync and to the caller, which ties this answer to the resync it began.
  const std::string rid = new_id("ui_");
  sync.start_resync(refs, rid, "ui:" + request_user(req), account_ref, hard);
  co_return HttpResponse::json(Json{{"result", "started"}, {"resync_id", rid}, {"accounts", refs}});
}

Route resync_state(Core& core, HttpRequest&) {
  const BookSync& sync = core.sync();
  // Either member is null when there is nothing to show, so the keys are present in every answer.
  const auto running = sync.resync_running();
  co_return HttpResponse::json(Json{{"running", running ? Json(*running) : Json()},
                                    {"last", sync.resync_last() ? *sync.resync_last() : Json()}});
}

void add_resync_routes(Core& core, net::HttpServer& app) {
  app.route({"POST"}, "/api/resync", [&core](HttpRequest& req) { return resync_now(core, req); });
  app.route({"GET"}, "/api/resync", [&core](HttpRequest& req) { return resync_state(core, req); });
}

}  // namespace executor
