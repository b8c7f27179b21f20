// The order desk: every order from its journal row to its last fill. It
// journals planned orders, runs each group's placements, prices limits from
// quotes, reads the brokers' books and applies their fills, cancels and
// reprices, settles expired contracts, trades confirmed plans and adopts
// orders and positions only the broker knew of.
//
// The engine above hands it the decisions' lock (a confirmed plan is
// journalled under it) and the reads a decision shares; the desk keeps the
// books it read, the calls' pacing and the order counts to itself.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/engine/notices/notices.h"
#include "executor/engine/records/records.h"
#include "executor/ledger/alerts.h"
#include "executor/ledger/fills.h"
#include "executor/ledger/orders.h"
#include "executor/net/async_mutex.h"
#include "executor/net/loop.h"

namespace executor {

class Store;
class Settings;
class Accounts;
class Clock;
class StrategyRegistry;
class DecisionReads;
namespace test {
struct OrderDeskPeer;
}
namespace brokers {
class BrokerDriver;
class PaperVenue;
struct Account;
struct MasterRow;
// As the broker contract declares it.
using Send = std::function<boost::asio::awaitable<Response>(Request)>;
}  // namespace brokers

// A broker reply worth showing the user: trimmed, "" for bare status words.
std::string order_message(const Json& msg);
// Whether `symbol` (upper case) is an index or stock with derivatives on NSE.
bool known_underlying(std::string_view symbol);
// A new paper order for a contract that cannot exist (an unknown underlying,
// a price below 0) raises BrokerError with the sentence that says why.
void refuse_impossible(Accounts& accounts, const Instrument& inst, const Json& alert_ref);
// Whether a leg's reference data carries a price above zero.
bool _has_price(const Json* ref);
// The alert's reference the journal keeps in a row's message; a later
// status message (not JSON, or no map) means none.
Json row_ref(const OrderRow& row);
// The order a driver is handed for a row: its whole quantity with what has
// filled, at `price`.
Order order_of(const OrderRow& o, const Instrument& inst, const Decimal& price);
// The audit actor of a step a user asked for: the signed-in user who called,
// or "ui" when none was named (the store then puts the acting user, if any,
// in its place).
inline std::string ui_actor(const std::string& user) { return user.empty() ? "ui" : user; }
// Money as the book and the fills journal store it: to 0.01, ties to even.
std::string money(const Decimal& d);

class OrderDesk {
 public:
  using BookListener = std::function<void(const std::string& ref, const std::vector<OrderState>& book)>;

  OrderDesk(Store& store, Settings& settings, Accounts& accounts, Clock& clock, brokers::PaperVenue& paper,
            Notices& notices, StrategyRegistry& registry, DecisionReads& reads, net::AsyncMutex& decisions,
            boost::asio::any_io_executor ex);
  OrderDesk(const OrderDesk&) = delete;
  OrderDesk& operator=(const OrderDesk&) = delete;

  // ---- hooks and clocks
  // Book listeners hear every order book read, in the order they were added.
  void add_book_listener(BookListener listener) { book_listeners_.push_back(std::move(listener)); }
  // The desk's one monotonic clock, in seconds; tests replace it.
  void set_mono(std::function<double()> clock) { mono_ = std::move(clock); }
  double mono() const { return mono_(); }
  // The record of the account's last book read; absent before the first.
  std::optional<BookRead> book_read(const std::string& ref) const;
  // The background tasks (group executions, retries, closes).
  net::TaskGroup& tasks() { return tasks_; }
  // India time stamp of the machine's clock, as every orders row is stamped.
  std::string stamp() const;
  // Renamed strategies' orders count for their new ids: the kept counts go.
  void forget_order_counts();

  // ---- paper orders a restart left working (paper_orphans.cpp)
  // Closes the paper rows still working that the restored exchange does not
  // hold; a row sent without its id recorded takes the id of the exchange's
  // order of its tag instead, for the next book read to apply.
  int paper_orphans();
  bool adopt_by_tag(const OrderRow& o, const brokers::BrokerDriver& d,
                    const std::map<std::pair<std::string, std::string>, std::string>& by_tag);

  // ---- order rules shared by planning and the journal (order_rules.cpp)
  // "NRML" or "MIS": the strategy's product, else the global one.
  std::string _product(const Json& env, const Json& cfg);
  // The freeze quantity of an instrument in units, 0 when none is known.
  std::int64_t freeze_limit(const Instrument& inst);

  // ---- orders rows
  // Writes the change's columns and updated_at of one orders row, then tells
  // the listeners ("order", {order_ref, columns..., updated_at}).
  void update(const std::string& order_ref, const OrderChange& change);
  // The trading records the desk writes.
  Orders& orders() { return orders_; }

