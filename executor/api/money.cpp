#include "executor/accounts/account_rows.h"
#include "executor/api/money.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "executor/accounts/reads.h"
#include "executor/api/accounts.h"
#include "executor/api/auth.h"
#include "executor/api/local.h"
#include "executor/api/routes.h"
#include "executor/core/json_reader.h"
#include "executor/engine/engine.h"
#include "executor/engine/operations/last_mtm.h"
#include "executor/ledger/positions.h"
#include "executor/ledger/marks.h"
#include "executor/ledger/views.h"
#include "executor/net/loop.h"
#include "executor/server/core.h"
#include "executor/store/store.h"

namespace executor {

using net::HttpError;
using net::HttpRequest;
using net::HttpResponse;

namespace {

// One account's funds; only an error of the call itself lands here, broker
// failures come back inside the entry.
net::awaitable<void> funds_job(Reads* reads, std::string ref, std::shared_ptr<std::vector<Json>> out, size_t slot) {
  std::optional<std::string> failed;
  try {
    auto read = reads->funds(ref);
    (*out)[slot] = co_await std::move(read);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    failed = e.what();
  }
  if (failed) (*out)[slot] = Json{{"error", *failed}};
}

Route funds_refresh(Core& core, HttpRequest&) {
  const std::vector<std::string> refs = core.account_rows().refs({.enabled_only = true, .settled_only = true});
  // Shared with the jobs: a request cancelled mid-way leaves them writing
  // into memory they still own.
  auto results = std::make_shared<std::vector<Json>>(refs.size());
  {
    net::TaskGroup jobs(co_await boost::asio::this_coro::executor);
    for (size_t i = 0; i < refs.size(); ++i) jobs.spawn(funds_job(&core.reads(), refs[i], results, i));
    co_await jobs.join();
  }
  Json out = Json::object();
  for (size_t i = 0; i < refs.size(); ++i) out[refs[i]] = (*results)[i];
  co_return HttpResponse::json(out);
}

// The sort key of one broker order: the id as a number (digits only, else
// none, which sorts below every number), placed_at, the id text.
struct OrderKey {
  std::optional<std::string> digits;  // without leading zeros, so longer is larger
  std::string placed_at;
  std::string bid;

  static OrderKey of(const Json& o) {
    OrderKey k;
    k.bid = reader::text_or_empty(reader::member(o, "broker_order_id"));
    if (!k.bid.empty() && std::all_of(k.bid.begin(), k.bid.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      size_t nz = k.bid.find_first_not_of('0');
      k.digits = nz == std::string::npos ? "" : k.bid.substr(nz);
    }
    k.placed_at = reader::text_or_empty(reader::member(o, "placed_at"));
    return k;
  }
  friend bool operator<(const OrderKey& a, const OrderKey& b) {
    if (a.digits.has_value() != b.digits.has_value()) return !a.digits.has_value();
    if (a.digits && *a.digits != *b.digits) {
      if (a.digits->size() != b.digits->size()) return a.digits->size() < b.digits->size();
      return *a.digits < *b.digits;
    }
    return std::tie(a.placed_at, a.bid) < std::tie(b.placed_at, b.bid);
  }
};

// The executor's own orders of one account, by broker id and by tag; a
// later row replaces an earlier one. An empty tag names no order: a broker
// order without one is not ours just because some row of ours has none.
struct OwnOrders {
  std::map<std::string, Json> by_id, by_tag;

