// Order placement: a planned order becomes an orders row before any broker
// call, and one task per group carries its rows to the broker, buys first:
// priced from quotes, marked sent, placed, the answer recorded. Reprices
// and cancels of working orders go the same way, and so does a confirmed
// plan.
//
// The engine above hands it the decisions' lock (a confirmed plan is
// journalled under it). Placement keeps the background tasks, the desk's
// monotonic clock, the order counts the tags number and the last
// instrument text to itself.
#pragma once
#include "executor/engine/desk/desk.h"

namespace executor {

// What placement asks of the tracking after a call, which is built on top
// of it: the account's book read once the broker answered or a cancel went
// out, and a group's end checked once a row of it became final without one.
// The engine hands placement the tracking as this once both are built.
class OrderFollowUp {
 public:
  virtual ~OrderFollowUp() = default;
  // Reads the account's book and applies it; the copy read, or null when
  // the account has nothing working (unless `always`) or the read failed.
  virtual boost::asio::awaitable<std::shared_ptr<const brokers::BookCopy>> read_and_apply(std::string ref,
                                                                                          bool always = false) = 0;
  // Handles the group once, when all its orders are final.
  virtual boost::asio::awaitable<void> _group_maybe_done(std::string group_id) = 0;
  // Runs the group ends a stopped run owed.
  virtual void resume_group_ends() = 0;
};

class OrderPlacement final : public DeskCollaborators, public PlacementPort {
 public:
  OrderPlacement(Store& store, Clock& clock, const DeskAccounts& accounts, Notices& notices,
                 StrategyRegistry& registry, DecisionReads& reads, net::AsyncMutex& decisions,
                 boost::asio::any_io_executor ex);
  OrderPlacement(const OrderPlacement&) = delete;
  OrderPlacement& operator=(const OrderPlacement&) = delete;

  // The tracking that follows up every call; set once by the engine.
  void follow_up(OrderFollowUp* tracking) { follow_up_ = tracking; }
  // The sentence for a contract whose own trading has ended for good (its
  // expiry day's close has passed), none while it still trades; set once by
  // the engine, which holds the market calendar.
  using ContractOver = std::function<std::optional<std::string>(const Instrument&)>;
  void set_contract_over(ContractOver over) { contract_over_ = std::move(over); }
  std::optional<std::string> contract_over(const Instrument& inst) const override {
    return contract_over_ ? contract_over_(inst) : std::nullopt;
  }

  // ---- clocks and tasks
  // The desk's one monotonic clock, in seconds; tests replace it.
  void set_mono(std::function<double()> clock) { mono_ = std::move(clock); }
  double mono() const override { return mono_(); }
  // The background tasks (group executions, retries, closes).
  net::TaskGroup& tasks() override { return tasks_; }
  // Renamed strategies' orders count for their new ids: the kept counts go.
  void forget_order_counts();

  // ---- order rules shared by planning and the journal (order_rules.cpp)
  // "NRML" or "MIS": the strategy's product, else the global one.
  std::string product(const Json& env, const Json& cfg) override;
  // The freeze quantity of an instrument in units, 0 when none is known.
  std::int64_t freeze_limit(const Instrument& inst) override;

  // ---- orders rows
  // Writes the change's columns and updated_at of one orders row, then tells
  // the listeners ("order", {order_ref, columns..., updated_at}).
  void update(const std::string& order_ref, const OrderChange& change) override;
  // The trading records placement writes.
  Orders& orders() { return orders_; }

  // ---- order journal and group execution (execute.cpp)
  std::vector<OrderRow> journal(const std::string& alert_id, const Strategy& s, const std::string& ref,
                                const std::vector<Planned>& planned, const std::string& product) override;
  // The instrument's stored text. A decision journals the same contract for
  // each of its accounts, so the last one written is kept.
  const std::string& inst_text(const Instrument& inst);
  void spawn(boost::asio::awaitable<void> op) override;
  // Starts the task once the commits made by then are durable, from the
  // loop's turn after next on. A task runs at once up to its first wait, and
  // on the paper exchange that is a whole placement and fill: started inline
  // it would run inside the caller's lock and before its answer, which waits
  // for the sync of its decision.
  void spawn_next_turn(boost::asio::awaitable<void> op) override;
  boost::asio::awaitable<void> execute_group(std::string group_id,
                                             std::optional<double> late_entry = std::nullopt) override;
  // Start-up step for live rows a stopped process left behind: "new" never
  // reached the broker and fails; "sent" may have, so it becomes "unknown"
  // and the book reads look for it by tag. Returns the rows changed.
  int resume_orders() override;
  // A row that escaped placing with an unexpected error.
  void fail_unplaced(const OrderRow& row, const std::string& error) override;

