// Manual operations ordered through the signal service: the runner, which
// serialises operations per account and records each outcome on its alert,
// and the dispatcher, which checks the gates in their fixed order and carries
// out the operation or hands it to the method that does.
#include <fmt/format.h>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/reads.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/text.h"
#include "executor/engine/calendar/calendar.h"
#include "executor/engine/decider/decider.h"
#include "executor/engine/desk/desk.h"
#include "executor/engine/desk/desk_port.h"
#include "executor/engine/notices/notices.h"
#include "executor/engine/operations/manual_ops.h"
#include "executor/engine/operations/operations.h"
#include "executor/engine/reads/reads.h"
#include "executor/engine/records/envelope.h"
#include "executor/engine/records/ids.h"
#include "executor/engine/registry/registry.h"
#include "executor/ledger/marks.h"
#include "executor/ledger/orders.h"
#include "executor/ledger/positions.h"
#include "executor/net/loop.h"

namespace executor {

namespace {

using manual_ops::order_item;
using manual_ops::refused;

// Fields of a result that run_manual copies into the answer, beside orders and accounts, when the
// result has them. A field not named here goes to the alert's record alone: failure_result sets
// the same words as text and error, and only text reaches the answer.
constexpr std::array<std::string_view, 6> MANUAL_EXTRAS = {"kept",      "text",       "seen",
                                                           "resync_id", "refresh_id", "retry_after_s"};

Json list_or_empty(const Json& r, std::string_view key) {
  const Json* v = reader::member(r, key);
  return v && v->is_array() ? *v : Json::array();
}

// An error inside a job still ends in a recorded result and an answer: its
// text, cut, goes with the reason the decision step gives such errors.
Json failure_result(const std::exception& e) {
  const bool bad = dynamic_cast<const envelope::BadAlert*>(&e) != nullptr;
  const std::string text = cut_utf8(e.what(), 200);
  return Json{{"result", "refused"}, {"reason", bad ? "bad_alert" : "error"}, {"text", text}, {"error", text}};
}

}  // namespace

// ---- operations carried out here

struct Operations::ManualSteps {
  // Refuses a malformed order before a quote is asked for, and journals it before anything is
  // sent. The answer traded means that the order is journaled and handed on, not that it is
  // filled.
  static boost::asio::awaitable<Json> place(Operations& en, const Json& env, const Json& b, const std::string& ref,
                                     const Strategy& manual) {
    Instrument inst;
    std::int64_t qty = 0;
    std::optional<Decimal> price;
    try {
      inst = manual_ops::instrument(b);
      qty = manual_ops::qty(reader::member(b, "qty")).value_or(0);
      // Text that is no number counts as no price; NaN or infinity is refused.
      price = manual_ops::price(reader::member(b, "price"), false);
    } catch (const std::exception&) {
      co_return refused("bad_order");
    }
    const std::string side = reader::text_or_empty(reader::member(b, "side"));
    if ((side != "buy" && side != "sell") || qty <= 0 || (price && !(*price > Decimal(0))))
      co_return refused("bad_order");
    // With a lot size of 75, 150 passes and 100 is refused (25 left over). The first test keeps a
    // lot size of 0 out of the modulo.
    if (inst.lot_size() > 0 && qty % inst.lot_size() != 0) co_return refused("not_whole_lots");
    const Json* prod = reader::member(b, "product");
    const std::string product = reader::blank(prod) ? "NRML" : prod->is_string() ? prod->get<std::string>() : "";
    if (product != "NRML" && product != "MIS") co_return refused("bad_order");
    const Json* given_ref = reader::member(b, "ref");
    const Json mref = given_ref && given_ref->is_object() ? *given_ref : Json::object();
    // A failed quote is only noted, since the user's own price can stand in for it; with neither,
    // the order is refused. Cancellation is thrown on, or a task being stopped could go on to
    // journal an order.
    bool quoted = true;
    try {
      co_await en.placement_.quote(ref, inst, mref, false, nullptr, en.stamp());
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      quoted = false;
    }
    if (!quoted && !price) co_return refused("no_price");
    const Planned planned{inst, side == "buy" ? Side::buy : Side::sell, qty, Purpose::open, Json{{"price", nullptr}}};
    std::vector<OrderRow> rows = en.placement_.journal(envelope::alert_id(env), manual, ref, {planned}, product);
    // Built before the rows are moved into the task that executes them.
    Json orders = Json::array();
    for (const OrderRow& r : rows) orders.push_back(order_item(ref, r.order_ref));
    en.placement_.spawn_next_turn(en._execute_manual(std::move(rows), price));
    co_return Json{{"result", "traded"}, {"orders", orders}};
  }

