// The activity feed: the newest alerts with their legs, decision and orders,
// the orders no listed alert explains gathered by order group, and the user
// notices, narrowed by strategy, account or problems, newest first.
#include <algorithm>
#include <map>
#include <vector>

#include "executor/api/dashboard.h"
#include "executor/api/dashboard_routes.h"
#include "executor/api/routes.h"
#include "executor/core/json_reader.h"
#include "executor/core/text.h"
#include "executor/engine/notices/notices.h"
#include "executor/ledger/views.h"
#include "executor/server/core.h"
#include "executor/store/store.h"

namespace executor {

using net::HttpRequest;
using net::HttpResponse;
using dash::member_or_null;
using reader::member;

namespace {

// Caps the `limit` a request may ask for: 9000 is held to 500, which also bounds the order read
// that feed sizes from it.
constexpr int64_t ACTIVITY_MAX = 500;
// Sizes one shared order read rather than each alert's share: the default limit of 150 reads up to
// 600 orders, and a single alert may hold more than four of them.
constexpr int64_t ORDERS_PER_ALERT = 4;

// A null or other non-string value matches no word, so callers can pass unset columns straight in.
bool one_of(const Json& v, std::initializer_list<std::string_view> words) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return std::find(words.begin(), words.end(), s) != words.end();
}

// The lot size a leg's instrument map gives; 1 when missing, null, 0 or "".
Json leg_lot(const Json& inst) {
  const Json* lot = member(inst, "lot_size");
  if (reader::blank(lot) || (lot->is_number() && *lot == 0)) return 1;
  return *lot;
}

Json leg_entry(const Json& leg) {
  // A leg that is not an object is read as an empty map, so it still gets an entry, with null
  // side, quantity and price and a lot of 1.
  const Json& inst = leg.is_object() ? reader::object_at(leg, "inst") : reader::empty_map();
  const Json& ref = leg.is_object() ? reader::object_at(leg, "ref") : reader::empty_map();
  return Json{{"inst", dash::instrument(inst).label()},
              {"side", member_or_null(leg, "side")},
              {"qty", member_or_null(leg, "qty")},
              {"lot", leg_lot(inst)},
              {"price", member_or_null(ref, "price")}};
}

Json order_entry(const Row& r) {
  const Instrument inst = dash::instrument(dash::decoded(member_or_null(r, "inst")));
  Json o = Json::object();
  for (const char* k : {"order_ref", "account_ref", "side", "qty"}) o[k] = member_or_null(r, k);
  o["lot"] = inst.lot_size();
  o["inst"] = inst.label();
  for (const char* k : {"price", "status", "filled_qty", "avg_price", "purpose", "step", "created_at", "tag",
                        "broker_order_id"})
    o[k] = member_or_null(r, k);
  o["message"] = dash::shown_message(member_or_null(r, "message"));
  return o;
}

// Builds the alert with an empty "orders" list, which feed fills later. A message that doesn't
// decode leaves the legs empty and "why" and "op" null, while the column values still show.
Json alert_item(Store& S, const Row& r) {
  const Json env = dash::decoded(member_or_null(r, "msg"));
  const Json& body = reader::object_at(env, "body");
  Json legs = Json::array();
  for (const Json& leg : reader::list_at(body, "legs")) legs.push_back(leg_entry(leg));
  const bool manual = member_or_null(r, "kind") == "manual";
  return Json{{"type", "alert"},
              {"ts", member_or_null(r, "received_at")},
              {"id", member_or_null(r, "id")},
              {"strategy", member_or_null(r, "strategy")},
              {"source", member_or_null(r, "source")},
              {"kind", member_or_null(r, "kind")},
              {"replay", reader::counts(member(r, "replay"))},
              {"seq", member_or_null(r, "seq")},
              {"result", member_or_null(r, "result")},
              {"reason", member_or_null(r, "reason")},
              {"why", member_or_null(body, "reason")},
              {"detail", dash::decoded(member_or_null(r, "detail"))},
              {"legs", std::move(legs)},
              {"op", member_or_null(body, "op")},
              {"target", manual ? _manual_target(S, body) : ""},
              {"orders", Json::array()}};
}

// What started an order that no listed alert explains: its alert id up to
// the first ":" (a close reason, for the engine's own orders).
std::string cause_of(const Json& alert_id) {
  const std::string id = reader::text_or_empty(&alert_id);
  // Without a ":" find gives npos and the whole id is kept; "exit:42" becomes "exit", and a null
  // id becomes "".
  return id.substr(0, id.find(':'));
}

bool for_account(const Json& item, const std::string& account) {
  // Must run after feed has attached the orders: those were read for this account, so one attached
  // order is enough to keep the alert. Order groups pass for the same reason, and notices are not
  // added when an account is set. The type test comes first because notices have no "orders" key.
  if (item["type"] != "alert" || !item["orders"].empty()) return true;
  for (const Json& a : reader::list_at(reader::object_at(item, "detail"), "accounts"))
    if (member_or_null(a, "account") == account) return true;
  return false;
}

bool is_problem(const Json& item) {
  const Json& type = item["type"];
  // An alert excused here by its reason still falls through to the order test below, so a
  // rejected, failed or unknown order makes it a problem anyway.
  if (type == "alert" && one_of(item["result"], {"unsupported", "refused", "expired", "bad_signature"}) &&
      !one_of(item["reason"], {"not_added", "ignored"}))
    return true;
  if (type == "notice") return one_of(item["level"], {"warn", "error", "urgent"});
  const Json* orders = member(item, "orders");
  return orders && orders->is_array() &&
         std::any_of(orders->begin(), orders->end(),
                     [](const Json& o) { return one_of(o["status"], {"rejected", "failed", "unknown"}); });
}

// What became of a group of the engine's own orders, which its label says:
// "working" while any order may still change, "done" when every order
// completed, "refused" when none completed and one failed or was rejected
// (its message as "outcome_text"), "partly" for anything else (some filled,
// some not; cancelled ones).
void add_outcome(Json& group) {
  // `all_filled` starts true and would stay so for an empty group; feed creates a group only
  // together with its first order.
  bool working = false, filled = false, all_filled = true;
  std::string refused;
  for (const Json& o : group["orders"]) {
    const Json& st = o["status"];
    working = working || one_of(st, {"new", "sent", "open", "pending", "unknown"});
    filled = filled || one_of(st, {"complete"});
    all_filled = all_filled && one_of(st, {"complete"});
    if (refused.empty() && one_of(st, {"rejected", "failed"})) {
      refused = reader::text_or_empty(member(o, "message"));
      // Falling back to the status word keeps `refused` non-empty, which the choice below uses as
      // its sign that an order failed.
      if (refused.empty()) refused = st.get<std::string>();
    }
  }
  // The order of the tests matters: one open order makes the group "working" whatever the others
  // did. Complete plus rejected gives "partly", cancelled plus rejected gives "refused", and
  // cancelled alone gives "partly".
  const char* outcome = working      ? "working"
                        : all_filled ? "done"
                        : !filled && !refused.empty() ? "refused"
                                                      : "partly";
  group["outcome"] = outcome;
  group["outcome_text"] = std::string_view(outcome) == "refused" ? Json(refused) : Json();
}

// Times are compared as text, so newest-first holds only while alerts, orders and notices write
// "ts" in one sortable format. A missing time gives "" and sorts last.
std::string ts_of(const Json& item) { return reader::text_or_empty(member(item, "ts")); }

// An empty strategy or account means no narrowing; `limit` arrives already bounded by the route.
struct Filter {
  std::string strategy, account;
  bool problems = false;
  int64_t limit = 0;
};

// Alerts are read first so that each order can find its alert; the remaining orders form groups,
// then notices join. Filtering, sorting and the cut to `limit` come last, over the merged list.
Json feed(Core& core, const Filter& f) {
  Store& S = core.store();
  std::vector<Json> items;
  std::map<std::string, size_t> alert_at;

  for (const Row& r : Views(S).newest_alerts(f.strategy, f.limit)) {
    // Stores a position, not a pointer, since `items` may reallocate as it grows. Positions hold
    // until the erasing below, after the last lookup.
    alert_at.try_emplace(reader::text_or_empty(member(r, "id")), items.size());
    items.push_back(alert_item(S, r));
  }

  std::vector<Json> groups;
  std::map<std::string, size_t> group_at;
  for (const Row& r : Views(S).newest_orders(f.strategy, f.account, f.limit * ORDERS_PER_ALERT)) {
    Json order = order_entry(r);
    const Json& alert_id = member_or_null(r, "alert_id");
    auto a = alert_id.is_string() ? alert_at.find(alert_id.get<std::string>()) : alert_at.end();
    if (a != alert_at.end()) {
      items[a->second]["orders"].push_back(std::move(order));
      continue;
    }
    // The first order seen for a group id gives the group its time, strategy and cause. Orders
    // without a group id all share the key "" and so land in one group.
    auto [g, fresh] = group_at.try_emplace(reader::text_or_empty(member(r, "group_id")), groups.size());
    if (fresh)
      groups.push_back(Json{{"type", "orders"},
                            {"ts", member_or_null(r, "created_at")},
                            {"strategy", member_or_null(r, "strategy")},
                            {"cause", cause_of(alert_id)},
                            {"orders", Json::array()}});
    groups[g->second]["orders"].push_back(std::move(order));
  }
  // Waits until every order is placed, because the outcome depends on the whole group.
  for (Json& g : groups) add_outcome(g);
  std::move(groups.begin(), groups.end(), std::back_inserter(items));

  // Notice items carry no strategy or account, so a feed narrowed by either leaves them out.
  if (f.strategy.empty() && f.account.empty()) {
    const Json notices = Notices::stored(S);
    int64_t taken = 0;
    if (notices.is_array())
      for (const Json& n : notices) {
        if (taken++ == f.limit) break;
        items.push_back(Json{{"type", "notice"},
                             {"ts", member_or_null(n, "ts")},
                             {"level", member_or_null(n, "level")},
                             {"text", member_or_null(n, "text")}});
      }
  }

  if (!f.account.empty())
    std::erase_if(items, [&](const Json& i) { return !for_account(i, f.account); });
  // Narrows only the rows already read, so a problems feed can hold fewer than `limit` items.
  if (f.problems) std::erase_if(items, [](const Json& i) { return !is_problem(i); });
  // The stable sort keeps items of equal time in the order they were added: alerts, order groups,
  // notices.
  std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) { return ts_of(a) > ts_of(b); });
  if (static_cast<int64_t>(items.size()) > f.limit) items.resize(static_cast<size_t>(f.limit));
  Json out = Json::array();
  for (Json& i : items) out.push_back(std::move(i));
  return out;
}

}  // namespace

