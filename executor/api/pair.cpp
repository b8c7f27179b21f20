/*
 * Turns each pair request into calls on the pair, its peer link and the settings, and answers with
 * JSON. The status view joins the pair's state with the link's, and a settings change returns that
 * same view. A role change goes through _pair_setup, which stores the role and then drops the
 * signal link so that it connects again. Those steps depend on order: the working-order test and
 * the role change must run with no wait between them. The peer's own sync message takes another
 * path, where the peer link judges headers and body and its reply goes back as raw bytes.
 */
#include "executor/accounts/account_rows.h"
#include "executor/api/pair.h"

#include "executor/api/local.h"
#include "executor/api/routes.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/engine/engine.h"
#include "executor/ledger/plans.h"
#include "executor/net/loop.h"
#include "executor/pair/pair.h"
#include "executor/pair/peerlink.h"
#include "executor/server/core.h"
#include "executor/sources/signal_source.h"
#include "executor/store/journal_cap.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"

namespace executor {

using net::HttpError;
using net::HttpRequest;
using net::HttpResponse;

namespace {

constexpr const char* NOT_ADMIN_PAIR = "Only an admin can change the pair";
constexpr const char* NOT_ADMIN_SYNC = "Only an admin can do this";
constexpr const char* NOT_ADMIN_CODE = "Only an admin can see the pair code";
constexpr const char* NOT_ADMIN_ADD = "Only an admin can add accounts";
constexpr const char* BAD_ADDRESS = "An address starts with https:// or http://";

// A member as text: missing or counting as false gives "", a text stays as
// it is, anything else is its text form.
std::string text_member(const Json& body, std::string_view key) {
  const Json* v = reader::member(body, key);
  return reader::counts(v) ? reader::text(*v) : std::string();
}

Route pair_get(Core& core, HttpRequest&) { co_return HttpResponse::json(pair_view(core)); }

Route pair_settings(Core& core, HttpRequest& req) {
  const Json body = body_object(req, false);
  Json patch = Json::object();
  // A value that isn't a JSON boolean is left out of the patch, not refused: "share_logins":
  // "true" changes nothing and the request still succeeds.
  for (const char* key : {"share_logins", "share_details"}) {
    const Json* v = reader::member(body, key);
    if (v && v->is_boolean()) patch[key] = *v;
  }
  for (const char* key : {"my_address", "peer_address"}) {
    // A key left out of the body stays out of the patch, while one sent as "" puts an empty
    // address there, which skips the scheme test below.
    if (!reader::member(body, key)) continue;
    std::string addr = trim(text_member(body, key));
    while (!addr.empty() && addr.back() == '/') addr.pop_back();
    if (!addr.empty() && !addr.starts_with("http://") && !addr.starts_with("https://"))
      throw HttpError(400, BAD_ADDRESS);
    patch[key] = addr;
  }
  // Both addresses have passed by now, so a refused one leaves nothing saved, not even the sharing
  // switches. The save precedes the kick so that the link can find the new values.
  core.settings().update(Json{{"pair", patch}});
  core.store().audit(request_who(req), "pair_settings", patch);
  core.peerlink().kick();
  co_return HttpResponse::json(pair_view(core));
}

Route pair_sync_now(Core& core, HttpRequest&) {
  // Sessions and credentials travel only while the user lets them.
  if (!core.peerlink().on()) {
    const std::string why = reader::text_at(core.peerlink().status(), "why");
    throw HttpError(409, why.empty() ? "This executor isn't paired, so there is nothing to sync."
                                     : "Nothing was synced: " + why + ".");
  }
  const Json out = co_await core.peerlink().sync_once();
  // An exchange can fail without throwing; an answer with no "ok" counts as a failure too.
  if (!reader::counts(reader::member(out, "ok"))) {
    // Closing periods are dropped because the sentence adds its own: "timed out." ends as "timed
    // out.", not "timed out..".
    std::string error = reader::text_at(out, "error");
    while (!error.empty() && error.back() == '.') error.pop_back();
    const std::string text = "Couldn't sync with the other executor: " + error + ".";
    core.engine().notices().notify("warn", text);
    throw HttpError(400, text);
  }
  co_return HttpResponse::json(core.peerlink().status());
}

// True when a plan exists or tracking reports a working order on an account. It must stay free of
// waits, since pair_setup relies on the answer still holding when the role changes.
bool order_working(Core& core) {
  if (Plans(core.store()).any()) return true;
  for (const std::string& ref : core.account_rows().refs())
    if (core.engine().tracking().has_working(ref)) return true;
  return false;
}

Route pair_setup(Core& core, HttpRequest& req) {
  const Json body = body_object(req, false);
  const std::string role = text_member(body, "role");
  const Json sources = core.settings().section("sources");
  const Json& z = reader::object_at(sources, "zentrovia");
  // Going back to "single" is allowed under webhook delivery. Every other text is refused here, a
  // missing role included, since that arrives as "".
  if (role != "single" && reader::text_at(z, "delivery") == "webhook")
    throw HttpError(400, "Primary and backup need the WebSocket connection (Settings > Signal sources)");
  // From this test to the role change nothing waits, so no order can start
  // in between.
  if (order_working(core)) throw HttpError(409, "Wait until no order is working, then change the pair");
  // Awaiting _pair_setup runs it straight on to setup(), ahead of its first wait, so the test
  // above still holds there. It takes its texts by reference: role lives in this frame, and the
  // temporaries last until the await is over.
  co_return HttpResponse::json(co_await _pair_setup(core, role, text_member(body, "code"), request_user(req)));
}

Route pair_code(Core& core, HttpRequest& req) {
  if (core.pair().role() != "primary") throw HttpError(409, "Only the primary shows the pair code");
  // Written before the code is returned, so an audit write that throws also keeps the code from
  // being shown.
  core.store().audit(request_who(req), "pair_code_shown", Json::object());
  co_return HttpResponse::json(object_of("code", core.pair().code()));
}

Route pair_add_accounts(Core& core, HttpRequest&) {
  std::vector<std::string> added;
  try {
    added = core.pair().add_missing();
  } catch (const PairError& e) {
    // A PairError is a conflict with the present state here, hence 409; _pair_setup turns the same
    // type into 400.
    throw HttpError(409, e.what());
  }
  co_return HttpResponse::json(object_of("added", Json(added)));
}

// Header names in lower case; of a repeated header the last value counts.
std::map<std::string, std::string, std::less<>> lower_headers(const HttpRequest& req) {
  // std::less<> allows a lookup by string_view or literal without building a std::string.
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [name, value] : req.headers) out[to_lower(name)] = value;
  return out;
}

// Anyone who can reach the port can send refused syncs as fast as the
// connection allows, paired executor or not.
const JournalCap::Route PEER_SYNC_ROUTE{std::string(PEER_SYNC_PATH), "peer", "pair"};

Route peer_sync(Core& core, HttpRequest& req) {
  std::string reply;
  try {
    reply = core.peerlink().answer(lower_headers(req), req.body);
  } catch (const PeerRefused&) {
    // The gate decides only whether this refusal gets a traffic row; the sender receives the same
    // 403 either way.
    if (JournalCap::Gate(&core.journal_cap(), PEER_SYNC_ROUTE, req.client)())
      core.store().traffic("peer", "in", "pair",
                          TrafficFields{.kind = "sync", .status = "error", .detail = object_of("reason", "refused"),
                                        .ip = req.client});
    throw HttpError(403, "refused");
  } catch (const std::exception& e) {
    // A cancellation has to keep unwinding; answered as 400 it would look like a bad message.
    if (net::is_cancellation(e)) throw;
    throw HttpError(400, "unreadable");
  }
  co_return HttpResponse::bytes(std::move(reply), "application/octet-stream");
}

}  // namespace