  // An order_ref is looked up first, on this account; the broker's order_id is tried only when
  // that finds nothing. The answer traded says that the cancel was queued; the broker's reply to
  // it is not awaited here.
  static boost::asio::awaitable<Json> cancel(Operations& en, const Json& b, const std::string& ref) {
    std::optional<OrderRow> row;
    row = Orders(en.store).get_on(reader::text_or_empty(reader::member(b, "order_ref")), ref);
    const Json* order_id = reader::member(b, "order_id");
    if (!row && !reader::blank(order_id)) {
      auto [found, why] = co_await en.tracking_.outside_order(ref, *order_id);
      if (!found) co_return refused(why.empty() ? "order_not_found" : why);
      row = std::move(found);
    }
    if (!row) co_return refused("order_not_found");
    if (!is_working(row->status)) co_return refused("order_not_open");
    en.placement_.spawn_next_turn(en.placement_.cancel(std::move(*row), "manual"));
    co_return Json{{"result", "traded"}};
  }

  static boost::asio::awaitable<Json> cancel_all(Operations& en, const std::string& ref) {
    // Outside orders are adopted first, so that the ledger's working orders read next can include
    // them.
    co_await en.tracking_.adopt_outside_orders(ref);
    Json orders = Json::array();
    Json kept = Json::array();
    for (OrderRow& o : Orders(en.store).working({.account_ref = ref, .order = OrderFilter::Order::oldest_first})) {
      // A strategy's working exit is left alone, as cancelling it would leave the position without
      // its close; a close under the manual strategy is cancelled like the rest.
      if (o.strategy != "manual" && o.purpose == Purpose::close) {
        kept.push_back(Json{{"account", ref}, {"order_ref", o.order_ref}, {"reason", "strategy_exit"}});
        continue;
      }
      orders.push_back(order_item(ref, o.order_ref));
      en.placement_.spawn_next_turn(en.placement_.cancel(std::move(o), "manual_cancel_all"));
    }
    // Kept orders do not count as cancelled ones: if the account's one working order is a
    // strategy's exit, the answer is no_open_orders with that order under kept.
    if (orders.empty())
      co_return Json{{"result", "refused"}, {"reason", "no_open_orders"}, {"orders", orders}, {"kept", kept}};
    co_return Json{{"result", "traded"}, {"orders", orders}, {"kept", kept}};
  }

  // Closes the wanted strategies on the account, or all that hold a position there when none is
  // named. The order matters: adopted positions must be there when the strategies are chosen, and
  // the prices are kept before the closes are spawned.
  static boost::asio::awaitable<Json> exit_all(Operations& en, const Json& env, const Json& b, const std::string& ref,
                                        const std::string& client) {
    const Json* refs = reader::member(b, "refs");
    const bool have_refs = refs && refs->is_object() && !refs->empty();
    const Json* want = reader::member(b, "strategy");
    const Json wanted = want ? *want : Json(nullptr);
    if (reader::blank(wanted) || (wanted.is_object() && wanted.empty()))
      co_await en.tracking_.adopt_outside_positions(ref);
    const std::vector<std::string> sids = en._manual_sids(ref, wanted, client);
    if (sids.empty()) co_return refused("no_position");
    // The prices given price every strategy's legs of those contracts: only
    // a contract that a strategy closed here holds on this account takes
    // one, before its close is priced from it.
    if (have_refs) keep_refs(en, *refs, held_keys(en, sids, ref));
    // The lambda captures nothing and takes its strings by value, so each task still owns them
    // after this coroutine has ended.
    for (const std::string& sid : sids)
      en.placement_.spawn_next_turn(
          [](Operations& e, std::string s, std::string acct, std::string why) -> boost::asio::awaitable<void> {
            co_await e.close_strategy(std::move(s), std::move(acct), std::move(why));
          }(en, sid, ref, "manual_exit_all:" + envelope::alert_id(env)));
    Json out = {{"result", "traded"}};
    if (have_refs) out["seen"] = Json::array({"refs"});
    co_return out;
  }

