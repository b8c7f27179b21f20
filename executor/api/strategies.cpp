/*
 * Changes strategies, kill switches and positions on request, and answers each as JSON. Handlers
 * check what they read from the body and turn refusals into 400, 403-free 404 or 409 answers
 * before they write. Store changes made here go in one transaction with their audit row, under an
 * acting user that is held per thread and so never across a co_await. Work on orders is handed to
 * the engine's coroutines, which take the user as an argument. Closing a strategy and squaring off
 * by kill switch share one path: close_strategy fills a CloseReport, and placement_report turns
 * what it journalled into the tally of the answer.
 */
#include "executor/api/strategies.h"

#include <set>
#include <string>
#include <vector>

#include "executor/accounts/account_rows.h"
#include "executor/api/auth.h"
#include "executor/api/local.h"
#include "executor/api/routes.h"
#include "executor/core/features.h"
#include "executor/core/json_reader.h"
#include "executor/core/models.h"
#include "executor/core/multiplier.h"
#include "executor/core/text.h"
#include "executor/core/util.h"
#include "executor/engine/engine.h"
#include "executor/ledger/marks.h"
#include "executor/ledger/strategies.h"
#include "executor/ledger/views.h"
#include "executor/server/core.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"

namespace executor {

using net::HttpError;
using net::HttpRequest;
using net::HttpResponse;

namespace {

constexpr const char* NO_STRATEGY = "No such strategy";
constexpr const char* NO_ACCOUNT = "No such account";

bool strategy_exists(Store& s, const std::string& sid) {
  return Strategies(s).exists(sid);
}
bool account_exists(Core& core, const std::string& ref) { return core.account_rows().exists(ref); }

// A text field that must be there.
std::string required_text(const Json& body, const char* key) {
  const Json* v = reader::member(body, key);
  // An empty text is refused like a missing one, so callers never get an empty key or reference.
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty())
    throw HttpError(400, std::string(key) + " must be given as text");
  return v->get<std::string>();
}

// An optional text field: absent or null is none.
std::optional<std::string> optional_text(const Json& body, const char* key) {
  const Json* v = reader::member(body, key);
  // An empty text is not none: {"name": ""} saves an empty name, while {"name": null} or no name
  // keeps the stored one.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw HttpError(400, std::string(key) + " must be text");
  return v->get<std::string>();
}

// The mapped account references of a settings map (a null mapping counts
// as an empty one).
std::set<std::string> mapped(const Json& settings) {
  std::set<std::string> refs;
  // A mapping without a reference is skipped, and an account listed twice counts once. An empty
  // reference stays in the set, so strategy_save passes over it itself.
  for (const Json& m : reader::list_at(settings, "accounts"))
    if (const Json* ref = reader::member(m, "account_ref"); ref && !ref->is_null()) refs.insert(reader::text(*ref));
  return refs;
}

// The row keeps its settings as JSON text. Empty text, or text that holds something other than a
// map, gives an empty map, so the caller can merge into the result without checking it.
Json stored_settings(const Row& row) {
  const std::string text = reader::text_or_empty(reader::member(row, "settings"));
  if (text.empty()) return Json::object();
  Json cur = loads(text);
  return cur.is_object() ? cur : Json::object();
}

// The whole save, from the row read to its write, runs without a
// suspension: no signal decision sees half of it.
Route strategy_save(Core& core, HttpRequest& req) {
  const std::string sid = req.param("sid");
  const Json body = body_object(req, false);
  Store& S = core.store();
  auto row = Views(S).strategy_row(sid);
  if (!row) throw HttpError(404, "no such strategy");
  Json cur = stored_settings(*row);
  // Taken before the patch is merged in, since the accounts this save drops are found by comparing
  // the two sets.
  const std::set<std::string> before = mapped(cur);
  if (const Json* patch = reader::member(body, "settings")) {
    if (!patch->is_object()) throw HttpError(400, "settings must be a map");
    if (std::string why = risk_limits_problem(reader::object_at(*patch, "risk")); !why.empty())
      throw HttpError(400, "risk." + why);
    // What the patch brings only: a stored value of an older save is told
    // by the alert it fails, and must not hold back a save that mends it.
    const MultiplierProblem bad = strategy_multipliers_problem(*patch, [&](const std::string& ref) {
      // The label lets the refusal name the account as the user knows it; it is empty when the
      // reference has no row.
      const std::optional<AccountRow> account = core.account_rows().get(ref, true);
      return account ? account->label : std::string();
    });
    if (!bad.sentence.empty())
      throw field_refusal(bad.sentence, "multiplier",
                          bad.account_ref.empty() ? Json::object() : Json{{"account_ref", bad.account_ref}});
    cur = merged(cur, *patch);
    // The patch's account list replaces the stored one whole, so an account left out of it is
    // unmapped. A patch without the key leaves the mappings alone.
    if (patch->contains("accounts")) cur["accounts"] = (*patch)["accounts"];
  }
  const std::set<std::string> after = mapped(cur);
  // Only accounts that lose their mapping need the registry's consent. With A and B stored and B
  // and C in the patch, gone holds just A; C is new and is not asked about.
  std::vector<std::string> gone;
  for (const std::string& ref : before)
    if (!ref.empty() && !after.contains(ref)) gone.push_back(ref);
  // Asked before the write, so a refused unmapping answers 409 and leaves the whole row as it was,
  // name and switches included.
  if (!gone.empty())
    if (std::string why = core.engine().registry().unmap_block(sid, gone); !why.empty()) throw HttpError(409, why);
  const Json& stored_added = (*row)["added"];
  // A field left out of the body keeps its stored value; a stored null counts as 1.
  const std::int64_t added = whole_field(body, "added", stored_added.is_null() ? 1 : reader::to_int(stored_added));
  if (added < 0 || added > 2) throw HttpError(400, "added must be 0, 1 or 2");
  // Only a strategy whose added is 1 can be enabled. A body of {"added": 2, "enabled": 1}
  // therefore saves enabled as 0, and its enabled field is not even read.
  const std::int64_t enabled = added == 1 ? whole_field(body, "enabled", reader::to_int((*row)["enabled"])) : 0;
  // Looks at the merged settings, not the patch: enabling with no accounts in the body passes when
  // the stored list already has one.
  const Json* accounts = reader::member(cur, "accounts");
  if (enabled != 0 && (!accounts || !accounts->is_array() || accounts->empty()))
    throw HttpError(400, "Tick at least one account for this system");
  const Json name = optional_text(body, "name").value_or(reader::text_or_empty(reader::member(*row, "name")));
  // The row and its audit entry are committed together, so neither is kept without the other.
  S.transaction([&] {
    Strategies(S).save(sid, dumps(cur), enabled, name, added);
    auto as = acting_user(req);
    S.audit("ui", "strategy_saved", Json{{"strategy", sid}, {"patch", body}});
  });
  co_return HttpResponse::json(Json{{"ok", true}});
}

// Runs without a suspension, so the per-thread acting user can be held for the whole deletion. The
// registry's two refusals become 404 for an unknown strategy and 409 for one it will not delete.
Route strategy_delete(Core& core, HttpRequest& req) {
  Json done;
  try {
    auto as = acting_user(req);
    done = core.engine().registry().delete_strategy(req.param("sid"), core.engine().decider().pair_block());
  } catch (const NotFoundError& e) {
    throw HttpError(404, e.what());
  } catch (const RefusedError& e) {
    throw HttpError(409, e.what());
  }
  co_return HttpResponse::json(done);
}

// A close is answered once its orders have gone out or been refused, so the
// answer can say which failed; a broker slower than this is answered with
// the orders still going out.
constexpr double CLOSE_ANSWER_WAIT_S = 8.0;

// The engine audits closes, confirmations and adoptions after it has
// waited for its lock, where the per-thread acting user cannot be held, so
// the routes hand it the signed-in user.
Route strategy_close(Core& core, HttpRequest& req) {
  const Json body = body_object(req, true);
  const bool only_unheld = reader::counts(reader::member(body, "only_unheld"));
  // The coroutine writes into this through a pointer, so it has to outlive the co_await below.
  Operations::CloseReport closed;
  auto closing = core.engine().operations().close_strategy(req.param("sid"), optional_text(body, "account_ref"), "ui", only_unheld,
                                             std::nullopt, request_user(req), &closed);
  co_await std::move(closing);
  auto report = core.engine().tracking().placement_report(std::move(closed.journalled), CLOSE_ANSWER_WAIT_S);
  Json tally = co_await std::move(report);
  tally["settles_with_broker"] = closed.settles_with_broker();
  co_return HttpResponse::json(tally);
}

// Stores one switch whose target has been found.
void store_switch(Store& S, AccountRows& rows, const std::string& scope, const std::string& id, bool on) {
  // The last branch takes every other scope as an account, so the caller must have checked the
  // scope first. The id is ignored for "all".
  if (scope == "all") {
    Marks(S).set_kill_all(on);
  } else if (scope == "strategy") {
    Strategies(S).set_kill(id, on);
  } else {
    rows.set_kill(id, on);
  }
}

Route kill(Core& core, HttpRequest& req) {
  const Json d = body_object(req, false);
  const std::string scope = reader::text_or_empty(reader::member(d, "scope"));
  if (scope != "all" && scope != "strategy" && scope != "account")
    throw HttpError(400, "The scope is all, strategy or account");
  const bool on = reader::counts(reader::member(d, "on"));
  std::string id;
  if (scope != "all") {
    const Json* given = reader::member(d, "id");
    // An id that is not text counts as empty and gets the same 404 as an unknown one.
    id = given && given->is_string() ? given->get<std::string>() : "";
    const bool found = scope == "strategy" ? strategy_exists(core.store(), id) : account_exists(core, id);
    if (id.empty() || !found) throw HttpError(404, scope == "strategy" ? NO_STRATEGY : NO_ACCOUNT);
  }
  {
    // This block ends before the first co_await, so the acting user does not stay set on the
    // thread while other requests run.
    auto as = acting_user(req);
    core.store().transaction([&] {
      store_switch(core.store(), core.account_rows(), scope, id, on);
      core.store().audit("ui", "kill_switch", d);
    });
  }
  // Told only after the commit: if the write throws, the decider's switch stays as it was, in step
  // with the store.
  if (scope == "all") core.engine().decider().set_kill_all(on);
  Operations::CloseReport closed;
  // Squaring off goes only with turning a switch on; square_off sent with a switch turned off
  // closes nothing.
  if (on && reader::counts(reader::member(d, "square_off"))) {
    std::vector<std::string> sids;
    if (scope == "strategy") {
      sids.push_back(id);
    } else {
      sids = Strategies(core.store()).ids_in_order();
    }
    // An account can be mapped in many strategies, so its switch walks through all of them,
    // limited to that account. For account A1 and strategies s1 and s2, it closes s1 on A1, then
    // s2 on A1.
    const std::optional<std::string> only = scope == "account" ? std::optional(id) : std::nullopt;
    // One strategy after another: each close takes the engine's lock.
    for (const std::string& sid : sids) {
      auto closing = core.engine().operations().close_strategy(sid, only, "kill_switch", false, std::nullopt, "", &closed);
      co_await std::move(closing);
    }
  }
  // Reached without a square-off too, with nothing journalled, so the answer keeps one shape. The
  // wait is spent once for the whole switch, not once for each strategy.
  auto report = core.engine().tracking().placement_report(std::move(closed.journalled), CLOSE_ANSWER_WAIT_S);
  const Json tally = co_await std::move(report);
  Json out{{"ok", true}};
  out.update(tally);
  out["settles_with_broker"] = closed.settles_with_broker();
  co_return HttpResponse::json(out);
}

Route confirm(Core& core, HttpRequest& req) {
  const Json body = body_object(req, false);
  const std::string key = required_text(body, "key");
  const bool accept = reader::counts(reader::member(body, "accept"));
  auto answering = core.engine().placement().confirm(key, accept, request_user(req));
  const std::string result = co_await std::move(answering);
  co_return HttpResponse::json(Json{{"result", result}});
}

// The average price as the book stores it: "0" for none.
std::string avg_price_of(const Json& body) {
  const Json* v = reader::member(body, "avg_price");
  if (!reader::counts(v)) return "0";
  if (v->is_string()) {
    // Text is checked as a decimal but stored as typed, less the outer spaces: " 101.50 " gives
    // "101.50". A JSON number is written out by dec_str instead.
    std::string text = trim(v->get_ref<const std::string&>());
    if (dec(text)) return text;
  } else if (v->is_number()) {
    if (auto d = dec(*v)) return dec_str(*d);
  }
  throw HttpError(400, "avg_price must be a number");
}

Route adopt(Core& core, HttpRequest& req) {
  // Checked before the body is read, so with the feature off even a malformed request gets this
  // 404.
  if (!features::enabled("adopt_positions")) throw HttpError(404, "Not available in this version");
  const Json body = body_object(req, false);
  const std::string sid = required_text(body, "strategy");
  const std::string ref = required_text(body, "account_ref");
  // whole_field would turn a missing or null quantity into its fallback of 0, so a blank one has
  // to be refused first. A number with a fraction passes and is cut toward zero, 2.9 becoming 2.
  if (reader::blank(reader::member(body, "qty"))) throw HttpError(400, "qty must be a whole number");
  const std::int64_t qty = whole_field(body, "qty", 0);
  const std::string avg = avg_price_of(body);
  const Json* inst_map = reader::member(body, "inst");
  if (!inst_map || !inst_map->is_object()) throw HttpError(400, "inst must be an instrument map");
  std::optional<Instrument> inst;
  try {
    inst = Instrument::from_dict(*inst_map);
  } catch (const std::invalid_argument& e) {
    throw HttpError(400, e.what());
  }
  // Existence is checked after the form of the body, so a malformed request gets its 400 even when
  // its strategy is unknown too.
  if (!strategy_exists(core.store(), sid)) throw HttpError(404, NO_STRATEGY);
  if (!account_exists(core, ref)) throw HttpError(404, NO_ACCOUNT);
  auto adopting = core.engine().tracking().adopt(sid, ref, *inst, qty, avg, request_user(req));
  co_await std::move(adopting);
  co_return HttpResponse::json(Json{{"ok", true}});
}

}  // namespace

// The handlers read {sid} back with req.param("sid"), so the name in the path and in the handler
// must change together. The last three routes take their target from the body.
void add_strategy_routes(Core& core, net::HttpServer& app) {
  app.route({"POST"}, "/api/strategies/{sid}", bound(core, strategy_save));
  app.route({"DELETE"}, "/api/strategies/{sid}", bound(core, strategy_delete));
  app.route({"POST"}, "/api/strategies/{sid}/close", bound(core, strategy_close));
  app.route({"POST"}, "/api/kill", bound(core, kill));
  app.route({"POST"}, "/api/confirm", bound(core, confirm));
  app.route({"POST"}, "/api/adopt", bound(core, adopt));
}

}  // namespace executor