  // ---- order journal and group execution (execute.cpp)
  std::vector<OrderRow> _journal(const std::string& alert_id, const Strategy& s, const std::string& ref,
                                 const std::vector<Planned>& planned, const std::string& product);
  // The instrument's stored text. A decision journals the same contract for
  // each of its accounts, so the last one written is kept.
  const std::string& inst_text(const Instrument& inst);
  void _spawn(boost::asio::awaitable<void> op);
  // Starts the task from the loop's next turn. A task runs at once up to its
  // first wait, and on the paper exchange that is a whole placement and fill:
  // started inline it would run inside the caller's lock and before its answer.
  void _spawn_next_turn(boost::asio::awaitable<void> op);
  boost::asio::awaitable<void> _execute_group(std::string group_id, std::optional<double> late_entry = std::nullopt);
  std::vector<OrderRow> _working(const std::string& ref);
  // A working order already handed to the broker ("new" does not count).
  bool has_working(const std::string& ref);
  // Start-up step for live rows a stopped process left behind: "new" never
  // reached the broker and fails; "sent" may have, so it becomes "unknown"
  // and the book reads look for it by tag. Returns the rows changed.
  int resume_orders();
  // A row that escaped placing with an unexpected error.
  void fail_unplaced(const OrderRow& row, const std::string& error);

  // ---- quotes and limit prices (quotes.cpp)
  boost::asio::awaitable<Quote> _quote(std::string ref, Instrument inst, Json alert_ref);
  Decimal _limit(const Instrument& inst, Side side, const Quote& q, double pct);
  double _buffer(const Instrument& inst);
  std::vector<std::string> _preferred(const std::string& first = "");

  // ---- placing a new order (place.cpp)
  boost::asio::awaitable<void> _send_new(OrderRow row, std::optional<double> late_entry = std::nullopt);
  brokers::Send _order_sender(const std::string& ref, bool urgent = false);
  bool _expired(const Instrument& inst);
  void _after_failure(const OrderRow& row);
  // A row still "new" or "sent" marked failed, told to the listeners; false
  // when the row had moved on.
  bool mark_failed(const std::string& order_ref, const std::string& message);
  // Marks a priced row sent and places it, recording the broker's answer on
  // the row. `quiet` (manual orders): no notices, and an accepted order
  // keeps the broker's message. True when the broker answered, so a book
  // read should follow.
  boost::asio::awaitable<bool> _place_marked(OrderRow row, const brokers::BrokerDriver& od, brokers::Account acct,
                                             Order order, brokers::MasterRow sym, bool quiet);

  // ---- order-book reads and polling, applying the book and fills (book.cpp)
  boost::asio::awaitable<std::vector<OrderState>> fetch_book(std::string ref,
                                                             const brokers::BrokerDriver* d = nullptr);
  std::optional<std::vector<OrderState>> recent_book(const std::string& ref, double max_age_s);
  brokers::Send _read_sender(const std::string& ref);
  boost::asio::awaitable<std::optional<std::vector<OrderState>>> poll_account(std::string ref, bool always = false);
  boost::asio::awaitable<void> _apply_book(std::string ref, const brokers::BrokerDriver& d,
                                           std::vector<OrderState> book);
  bool _lost_too_long(const OrderRow& w);
  boost::asio::awaitable<void> _give_up_lost(OrderRow w);
  void _apply_fill(const OrderRow& w, std::int64_t delta, const std::optional<Decimal>& avg);
  // The fill's writes without its event, which it gives back.
  Json _book_fill(const OrderRow& w, std::int64_t delta, const std::optional<Decimal>& avg);

  // ---- group completion and entry rejection (groups.cpp)
  boost::asio::awaitable<void> _group_maybe_done(std::string group_id);
  // The first step of it, which only reads and writes the store: the
  // group's rows when it has just ended and its mark was written.
  std::optional<std::vector<OrderRow>> _mark_group_done(const std::string& group_id);
  // The rest, for a group that `_mark_group_done` just marked.
  boost::asio::awaitable<void> _group_done(std::vector<OrderRow> rows);
  boost::asio::awaitable<void> _entry_rejected(std::vector<OrderRow> entries);

  // ---- cancel and reprice (cancel.cpp). Neither sets the status; the book
  // read after the call does. A row still "new" is cancelled without a
  // broker call. With `read_later` the cancel reads no book: it adds the
  // account for the caller's one read after all its cancels.
  boost::asio::awaitable<void> _cancel(OrderRow o, std::string why, std::set<std::string>* read_later = nullptr);
  boost::asio::awaitable<void> _reprice(OrderRow o, double pct, std::int64_t step);