  // The contracts the strategies hold on the account.
  static std::set<std::string> held_keys(Operations& en, const std::vector<std::string>& sids, const std::string& ref) {
    std::set<std::string> keys;
    for (const std::string& sid : sids)
      for (PositionRow& b : Positions(en.store).rows({.strategy = sid, .account_ref = ref, .open = true}))
        keys.insert(std::move(b.inst_key));
    return keys;
  }

  // Keeps the given reference prices of the contracts `keys` names.
  static void keep_refs(Operations& en, const Json& refs, const std::set<std::string>& keys) {
    const std::string day = en.clock.local_now().date_str();
    // The manual operation is the alert: its time is now.
    const std::string at = en.stamp();
    for (const auto& [key, value] : refs.items()) {
      if (!keys.contains(key)) continue;
      // A value of {"price": 101.5} becomes that price with bid and ask null; a value that is no
      // object leaves the map empty. Nothing is written for what ref_has_price turns down.
      Json prices = Json::object();
      if (value.is_object())
        for (const char* k : {"price", "bid", "ask"}) prices[k] = value.contains(k) ? value.at(k) : Json(nullptr);
      if (ref_has_price(&prices))
        Marks(en.store).set_last_ref(key, LastRef{.day = day, .ref = std::move(prices), .at = at},
                                     en.ref_standing(key));
    }
  }

