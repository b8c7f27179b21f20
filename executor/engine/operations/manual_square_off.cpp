// Manual square-off of one instrument on one account: the position is split
// across the strategies that hold it ("manual" first, then by creation time),
// one closing order per strategy, so each book is reduced by its own fills.
#include "executor/core/json_reader.h"
#include "executor/engine/calendar/calendar.h"
#include "executor/engine/decider/decider.h"
#include "executor/engine/desk/desk.h"
#include "executor/engine/desk/desk_port.h"
#include "executor/engine/notices/notices.h"
#include "executor/engine/operations/manual_ops.h"
#include "executor/engine/operations/operations.h"
#include "executor/engine/records/envelope.h"
#include "executor/engine/records/ids.h"
#include "executor/engine/registry/registry.h"
#include "executor/ledger/orders.h"
#include "executor/ledger/strategies.h"
#include "executor/net/loop.h"

namespace executor {

namespace {

using manual_ops::order_item;
using manual_ops::refused;

// Names the fields that arrived filled, without their values: a body with qty 50, a price of ""
// and nothing else gives ["qty"].
Json seen_fields(const Json& b) {
  Json seen = Json::array();
  for (const char* k : {"qty", "price", "ref", "strategy"})
    if (!reader::blank(reader::member(b, k))) seen.push_back(k);
  return seen;
}

}  // namespace

struct Operations::SquareOffSteps {
  // A strategy's share of the position and what closing it may take. Its
  // working entries do not count: a manual day order never times out, and
  // closing against it would sell what is not held.
  static std::int64_t net_to_close(Operations& en, const std::string& sid, const std::string& ref, const std::string& key) {
    const auto [held, pending] = en.registry_.book_qty(sid, ref, key);
    (void)pending;
    std::int64_t closing = 0;
    // What the working closes may still fill is weighed against the held quantity, so a repeated
    // square-off takes account of closes already on their way. The result keeps its sign: above
    // zero is long, below zero short.
    for (const OrderRow& o : Orders(en.store).working({.strategy = sid, .account_ref = ref, .inst_key = key, .purpose = Purpose::close})) closing += still_to_fill(o);
    return left_to_close(held, closing);
  }

