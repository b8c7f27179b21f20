// What the operations beside the order desk and the engine's callers (the
// routes, the reports, the order sync, the pair) call on it, in two halves
// as the desk has two parts: the placement, which journals orders and
// carries them to the broker, and the tracking, which follows the brokers'
// books. The desk's parts implement these; the others are handed them and
// see nothing else of the desk, so an underscored name in the desk is the
// desk's own. The decider is handed the two (decider/decider.h, DeskPorts)
// and calls only its order rules, journal, group start and settlement.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "executor/core/json.h"
#include "executor/core/models.h"
#include "executor/engine/records/records.h"
#include "executor/ledger/orders.h"
#include "executor/net/loop.h"

namespace executor {

namespace brokers {
class BrokerDriver;
class BookCopy;
struct Account;
struct MasterRow;
// As the broker contract declares it.
using Send = std::function<boost::asio::awaitable<Response>(Request)>;
}  // namespace brokers

class PlacementPort {
 public:
  virtual ~PlacementPort() = default;

  // ---- order rules shared by planning and the journal
  // "NRML" or "MIS": the strategy's product, else the global one.
  virtual std::string product(const Json& env, const Json& cfg) = 0;
  // The freeze quantity of an instrument in units, 0 when none is known.
  virtual std::int64_t freeze_limit(const Instrument& inst) = 0;
  // Whether the contract's expiry day is before today.
  virtual bool expired(const Instrument& inst) = 0;
  // The sentence for a contract whose own trading has ended for good (its
  // expiry day's close has passed), none while it still trades; the same
  // for an order of the account `ref` only when it is a paper account.
  virtual std::optional<std::string> contract_over(const Instrument& inst) const = 0;
  virtual std::optional<std::string> paper_contract_over(const std::string& ref, const Instrument& inst) = 0;
  // The sentence for a contract that has stopped trading for good, on any
  // account (an earlier day's expiry, or its expiry day's close passed);
  // none while it trades.
  virtual std::optional<std::string> trading_over(const Instrument& inst) = 0;

  // ---- orders rows
  // Writes the change's columns and updated_at of one orders row, then tells
  // the listeners.
  virtual void update(const std::string& order_ref, const OrderChange& change) = 0;
  // A row still "new" or "sent" marked failed, told to the listeners; false
  // when the row had moved on.
  virtual bool mark_failed(const std::string& order_ref, const std::string& message) = 0;
  // A row that escaped placing with an unexpected error.
  virtual void fail_unplaced(const OrderRow& row, const std::string& error) = 0;
  // The desk's one monotonic clock, in seconds.
  virtual double mono() const = 0;

  // ---- the journal and group execution
  // The planned orders of one account as orders rows of one group, before
  // any broker call.
  virtual std::vector<OrderRow> journal(const std::string& alert_id, const Strategy& s, const std::string& ref,
                                        const std::vector<Planned>& planned, const std::string& product) = 0;
  // Starts a background task of the desk at once.
  virtual void spawn(boost::asio::awaitable<void> op) = 0;
  // Starts the task from the loop's next turn, outside the caller's lock and
  // after its answer.
  virtual void spawn_next_turn(boost::asio::awaitable<void> op) = 0;
  // Carries a journalled group's rows to the broker, buys first.
  virtual boost::asio::awaitable<void> execute_group(std::string group_id,
                                                     std::optional<double> late_entry = std::nullopt) = 0;

  // ---- quotes and placing
  // `d`, when given, is the account's order driver, already looked up;
  // `alert_at` the time of the alert whose `alert_ref` this is, kept with
  // the contract's last alert price ("" when not known).
  virtual boost::asio::awaitable<Quote> quote(std::string ref, Instrument inst, Json alert_ref, bool closing = false,
                                              const brokers::BrokerDriver* d = nullptr,
                                              std::string alert_at = "") = 0;
  // The accounts whose quotes are asked, in order: `first` when named, then
  // the preferred accounts of the settings.
  virtual std::vector<std::string> preferred(const std::string& first = "") = 0;
  // Prices, marks sent and places one "new" row.
  virtual boost::asio::awaitable<void> send_new(OrderRow row, std::optional<double> late_entry = std::nullopt) = 0;
  // The sender an order call of the account goes through.
  virtual brokers::Send order_sender(const std::string& ref, bool urgent = false) = 0;
  // Marks a priced row sent and places it, recording the broker's answer;
  // true when the broker answered, so a book read should follow.
  virtual boost::asio::awaitable<bool> place_marked(OrderRow row, const brokers::BrokerDriver& od,
                                                    brokers::Account acct, Order order, brokers::MasterRow sym,
                                                    bool quiet) = 0;