// The service hears the new role from the hello of the link's next
// connection.
net::awaitable<Json> _pair_setup(Core& core, const std::string& role, const std::string& code,
                                 const std::string& user) {
  Json made;
  try {
    // The store keeps the actor per thread: set only while nothing waits.
    auto acting = CURRENT_USER.set(user);
    made = core.pair().setup(role, code);
  } catch (const PairError& e) {
    throw HttpError(400, e.what());
  }
  // Reached only once setup() has succeeded, so a refused change leaves the signal link alone.
  // This can hold the reply back for about five seconds while the old link closes.
  co_await reconnect_signal(core);
  Json out = core.pair().status();
  // What setup() returned is laid over the status, so its members win where both have the same
  // name.
  for (const auto& [k, v] : made.items()) out[k] = v;
  co_return out;
}

Json pair_view(Core& core) {
  Json out = core.pair().status();
  out["link"] = core.peerlink().status();
  return out;
}

void add_pair_routes(Core& core, net::HttpServer& app) {
  app.route({"GET"}, "/api/pair", bound(core, pair_get));
  app.route({"POST"}, std::string(PEER_SYNC_PATH), bound(core, peer_sync), net::RouteLimits{PEER_MAX_BODY, "too big"});
  app.route({"POST"}, "/api/pair/sync_now", bound(core, pair_sync_now), {}, admins_only(core, NOT_ADMIN_SYNC));
  app.route({"POST"}, "/api/pair/settings", bound(core, pair_settings), {}, admins_only(core, NOT_ADMIN_PAIR));
  app.route({"POST"}, "/api/pair/setup", bound(core, pair_setup), {}, admins_only(core, NOT_ADMIN_PAIR));
  app.route({"GET"}, "/api/pair/code", bound(core, pair_code), {}, admins_only(core, NOT_ADMIN_CODE));
  app.route({"POST"}, "/api/pair/add_accounts", bound(core, pair_add_accounts), {},
            admins_only(core, NOT_ADMIN_ADD));
}

}  // namespace executor