std::string _manual_target(Store& S, const Json& body) {
  const Json& op = member_or_null(body, "op");
  if (op != "cancel" && op != "modify") return "";
  const std::string order_ref = reader::text_or_empty(member(body, "order_ref"));
  const std::string order_id = reader::text_or_empty(member(body, "order_id"));
  const std::optional<Row> order = Views(S).order_terms(order_ref, order_id);
  // With no stored order to describe, the broker's order id is the only thing left to show; a body
  // with just an order_ref gives "".
  if (!order) return order_id.empty() ? "" : "broker order " + order_id;

  const Instrument inst = dash::instrument(dash::decoded(member_or_null(*order, "inst")));
  // Holding the lot at 1 or more prevents a division by zero when the instrument has no lot size.
  const int64_t lot = std::max<int64_t>(inst.lot_size(), 1);
  // Whole lots, rounded down: a quantity of 150 with a lot of 75 reads "Buy 2 lots" and then the
  // label.
  const int64_t lots = reader::to_int(member(*order, "qty")) / lot;
  std::string side = to_lower(reader::text_or_empty(member(*order, "side")));
  if (!side.empty()) side[0] = to_upper(side[0]);
  std::string text = side + " " + std::to_string(lots) + " lot" + (lots == 1 ? "" : "s") + " " + inst.label();
  if (op == "modify") {
    std::vector<std::string> parts;
    // Shows the requested values, with the quantity as sent rather than in lots: price 100 and qty
    // 150 give "limit 100, qty 150", and neither gives "unchanged".
    if (!reader::blank(member(body, "price"))) parts.push_back("limit " + reader::text(body["price"]));
    if (!reader::blank(member(body, "qty"))) parts.push_back("qty " + reader::text(body["qty"]));
    std::string changes = parts.empty() ? "unchanged" : parts[0];
    if (parts.size() == 2) changes += ", " + parts[1];
    return text + " \u2192 " + changes;
  }
  // Reached only for a cancel, so this is the order's own stored price; a blank one adds nothing.
  if (!reader::blank(member(*order, "price"))) text += " limit " + reader::text((*order)["price"]);
  return text;
}

Route activity(Core& core, HttpRequest& req) {
  // Any non-zero `problems` turns that filter on. A negative limit becomes 0, which yields an
  // empty list.
  Filter f{req.query_param("strategy").value_or(""), req.query_param("account").value_or(""),
           *query_whole(req, "problems", 0) != 0, dash::bounded(*query_whole(req, "limit", 150), ACTIVITY_MAX)};
  co_return HttpResponse::json(feed(core, f));
}

}  // namespace executor