  // ---- cancel and reprice of a working order. With `read_later` the
  // cancel reads no book: it adds the account for the caller's one read.
  virtual boost::asio::awaitable<void> cancel(OrderRow o, std::string why,
                                              std::set<std::string>* read_later = nullptr) = 0;
  virtual boost::asio::awaitable<void> reprice(OrderRow o, double pct, std::int64_t step) = 0;

  // ---- what the engine's callers ask of the placement
  // The desk's background tasks (group executions, retries, closes); the
  // composition root stops them at shutdown, tests wait for them.
  virtual net::TaskGroup& tasks() = 0;
  // Live orders a stopped run left unsent or unanswered, settled at start,
  // and the group ends it owed started; the number of orders settled.
  virtual int resume_orders() = 0;
  // Plan confirmation: "not_found", "rejected", "expired" or "traded".
  // `user` is the signed-in user who asked (see `ui_actor`).
  virtual boost::asio::awaitable<std::string> confirm(std::string key, bool accept, std::string user = "") = 0;

 protected:
  PlacementPort() = default;
  PlacementPort(const PlacementPort&) = default;
  PlacementPort& operator=(const PlacementPort&) = default;
};

class TrackingPort {
 public:
  virtual ~TrackingPort() = default;

  // Reads the account's book and applies it; the copy read, or null when
  // the account has nothing working (unless `always`) or the read failed.
  virtual boost::asio::awaitable<std::shared_ptr<const brokers::BookCopy>> read_and_apply(std::string ref,
                                                                                          bool always = false) = 0;
  // An order found by broker id: the row, or absent with the reason word;
  // adopted when only the broker knows it.
  virtual boost::asio::awaitable<std::pair<std::optional<OrderRow>, std::string>> outside_order(std::string ref,
                                                                                                Json order_id) = 0;
  // The broker's orders and positions the journal does not know, adopted;
  // the number adopted.
  virtual boost::asio::awaitable<int> adopt_outside_orders(std::string ref) = 0;
  virtual boost::asio::awaitable<int> adopt_outside_positions(std::string ref,
                                                              std::optional<Instrument> only = std::nullopt) = 0;
  // A settle alert's legs settled on every account of the strategy holding
  // them, one record per account (or one "flat" record for a leg none holds).
  virtual std::vector<Settlement> settle_legs(const std::string& sid, const std::string& name, const Json& legs,
                                              const std::string& tag) = 0;
  // The daily sweep of open positions whose contract expired before today.
  virtual int settle_expired() = 0;

  // ---- what the engine's callers ask of the tracking
  using BookListener = std::function<void(const std::string& ref, const std::vector<OrderState>& book)>;
  // Book listeners hear every order book read, in the order they were added.
  virtual void add_book_listener(BookListener listener) = 0;
  // The record of the account's last book read; absent before the first.
  virtual std::optional<BookRead> book_read(const std::string& ref) const = 0;
  // Moves with every book read recorded.
  virtual std::uint64_t book_reads_version() const = 0;
  // Closes the paper rows still working that a restart's restored exchange
  // does not hold; the number closed.
  virtual int paper_orphans() = 0;
  // A working order already handed to the broker ("new" does not count).
  virtual bool has_working(const std::string& ref) = 0;
  virtual boost::asio::awaitable<std::vector<OrderState>> fetch_book(std::string ref,
                                                                     const brokers::BrokerDriver* d = nullptr) = 0;
  virtual std::optional<std::vector<OrderState>> recent_book(const std::string& ref, double max_age_s) = 0;
  // The sender a broker read of the account goes through.
  virtual brokers::Send read_sender(const std::string& ref) = 0;
  // What became of a decision's orders or of closing orders, once they have
  // gone out or been refused (at most `limit_s` later).
  virtual boost::asio::awaitable<Json> placed_answer(Json ack, double limit_s) = 0;
  virtual boost::asio::awaitable<Json> placement_report(std::vector<std::string> order_refs, double limit_s) = 0;
  // Position adoption: the broker's position taken into the strategy's book.
  virtual boost::asio::awaitable<void> adopt(std::string sid, std::string ref, Instrument inst, std::int64_t qty,
                                             std::string avg, std::string user = "") = 0;

 protected:
  TrackingPort() = default;
  TrackingPort(const TrackingPort&) = default;
  TrackingPort& operator=(const TrackingPort&) = default;
};

}  // namespace executor