  OwnOrders(Store& store, const std::string& ref) {
    for (Row& r : Views(store).sent_orders(ref)) {
      // Keys read before the row moves: Json's assignment takes its operand
      // by value, and that operand is made before the map is indexed.
      std::string id = reader::text_or_empty(reader::member(r, "broker_order_id"));
      std::string tag = reader::text_or_empty(reader::member(r, "tag"));
      by_id[std::move(id)] = r;
      if (!tag.empty()) by_tag[std::move(tag)] = std::move(r);
    }
  }
  const Json* match(const Json& o) const {
    if (auto it = by_id.find(reader::text_or_empty(reader::member(o, "broker_order_id"))); it != by_id.end())
      return &it->second;
    if (auto it = by_tag.find(reader::text_or_empty(reader::member(o, "tag"))); it != by_tag.end())
      return &it->second;
    return nullptr;
  }
};

void mark_orders(Json& book, const OwnOrders& own) {
  std::vector<Json> orders;
  for (Json o : reader::list_at(book, "orders")) {
    if (!o.is_object()) continue;
    const Json* m = own.match(o);
    o["ours"] = m != nullptr;
    o["strategy"] = m ? m->value("strategy", Json()) : Json();
    if (m) {
      const Json* sent = reader::member(*m, "sent_at");
      o["placed_at"] = reader::blank(sent) ? m->value("created_at", Json()) : *sent;
    }
    orders.push_back(std::move(o));
  }
  sort_broker_orders(orders);
  book["orders"] = Json(std::move(orders));
}

void mark_positions(Json& book, Store& store, const std::string& ref) {
  std::map<std::string, Json> held;
  for (const Row& r : Positions(store).net_by_key(ref))
    held[reader::text_or_empty(reader::member(r, "inst_key"))] = r.value("q", Json());
  Json positions = Json::array();
  for (Json p : reader::list_at(book, "positions")) {
    if (!p.is_object()) continue;
    const std::string symbol = reader::text_or_empty(reader::member(p, "symbol"));
    auto it = std::count(symbol.begin(), symbol.end(), '|') == 4 ? held.find(symbol) : held.end();
    p["executor_qty"] = it == held.end() ? Json() : it->second;
    positions.push_back(std::move(p));
  }
  book["positions"] = std::move(positions);
}

Route broker_book(Core& core, HttpRequest& req) {
  const std::string ref = req.param("ref");
  if (!core.account_rows().exists(ref)) throw HttpError(404, "No such account");
  auto read = core.reads().broker_book(ref);
  Json book = co_await std::move(read);
  note_unreachable(core, ref, book);
  mark_orders(book, OwnOrders(core.store(), ref));
  mark_positions(book, core.store(), ref);
  co_return HttpResponse::json(book);
}

// An optional text filter of the body: absent or null is none.
std::optional<std::string> text_filter(const Json& body, const char* key) {
  const Json* v = reader::member(body, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw HttpError(400, std::string(key) + " must be text");
  return v->get<std::string>();
}

// The whole-book mark this run made last, with the versions of the tables
// it was valued from (the book's legs, the fills' realized amounts), taken
// before it started. While they hold still on the same India day the stored
// mark is the one a new valuation would make but for the prices of open legs,
// so a page's load reads it instead of valuing the book again (a store
// write, and quotes for every open leg). A mark of an earlier run is never
// current: its prices were that run's.
struct MarkMade {
  std::string at;
  std::uint64_t book = 0, fills = 0;
};

std::pair<std::uint64_t, std::uint64_t> mark_inputs(Store& store) {
  return {store.version("book"), store.version("fills")};
}

Route mtm_refresh(Core& core, MarkMade& made, HttpRequest& req) {
  const Json body = body_object(req, true);
  const std::optional<std::string> strategy = text_filter(body, "strategy");
  const std::optional<std::string> account_ref = text_filter(body, "account_ref");
  const auto [book, fills] = mark_inputs(core.store());
  auto run = core.engine().operations().mtm(strategy, account_ref);
  Json snap = co_await std::move(run);
  // Only a mark over the whole book is the one kept.
  if (!strategy && !account_ref) made = {reader::text_or_empty(reader::member(snap, "at")), book, fills};
  co_return HttpResponse::json(snap);
}

// The kept mark, with "current": whether it is this run's latest over an
// unchanged book of today.
Route mtm_last(Core& core, const MarkMade& made, HttpRequest&) {
  Json record = LastMtm(core.store()).record();
  if (record.empty()) co_return HttpResponse::json(record);
  const std::string at = reader::text_or_empty(reader::member(record, "at"));
  const auto [book, fills] = mark_inputs(core.store());
  record["current"] = !at.empty() && at == made.at && book == made.book && fills == made.fills &&
                      at.starts_with(core.clock().local_now().date_str());
  co_return HttpResponse::json(record);
}

Route money_resume(Core& core, HttpRequest& req) {
  const Json body = body_object(req, false);
  const Json* sid = reader::member(body, "strategy");
  const Json* ref = reader::member(body, "account_ref");
  if (!sid || !sid->is_string() || !ref || !ref->is_string())
    throw HttpError(400, "Name the strategy and the account_ref to resume");
  Marks(core.store()).clear_money(core.clock().local_now().date_str(), sid->get<std::string>(), ref->get<std::string>());
  auto as = acting_user(req);
  core.store().audit("ui", "money_limit_resume", body);
  co_return HttpResponse::json(Json{{"ok", true}});
}

}  // namespace

void sort_broker_orders(std::vector<Json>& orders) {
  std::stable_sort(orders.begin(), orders.end(),
                   [](const Json& a, const Json& b) { return OrderKey::of(b) < OrderKey::of(a); });
}

void add_money_routes(Core& core, net::HttpServer& app) {
  app.route({"POST"}, "/api/funds/refresh", bound(core, funds_refresh));
  app.route({"GET"}, "/api/accounts/{ref}/broker-book", bound(core, broker_book));
  auto made = std::make_shared<MarkMade>();
  app.route({"POST"}, "/api/mtm/refresh", [&core, made](HttpRequest& req) { return mtm_refresh(core, *made, req); });
  app.route({"GET"}, "/api/mtm", [&core, made](HttpRequest& req) { return mtm_last(core, *made, req); });
  app.route({"POST"}, "/api/money/resume", bound(core, money_resume));
}

}  // namespace executor
