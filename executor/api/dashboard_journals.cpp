// The journal lists: the newest alerts, orders and audit rows and the whole
// positions book, decoded only as far as the interface needs.
#include "executor/api/dashboard.h"
#include "executor/api/dashboard_routes.h"
#include "executor/api/routes.h"
#include "executor/core/json_reader.h"
#include "executor/engine/operations/figures.h"
#include "executor/ledger/fills.h"
#include "executor/ledger/marks.h"
#include "executor/ledger/positions.h"
#include "executor/ledger/views.h"
#include "executor/net/loop.h"
#include "executor/server/core.h"
#include "executor/store/journals.h"
#include "executor/store/store.h"

namespace executor {

using net::HttpRequest;
using net::HttpResponse;
using dash::as_list;
using dash::member_or_null;
using reader::member;

namespace {

constexpr int64_t ALERTS_MAX = 1000;
constexpr int64_t ORDERS_MAX = 2000;
constexpr int64_t AUDIT_MAX = 2000;

Json alert_legs(const Json& body) {
  Json legs = Json::array();
  for (const Json& leg : reader::list_at(body, "legs")) {
    legs.push_back(Json{{"inst", dash::instrument(reader::object_at(leg, "inst")).label()},
                        {"side", member_or_null(leg, "side")},
                        {"qty", member_or_null(leg, "qty")},
                        {"price", member_or_null(reader::object_at(leg, "ref"), "price")}});
  }
  return legs;
}

// The positions row's instrument, or one named by its key alone.
std::string position_label(const Row& r) {
  const Json inst = dash::decoded(r["inst"]);
  if (inst.is_object() && !inst.empty()) return dash::instrument(inst).label();
  return Instrument("", reader::text_or_empty(member(r, "inst_key")), "").label();
}

}  // namespace

namespace {

void alert_shown(Row& r) {
  r["detail"] = dash::decoded(r["detail"]);
  const Json env = dash::decoded(r["msg"]);
  r.erase("msg");
  const Json& body = reader::object_at(env, "body");
  r["legs"] = alert_legs(body);
  r["body_reason"] = member_or_null(body, "reason");
}

void order_shown(Row& r) {
  const std::string label = dash::instrument(dash::decoded(r["inst"])).label();
  r.erase("inst");
  if (r["message"].is_string()) r["message"] = dash::shown_message(r["message"]);
  r["inst_label"] = label;
}

// The rows are read on the loop, which alone uses the store; decoding and
// writing a few hundred of them held the loop for milliseconds, so that is
// done on the blocking pool, from rows of the answer's own.
net::awaitable<HttpResponse> shown_off_loop(std::vector<Row> rows, void (*shown)(Row&)) {
  return net::Blocking::shared().run([rows = std::move(rows), shown]() mutable {
    for (Row& r : rows) shown(r);
    return HttpResponse::json(as_list(std::move(rows)));
  });
}

}  // namespace

Route alerts(Core& core, HttpRequest& req) {
  const int64_t limit = dash::bounded(*query_whole(req, "limit", 200), ALERTS_MAX);
  co_return co_await shown_off_loop(Views(core.store()).alerts_journal(limit), &alert_shown);
}

Route orders(Core& core, HttpRequest& req) {
  const int64_t limit = dash::bounded(*query_whole(req, "limit", 300), ORDERS_MAX);
  co_return co_await shown_off_loop(Views(core.store()).newest_orders("", "", limit), &order_shown);
}

Route positions(Core& core, HttpRequest&) {
  Store& store = core.store();
  auto rows = Positions(store).stored_rows({.order = PositionFilter::Order::strategy_account});
  // A flat leg whose last close was priced by a fallback says what it was
  // closed at: "closed_by" {price (null with no price at all), day, text,
  // settlement (an expiry the sweep settled: its realized is unknown, at
  // whatever price it was booked)}.
  std::map<std::string, FallbackPrice> marked;
  for (FallbackPrice& f : Marks(store).fallback_prices())
    marked.emplace(f.strategy + '\n' + f.account_ref + '\n' + f.inst_key, std::move(f));
  // Every row's realized says what it rests on ("realized_figure").
  auto closed_by = [&](const Row& r) -> const FallbackPrice* {
    if (marked.empty() || reader::member_or_null(r, "qty") != 0) return nullptr;
    const std::string strategy = reader::text_at(r, "strategy"), account = reader::text_at(r, "account_ref"),
                      key = reader::text_at(r, "inst_key");
    auto it = marked.find(strategy + '\n' + account + '\n' + key);
    if (it == marked.end()) return nullptr;
    const std::optional<FillRow> last = Fills(core.store()).last_of(strategy, account, key);
    if (!last || last->order_ref != it->second.ref) return nullptr;  // closed again since, at a price of its own
    return &it->second;
  };
  for (Row& r : rows) {
    r["inst_label"] = position_label(r);
    const FallbackPrice* f = closed_by(r);
    r["realized_figure"] = closed_figure(member_or_null(r, "realized"), f);
    if (!f) continue;
    r["closed_by"] = Json{{"price", f->price ? Json(*f->price) : Json()},
                          {"day", f->day},
                          {"text", fallback_words(*f)},
                          {"settlement", f->settlement()}};
  }
  co_return HttpResponse::json(as_list(std::move(rows)));
}

Route audit(Core& core, HttpRequest& req) {
  const int64_t limit = dash::bounded(*query_whole(req, "limit", 300), AUDIT_MAX);
  std::vector<Json> rows;
  for (AuditRow& r : latest_audit(core.store(), limit))
    rows.push_back(Json{{"id", r.id},
                        {"ts", std::move(r.ts)},
                        {"who", std::move(r.who)},
                        {"what", std::move(r.what)},
                        {"detail", r.detail ? Json(std::move(*r.detail)) : Json(nullptr)}});
  co_return HttpResponse::json(as_list(std::move(rows)));
}

}  // namespace executor