  // ---- quotes and limit prices (quotes.cpp)
  // `closing`: a closing order, which on paper falls back to the
  // position's last known mark when nothing prices it today.
  boost::asio::awaitable<Quote> quote(std::string ref, Instrument inst, Json alert_ref, bool closing = false,
                                      const brokers::BrokerDriver* d = nullptr, std::string alert_at = "") override;
  Decimal _limit(const Instrument& inst, Side side, const Quote& q, double pct);
  double _buffer(const Instrument& inst);
  std::vector<std::string> preferred(const std::string& first = "") override;

  // ---- placing a new order (place.cpp)
  boost::asio::awaitable<void> send_new(OrderRow row, std::optional<double> late_entry = std::nullopt) override;
  brokers::Send order_sender(const std::string& ref, bool urgent = false) override;
  bool expired(const Instrument& inst) override;
  std::optional<std::string> trading_over(const Instrument& inst) override;
  std::optional<std::string> paper_contract_over(const std::string& ref, const Instrument& inst) override;
  // The same for an account whose order driver is `d` (none: the account is
  // gone, which its pricing tells).
  std::optional<std::string> paper_contract_over(const brokers::BrokerDriver* d, const Instrument& inst);
  // The account's order driver; none when the account cannot give one.
  const brokers::BrokerDriver* known_driver(const std::string& ref);
  // A failed exit holds the strategy's entries on its underlying back for
  // the day, unless its contract stopped trading: that leg settles with the
  // broker, and no exit could have been made.
  void _after_failure(const OrderRow& row);
  // A failure's notice, with the words a close says of a closing order's
  // contract that stopped trading.
  std::string with_settling(const OrderRow& row, std::string text);
  // A close priced from the position's mark of an earlier day: the leg is
  // marked with that price and its day, so that what shows the close says so.
  void mark_stale_close(const OrderRow& row, const Quote& q);
  // A row still "new" or "sent" marked failed, told to the listeners; false
  // when the row had moved on.
  bool mark_failed(const std::string& order_ref, const std::string& message) override;
  // Marks a priced row sent and places it, recording the broker's answer on
  // the row. `quiet` (manual orders): no notices, and an accepted order
  // keeps the broker's message. True when the broker answered, so a book
  // read should follow.
  boost::asio::awaitable<bool> place_marked(OrderRow row, const brokers::BrokerDriver& od, brokers::Account acct,
                                            Order order, brokers::MasterRow sym, bool quiet) override;

  // ---- cancel and reprice (cancel.cpp). Neither sets the status; the book
  // read after the call does. A row still "new" is cancelled without a
  // broker call. With `read_later` the cancel reads no book: it adds the
  // account for the caller's one read after all its cancels.
  boost::asio::awaitable<void> cancel(OrderRow o, std::string why,
                                      std::set<std::string>* read_later = nullptr) override;
  boost::asio::awaitable<void> reprice(OrderRow o, double pct, std::int64_t step) override;

  // ---- plan confirmation (confirm.cpp): "not_found", "rejected",
  // "expired" or "traded". `user` as for ui_actor.
  boost::asio::awaitable<std::string> confirm(std::string key, bool accept, std::string user = "") override;

 private:
  // The engine's decision lock: a confirmed plan is journalled under it.
  net::AsyncMutex& lock;
  Orders orders_;
  net::TaskGroup tasks_;
  std::function<double()> mono_;
  OrderFollowUp* follow_up_ = nullptr;
  ContractOver contract_over_;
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

  // The tracking, which the engine has set by the time any order moves.
  OrderFollowUp& tracking();

  // The outcomes of one placing call (place.cpp): a broker that cannot take
  // orders (or a live block), an error the broker gave, and an answer.
  void place_blocked(const OrderRow& row, const brokers::BrokerDriver& od, const std::string& error, bool quiet);
  void place_refused(const OrderRow& row, const std::string& label, const std::string& error, bool quiet);
  void record_answer(const OrderRow& row, const std::string& label, const OrderAck& ack, bool quiet);
  // Marks a row still "new" cancelled; false when placing took it first.
  bool cancel_unsent(const OrderRow& o);

  // A refused order's notice. While its group is being placed an entry's
  // notice is held: a group none of whose entries went out is told once,
  // by its end (the entry rejection), and otherwise the held notices are
  // given when the group has been placed.
  struct HeldNotice {
    std::string level, text, problem;
  };
  std::map<std::string, std::vector<HeldNotice>> held_notices_;
  void notify_order(const OrderRow& row, const std::string& level, const std::string& text,
                    const std::string& problem);
  // After the group's last placement: the held notices given, unless every
  // entry of the group was refused.
  void release_notices(const std::string& group_id);
};

}  // namespace executor