  // ---- expiry settlement (settle.cpp): positions of expired contracts
  // leave the book without an order, booked like a fill under a settlement
  // tag. An absent price closes at the row's own average (no profit or loss).
  std::optional<Settlement> _book_settle(const std::string& strategy, const std::string& account_ref,
                                         const std::string& inst_key, const std::optional<Decimal>& price,
                                         const std::string& tag, const std::string& reason);
  // A settle alert's legs settled on every account of the strategy holding
  // them, one record per account (or one "flat" record for a leg none
  // holds); a notice names the positions closed. `name` is the strategy's
  // name for it.
  std::vector<Settlement> settle_legs(const std::string& sid, const std::string& name, const Json& legs,
                                      const std::string& tag);
  // The daily sweep of open positions whose contract expired before today.
  int settle_expired();

  // ---- outside orders and positions (outside.cpp): an order found by
  // broker id (the row, or absent with the reason word), adopted when only
  // the broker knows it.
  boost::asio::awaitable<std::pair<std::optional<OrderRow>, std::string>> _outside_order(std::string ref,
                                                                                         Json order_id);
  boost::asio::awaitable<int> _adopt_outside_orders(std::string ref);
  boost::asio::awaitable<int> _adopt_outside_positions(std::string ref, std::optional<Instrument> only = std::nullopt);

  // ---- plan confirmation and position adoption (confirm.cpp): "not_found",
  // "rejected", "expired" or "traded". `user` as for ui_actor.
  boost::asio::awaitable<std::string> confirm(std::string key, bool accept, std::string user = "");
  boost::asio::awaitable<void> adopt(std::string sid, std::string ref, Instrument inst, std::int64_t qty,
                                     std::string avg, std::string user = "");

 private:
  friend struct test::OrderDeskPeer;

  Store& store;
  Settings& settings;
  Accounts& accounts;
  Clock& clock;
  brokers::PaperVenue& paper_;
  Notices& notices_;
  StrategyRegistry& registry_;
  DecisionReads& reads_;
  // The engine's decision lock: a confirmed plan is journalled under it.
  net::AsyncMutex& lock;
  Orders orders_;
  Fills fills_;
  Alerts alerts_;
  net::TaskGroup tasks_;
  net::KeyedMutex _poll_locks;
  net::KeyedMutex _book_call_locks;
  std::function<double()> mono_;
  std::vector<BookListener> book_listeners_;
  std::map<std::string, BookRead> book_reads_;
  std::map<std::string, double> _book_call_at;
  std::map<std::string, std::pair<double, std::vector<OrderState>>> _last_book;
  // Orders with a new fill whose average price the broker has not given
  // yet: when each was first seen so.
  std::map<std::string, double> _noavg;
  // The last instrument text written.
  std::optional<std::pair<Instrument, std::string>> inst_text_;

  // Each strategy's order count. Counting walks every order a strategy ever
  // had, so the counts are kept: rows added since (newer rowids) are counted
  // on top of them, and any rollback or removal of the newest rows makes each
  // strategy count afresh. The first use counts every strategy in one pass.
  struct OrdersMark {
    std::int64_t newest = -1;
    std::uint64_t rollbacks = 0;
  };
  std::map<std::string, std::int64_t> order_counts_;
  // Whether order_counts_ holds every strategy (absent ones have none).
  bool counts_whole_ = false;
  bool counts_started_ = false;
  OrdersMark counted_at_;
  // The store's version of the orders table the counts stand for.
  std::uint64_t counted_version_ = 0;
  // Brings the kept counts up to the table's newest rows.
  void recount_orders();
  OrdersMark orders_mark();
  // The strategy's orders as the tags number them.
  std::int64_t count_orders(const std::string& sid);

  // The outcomes of one placing call (place.cpp): a broker that cannot take
  // orders (or a live block), an error the broker gave, and an answer.
  void place_blocked(const OrderRow& row, const brokers::BrokerDriver& od, const std::string& error, bool quiet);
  void place_refused(const OrderRow& row, const std::string& label, const std::string& error, bool quiet);
  void record_answer(const OrderRow& row, const std::string& label, const OrderAck& ack, bool quiet);
  // Marks a row still "new" cancelled; false when placing took it first.
  bool cancel_unsent(const OrderRow& o);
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

  void notify(const std::string& level, const std::string& text, const Json& detail = nullptr,
              const std::optional<std::string>& problem = std::nullopt, const std::string& strategy = "",
              const std::string& account = "") {
    notices_.notify(level, text, detail, problem, strategy, account);
  }
  void emit(const std::string& event, const Json& data) { notices_.emit(event, data); }
  Strategy strategy(const std::string& sid, const std::string& name = "", const std::string& source = "");
  std::shared_ptr<const Json> setting(const std::string& name);
};

}  // namespace executor
