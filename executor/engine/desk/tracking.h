// Order tracking: what the brokers hold of the placed orders. It reads and
// paces the accounts' order books and applies them (statuses, broker ids
// found by tag, fills booked once, lost orders given up), handles a group
// once all its orders are final, settles expired contracts, and adopts
// orders and positions only the broker knew of.
//
// It is built on the placement: a group's end may journal and place its
// unwind, and a lost order's failure is placement's to follow up. The
// placement reaches back through the narrow OrderFollowUp this implements.
// Tracking keeps the books it read, the calls' pacing and the fills still
// waiting for an average price to itself.
#pragma once
#include "executor/engine/desk/placement.h"
#include "executor/net/wakeup.h"

namespace executor {

namespace test {
struct OrderTrackingPeer;
}

class OrderTracking final : public DeskCollaborators, public OrderFollowUp, public TrackingPort {
 public:
  // Works with the placement's collaborators.
  OrderTracking(OrderPlacement& placement, boost::asio::any_io_executor ex);
  OrderTracking(const OrderTracking&) = delete;
  OrderTracking& operator=(const OrderTracking&) = delete;

  // ---- hooks
  // Book listeners hear every order book read, in the order they were added.
  void add_book_listener(BookListener listener) override { book_listeners_.push_back(std::move(listener)); }
  // The record of the account's last book read; absent before the first.
  std::optional<BookRead> book_read(const std::string& ref) const override;
  // Moves with every book read recorded.
  std::uint64_t book_reads_version() const override { return book_reads_version_; }

  // ---- paper orders a restart left working (paper_orphans.cpp)
  // Closes the paper rows still working that the restored exchange does not
  // hold; a row sent without its id recorded takes the id of the exchange's
  // order of its tag instead, for the next book read to apply.
  int paper_orphans() override;
  bool adopt_by_tag(const OrderRow& o, const brokers::BrokerDriver& d,
                    const std::map<std::pair<std::string, std::string>, std::string>& by_tag);

  // ---- order-book reads and polling, applying the book and fills (polling.cpp)
  std::vector<OrderRow> _working(const std::string& ref);
  // A working order already handed to the broker ("new" does not count).
  bool has_working(const std::string& ref) override;
  boost::asio::awaitable<std::vector<OrderState>> fetch_book(std::string ref,
                                                             const brokers::BrokerDriver* d = nullptr) override;
  // The account's book read into the copy kept of it, which is handed back
  // shared, without a copy of its records.
  boost::asio::awaitable<std::shared_ptr<const brokers::BookCopy>> _read_book(std::string ref,
                                                                             const brokers::BrokerDriver* d = nullptr);
  std::optional<std::vector<OrderState>> recent_book(const std::string& ref, double max_age_s) override;
  brokers::Send read_sender(const std::string& ref) override;
  boost::asio::awaitable<std::shared_ptr<const brokers::BookCopy>> read_and_apply(std::string ref,
                                                                                  bool always = false) override;
  boost::asio::awaitable<void> _apply_book(std::string ref, const brokers::BrokerDriver& d,
                                           std::vector<OrderState> book);
  // Commits what the book changes (_commit_copy), then syncs and tells it
  // (_sync_and_tell); a book read holds the account's lock through the
  // first alone.
  boost::asio::awaitable<void> _apply_copy(std::string ref, const brokers::BrokerDriver& d,
                                           const brokers::BookCopy& book);
  // What one book read changes of one working row, and once written, what
  // is told of it.
  struct BookChange {
    OrderRow row;
    std::int64_t delta = 0;  // newly filled
    std::optional<Decimal> avg_price{};
    std::int64_t filled = 0;
    OrderStatus status = OrderStatus::new_;
    std::string avg{}, msg{};
    bool changed = false;  // the row's own state moves
    bool written = false;  // committed (and once synced, durable)
    Json fill_event{}, order_event{};
    std::optional<std::vector<OrderRow>> ended{};  // the group it ended
  };
  // The row's change by its record in the book; none while a fill waits for
  // its average price.
  std::optional<BookChange> _book_change(const OrderRow& w, const OrderState& e);
  void _write_change(BookChange& c);
  // The book's changes to the account's working rows, committed unsynced.
  boost::asio::awaitable<std::vector<BookChange>> _commit_copy(std::string ref, const brokers::BrokerDriver& d,
                                                               const brokers::BookCopy& book);
  // Writes the changes, those that are told in one unsynced transaction;
  // marks each one that was written.
  void _commit_unsynced(std::vector<BookChange>& changes);
  // The sync that makes the committed changes durable. Those whose sync
  // failed are kept to be told once a later sync covers them.
  boost::asio::awaitable<void> _sync_commit(std::vector<BookChange>& changes);
  boost::asio::awaitable<void> _sync_and_tell(std::vector<BookChange>& changes);
  // Tells each written change: its fill and order events, its group's end.
  boost::asio::awaitable<void> _tell(std::vector<BookChange>& changes);
  // Syncs the log again, ever less often, until a sync works, then tells
  // the changes kept untold.
  boost::asio::awaitable<void> _tell_once_synced();
  bool _lost_too_long(const OrderRow& w);
  boost::asio::awaitable<void> _give_up_lost(OrderRow w);
  void _apply_fill(const OrderRow& w, std::int64_t delta, const std::optional<Decimal>& avg);
  // The fill's writes without its event, which it gives back.
  Json _book_fill(const OrderRow& w, std::int64_t delta, const std::optional<Decimal>& avg);
  // The same inside the caller's transaction, which commits or undoes them
  // with its own writes; the booked quantity too unless `applied_apart`
  // (the caller adds it to the row's own update).
  Json _book_fill_in(const OrderRow& w, std::int64_t delta, const std::optional<Decimal>& avg, bool applied_apart);