  static Json update_app(Operations& en, const Json& b, const std::string& client, const DateTime& now) {
    if (!en.update_request) return refused("not_updatable");
    const std::string who = "zentrovia:" + (client.empty() ? std::string("?") : client);
    const bool anyway = reader::counts(reader::member(b, "anyway"));
    // Audited before the request is made, so the entry does not depend on how the request ends.
    en.store.audit(who, "update_requested", Json{{"anyway", anyway}});
    return en.update_request(who, anyway, now.astimezone(IST));
  }
};

// Runs one operation under its account's lock, records the outcome, then answers. An error inside
// _manual becomes a refused result, recorded like any other; an error while recording or answering
// goes to record_failure. The job is held by value because body refers into it.
boost::asio::awaitable<Json> Operations::run_manual(ManualJob job) {
  const Json& body = reader::object_at(job.env, "body");
  const std::string acct = reader::text_or_empty(reader::member(body, "account_ref"));
  // Named first: GCC 12 mishandles temporaries inside a co_await expression.
  net::AsyncMutex& account_lock = _manual_locks[acct.empty() ? std::string("*") : acct];
  Json r;
  {
    // The guard spans the awaits inside _manual, so two operations on one account do not
    // interleave there. Those naming no account share the lock "*" and can run beside one on a
    // named account. Tasks that _manual spawned are not waited for.
    net::AsyncMutex::Guard guard = co_await account_lock.scoped();
    try {
      r = co_await _manual(job.env, job.now, job.source);
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      LOG_ERROR(log::get("executor.engine"), "manual alert {} failed: {}", envelope::alert_id(job.env), e.what());
      r = failure_result(e);
    }
  }
  try {
    const std::string reason = reader::text_or_empty(reader::member(r, "reason"));
    const std::string result = reader::text_or_empty(reader::member(r, "result"));
    decisions_.decider.update_alert(envelope::alert_id(job.env), result, reason, r);
    Json extra = {{"orders", list_or_empty(r, "orders")}, {"accounts", list_or_empty(r, "accounts")}};
    for (std::string_view k : MANUAL_EXTRAS)
      if (const Json* v = reader::member(r, k)) extra[std::string(k)] = *v;
    co_return job.done(result, reason, extra);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    co_return decisions_.decider.record_failure(job.env, nullptr, job.source, false, job.done, e, Json::object());
  }
}

// The gates run first, and the first that fails gives the reason; then the operation is chosen by
// name. The arguments are taken by value, since b refers into env and must stay valid across
// suspensions.
boost::asio::awaitable<Json> Operations::_manual(Json env, DateTime now, std::string source) {
  const Json& b = reader::object_at(env, "body");
  const std::string op = reader::text_or_empty(reader::member(b, "op"));
  const Json* acct = reader::member(b, "account_ref");
  const std::optional<std::string> ref = !acct || acct->is_null() ? std::nullopt : std::optional(reader::text(*acct));
  const std::string client = source == "zentrovia" ? reader::text_or_empty(reader::member(env, "client")) : "";

  // An alert whose expiry equals now still runs. The time is the job's own, so the wait for the
  // account lock does not count.
  if (now > envelope::time_field(env, "expires_at")) co_return Json{{"result", "expired"}, {"reason", "expired"}};
  if (!_manual_allowed(source, client)) co_return refused("not_allowed");
  // These three operations are answered before the account is looked up, so neither the
  // accept_manual setting nor the live checks hold them back.
  if (op == "resync") co_return _manual_resync(env, ref, client);
  if (op == "refresh_funds") co_return _manual_refresh_funds(env, ref, client);
  if (op == "update_app") co_return ManualSteps::update_app(*this, b, client, now);

  const std::optional<AccountRow> row = ref ? accounts.rows.get(*ref) : std::nullopt;
  if (!row) co_return refused("account_missing");
  if (!zentrovia_manual()) co_return refused("manual_off");
  const bool live = !row->paper();
  if (live)
    if (std::string why = _manual_live_block(*row); !why.empty()) co_return refused(why);
  // The standby role and the stops refuse new entries only; cancel, modify and the exits pass
  // these two tests, so a position can be closed while entries are stopped.
  if (op == "place" && decisions_.reads.account_role(*ref) == "standby") co_return refused("standby_executor");
  if (op == "place" && (decisions_.decider.kill_all() || row->kill)) co_return refused("entries_stopped");
  // Only live accounts are held to a window, and not for cancel or modify. An entry is tested
  // against the open window and an exit against the close one; without an inst the test gets an
  // empty InstRef.
  if (live && (op == "place" || op == "square_off" || op == "exit_all")) {
    const Json* inst = reader::member(b, "inst");
    const InstRef at = inst && inst->is_object() ? InstRef(*inst) : InstRef();
    if (!decisions_.reads.in_window(AccountMode::live, op == "place" ? "open" : "close", now.astimezone(IST), at))
      co_return refused("outside_window");
  }
  const Strategy manual = registry_.strategy("manual", "Manual", "manual");

  if (op == "place") co_return co_await ManualSteps::place(*this, env, b, *ref, manual);
  if (op == "cancel") co_return co_await ManualSteps::cancel(*this, b, *ref);
  if (op == "modify") co_return co_await _manual_modify(b, *ref);
  if (op == "cancel_all") co_return co_await ManualSteps::cancel_all(*this, *ref);
  if (op == "square_off") co_return co_await _manual_square_off(env, b, *ref, client);
  if (op == "exit_all") co_return co_await ManualSteps::exit_all(*this, env, b, *ref, client);
  // Reached only past the account gates: an unknown op on an account that does not exist is
  // refused as account_missing instead.
  co_return refused("op_not_supported");
}

}  // namespace executor