  // The product of the strategy's last fill on this account wins; its settings decide only when
  // there is none.
  static std::string product_for(Operations& en, const Strategy& s, const std::string& ref) {
    if (std::string p = Orders(en.store).last_filled_product(s.id, ref); !p.empty()) return p;
    return en.placement_.product(nullptr, s.settings);
  }
};

// No order is journalled until every refusal is behind. After that each book's rows are journalled
// and their execution is left to a later turn, so "traded" in the answer says nothing about fills.
boost::asio::awaitable<Json> Operations::_manual_square_off(Json env, Json b, std::string ref, std::string client) {
  Instrument inst;
  std::optional<std::int64_t> qty;
  std::optional<Decimal> price;
  try {
    inst = manual_ops::instrument(b);
    qty = manual_ops::qty(reader::member(b, "qty"));
    // A typed limit that is no number is refused: the user did not ask for
    // a close at the market.
    price = manual_ops::price(reader::member(b, "price"), true);
  } catch (const std::exception&) {
    co_return refused("bad_order");
  }
  // A quantity of 0 is refused rather than read as everything; leaving qty out is how the whole
  // position is asked for.
  if ((qty && *qty <= 0) || (price && !(*price > Decimal(0)))) co_return refused("bad_order");
  // With a lot size of 75, 150 passes and 100 is refused. An instrument whose lot size is not
  // above zero skips the check.
  if (qty && inst.lot_size() > 0 && *qty % inst.lot_size() != 0) co_return refused("not_whole_lots");

  const Json* want = reader::member(b, "strategy");
  // An empty map counts as no strategy named, like a blank field.
  const bool named = !reader::blank(want) && !(want->is_object() && want->empty());
  // Must come before the holding list is read below, so that the list reflects what was adopted.
  if (!named) co_await tracking_.adopt_outside_positions(ref, inst);

  const std::string key = inst.key();
  std::vector<std::string> holding;
  holding = Strategies(store).holding(ref, key);
  if (named) {
    const std::vector<std::string> chosen = _manual_sids(ref, *want, client);
    // Filtering the holding list, rather than walking the chosen one, keeps the closing order and
    // drops chosen strategies that hold nothing here.
    std::erase_if(holding,
                  [&](const std::string& sid) { return std::find(chosen.begin(), chosen.end(), sid) == chosen.end(); });
  }
  std::vector<std::pair<std::string, std::int64_t>> books;
  // Books with nothing left to close drop out, so a position already covered by working closes
  // ends as "no_position".
  for (const std::string& sid : holding)
    if (const std::int64_t n = SquareOffSteps::net_to_close(*this, sid, ref, key); n != 0) books.emplace_back(sid, n);
  if (books.empty()) co_return refused("no_position");

  // One quantity cannot say how to divide itself between long and short books, so mixed sides are
  // refused here. Without a quantity both are closed, each with its opposite side. Books of 50 and
  // 25 total 75, so 80 is refused.
  if (qty) {
    bool longs = false, shorts = false;
    std::int64_t total = 0;
    for (const auto& [sid, n] : books) {
      (n > 0 ? longs : shorts) = true;
      total += n > 0 ? n : -n;
    }
    if (longs && shorts) co_return refused("mixed_sides");
    if (*qty > total) co_return refused("qty_above_held");
  }

  const Json* given_ref = reader::member(b, "ref");
  Json mref = Json::object();
  if (given_ref && given_ref->is_object())
    for (const char* k : {"price", "bid", "ask"}) mref[k] = given_ref->contains(k) ? given_ref->at(k) : Json(nullptr);
  bool quoted = true;
  try {
    co_await placement_.quote(ref, inst, mref, false, nullptr, stamp());
  } catch (const std::exception& e) {
    // Cancellation must pass through and not be taken for a missing price.
    if (net::is_cancellation(e)) throw;
    quoted = false;
  }
  // A failed quote stops only a close without a limit; with one, the user's price is enough to
  // place the order.
  if (!quoted && !price) co_return refused("no_price");

  const std::string aid = (price ? "manual_limit_close:" : "manual_square_off:") + envelope::alert_id(env);
  std::optional<std::int64_t> left = qty;
  Json out = Json::array();
  Json book_ids = Json::array();
  for (const auto& [sid, n] : books) {
    // Added before the skip below, so the audit also lists books that the quantity did not reach.
    book_ids.push_back(sid);
    // For books of 50 and 25 and a quantity of 60, the first gives 50 and leaves 10, and the
    // second gives 10. Once nothing is left, later books come to 0 and are skipped.
    const std::int64_t have = left ? std::min(*left, n > 0 ? n : -n) : (n > 0 ? n : -n);
    if (have <= 0) continue;
    if (left) *left -= have;
    const Strategy s = registry_.strategy(sid);
    const Planned planned{inst, n > 0 ? Side::sell : Side::buy, have, Purpose::close, price ? Json::object() : mref};
    std::vector<OrderRow> rows = placement_.journal(aid, s, ref, {planned}, SquareOffSteps::product_for(*this, s, ref));
    // The unpriced branch below calls rows.front(), which needs at least one row.
    if (rows.empty()) continue;
    // The entries are copied out first because the priced branch moves the rows away.
    for (const OrderRow& r : rows) out.push_back(order_item(ref, r.order_ref));
    if (price)
      placement_.spawn_next_turn(_execute_manual(std::move(rows), price));
    else
      placement_.spawn_next_turn(placement_.execute_group(rows.front().group_id));
  }
  // A null qty records that the whole position was asked for, and a null price that no limit was
  // given.
  store.audit("executor", "manual_square_off",
              Json{{"id", envelope::alert_id(env)},
                   {"inst", key},
                   {"qty", qty ? Json(*qty) : Json(nullptr)},
                   {"price", price ? Json(dec_str(*price)) : Json(nullptr)},
                   {"books", book_ids}});
  co_return Json{{"result", "traded"}, {"orders", out}, {"seen", seen_fields(b)}};
}

}  // namespace executor