  // ---- group completion and entry rejection (groups.cpp)
  boost::asio::awaitable<void> _group_maybe_done(std::string group_id) override;
  // What a final group's end does, by its rows.
  enum class GroupEnd { nothing, closes_refused, entry_rejected, partial };
  GroupEnd _end_of(const std::vector<OrderRow>& rows);
  // Runs, each in a task of its own, the ends a stopped run owed: groups
  // marked whose end had not run (or was not known to be on disk).
  void resume_group_ends() override;
  // The first step of it, which only reads and writes the store: the
  // group's rows when it has just ended and its mark was written.
  std::optional<std::vector<OrderRow>> _mark_group_done(const std::string& group_id);
  // The rest, for a group that `_mark_group_done` just marked.
  boost::asio::awaitable<void> _group_done(std::vector<OrderRow> rows);
  boost::asio::awaitable<void> _entry_rejected(std::vector<OrderRow> entries);
  // A partly filled entry's warning, and its closing orders by the
  // strategy's rule, once.
  void _partial_entry(const std::vector<OrderRow>& rows, const std::vector<OrderRow>& entries);
  // Corrects the alert's stored outcome for the account of `refused` (the
  // orders of one group, all refused with nothing filled): its "traded"
  // entries become "rejected", as the alert does once none is left traded.
  // The alert's outcome as stored then; none without an alert row.
  std::optional<AlertOutcome> _refused_outcome(const std::vector<OrderRow>& refused);

  // ---- what became of orders just journalled (outcomes.cpp). Each waits
  // at most `limit_s` for the orders to leave the executor or be refused
  // (and for a group that ended to be handled).
  bool placement_over(const std::vector<std::string>& order_refs);
  boost::asio::awaitable<void> wait_placed(std::vector<std::string> order_refs, double limit_s);
  // A decision's acknowledgement as its orders then stand: the alert's
  // stored outcome (a refused placement makes a "traded" alert "rejected",
  // with the refusal's "text"), each order's status, and "sending" for an
  // alert none of whose orders has gone out yet.
  boost::asio::awaitable<Json> placed_answer(Json ack, double limit_s) override;
  // The alert's stored outcome (into `stored`) and its detail as a map.
  Json stored_detail(const std::string& alert_id, std::optional<AlertOutcome>& stored);
  // {"orders", "placed", "not_placed", "going_out", "cause" (the first
  // refusal's words), "still_open" (the contracts of the refused orders),
  // "stale_prices" (for the closes priced from an earlier day's mark, a
  // sentence per account and contract: "Paper 1: NIFTY 2027-01-26 FUT at
  // 26,200.00, the last price known, from 1 Jan")}.
  boost::asio::awaitable<Json> placement_report(std::vector<std::string> order_refs, double limit_s) override;

