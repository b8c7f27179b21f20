// Order-book reads and polling, and applying a book: statuses, broker ids
// found by tag, lost orders given up, and fills booked exactly once.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "executor/accounts/account_changes.h"
#include "executor/accounts/driver_accounts.h"
#include "executor/accounts/gateway.h"
#include "executor/brokers/base.h"
#include "executor/brokers/unknown_statuses.h"
#include "executor/core/json_reader.h"
#include "executor/core/log.h"
#include "executor/core/text.h"
#include "executor/engine/desk/tracking.h"
#include "executor/ledger/positions.h"

namespace executor {

namespace {

constexpr double NEVER_READ = -1e9;
bool has_avg(const std::optional<Decimal>& d) { return d && d->is_finite() && !d->is_zero(); }
// A change told only once a sync covers it: a fill or the row's own state.
bool told_synced(const OrderTracking::BookChange& c) { return c.delta > 0 || c.changed; }

std::string capitalised(std::string_view w) {
  std::string s(w);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

}  // namespace

OrderTracking::OrderTracking(OrderPlacement& placement, boost::asio::any_io_executor ex)
    : DeskCollaborators(placement),
      placement_(placement),
      orders_(store),
      fills_(store),
      alerts_(store),
      _poll_locks(ex),
      _book_call_locks(ex) {
  notices_.add_listener([placed = placed_](const std::string& event, const Json&) {
    if (event == "order" || event == "fill") placed->notify_all();
  });
}

std::optional<BookRead> OrderTracking::book_read(const std::string& ref) const {
  auto it = book_reads_.find(ref);
  return it == book_reads_.end() ? std::nullopt : std::optional<BookRead>(it->second);
}

std::vector<OrderRow> OrderTracking::_working(const std::string& ref) { return orders_.working({.account_ref = ref}); }

bool OrderTracking::has_working(const std::string& ref) {
  return orders_.any_working({.account_ref = ref, .at_broker = true});
}

brokers::Send OrderTracking::read_sender(const std::string& ref) {
  return [this, ref](Request req) -> boost::asio::awaitable<Response> {
    co_return co_await accounts.gateway.send(ref, std::move(req));
  };
}

boost::asio::awaitable<std::shared_ptr<const brokers::BookCopy>> OrderTracking::_read_book(
    std::string ref, const brokers::BrokerDriver* d) {
  if (!d) d = &accounts.drivers.order_driver(ref);
  const double gap = std::isfinite(d->book_min_gap_s) && d->book_min_gap_s > 0 ? d->book_min_gap_s : 0.0;
  // The copy is shared so that it outlives this read whatever happens to the map.
  std::shared_ptr<brokers::BookCopy>& held = _last_book[ref].copy;
  if (!held) held = std::make_shared<brokers::BookCopy>();
  std::shared_ptr<brokers::BookCopy> copy = held;
  {
    auto guard = co_await _book_call_locks[ref].scoped();
    if (gap > 0) {
      auto it = _book_call_at.find(ref);
      const double wait = (it == _book_call_at.end() ? NEVER_READ : it->second) + gap - mono();
      if (wait > 0) co_await net::sleep_for(wait);
    }
    try {
      co_await d->refresh_order_book(accounts.drivers.account(ref), *copy, read_sender(ref));
    } catch (const std::exception& e) {
      if (!net::is_cancellation(e)) _book_call_at[ref] = mono();
      throw;
    }
    _book_call_at[ref] = mono();
  }
  _last_book[ref].at = mono();
  // A status word no table holds keeps its order working; the trader hears
  // of each broker's word once, whichever read met it first.
  for (const brokers::UnknownStatus& u : brokers::take_unknown_statuses())
    notify("warn", brokers::unknown_status_notice(u), nullptr, std::nullopt, "", ref);
  co_return copy;
}

boost::asio::awaitable<std::vector<OrderState>> OrderTracking::fetch_book(std::string ref,
                                                                          const brokers::BrokerDriver* d) {
  co_return (co_await _read_book(std::move(ref), d))->orders();
}

std::optional<std::vector<OrderState>> OrderTracking::recent_book(const std::string& ref, double max_age_s) {
  auto it = _last_book.find(ref);
  if (it == _last_book.end() || !it->second.at || !it->second.copy || mono() - *it->second.at > max_age_s)
    return std::nullopt;
  return it->second.copy->orders();
}

boost::asio::awaitable<std::shared_ptr<const brokers::BookCopy>> OrderTracking::read_and_apply(std::string ref,
                                                                                               bool always) {
  std::shared_ptr<const brokers::BookCopy> book;
  std::vector<BookChange> changes;
  {
    auto guard = co_await _poll_locks[ref].scoped();
    if (!always && !has_working(ref)) co_return nullptr;
    const brokers::BrokerDriver& d = accounts.drivers.order_driver(ref);
    std::optional<std::string> error;
    try {
      book = co_await _read_book(ref, &d);
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
      error = e.what();
    }
    if (error) {
      log::get("executor.engine")->info("order book read failed for {}: {}", ref, *error);
      book_reads_[ref] = BookRead{false, stamp(), cut_utf8(*error, 200)};
      ++book_reads_version_;
      co_return nullptr;
    }
    book_reads_[ref] = BookRead{true, stamp(), std::nullopt};
    ++book_reads_version_;
    changes = co_await _commit_copy(ref, d, *book);
  }
  // The account's next read need not wait for this one's sync: it reads the
  // rows as committed here (what each fill booked) and commits on top, and
  // its own sync, asked later, covers these too. Nothing here is told before
  // a sync asked after its commit, whichever read's sync it is.
  co_await _sync_and_tell(changes);
  for (std::size_t i = 0; i < book_listeners_.size(); ++i) {
    try {
      book_listeners_[i](ref, book->orders());
    } catch (const std::exception& e) {
      if (net::is_cancellation(e)) throw;
    }
  }
  co_return book;
}

boost::asio::awaitable<void> OrderTracking::_apply_book(std::string ref, const brokers::BrokerDriver& d,
                                                        std::vector<OrderState> book) {
  auto copy = std::make_shared<brokers::BookCopy>();
  copy->replace(std::move(book), "");
  co_await _apply_copy(std::move(ref), d, *copy);
}

boost::asio::awaitable<void> OrderTracking::_apply_copy(std::string ref, const brokers::BrokerDriver& d,
                                                        const brokers::BookCopy& book) {
  std::vector<BookChange> changes = co_await _commit_copy(std::move(ref), d, book);
  co_await _sync_and_tell(changes);
}

boost::asio::awaitable<std::vector<OrderTracking::BookChange>> OrderTracking::_commit_copy(
    std::string ref, const brokers::BrokerDriver& d, const brokers::BookCopy& book) {
  auto log = log::get("executor.engine");
  // What the book changes, gathered first and then written together: the
  // orders one read finds filled pay one synced commit, not one each.
  std::vector<BookChange> changes;
  // Only the working rows are looked up, each by id or tag in the copy's
  // indexes: the cost follows the orders still open, not the day's. Each
  // record is taken out, since another read may change the copy while this
  // one waits. Rows not yet sent have nothing in the book to look up.
  for (OrderRow& w : orders_.working({.account_ref = ref, .at_broker = true})) {
    // One row that cannot be applied must not hold back the fills of the others.
    try {
      std::optional<OrderState> found;
      if (!w.broker_order_id.empty())
        if (const OrderState* e = book.find_id(w.broker_order_id)) found = *e;
      if (!found && (w.status == OrderStatus::unknown || w.status == OrderStatus::sent)) {
        if (const OrderState* e = book.find_tag(d.make_tag(w.tag))) {
          found = *e;
          update(w.order_ref, [&] { return OrderChange{.broker_order_id = found->broker_order_id}; }());
          w.broker_order_id = found->broker_order_id;
        }
      }
      if (!found) {
        if (w.status == OrderStatus::unknown && _lost_too_long(w)) co_await _give_up_lost(w);
        continue;
      }
      if (std::optional<BookChange> c = _book_change(w, *found)) changes.push_back(std::move(*c));
    } catch (const std::exception& ex) {
      if (net::is_cancellation(ex)) throw;
      LOG_ERROR(log, "applying the order book to {} failed: {}", w.order_ref, ex.what());
    }
  }
  _commit_unsynced(changes);
  co_return changes;
}

boost::asio::awaitable<void> OrderTracking::_sync_and_tell(std::vector<BookChange>& changes) {
  co_await _sync_commit(changes);
  co_await _tell(changes);
}

boost::asio::awaitable<void> OrderTracking::_tell(std::vector<BookChange>& changes) {
  auto log = log::get("executor.engine");
  for (BookChange& c : changes) {
    if (!c.written) continue;
    try {
      if (c.delta > 0) emit("fill", c.fill_event);
      if (c.changed) emit("order", c.order_event);
      if (c.ended) co_await _group_done(std::move(*c.ended));
    } catch (const std::exception& ex) {
      if (net::is_cancellation(ex)) throw;
      LOG_ERROR(log, "applying the order book to {} failed: {}", c.row.order_ref, ex.what());
    }
  }
}

boost::asio::awaitable<void> OrderTracking::_tell_once_synced() {
  for (double wait = UNTOLD_RETRY_S;; wait = std::min(2 * wait, UNTOLD_RETRY_MAX_S)) {
    co_await net::sleep_for(wait);
    try {
      auto synced = net::finished_elsewhere([this](net::Finish done) { store.sync_log_apart(std::move(done)); });
      co_await std::move(synced);
    } catch (const std::exception& ex) {
      if (net::is_cancellation(ex)) throw;
      continue;
    }
    // Taken out first: a sync that fails while these are told adds to the
    // list afresh, and this task tells those next.
    std::vector<BookChange> untold = std::exchange(_untold, {});
    for (BookChange& c : untold) c.written = true;
    co_await _tell(untold);
    if (_untold.empty()) break;
  }
  _telling_later = false;
}

std::optional<OrderTracking::BookChange> OrderTracking::_book_change(const OrderRow& w, const OrderState& e) {
  const std::int64_t filled = e.filled_qty;
  const std::int64_t delta = filled - w.applied_qty;
  if (delta > 0 && !has_avg(e.avg_price)) {
    auto [it, fresh] = _noavg.try_emplace(w.order_ref, mono());
    if (mono() - it->second < FILL_AVG_WAIT_S) return std::nullopt;
  }
  _noavg.erase(w.order_ref);
  BookChange c{.row = w, .delta = delta, .avg_price = e.avg_price, .filled = filled};
  // "pending" at the broker leaves the row's own state as it is.
  c.status = e.status == BrokerStatus::pending ? w.status : order_status_of(e.status);
  if (c.status == OrderStatus::complete && filled < w.qty) c.status = OrderStatus::open;
  c.avg = has_avg(e.avg_price) ? dec_str(*e.avg_price) : w.avg_price;
  c.msg = order_message(Json(e.message));
  if (c.msg.empty()) c.msg = w.message;
  c.changed = c.status != w.status || filled != w.filled_qty || c.avg != w.avg_price || c.msg != w.message;
  return c;
}

void OrderTracking::_write_change(BookChange& c) {
  // Inside one transaction the fill needs no savepoint of its own, and its
  // booked quantity rides on the row's update.
  if (c.delta > 0) c.fill_event = _book_fill_in(c.row, c.delta, c.avg_price, c.changed);
  if (c.changed)
    c.order_event = orders_.apply(c.row.order_ref,
                                  OrderChange{.status = c.status,
                                              .filled_qty = c.filled,
                                              .avg_price = or_null(c.avg),
                                              .message = or_null(c.msg),
                                              .applied_more = c.delta > 0 ? std::optional(c.delta) : std::nullopt},
                                  stamp());
  if (!is_working(c.status)) c.ended = _mark_group_done(c.row.group_id);
}

void OrderTracking::_commit_unsynced(std::vector<BookChange>& changes) {
  auto log = log::get("executor.engine");
  bool any = false;
  for (BookChange& c : changes) {
    if (told_synced(c)) {
      any = true;
      continue;
    }
    // At most the group's mark: one write of its own, told by nothing.
    try {
      _write_change(c);
      c.written = true;
    } catch (const std::exception& ex) {
      if (net::is_cancellation(ex)) throw;
      LOG_ERROR(log, "applying the order book to {} failed: {}", c.row.order_ref, ex.what());
    }
  }
  if (!any) return;
  // Each order's fill, new state and group mark commit as one, in a
  // savepoint of their own, so that a row that cannot be booked stops only
  // itself; the orders together are one transaction whose commit is
  // unsynced and made durable by one sync on the store's own thread (see
  // _sync_commit). Nothing is told before that sync: a fill shown must
  // survive a power cut.
  try {
    store.unsynced([&] {
      store.transaction([&] {
        for (BookChange& c : changes) {
          if (!told_synced(c)) continue;
          try {
            store.transaction([&] { _write_change(c); });
            c.written = true;
          } catch (const std::exception& ex) {
            if (net::is_cancellation(ex)) throw;
            c.ended.reset();
            LOG_ERROR(log, "applying the order book to {} failed: {}", c.row.order_ref, ex.what());
          }
        }
      });
    });
  } catch (const std::exception& ex) {
    if (net::is_cancellation(ex)) throw;
    // Undone: none of them is told.
    for (BookChange& c : changes) {
      if (!told_synced(c) || !c.written) continue;
      c.written = false;
      LOG_ERROR(log, "applying the order book to {} failed: {}", c.row.order_ref, ex.what());
    }
  }
}

boost::asio::awaitable<void> OrderTracking::_sync_commit(std::vector<BookChange>& changes) {
  if (std::none_of(changes.begin(), changes.end(), [](const BookChange& c) { return told_synced(c) && c.written; }))
    co_return;
  std::optional<std::string> error;
  try {
    // Asked behind the handlers queued by now: the answers this commit woke
    // commit their own rows first, and this one sync covers them too (theirs,
    // asked after it, then finds them durable). Nothing is told before it.
    co_await net::next_turn();
    // Built apart from the co_await: GCC 12 destroys temporaries of a
    // co_await expression twice.
    auto synced = net::finished_elsewhere([this](net::Finish done) { store.sync_log_apart(std::move(done)); });
    co_await std::move(synced);
  } catch (const std::exception& ex) {
    if (net::is_cancellation(ex)) throw;
    error = ex.what();
  }
  if (!error) co_return;
  // Committed and perhaps lost with a power cut: none of them may be told
  // yet. What was committed stands (its group's mark with it) and is told
  // once a sync covers it; a restart before then finds the ends owed. A
  // later read's changes, committed on top of these, may be told first, by
  // a sync of its own that covers both; these are told once, from the list.
  bool kept = false;
  auto log = log::get("executor.engine");
  for (BookChange& c : changes) {
    if (!told_synced(c) || !c.written) continue;
    c.written = false;
    LOG_ERROR(log, "the order book's changes to {} are not yet on disk, told once they are: {}", c.row.order_ref,
              *error);
    _untold.push_back(c);
    kept = true;
  }
  if (kept && !_telling_later) {
    _telling_later = true;
    placement_.spawn(_tell_once_synced());
  }
}

bool OrderTracking::_lost_too_long(const OrderRow& w) {
  const std::string& at = w.sent_at.empty() ? w.created_at : w.sent_at;
  try {
    return clock.local_now().timestamp() - parse_ts(at).timestamp() > LOST_GIVE_UP_S;
  } catch (const std::exception&) {
    return false;
  }
}

void OrderTracking::mark_lost(const OrderRow& w) {
  const Instrument inst = w.instrument();
  update(w.order_ref,
         OrderChange{.status = OrderStatus::failed,
                     .message = fmt::format("not found in the broker's order book {} minutes after it was sent",
                                            static_cast<int>(LOST_GIVE_UP_S / 60))});
  notify("error",
         fmt::format("{} {} {}: no clear reply from the broker and it isn't in the broker's order book, so it is "
                     "treated as not placed. Check the broker.",
                     capitalised(text(w.side)), w.qty, inst.label()),
         nullptr, "order_failed", w.strategy, w.account_ref);
  placement_._after_failure(w);
}

boost::asio::awaitable<void> OrderTracking::_give_up_lost(OrderRow w) {
  mark_lost(w);
  co_await _group_maybe_done(w.group_id);
}

void OrderTracking::_apply_fill(const OrderRow& w, std::int64_t delta, const std::optional<Decimal>& avg) {
  emit("fill", _book_fill(w, delta, avg));
}

Json OrderTracking::_book_fill(const OrderRow& w, std::int64_t delta, const std::optional<Decimal>& avg) {
  Json event;
  store.transaction([&] { event = _book_fill_in(w, delta, avg, false); });
  return event;
}

Json OrderTracking::_book_fill_in(const OrderRow& w, std::int64_t delta, const std::optional<Decimal>& avg,
                                  bool applied_apart) {
  const std::int64_t signed_qty = w.side == Side::buy ? delta : -delta;
  Decimal price(0);
  if (has_avg(avg)) {
    price = *avg;
  } else if (auto lp = dec(w.price); has_avg(lp)) {
    price = *lp;
  }
  std::string price_text;
  Decimal pnl(0);
  // The position, the booked quantity and the fills row commit together (in
  // the caller's transaction), so a fill is never booked twice nor half-booked.
  const std::optional<PositionRow> row = Positions(store).position(w.strategy, w.account_ref, w.inst_key);
  std::int64_t q0 = 0;
  Decimal a0(0), r(0);
  if (row) {
    const PositionRow& b = *row;
    q0 = b.qty;
    a0 = dec(b.avg_price).value_or(Decimal(0));
    r = dec(b.realized).value_or(Decimal(0));
  }
  const std::int64_t q1 = q0 + signed_qty;
  Decimal a1(0);
  pnl = Decimal(0);
  if (q0 == 0 || (q0 > 0) == (signed_qty > 0)) {
    if (q1 != 0) a1 = (a0 * Decimal(q0 < 0 ? -q0 : q0) + price * Decimal(delta)) / Decimal(q1 < 0 ? -q1 : q1);
  } else {
    const std::int64_t closed = std::min<std::int64_t>(delta, q0 < 0 ? -q0 : q0);
    pnl = (price - a0) * Decimal(closed) * Decimal(q0 > 0 ? 1 : -1);
    r = r + pnl;
    if (q1 != 0) a1 = ((q1 > 0) == (q0 > 0)) ? a0 : price;
  }
  const std::string now = stamp();
  Positions(store).put(PositionRow{.strategy = w.strategy,
                                   .account_ref = w.account_ref,
                                   .inst_key = w.inst_key,
                                   .inst = w.inst,
                                   .avg_price = money(a1),
                                   .realized = money(r),
                                   .updated_at = now,
                                   .qty = q1});
  if (!applied_apart) orders_.add_applied(w.order_ref, delta);
  price_text = dec_str(price);
  fills_.add(FillRow{.ts = now,
                     .day = clock.local_now().date_str(),
                     .order_ref = w.order_ref,
                     .strategy = w.strategy,
                     .account_ref = w.account_ref,
                     .inst_key = w.inst_key,
                     .price = price_text,
                     .realized = money(pnl),
                     .side = w.side,
                     .qty = delta});
  return Json{{"order_ref", w.order_ref}, {"qty", delta}, {"price", price_text}};
}

}  // namespace executor
