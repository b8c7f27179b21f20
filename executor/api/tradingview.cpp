#include "executor/api/tradingview.h"

#include "executor/api/routes.h"
#include "executor/accounts/account_rows.h"
#include "executor/api/auth.h"
#include "executor/api/local.h"
#include "executor/core/features.h"
#include "executor/core/json_reader.h"
#include "executor/core/models.h"
#include "executor/core/signing.h"
#include "executor/core/text.h"
#include "executor/engine/records/errors.h"
#include "executor/engine/shared_sync.h"
#include "executor/server/core.h"
#include "executor/sources/tradingview.h"
#include "executor/store/journal_cap.h"
#include "executor/store/settings.h"
#include "executor/store/store.h"

namespace executor {

using net::HttpError;
using net::HttpRequest;
using net::HttpResponse;

namespace {

void tv_parked() {
  if (!features::enabled("tradingview")) throw HttpError(404, "TradingView alerts are not available");
}

bool hook_on(Core& core) {
  if (!features::enabled("tradingview")) return false;
  const Json sources = core.settings().section("sources");  // held: `on` points into it
  const Json* on = reader::member(reader::object_at(sources, "tradingview"), "enabled");
  return on && on->is_boolean() && on->get<bool>();
}

// A text field; a number is taken in its plain decimal form.
std::string text_field(const Json& body, const char* key, const char* fallback) {
  const Json* v = reader::member(body, key);
  if (!v || v->is_null()) return fallback;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return dec_str(*dec(*v));
  throw HttpError(400, std::string(key) + " must be a text or a number");
}

// A test alert is decided like any other, and the paper exchange fills
// whatever contract it is handed: a contract that cannot exist would become
// a position nobody can price or close.
void check_contract(const Json& map) {
  Instrument inst;
  try {
    inst = Instrument::from_dict(map);
  } catch (const std::invalid_argument& e) {
    throw HttpError(400, e.what());
  }
  if (trim(inst.symbol()).empty()) throw HttpError(400, "Give the instrument's symbol.");
  const std::string& type = inst.type();
  if (type != "FUT" && type != "CE" && type != "PE" && type != "EQ")
    throw HttpError(400, "The instrument's type must be FUT, CE, PE or EQ.");
  if (type != "EQ" && trim(inst.expiry().value_or("")).empty())
    throw HttpError(400, "A future or option needs its expiry date.");
  const std::optional<Decimal> strike = inst.strike() ? dec(*inst.strike()) : std::nullopt;
  if (inst.is_option() && !(strike && *strike > Decimal(0))) throw HttpError(400, "An option needs its strike price.");
}

// What a trader types into the test form: "nifty" is NIFTY, not a contract
// of its own beside it.
Json upper_cased(Json inst) {
  for (const char* key : {"symbol", "exch", "type"})
    if (const Json* v = reader::member(inst, key); v && v->is_string())
      inst[key] = to_upper(trim(v->get<std::string>()));
  return inst;
}

// A price nothing can trade at, or one the order path cannot hold, is
// refused before the alert is decided; an empty bid or ask is none.
std::string price_field(const Json& body, const char* key, const char* fallback) {
  std::string price = text_field(body, key, fallback);
  if (price.empty() && std::string_view(fallback).empty()) return price;
  std::optional<Decimal> d;
  try {
    d = dec(price);
  } catch (const DecimalError&) {
  }
  const std::string what = std::string_view(key) == "price" ? "a price" : "the " + std::string(key);
  if (!d || !d->is_finite() || !(*d > Decimal(0))) throw HttpError(400, "Enter " + what + " above 0.");
  if (!holdable_price(*d)) throw HttpError(400, "Enter " + what + " " + holdable_price_range() + ".");
  return price;
}

// A test alert is answered once its orders have gone out or been refused;
// the form follows orders still going out after this.
constexpr double TEST_PLACED_WAIT_S = 10.0;

// Each account of the answer with its label, so the form names the accounts
// a refusal was about ("My HDFC and My Zerodha are not logged in"). Added
// here, for the form alone: the decision's answer, which the signal services
// get, keeps its refs and reason words.
void label_accounts(AccountRows& rows, Json& ack) {
  if (!ack.is_object() || !ack.contains("accounts") || !ack["accounts"].is_array()) return;
  for (Json& a : ack["accounts"]) {
    const Json* ref = reader::member(a, "account");
    if (!ref || !ref->is_string() || *ref == "*") continue;
    if (const std::optional<AccountRow> row = rows.get(ref->get<std::string>(), true); row && !row->label.empty())
      a["label"] = row->label;
  }
}

}  // namespace

TestAlert test_alert_fields(const Json& body) {
  const Json* given = reader::member(body, "inst");
  if (!given || !given->is_object()) throw HttpError(400, "inst must be an instrument map");
  const Json inst = upper_cased(*given);
  check_contract(inst);
  TestAlert a;
  a.kind = text_field(body, "kind", "entry");
  a.strategy = text_field(body, "strategy", "demo");
  a.inst = inst;
  a.side = text_field(body, "side", "buy");
  a.lots = whole_field(body, "lots", 1);
  a.price = price_field(body, "price", "100");
  a.target_lots = whole_field(body, "target_lots", 0);
  a.bid = price_field(body, "bid", "");
  a.ask = price_field(body, "ask", "");
  return a;
}

Route tv_switch(Core& core, HttpRequest& req) {
  tv_parked();
  const bool on = reader::counts(reader::member(body_object(req, true), "enabled"));
  core.settings().update(Json{{"sources", {{"tradingview", {{"enabled", on}}}}}});
  auto as = acting_user(req);
  core.store().audit("ui", "tradingview_switched", Json{{"on", on}});
  co_return HttpResponse::json(Json{{"enabled", on}});
}

Route tv_save(Core& core, HttpRequest& req) {
  tv_parked();
  Json body = body_object(req, false);
  Json saved;
  try {
    auto as = acting_user(req);
    saved = core.tv().save(body);
  } catch (const InvalidValueError& e) {
    throw HttpError(400, e.what());
  }
  co_return HttpResponse::json(
      Json{{"id", saved["id"]}, {"secret", saved.value("_new_secret", Json())}, {"template", TV_TEMPLATE()}});
}

Route tv_delete(Core& core, HttpRequest& req) {
  tv_parked();
  core.tv().remove(req.param("sid"));
  co_return HttpResponse::json(Json{{"ok", true}});
}

Route test_route(Core& core, HttpRequest& req) {
  Json alert;
  try {
    const TestAlert fields = test_alert_fields(body_object(req, false));
    const DateTime now = core.clock().local_now();
    alert = test_alert(fields, now, core.source_engine().contract_close(fields.inst, now.astimezone(IST).date()));
  } catch (const std::invalid_argument& e) {
    throw HttpError(400, e.what());
  }
  const std::string strategy = alert["strategy"]["id"].get<std::string>();
  const std::string kind = alert["kind"].get<std::string>(), id = alert["id"].get<std::string>();
  auto traffic = [&](const Json& ack) {
    TrafficFields row;
    row.strategy = strategy;
    row.kind = kind;
    row.alert_id = id;
    row.status = reader::text_or_empty(reader::member(ack, "result"));
    row.detail = Json{{"reason", ack.value("reason", Json())}};
    core.store().traffic("ui", "in", "test", row);
  };
  // The audit and traffic rows ride in the decision's commit: called on the
  // loop after the decision lock, so the acting user is set again there. A
  // traded alert's traffic row waits for its orders' outcome.
  bool placing = false;
  auto rows = [&](const Json& ack) {
    auto as = acting_user(req);
    core.store().audit("ui", "test_alert", Json{{"id", id}});
    placing = reader::text_or_empty(reader::member(ack, "result")) == "traded";
    if (!placing) traffic(ack);
  };
  // Built apart from the co_await: GCC 12 destroys temporaries of a
  // co_await expression twice.
  auto decide = core.source_engine().on_message(std::move(alert), nullptr, "test", false, true, rows);
  Json decided = co_await std::move(decide);
  const std::string result = reader::text_or_empty(reader::member(decided, "result"));
  Json ack;
  // Whether the answer was read from commits all durable.
  bool durable = false;
  // Decided and durable from here on: a disk that fails now is told with
  // the alert's id, and with its result where the disk holds it.
  try {
    auto placed = core.source_engine().placed_answer(std::move(decided), TEST_PLACED_WAIT_S);
    ack = co_await std::move(placed);
    durable = core.store().log_durable();
    // Unsynced, and made durable before the answer by one sync shared with
    // the answers around it.
    if (placing) {
      auto writing = commit_shared(core.store(), [&] { core.store().transaction([&] { traffic(ack); }); });
      co_await std::move(writing);
    }
  } catch (const DbError& e) {
    const std::string answered = reader::text_or_empty(reader::member(ack, "result"));
    throw DecidedAlertError(e, id, result, answered,
                            DecidedAlertError::after_decision(result, answered, durable));
  }
  label_accounts(core.account_rows(), ack);
  co_return HttpResponse::json(ack);
}

Route hook_tv(Core& core, HttpRequest& req) {
  const std::string sid = req.param("sid");
  if (!hook_on(core)) {
    if (!JournalCap::Gate(&core.journal_cap(), TV_HOOK_ROUTE, req.client)()) throw HttpError(404, "not enabled");
    TrafficFields row;
    row.source = sid;
    row.status = "error";
    row.detail = Json{{"error", "TradingView is off"}};
    row.ip = req.client;
    core.store().traffic("webhook", "in", "tradingview", row);
    throw HttpError(404, "not enabled");
  }
  auto handling = core.tv().handle(sid, std::move(req.body), req.client, req.over_limit);
  Json out = co_await std::move(handling);
  const bool ok = out["ok"].get<bool>();
  co_return HttpResponse::json(out, ok ? 200 : 400);
}

}  // namespace executor
