// Orders and positions made outside the executor, in the broker's own app:
// found in the broker's books and taken into ours under the strategy
// "manual", so cancel, modify, tracking and closes apply to them. A position
// the user states is adopted the same way.
#include <map>
#include <set>

#include "executor/accounts/account_rows.h"
#include "executor/accounts/driver_accounts.h"
#include "executor/accounts/masters.h"
#include "executor/brokers/base.h"
#include "executor/core/json_reader.h"
#include "executor/engine/desk/tracking.h"
#include "executor/engine/registry/registry.h"
#include "executor/ledger/positions.h"

namespace executor {

namespace {

constexpr double BOOK_REUSE_S = 5.0;

bool priced(const std::optional<Decimal>& d) { return d && d->is_finite() && !d->is_zero(); }

// The price as the row keeps it; none (NULL) unless above zero.
std::string price_or_empty(const std::optional<Decimal>& d) { return priced(d) ? dec_str(*d) : std::string(); }

bool is_paper(const std::optional<AccountRow>& acct) { return !acct || acct->paper(); }

// One instrument's broker position, summed over its product rows.
struct NetPosition {
  Instrument inst;
  std::int64_t net = 0;
  std::vector<std::pair<std::int64_t, Decimal>> priced_rows;  // (units, average)

  // The broker's average of the side the sum ends on: one row's as given,
  // several rows' weighted by their units.
  std::optional<std::string> avg() const {
    Decimal cost(0);
    std::int64_t units = 0;
    std::optional<Decimal> one;
    int n = 0;
    for (const auto& [q, a] : priced_rows) {
      if ((q > 0) != (net > 0)) continue;
      const std::int64_t u = q < 0 ? -q : q;
      cost = cost + a * Decimal(u);
      units += u;
      one = a;
      ++n;
    }
    if (n == 0) return std::nullopt;
    return n == 1 ? dec_str(*one) : money(cost / Decimal(units));
  }
};

}  // namespace

boost::asio::awaitable<std::vector<OrderState>> OrderTracking::outside_book(std::string ref) {
  if (auto cached = recent_book(ref, BOOK_REUSE_S); cached && !cached->empty()) co_return *cached;
  co_return co_await fetch_book(ref);
}

boost::asio::awaitable<std::pair<std::optional<OrderRow>, std::string>> OrderTracking::outside_order(std::string ref,
                                                                                                     Json order_id) {
  using Result = std::pair<std::optional<OrderRow>, std::string>;
  const std::string oid = order_id.is_null() ? std::string() : reader::text(order_id);
  // No id names no order (rows not yet at the broker have none).
  if (oid.empty()) co_return Result{std::nullopt, "order_not_found"};
  // An order the executor already tracks is never adopted a second time.
  if (auto own = orders_.by_broker_id(ref, oid)) co_return Result{std::move(*own), ""};
  const std::optional<AccountRow> acct = accounts.rows.get(ref);
  if (is_paper(acct)) co_return Result{std::nullopt, "order_not_found"};

  std::vector<OrderState> book;
  bool read = true;
  try {
    book = co_await outside_book(ref);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    read = false;
  }
  if (!read) co_return Result{std::nullopt, "broker_unavailable"};
  for (OrderState& st : book)
    if (st.broker_order_id == oid) co_return co_await _adopt_order(ref, acct->broker, std::move(st));
  co_return Result{std::nullopt, "order_not_found"};
}

boost::asio::awaitable<std::pair<std::optional<OrderRow>, std::string>> OrderTracking::_adopt_order(std::string ref,
                                                                                                    std::string broker,
                                                                                                    OrderState st) {
  using Result = std::pair<std::optional<OrderRow>, std::string>;
  // Named first: GCC 12 mishandles temporaries inside a co_await expression.
  const Json token = st.exch_token ? Json(*st.exch_token) : Json();
  const Json found = co_await accounts.masters.inst_for_token_now(broker, token, st.exch);
  if (reader::text_or_empty(reader::member(found, "type")).empty())
    co_return Result{std::nullopt, "instrument_unknown"};
  const Instrument inst = Instrument::from_dict(found);
  // A guessed side would book the order's later fills with the wrong sign.
  if (!st.side) co_return Result{std::nullopt, "side_unknown"};
  const bool working = st.status == BrokerStatus::open || st.status == BrokerStatus::pending;
  const OrderStatus status = working ? OrderStatus::open : order_status_of(st.status);
  const Strategy manual = strategy("manual", "Manual", "manual");

  const std::string order_ref = new_id("o");
  OrderRow row;
  row.order_ref = order_ref;
  row.alert_id = "broker_adopted:" + st.broker_order_id;
  row.strategy = manual.id;
  row.account_ref = ref;
  row.inst_key = inst.key();
  row.inst = dumps(inst.to_dict());
  row.side = *st.side;
  row.qty = st.qty;
  row.price = price_or_empty(st.price);
  row.product = "NRML";
  row.tag = st.tag;
  row.purpose = Purpose::open;
  row.status = status;
  row.broker_order_id = st.broker_order_id;
  row.filled_qty = st.filled_qty;
  row.avg_price = price_or_empty(st.avg_price);
  row.message = "";
  row.step = 0;
  row.created_at = stamp();
  row.sent_at = stamp();
  row.updated_at = stamp();
  // Fills made before the adoption stay outside the positions book; the
  // position adoption balances them.
  row.applied_qty = st.filled_qty;
  row.group_id = new_id("g");
  store.transaction([&] {
    orders_.insert_adopted(row);
    store.audit(
        "ui", "broker_order_adopted",
        Json{{"account", ref}, {"order_id", st.broker_order_id}, {"inst", inst.key()}, {"status", text(status)}});
  });
  co_return Result{*orders_.get(order_ref), ""};
}

boost::asio::awaitable<int> OrderTracking::adopt_outside_orders(std::string ref) {
  const std::optional<AccountRow> acct = accounts.rows.get(ref);
  if (is_paper(acct)) co_return 0;
  std::vector<OrderState> book;
  try {
    book = co_await outside_book(ref);
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    co_return 0;
  }
  std::set<std::string> known;
  known = orders_.broker_ids(ref);
  const std::string today = clock.local_now().date_str();
  const std::string broker = acct->broker;
  int count = 0;
  for (OrderState& st : book) {
    if (known.contains(st.broker_order_id)) continue;
    if (st.status != BrokerStatus::open && st.status != BrokerStatus::pending) continue;
    if (!st.placed_on.empty() && st.placed_on != today) continue;
    // The same id twice in the book: the first entry is the one taken.
    known.insert(st.broker_order_id);
    auto [row, reason] = co_await _adopt_order(ref, broker, std::move(st));
    if (row) ++count;
  }
  co_return count;
}

boost::asio::awaitable<int> OrderTracking::adopt_outside_positions(std::string ref, std::optional<Instrument> only) {
  const std::optional<AccountRow> acct = accounts.rows.get(ref);
  if (is_paper(acct)) co_return 0;
  std::vector<Position> positions;
  try {
    const brokers::BrokerDriver& d = accounts.drivers.order_driver(ref);
    positions = co_await d.fetch_positions(accounts.drivers.account(ref), read_sender(ref));
  } catch (const std::exception& e) {
    if (net::is_cancellation(e)) throw;
    co_return 0;
  }

  // The product rows of one instrument (NRML and MIS) are one position to
  // the books: compared one by one, each would undo the other's balance.
  const std::string broker = acct->broker;
  std::vector<NetPosition> nets;
  std::map<std::string, std::size_t> at;
  for (const Position& p : positions) {
    const Json token = p.exch_token ? Json(*p.exch_token) : Json();
    const Json found = co_await accounts.masters.inst_for_token_now(broker, token, p.exch);
    if (reader::text_or_empty(reader::member(found, "type")).empty()) continue;
    Instrument inst = Instrument::from_dict(found);
    if (only && inst.key() != only->key()) continue;
    auto [it, fresh] = at.try_emplace(inst.key(), nets.size());
    if (fresh) nets.push_back(NetPosition{std::move(inst), 0, {}});
    NetPosition& n = nets[it->second];
    n.net += p.net_qty;
    if (p.net_qty != 0 && priced(p.avg_price)) n.priced_rows.emplace_back(p.net_qty, *p.avg_price);
  }

  int count = 0;
  for (const NetPosition& n : nets) {
    if (n.net == 0) continue;
    const std::string key = n.inst.key();
    std::int64_t held = 0;
    for (const PositionRow& b : Positions(store).rows({.account_ref = ref, .inst_key = key})) held += b.qty;
    const std::int64_t diff = n.net - held;
    if (diff == 0) continue;
    const std::optional<PositionRow> manual_row = Positions(store).position("manual", ref, key);
    const std::int64_t manual_qty = manual_row ? manual_row->qty : 0;
    std::string avg = manual_row ? manual_row->avg_price : "";
    if (manual_qty == 0 && n.avg()) avg = *n.avg();
    if (avg.empty()) avg = "0";
    // The balancing keeps what the manual entry has already realized.
    std::string realized = manual_row ? manual_row->realized : "";
    if (realized.empty()) realized = "0";
    strategy("manual", "Manual", "manual");
    store.transaction([&] {
      write_adopted("manual", ref, n.inst, manual_qty + diff, avg, realized);
      store.audit("ui", "broker_position_adopted", Json{{"account", ref}, {"inst", key}, {"qty", diff}});
    });
    ++count;
  }
  co_return count;
}

void OrderTracking::write_adopted(const std::string& sid, const std::string& ref, const Instrument& inst,
                                  std::int64_t qty, const std::string& avg, const std::string& realized,
                                  const std::string& user) {
  Positions(store).put(PositionRow{.strategy = sid,
                          .account_ref = ref,
                          .inst_key = inst.key(),
                          .inst = dumps(inst.to_dict()),
                          .avg_price = avg.empty() ? std::string("0") : avg,
                          .realized = realized,
                          .updated_at = stamp(),
                          .qty = qty});
  store.audit(ui_actor(user), "adopt", Json{{"strategy", sid}, {"account", ref}, {"inst", inst.key()}, {"qty", qty}});
}

boost::asio::awaitable<void> OrderTracking::adopt(std::string sid, std::string ref, Instrument inst, std::int64_t qty,
                                                  std::string avg, std::string user) {
  write_adopted(sid, ref, inst, qty, avg, "0", user);
  co_return;
}

}  // namespace executor