  // ---- expiry settlement (settle.cpp): positions of expired contracts
  // leave the book without an order, booked like a fill under a settlement
  // tag. An absent price closes at the row's own average (no profit or loss).
  // `fallback_day`, for a close at a price that is not the settlement's, is
  // that price's own day (empty with no price at all): the leg is then marked
  // as closed by a fallback, in the same commit.
  std::optional<Settlement> _book_settle(const std::string& strategy, const std::string& account_ref,
                                         const std::string& inst_key, const std::optional<Decimal>& price,
                                         const std::string& tag, const std::string& reason,
                                         const std::optional<std::string>& fallback_day = std::nullopt);
  // The daily sweep's notice of the legs it closed, each with what it was
  // booked at.
  void notify_fallback(const std::vector<std::string>& closed);
  // A settle alert's legs settled on every account of the strategy holding
  // them, one record per account (or one "flat" record for a leg none
  // holds); a notice names the positions closed. `name` is the strategy's
  // name for it.
  std::vector<Settlement> settle_legs(const std::string& sid, const std::string& name, const Json& legs,
                                      const std::string& tag) override;
  // The daily sweep of open positions whose contract expired before today.
  int settle_expired() override;

  // ---- outside orders and positions (outside.cpp): an order found by
  // broker id (the row, or absent with the reason word), adopted when only
  // the broker knows it; and a position the user states, which replaces
  // what the book held for that strategy, account and instrument. `user`
  // as for ui_actor.
  boost::asio::awaitable<std::pair<std::optional<OrderRow>, std::string>> outside_order(std::string ref,
                                                                                        Json order_id) override;
  boost::asio::awaitable<int> adopt_outside_orders(std::string ref) override;
  boost::asio::awaitable<int> adopt_outside_positions(std::string ref,
                                                      std::optional<Instrument> only = std::nullopt) override;
  boost::asio::awaitable<void> adopt(std::string sid, std::string ref, Instrument inst, std::int64_t qty,
                                     std::string avg, std::string user = "") override;

 private:
  friend struct test::OrderTrackingPeer;

  OrderPlacement& placement_;
  Orders orders_;
  Fills fills_;
  Alerts alerts_;
  net::KeyedMutex _poll_locks;
  net::KeyedMutex _book_call_locks;
  std::vector<BookListener> book_listeners_;
  std::map<std::string, BookRead> book_reads_;
  std::uint64_t book_reads_version_ = 0;
  std::map<std::string, double> _book_call_at;
  // Each account's book as last read, kept for the next read to bring up
  // to date, and when a read last succeeded.
  struct LastBook {
    std::optional<double> at;
    std::shared_ptr<brokers::BookCopy> copy;
  };
  std::map<std::string, LastBook> _last_book;
  // Orders with a new fill whose average price the broker has not given
  // yet: when each was first seen so.
  std::map<std::string, double> _noavg;
  // Changes committed whose sync failed, to be told once one works, and
  // whether a task is out to do it.
  std::vector<BookChange> _untold;
  bool _telling_later = false;
  // Wakes the answers waiting for their orders to leave (wait_placed): an
  // order or fill told, or a group's end marked. Shared with the listener
  // that hears the former, which the notices keep past this part.
  std::shared_ptr<net::Wakeup> placed_ = std::make_shared<net::Wakeup>();

  // Row writes go through the placement, which tells their listeners.
  void update(const std::string& order_ref, const OrderChange& change) { placement_.update(order_ref, change); }
  double mono() const { return placement_.mono(); }

  // Writes one broker order book entry as an orders row of the strategy
  // "manual"; the row, or absent with the reason word.
  boost::asio::awaitable<std::pair<std::optional<OrderRow>, std::string>> _adopt_order(std::string ref,
                                                                                       std::string broker,
                                                                                       OrderState st);
  // The account's broker order book, reused when at most 5 s old and not
  // empty; an error when it cannot be read.
  boost::asio::awaitable<std::vector<OrderState>> outside_book(std::string ref);
  // The book row `adopt` writes, with the realized amount given.
  void write_adopted(const std::string& sid, const std::string& ref, const Instrument& inst, std::int64_t qty,
                     const std::string& avg, const std::string& realized, const std::string& user = "");
  // The give-up of a lost order, before its group is checked.
  void mark_lost(const OrderRow& w);
};

}  // namespace executor
